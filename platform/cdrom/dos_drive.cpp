// The data track of a CD-ROM drive as a read-only DOS drive: names are
// looked up in the disc's ISO 9660 volume, files are read through streams
// whose reads go to the image (glibc fopencookie).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cdrom/cdrom.h"
#include "cdrom/disc.h"
#include "dos/mounts.h"

namespace qpx::pc::cdrom {
namespace {

// The state behind one stdio stream. Open allocates it and hands it to fopencookie; CookieRead and
// CookieSeek move pos, and CookieClose frees it.
struct OpenFile {
  std::shared_ptr<const Disc> disc;  // a disc change leaves open files on the old disc
  IsoEntry entry;
  std::uint64_t pos = 0;
};

ssize_t CookieRead(void* cookie, char* buf, size_t n) {
  auto* f = static_cast<OpenFile*>(cookie);
  // Volume() cannot be null here: Open found the entry in this same disc's volume. A result of 0
  // tells stdio that the file has ended.
  const std::size_t got = f->disc->Volume()->Read(f->entry, f->pos, buf, n);
  f->pos += got;
  return ssize_t(got);
}

int CookieSeek(void* cookie, off64_t* offset, int whence) {
  auto* f = static_cast<OpenFile*>(cookie);
  // Any other whence also falls through to the size here, but the next line rejects it before base
  // is used.
  std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? std::int64_t(f->pos) : f->entry.size;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  const std::int64_t to = base + *offset;
  // Only positions before the start are refused; pos may lie past the end. In a 100-byte file,
  // SEEK_END with -10 gives 90.
  if (to < 0) return -1;
  // stdio expects the resulting absolute position back through offset, not just success.
  f->pos = std::uint64_t(to);
  *offset = to;
  return 0;
}

int CookieClose(void* cookie) {
  delete static_cast<OpenFile*>(cookie);
  return 0;
}

// The returned pointer points into the disc, so the caller must keep *disc for as long as it uses
// the volume.
const IsoVolume* VolumeOf(char letter, std::shared_ptr<const Disc>* disc) {
  *disc = DiscInDrive(letter);
  return *disc ? (*disc)->Volume() : nullptr;
}

bool Claims(char letter) { return IsCdromDrive(letter); }

std::FILE* Open(char letter, std::string_view path, const char* mode) {
  // Catches "r+" too, since it also asks to write.
  if (std::strpbrk(mode, "wa+")) {
    errno = EROFS;
    return nullptr;
  }
  std::shared_ptr<const Disc> disc;
  const IsoVolume* v = VolumeOf(letter, &disc);
  IsoEntry e;
  if (!v) {
    errno = ENOMEDIUM;
    return nullptr;
  }
  if (!v->Find(path, &e) || e.is_directory) {
    errno = e.is_directory ? EISDIR : ENOENT;
    return nullptr;
  }
  // The stream owns f from here on, and f's share of the disc keeps the volume alive after this
  // function returns.
  auto* f = new OpenFile{std::move(disc), std::move(e), 0};
  const cookie_io_functions_t io{CookieRead, nullptr, CookieSeek, CookieClose};
  std::FILE* stream = ::fopencookie(f, "r", io);
  // CookieClose does not run for a stream that was never made, so f is freed here.
  if (!stream) delete f;
  return stream;
}

bool Stat(char letter, std::string_view path, bool* is_directory, std::uint32_t* size) {
  std::shared_ptr<const Disc> disc;
  const IsoVolume* v = VolumeOf(letter, &disc);
  IsoEntry e;
  if (!v || !v->Find(path, &e)) return false;
  *is_directory = e.is_directory;
  *size = e.size;
  return true;
}

// Resolves the directory to its entry first, then lists that. Results are appended to *out, which
// is not cleared.
bool List(char letter, std::string_view directory, std::vector<dos::FindData>* out) {
  std::shared_ptr<const Disc> disc;
  const IsoVolume* v = VolumeOf(letter, &disc);
  IsoEntry dir;
  std::vector<IsoEntry> entries;
  if (!v || !v->Find(directory, &dir) || !v->List(dir, &entries)) return false;
  for (const IsoEntry& e : entries) {
    dos::FindData fd{};
    // fd starts zeroed and the last byte is never written, so a name that is too long is cut but
    // still terminated.
    std::strncpy(fd.name, e.name.c_str(), sizeof fd.name - 1);
    fd.size = e.size;
    fd.is_directory = e.is_directory;
    out->push_back(fd);
  }
  return true;
}

constexpr dos::MountedDrives kDrives{Claims, Open, Stat, List};

// Runs when the program or library is loaded, before main. kDrives is a compile-time constant, so
// it is ready whatever the order of other initialisers.
__attribute__((constructor)) void MountCdromDrives() { dos::SetMountedDrives(&kDrives); }

}  // namespace
}  // namespace qpx::pc::cdrom

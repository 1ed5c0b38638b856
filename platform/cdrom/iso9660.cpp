// ISO 9660 (ECMA-119) volume descriptors and directory records.
#include "cdrom/iso9660.h"

#include <algorithm>
#include <cstring>

#include "dos/names.h"

namespace qpx::pc::cdrom {
namespace {

constexpr std::int32_t kDescriptorStart = 16;
// Open looks at sectors 16 to 79 at most, so a descriptor set without a terminator still ends the
// scan.
constexpr int kMaxDescriptors = 64;
// That is 8192 sectors. List cuts a longer directory off there and still returns true.
constexpr std::uint32_t kMaxDirectoryBytes = 16u << 20;
constexpr int kMaxDepth = 64;
constexpr std::uint32_t kSector = 2048;

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// Trailing spaces and zero bytes go first, then everything from the first zero byte left inside; a
// field of padding alone becomes empty.
std::string Field(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  // The explicit length 2 keeps the zero byte in the set; without it the literal would end at the
  // space.
  const std::size_t end = s.find_last_not_of(std::string_view(" \0", 2));
  s.resize(end == std::string::npos ? 0 : end + 1);
  const std::size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

// One directory record at p (len bytes available); false when malformed.
bool ParseRecord(const std::uint8_t* p, std::size_t avail, IsoEntry* e, bool* dot) {
  const std::size_t len = p[0];
  // 33 fixed bytes and at least one name byte. Passing this check also puts p[32] and p[33] inside
  // the available bytes.
  if (len < 34 || len > avail) return false;
  const std::size_t name_len = p[32];
  if (33 + name_len > len) return false;
  // The standard stores these numbers twice, little-endian first; only that half is read.
  e->extent = Le32(p + 2);
  e->size = Le32(p + 10);
  e->is_directory = (p[25] & 0x02) != 0;
  *dot = name_len == 1 && (p[33] == 0 || p[33] == 1);
  e->name = *dot ? std::string() : IsoDisplayName({reinterpret_cast<const char*>(p + 33), name_len});
  return true;
}

}  // namespace

// The version has to go first, since only then is the dot of "README.;1" the last character.
std::string IsoDisplayName(std::string_view id) {
  const std::size_t semi = id.find(';');
  if (semi != std::string_view::npos) id = id.substr(0, semi);
  if (!id.empty() && id.back() == '.') id.remove_suffix(1);
  return std::string(id);
}

// Sizes round up to whole sectors: extent 20 with 2049 bytes takes two, so the volume needs at
// least 22. The 64-bit sum cannot wrap.
bool IsoVolume::InVolume(std::uint32_t extent, std::uint32_t size) const {
  const std::uint64_t sectors = (std::uint64_t(size) + kSector - 1) / kSector;
  return std::uint64_t(extent) + sectors <= std::uint64_t(sectors_);
}

// The bound is the caller's sector count; the size the descriptor claims is only stored. When the
// root record is rejected, the new reader and names are already in place.
bool IsoVolume::Open(SectorReader read, std::int32_t sectors) {
  read_ = std::move(read);
  sectors_ = sectors;
  std::uint8_t s[kSector];
  for (int i = 0; i < kMaxDescriptors && kDescriptorStart + i < sectors_; ++i) {
    if (!read_(kDescriptorStart + i, s)) return false;
    if (std::memcmp(s + 1, "CD001", 5) != 0) return false;
    if (s[0] == 255) return false;  // terminator before a primary descriptor
    if (s[0] != 1) continue;
    volume_sectors_ = Le32(s + 80);
    volume_id_ = Field(s + 40, 32);
    copyright_ = Field(s + 702, 37);
    abstract_ = Field(s + 739, 37);
    bibliography_ = Field(s + 776, 37);
    bool dot = false;
    if (!ParseRecord(s + 156, 34, &root_, &dot)) return false;
    root_.name.clear();
    // List and Find refuse anything not marked as a directory, so the root is marked whatever its
    // flag byte says.
    root_.is_directory = true;
    return InVolume(root_.extent, root_.size);
  }
  return false;
}

// The list is cleared first, but a read failure part way returns false with the entries of earlier
// sectors still in it.
bool IsoVolume::List(const IsoEntry& dir, std::vector<IsoEntry>* entries) const {
  entries->clear();
  if (!dir.is_directory || !InVolume(dir.extent, dir.size)) return false;
  const std::uint32_t bytes = std::min(dir.size, kMaxDirectoryBytes);
  std::uint8_t s[kSector];
  for (std::uint32_t off = 0; off < bytes; off += kSector) {
    if (!read_(std::int32_t(dir.extent + off / kSector), s)) return false;
    const std::size_t in_sector = std::min<std::uint32_t>(kSector, bytes - off);
    // Records never cross a sector; a zero length byte pads to its end.
    for (std::size_t at = 0; at < in_sector && s[at] != 0;) {
      IsoEntry e;
      bool dot = false;
      // A malformed record gives up the rest of its sector only; the next sector starts with a
      // fresh record.
      if (!ParseRecord(s + at, in_sector - at, &e, &dot)) break;
      at += s[at];
      if (!dot && !e.name.empty()) entries->push_back(std::move(e));
    }
  }
  return true;
}

bool IsoVolume::Find(std::string_view path, IsoEntry* entry) const {
  std::vector<IsoEntry> parents;
  IsoEntry cur = root_;
  int depth = 0;
  std::vector<IsoEntry> list;
  while (!path.empty()) {
    std::size_t sep = path.find_first_of("\\/");
    const std::string_view comp = path.substr(0, sep);
    path.remove_prefix(sep == std::string_view::npos ? path.size() : sep + 1);
    if (comp.empty() || comp == ".") continue;
    // Counts every step, ".." included, and never goes down again.
    if (++depth > kMaxDepth) return false;
    if (comp == "..") {  // up by the path walked, not by the image's ".." record
      if (!parents.empty()) {
        cur = parents.back();
        parents.pop_back();
      }
      continue;
    }
    if (!cur.is_directory) return false;
    if (!List(cur, &list)) return false;
    const std::string want = IsoDisplayName(comp);
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const IsoEntry& e) { return dos::EqualsNoCase(e.name, want); });
    if (it == list.end()) return false;
    parents.push_back(cur);
    // Copied out because the next List call clears the vector that holds it.
    cur = *it;
  }
  *entry = cur;
  return true;
}

// Goes sector by sector: 100 bytes from offset 2000 are 48 from the first sector and 52 from the
// second.
std::size_t IsoVolume::Read(const IsoEntry& file, std::uint64_t offset, void* dst,
                            std::size_t n) const {
  if (file.is_directory || offset >= file.size || !InVolume(file.extent, file.size)) return 0;
  n = std::size_t(std::min<std::uint64_t>(n, file.size - offset));
  auto* out = static_cast<std::uint8_t*>(dst);
  std::size_t done = 0;
  std::uint8_t s[kSector];
  while (done < n) {
    const std::uint64_t at = offset + done;
    const std::size_t in = std::size_t(at % kSector);
    const std::size_t k = std::min<std::size_t>(kSector - in, n - done);
    const auto lba = std::int32_t(file.extent + at / kSector);
    // The reader always writes 2048 bytes, so only whole sectors go straight to the caller; parts
    // pass through s to avoid overrunning dst.
    if (in == 0 && k == kSector) {
      if (!read_(lba, out + done)) break;
    } else {
      if (!read_(lba, s)) break;
      std::memcpy(out + done, s + in, k);
    }
    done += k;
  }
  return done;
}

}  // namespace qpx::pc::cdrom

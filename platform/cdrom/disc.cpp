// Disc images on the host: the files of a cue sheet, or one ISO file.
#include "cdrom/disc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cdrom/audio_file.h"
#include "cdrom/redbook.h"
#include "dos/names.h"

namespace qpx::pc::cdrom {
namespace {

// Open compares this 1 MiB limit with the length from fstat before it allocates the text, so a
// huge file with a .cue name costs no memory.
constexpr std::size_t kMaxCueBytes = 1u << 20;

// The size test must come first: with a shorter s the subtraction would wrap and substr would
// throw.
bool EndsWithNoCase(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         dos::EqualsNoCase(std::string_view(s).substr(s.size() - suffix.size()), suffix);
}

// "/img/a.cue" gives "/img", "a.cue" gives "." and "/a.cue" gives "/", which would otherwise come
// out as an empty string.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A FILE name of a sheet names a file inside the sheet's own directory:
// drive letters, leading separators and ".." are dropped, and components are
// found without regard to case. A name that is not found that way is looked
// for by its last component beside the sheet (sheets written on another
// machine often carry its absolute paths).
bool ResolveCueFile(const std::string& dir, std::string_view name, std::string* out) {
  if (name.size() >= 2 && name[1] == ':') name.remove_prefix(2);
  // The components are views into the caller's name, so they are valid only as long as that string
  // is.
  std::vector<std::string_view> comps;
  while (!name.empty()) {
    const std::size_t sep = name.find_first_of("\\/");
    const std::string_view c = name.substr(0, sep);
    // With no separator left, sep is npos and sep + 1 would wrap to 0; nothing would be removed
    // and the loop would never end.
    name.remove_prefix(sep == std::string_view::npos ? name.size() : sep + 1);
    if (c.empty() || c == "." || c == "..") continue;
    comps.push_back(c);
  }
  if (comps.empty()) return false;
  // Starts again from dir on each call, so a failed first attempt leaves nothing behind for the
  // second. *out is written only on success.
  auto walk = [&](std::size_t first) {
    std::string p = dir;
    for (std::size_t i = first; i < comps.size(); ++i) {
      std::string entry;
      if (!dos::FindEntryNoCase(p, comps[i], &entry)) return false;
      p = dos::JoinPath(p, entry);
    }
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *out = std::move(p);
    return true;
  };
  // For "C:\WORK\GAME.BIN" this tries WORK/GAME.BIN under dir, then GAME.BIN directly in it. With
  // a single component the second walk would repeat the first, so it is skipped.
  return walk(0) || (comps.size() > 1 && walk(comps.size() - 1));
}

}  // namespace

// One input of the disc. It reads either through fd (raw files) or through decoder (decoded
// audio); the other member keeps its empty value, and ReadAudio tells the two apart by testing
// decoder.
struct Disc::Source {
  int fd = -1;
  FileType type = FileType::kBinary;
  std::unique_ptr<AudioDecoder> decoder;
  std::mutex decoder_lock;  // libsndfile handles are not shared between threads
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
  // Short reads past the end of the file give zeros.
  bool ReadRaw(std::uint64_t offset, void* dst, std::size_t n) const {
    auto* p = static_cast<std::uint8_t*>(dst);
    std::size_t done = 0;
    while (done < n) {
      // pread takes its own offset and leaves the descriptor's position alone, so the main and
      // audio threads can read the same file at once without a lock.
      const ssize_t got = ::pread(fd, p + done, n - done, off_t(offset + done));
      if (got < 0) return false;
      if (got == 0) break;
      done += std::size_t(got);
    }
    // Zeros fill a last sector that the file only partly covers. In a 5000-byte ISO the third
    // sector starts at 4096, so 904 bytes are read and 1144 are cleared.
    std::memset(p + done, 0, n - done);
    return true;
  }
};

// Defined here because deleting the Source objects needs the complete type, which the header only
// declares.
Disc::~Disc() = default;

// Builds the sources and the layout first, then mounts the volume, whose reads go through both. A
// failure at any step drops the half-built disc, which closes the files opened so far.
std::shared_ptr<Disc> Disc::Open(const std::string& host_path, std::string* error) {
  std::shared_ptr<Disc> disc(new Disc);
  disc->path_ = host_path;
  // On failure the Source goes out of scope and closes the descriptor, if there was one. *length
  // is set only on success.
  auto open_raw = [&](const std::string& path, std::uint64_t* length) -> std::unique_ptr<Source> {
    auto s = std::make_unique<Source>();
    s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (s->fd < 0 || ::fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = "cannot open " + path;
      return nullptr;
    }
    *length = std::uint64_t(st.st_size);
    return s;
  };

  if (EndsWithNoCase(host_path, ".cue")) {
    std::uint64_t cue_length = 0;
    auto cue = open_raw(host_path, &cue_length);
    if (!cue) return nullptr;
    if (cue_length > kMaxCueBytes) {
      *error = host_path + ": too long for a cue sheet";
      return nullptr;
    }
    std::string text(std::size_t(cue_length), '\0');
    if (!cue->ReadRaw(0, text.data(), text.size())) {
      *error = "cannot read " + host_path;
      return nullptr;
    }
    CueSheet sheet;
    std::string why;
    if (!ParseCue(text, &sheet, &why)) {
      *error = host_path + ": " + why;
      return nullptr;
    }
    const std::string dir = DirectoryOf(host_path);
    std::vector<std::uint64_t> lengths;
    // One source and one length are added for each sheet file, in sheet order. Extent::file
    // indexes sources_ by that order, so no file may be skipped or moved.
    for (const CueFile& f : sheet.files) {
      std::string path;
      if (!ResolveCueFile(dir, f.name, &path)) {
        *error = host_path + ": missing file \"" + f.name + "\"";
        return nullptr;
      }
      std::uint64_t length = 0;
      std::unique_ptr<Source> s;
      if (f.type == FileType::kDecoded) {
        s = std::make_unique<Source>();
        s->decoder = OpenAudioFile(path, error);
        if (!s->decoder) return nullptr;
        // Decoded files are measured in sample frames, raw ones in bytes, as LayoutCue expects.
        length = s->decoder->Frames();
      } else {
        s = open_raw(path, &length);
        if (!s) return nullptr;
      }
      s->type = f.type;
      disc->sources_.push_back(std::move(s));
      lengths.push_back(length);
    }
    if (!LayoutCue(sheet, lengths, &disc->layout_, &why)) {
      *error = host_path + ": " + why;
      return nullptr;
    }
  } else {
    std::uint64_t length = 0;
    auto s = open_raw(host_path, &length);
    if (!s) return nullptr;
    // Rounds up so that a partial last sector still counts: 5000 bytes make 3 frames. An empty
    // file gives 0 and is refused below. The upper limit is checked before the count is narrowed
    // to 32 bits.
    const std::uint64_t frames = (length + kUserDataBytes - 1) / kUserDataBytes;
    if (frames == 0 || frames > std::uint64_t(kMaxDiscFrames)) {
      *error = host_path + ": not the size of a disc image";
      return nullptr;
    }
    s->type = FileType::kBinary;
    disc->sources_.push_back(std::move(s));
    // A plain ISO gets the layout of a one-track sheet: data track 1 at LBA 0, in one extent over
    // the whole file. The other methods need no special case for it.
    disc->layout_.tracks.push_back({1, TrackMode::kMode1_2048, 0});
    disc->layout_.extents.push_back({0, std::int32_t(frames), 0, 0, TrackMode::kMode1_2048});
    disc->layout_.leadout = std::int32_t(frames);
  }

  // Only the first data track is tried. The loop ends after it even if its volume cannot be
  // opened.
  for (const TrackEntry& t : disc->layout_.tracks) {
    if (t.mode == TrackMode::kAudio) continue;
    const std::int32_t start = t.start;
    const std::int32_t sectors = disc->TrackEnd(t.number) - start;
    // A raw pointer, because volume_ is a member of this disc: a shared_ptr held there would keep
    // the disc alive for good.
    Disc* d = disc.get();
    disc->volume_ok_ = disc->volume_.Open(
        [d, start, sectors](std::int32_t lba, std::uint8_t* out) {
          // The volume counts sectors from the start of its track, the disc from LBA 0. The range
          // check keeps volume reads inside the track: with start 1000, volume sector 16 is LBA
          // 1016.
          return lba >= 0 && lba < sectors && d->ReadData(start + lba, out);
        },
        sectors);
    break;
  }
  // A sheet may describe a disc with audio tracks only, so it opens without a volume. A plain
  // image has nothing else to offer.
  if (!disc->volume_ok_ && !EndsWithNoCase(host_path, ".cue")) {
    *error = host_path + ": not an ISO 9660 image or cue sheet";
    return nullptr;
  }
  return disc;
}

// Finds the track by its distance from the first one, so numbers must be consecutive: on a disc
// that starts at track 2, track 5 is entry 3. The layout must hold at least one track.
const TrackEntry* Disc::Track(int number) const {
  const int i = number - FirstTrack();
  if (i < 0 || i >= int(layout_.tracks.size())) return nullptr;
  return &layout_.tracks[std::size_t(i)];
}

std::int32_t Disc::TrackEnd(int number) const {
  const TrackEntry* next = Track(number + 1);
  return next ? next->start : layout_.leadout;
}

// upper_bound finds the first extent that starts after lba, so the one before it is the only
// candidate. With extents starting at 0 and 150, LBA 150 gives the second and 149 the first. This
// relies on extents being in disc order.
const Extent* Disc::Find(std::int32_t lba) const {
  if (lba < 0 || lba >= layout_.leadout) return nullptr;
  auto it = std::upper_bound(layout_.extents.begin(), layout_.extents.end(), lba,
                             [](std::int32_t v, const Extent& e) { return v < e.lba; });
  if (it == layout_.extents.begin()) return nullptr;
  --it;
  return lba < it->lba + it->frames ? &*it : nullptr;
}

bool Disc::ReadData(std::int32_t lba, std::uint8_t* out) const {
  const Extent* e = Find(lba);
  if (!e || e->file < 0 || e->mode == TrackMode::kAudio) return false;
  const Source& s = *sources_[std::size_t(e->file)];
  // The distance into the extent is counted in sectors of the track's raw size, then the user data
  // offset is added. LBA 20 in an extent starting at 16 lies 4 raw sectors after e->offset.
  const std::uint64_t at = e->offset + std::uint64_t(lba - e->lba) * std::uint64_t(SectorSize(e->mode)) +
                           std::uint64_t(UserDataOffset(e->mode));
  return s.ReadRaw(at, out, kUserDataBytes);
}

// Splits the request into runs that each lie in one extent or in silence, and always fills all n
// frames.
void Disc::ReadAudio(std::int64_t at, std::int16_t* stereo, std::size_t n) const {
  while (n > 0) {
    const std::int32_t lba = std::int32_t(at / kSamplesPerFrame);
    // Negative positions need their own test: division truncates toward zero, so -1 / 588 would
    // look like LBA 0.
    const Extent* e = at < 0 ? nullptr : Find(lba);
    std::size_t k = n;
    if (e) {
      const std::int64_t end = std::int64_t(e->lba + e->frames) * kSamplesPerFrame;
      // Stops at the end of the extent. For 1000 samples from 1000 in an extent ending at LBA 2,
      // this run has 1176 - 1000 = 176 samples and the loop goes on with 824.
      k = std::size_t(std::min<std::int64_t>(std::int64_t(n), end - at));
    } else if (at < 0) {
      k = std::size_t(std::min<std::int64_t>(std::int64_t(n), -at));
    } else {
      // Outside every extent, goes silent up to the next frame boundary and looks again.
      k = std::min<std::size_t>(n, std::size_t(kSamplesPerFrame - at % kSamplesPerFrame));
    }
    if (!e || e->file < 0 || e->mode != TrackMode::kAudio) {
      std::memset(stereo, 0, k * 4);
    } else {
      Source& s = *sources_[std::size_t(e->file)];
      const std::uint64_t within = std::uint64_t(at - std::int64_t(e->lba) * kSamplesPerFrame);
      if (s.decoder) {
        // Held for a single read, and only on this source.
        std::lock_guard<std::mutex> hold(s.decoder_lock);
        const std::size_t got = s.decoder->Read(e->offset + within, stereo, k);
        std::memset(stereo + 2 * got, 0, (k - got) * 4);
      } else {
        // Raw offsets are in bytes, 4 for each stereo sample; decoded offsets above are in sample
        // frames. A failed read becomes silence, since this method has no way to report an error.
        if (!s.ReadRaw(e->offset + within * 4, stereo, k * 4)) std::memset(stereo, 0, k * 4);
        // Swaps the two bytes of each sample, so 0x1234 becomes 0x3412. The unsigned casts keep
        // the sign bit from spreading in the right shift.
        if (s.type == FileType::kMotorola)
          for (std::size_t i = 0; i < 2 * k; ++i)
            stereo[i] = std::int16_t(std::uint16_t(stereo[i]) >> 8 | std::uint16_t(stereo[i]) << 8);
      }
    }
    stereo += 2 * k;
    at += std::int64_t(k);
    n -= k;
  }
}

}  // namespace qpx::pc::cdrom

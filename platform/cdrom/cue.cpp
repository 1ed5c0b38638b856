// Cue sheet parser and disc layout.
//
// Commands are read without regard to case; FILE names may be quoted.
// Commands the disc image does not need (REM, TITLE, PERFORMER, FLAGS, ISRC,
// CATALOG, ...) and lines that are not commands at all are skipped, as
// burning programs skip them.
#include "cdrom/cue.h"

#include <cctype>
#include <cstdio>

#include "cdrom/redbook.h"

namespace qpx::pc::cdrom {
namespace {

// Compares without regard to case. The casts matter: toupper is undefined for negative values,
// which a plain char can hold for bytes above 127.
bool Equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Splits one line into words; a word starting with '"' runs to the next '"'.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i >= line.size()) break;
    if (line[i] == '"') {
      const std::size_t end = line.find('"', i + 1);
      const std::size_t stop = end == std::string_view::npos ? line.size() : end;
      out.push_back(line.substr(i + 1, stop - i - 1));
      // Steps over the closing quote, which would otherwise open a new word.
      i = stop == line.size() ? stop : stop + 1;
    } else {
      std::size_t j = i;
      while (j < line.size() && !IsSpace(line[j])) ++j;
      out.push_back(line.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

bool Number(std::string_view s, int max, int* out) {
  // At most three digits, so the value cannot overflow. Signs and blanks are refused, and `*out`
  // is written only on success.
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// mm:ss:ff; minutes may run past 99 inside a long file, up to the disc limit.
bool Time(std::string_view s, std::int32_t* frames) {
  const std::size_t a = s.find(':');
  // A missing first colon carries npos into `b`, so one test covers both.
  const std::size_t b = a == std::string_view::npos ? a : s.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  int m, sec, f;
  // A third colon ends up in the last part and fails there as a non-digit. 02:10:05 becomes (2 *
  // 60 + 10) * 75 + 5 = 9,755 frames.
  if (!Number(s.substr(0, a), 999, &m) || !Number(s.substr(a + 1, b - a - 1), 59, &sec) ||
      !Number(s.substr(b + 1), 74, &f))
    return false;
  *frames = (m * 60 + sec) * kFramesPerSecond + f;
  return *frames <= kMaxDiscFrames;
}

// Returns false so that callers can report and leave in one statement; `error` may be null.
bool Fail(std::string* error, std::size_t line, const char* what) {
  if (error) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "line %zu: %s", line, what);
    *error = buf;
  }
  return false;
}

}  // namespace

// Bytes one frame of a track takes up in its file; LayoutCue turns frames into byte offsets with
// it.
std::int32_t SectorSize(TrackMode mode) { return mode == TrackMode::kMode1_2048 ? 2048 : 2352; }

std::int32_t UserDataOffset(TrackMode mode) {
  switch (mode) {
    case TrackMode::kMode1_2352: return 16;  // sync 12, header 4
    case TrackMode::kMode2_2352: return 24;  // sync, header, XA subheader 8 (form 1)
    // Sectors of 2,048 bytes hold user data only, and audio has no header to skip.
    default: return 0;
  }
}

// Reads line by line with `track` as the open track: TRACK opens one, INDEX and the gaps add to
// it, FILE closes it. On failure the sheet keeps what was read so far and must not be used.
bool ParseCue(std::string_view text, CueSheet* sheet, std::string* error) {
  *sheet = CueSheet{};
  // Drops a UTF-8 byte order mark, which would otherwise stick to the first command and hide it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t line_no = 0;
  CueTrack* track = nullptr;
  bool in_file = false;
  while (!text.empty()) {
    ++line_no;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; the whole remainder is then removed, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto w = Words(line);
    if (w.empty()) continue;
    if (Equals(w[0], "FILE")) {
      if (w.size() < 3 || w[1].empty()) return Fail(error, line_no, "FILE needs a name and a type");
      CueFile f;
      f.name = std::string(w[1]);
      if (Equals(w[2], "BINARY"))
        f.type = FileType::kBinary;
      else if (Equals(w[2], "MOTOROLA"))
        f.type = FileType::kMotorola;
      else
        f.type = FileType::kDecoded;  // WAVE, AIFF, FLAC, OGG, MP3...
      sheet->files.push_back(std::move(f));
      in_file = true;
      // An INDEX or gap that follows a FILE without a new TRACK is thereby refused.
      track = nullptr;
    } else if (Equals(w[0], "TRACK")) {
      if (!in_file) return Fail(error, line_no, "TRACK before any FILE");
      int number;
      if (w.size() < 3 || !Number(w[1], 99, &number) || number < 1)
        return Fail(error, line_no, "TRACK needs a number 1-99 and a mode");
      // Numbers must rise by one, across files too, but the first track may start at any number
      // from 1 to 99.
      if (!sheet->tracks.empty() && number != sheet->tracks.back().number + 1)
        return Fail(error, line_no, "tracks out of order");
      if (track && track->indexes.empty()) return Fail(error, line_no, "track without INDEX 01");
      CueTrack t;
      t.number = number;
      t.file = sheet->files.size() - 1;
      if (Equals(w[2], "AUDIO"))
        t.mode = TrackMode::kAudio;
      else if (Equals(w[2], "MODE1/2048"))
        t.mode = TrackMode::kMode1_2048;
      else if (Equals(w[2], "MODE1/2352"))
        t.mode = TrackMode::kMode1_2352;
      else if (Equals(w[2], "MODE2/2352"))
        t.mode = TrackMode::kMode2_2352;
      else
        return Fail(error, line_no, "unsupported track mode");
      sheet->tracks.push_back(std::move(t));
      // Taken anew after each push, since growing the vector can move its elements.
      track = &sheet->tracks.back();
    } else if (Equals(w[0], "INDEX")) {
      if (!track) return Fail(error, line_no, "INDEX outside a TRACK");
      CueIndex idx;
      if (w.size() < 3 || !Number(w[1], 99, &idx.number) || !Time(w[2], &idx.frames))
        return Fail(error, line_no, "INDEX needs a number and mm:ss:ff");
      if (!track->indexes.empty()) {
        const CueIndex& last = track->indexes.back();
        // Numbers must strictly rise, while equal times are allowed.
        if (idx.number <= last.number || idx.frames < last.frames)
          return Fail(error, line_no, "indexes out of order");
      } else if (idx.number > 1) {
        return Fail(error, line_no, "track without INDEX 01");
      }
      track->indexes.push_back(idx);
    } else if (Equals(w[0], "PREGAP") || Equals(w[0], "POSTGAP")) {
      const bool pre = Equals(w[0], "PREGAP");
      std::int32_t frames;
      if (!track) return Fail(error, line_no, "gap outside a TRACK");
      if (w.size() < 2 || !Time(w[1], &frames)) return Fail(error, line_no, "gap needs mm:ss:ff");
      if (pre && !track->indexes.empty()) return Fail(error, line_no, "PREGAP after INDEX");
      (pre ? track->pregap : track->postgap) = frames;
    }
    // Anything else: descriptive commands and stray text.
  }
  if (track && track->indexes.empty()) return Fail(error, line_no, "track without INDEX 01");
  // Catches what the checks during reading let through: a track with INDEX 00 followed by INDEX
  // 02, or one left without indexes when a FILE line closed it.
  for (const CueTrack& t : sheet->tracks) {
    bool has01 = false;
    for (const CueIndex& i : t.indexes) has01 |= i.number == 1;
    if (!has01) return Fail(error, line_no, "track without INDEX 01");
  }
  if (sheet->tracks.empty()) return Fail(error, line_no, "no tracks");
  return true;
}

// Places the tracks end to end from block 0 as extents, each a run of frames from one file or a
// gap without a file. `file_lengths` runs parallel to the sheet's files and counts bytes, or
// sample frames for decoded audio.
bool LayoutCue(const CueSheet& sheet, const std::vector<std::uint64_t>& file_lengths,
               DiscLayout* layout, std::string* error) {
  *layout = DiscLayout{};
  auto fail = [&](const char* what) {
    if (error) *error = what;
    return false;
  };
  if (file_lengths.size() != sheet.files.size()) return fail("file lengths missing");
  std::int64_t lba = 0;
  auto add = [&](std::int64_t frames, std::int32_t file, std::uint64_t offset, TrackMode mode) {
    // An absent gap adds no extent and is no error.
    if (frames <= 0) return true;
    if (lba + frames > kMaxDiscFrames) return false;
    layout->extents.push_back({std::int32_t(lba), std::int32_t(frames), file, offset, mode});
    lba += frames;
    return true;
  };
  for (std::size_t i = 0; i < sheet.tracks.size(); ++i) {
    const CueTrack& t = sheet.tracks[i];
    const CueFile& f = sheet.files[t.file];
    // Decoding yields samples, not sectors, so there is no data to find in such a file.
    if (f.type == FileType::kDecoded && t.mode != TrackMode::kAudio)
      return fail("a data track must come from a BINARY file");
    const bool first_in_file = i == 0 || sheet.tracks[i - 1].file != t.file;
    const bool last_in_file = i + 1 == sheet.tracks.size() || sheet.tracks[i + 1].file != t.file;
    // The part of the file that belongs to this track: from its first index
    // (the file's start for the file's first track) to the next track's first
    // index, or to the end of the file.
    const std::int64_t from = first_in_file ? 0 : t.indexes.front().frames;
    std::int32_t index01 = 0;
    for (const CueIndex& x : t.indexes)
      if (x.number == 1) index01 = x.frames;
    // Byte (or sample) position of `from`: positions in a file are counted in
    // frames of the file's tracks, each at its own sector size.
    std::uint64_t offset = 0;
    std::int64_t to = 0;
    const std::uint64_t length = file_lengths[t.file];
    // What one frame measures in the units of `file_lengths`.
    const std::uint64_t unit = f.type == FileType::kDecoded ? kSamplesPerFrame : SectorSize(t.mode);
    {
      // Walk the earlier tracks of the same file to find this track's offset.
      std::uint64_t pos_bytes = 0;
      std::int64_t pos_frames = 0;
      std::size_t j = i;
      while (j > 0 && sheet.tracks[j - 1].file == t.file) --j;
      // Each earlier track is counted at its own sector size, since a file can mix them. If track
      // 1 is MODE1/2048 and track 2 starts at 00:10:00, that is 750 frames and an offset of 750 *
      // 2,048 = 1,536,000 bytes.
      for (; j < i; ++j) {
        const CueTrack& p = sheet.tracks[j];
        const std::int64_t next = sheet.tracks[j + 1].indexes.front().frames;
        if (next < pos_frames) return fail("indexes out of order");
        const std::uint64_t punit = f.type == FileType::kDecoded ? kSamplesPerFrame : SectorSize(p.mode);
        pos_bytes += std::uint64_t(next - pos_frames) * punit;
        pos_frames = next;
      }
      offset = pos_bytes;
      if (last_in_file) {
        // Must precede the unsigned subtraction below, which would wrap to a huge length. The
        // division rounds up: 5,000 bytes left at 2,352 per frame make 3 frames.
        if (offset > length) return fail("an index lies past the end of its file");
        // A partial last frame is kept and reads as silence or zeros past the end.
        to = from + std::int64_t((length - offset + unit - 1) / unit);
      } else {
        to = sheet.tracks[i + 1].indexes.front().frames;
        // Keeps the difference from going negative before it is cast to unsigned.
        if (to < from) return fail("indexes out of order");
        if (offset + std::uint64_t(to - from) * unit > length)
          return fail("an index lies past the end of its file");
      }
    }
    // Also catches an INDEX 01 of a file's last track that lies at or past the end of the file.
    if (to <= index01) return fail("a track has no frames after its INDEX 01");
    if (!add(t.pregap, -1, 0, t.mode)) return fail("the disc is longer than 99:59:74");
    // Taken after the pregap has moved `lba` and before the track itself does. With `lba` at 300,
    // INDEX 00 at 300 and INDEX 01 at 450, the track starts at 300 + 150 = 450, so the frames from
    // INDEX 00 lie ahead of its start.
    const std::int64_t start = lba + (index01 - from);
    if (!add(to - from, std::int32_t(t.file), offset, t.mode))
      return fail("the disc is longer than 99:59:74");
    layout->tracks.push_back({t.number, t.mode, std::int32_t(start)});
    if (!add(t.postgap, -1, 0, t.mode)) return fail("the disc is longer than 99:59:74");
  }
  // The first block after the last extent, a final postgap included.
  layout->leadout = std::int32_t(lba);
  return true;
}

}  // namespace qpx::pc::cdrom

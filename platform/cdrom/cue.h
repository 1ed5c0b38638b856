// Cue sheets: the text that describes a disc image as files and tracks, and
// the disc layout made from it.
//
// Parsing is pure (text in, structure out) so that it can be fuzzed; the
// layout takes the length of each file from the caller. Both reject what
// they cannot place with a one-line reason and never read outside a file.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../export.h"

namespace qpx::pc::cdrom {

enum class TrackMode : std::uint8_t { kAudio, kMode1_2048, kMode1_2352, kMode2_2352 };
// BINARY: raw little-endian sectors; MOTOROLA: raw, audio samples big-endian;
// kDecoded: an audio file read through the sound-file decoder (WAVE, FLAC, Ogg...).
enum class FileType : std::uint8_t { kBinary, kMotorola, kDecoded };

QPX_PC_API std::int32_t SectorSize(TrackMode mode);  // bytes a frame takes in a raw file
// Where a data sector's 2048 user bytes start inside a raw sector.
QPX_PC_API std::int32_t UserDataOffset(TrackMode mode);

struct CueFile {
  std::string name;  // as written in the sheet
  FileType type = FileType::kBinary;
};

struct CueIndex {
  int number = 0;
  std::int32_t frames = 0;  // position inside the file
};

struct CueTrack {
  int number = 0;
  TrackMode mode = TrackMode::kAudio;
  std::size_t file = 0;  // index into CueSheet::files
  std::vector<CueIndex> indexes;  // increasing numbers; 01 is always there
  std::int32_t pregap = 0;   // frames of silence before the track, not in the file
  std::int32_t postgap = 0;  // frames of silence after it
};

struct CueSheet {
  std::vector<CueFile> files;
  std::vector<CueTrack> tracks;
};

// False with the reason (and the line number) in *error.
QPX_PC_API bool ParseCue(std::string_view text, CueSheet* sheet, std::string* error);

// One run of consecutive frames on the disc from one place.
struct Extent {
  std::int32_t lba = 0;
  std::int32_t frames = 0;
  std::int32_t file = -1;     // index into the sheet's files; -1 = silence
  std::uint64_t offset = 0;   // raw files: byte offset; decoded: sample frame offset
  TrackMode mode = TrackMode::kAudio;
};

struct TrackEntry {
  int number = 0;
  TrackMode mode = TrackMode::kAudio;
  std::int32_t start = 0;  // LBA of index 01
};

struct DiscLayout {
  std::vector<TrackEntry> tracks;
  std::vector<Extent> extents;  // in disc order, without gaps between them
  std::int32_t leadout = 0;     // LBA just past the program area
};

// file_lengths[i]: bytes of a raw file, sample frames of a decoded one.
QPX_PC_API bool LayoutCue(const CueSheet& sheet, const std::vector<std::uint64_t>& file_lengths,
                          DiscLayout* layout, std::string* error);

}  // namespace qpx::pc::cdrom

// A disc image: a cue sheet with its files, or a plain ISO file. Gives the
// track table, cooked 2048-byte reads of data sectors, 16-bit stereo samples
// of audio frames, and the ISO 9660 volume of the first data track.
//
// Thread-safe for reading: the main thread reads sectors while the audio
// thread reads samples.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../export.h"
#include "cdrom/cue.h"
#include "cdrom/iso9660.h"

namespace qpx::pc::cdrom {

class AudioDecoder;

class QPX_PC_API Disc {
 public:
  // Opens "name.cue" (files resolved inside the sheet's directory) or an ISO
  // file. Null with a one-line reason in *error.
  static std::shared_ptr<Disc> Open(const std::string& host_path, std::string* error);
  ~Disc();
  Disc(const Disc&) = delete;
  Disc& operator=(const Disc&) = delete;

  const std::string& Path() const { return path_; }
  const DiscLayout& Layout() const { return layout_; }
  int FirstTrack() const { return layout_.tracks.front().number; }
  int LastTrack() const { return layout_.tracks.back().number; }
  // Null for a number outside the disc.
  const TrackEntry* Track(int number) const;
  // LBA just past the track (the next track's start, or the lead-out).
  std::int32_t TrackEnd(int number) const;

  // The 2048 user bytes of a data sector; false for audio, gaps, sectors
  // outside the disc and read errors.
  bool ReadData(std::int32_t lba, std::uint8_t* out) const;
  // n stereo sample frames from sample frame `at` (588 per disc frame,
  // counted from LBA 0); gaps and data frames read as silence.
  void ReadAudio(std::int64_t at, std::int16_t* stereo, std::size_t n) const;

  // The volume of the first data track; null when the disc has none or its
  // volume descriptors cannot be read.
  const IsoVolume* Volume() const { return volume_ok_ ? &volume_ : nullptr; }

 private:
  Disc() = default;
  struct Source;
  const Extent* Find(std::int32_t lba) const;

  std::string path_;
  DiscLayout layout_;
  std::vector<FileType> types_;
  std::vector<std::unique_ptr<Source>> sources_;
  IsoVolume volume_;
  bool volume_ok_ = false;
};

}  // namespace qpx::pc::cdrom

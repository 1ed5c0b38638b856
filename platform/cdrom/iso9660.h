// ISO 9660 reader over 2048-byte sectors: the primary volume descriptor and
// directory lookup by DOS-style path (level 1 names compared without regard
// to case, the ";1" version and a trailing dot dropped).
//
// Every extent is checked against the volume before it is read, directories
// are read at most 16 MB deep into their extent, and lookups stop at 64
// levels, so a damaged or hostile image cannot make it loop or read outside
// the image.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../export.h"

namespace qpx::pc::cdrom {

// Reads the 2048 user bytes of a sector of the data track; false when the
// sector cannot be read.
using SectorReader = std::function<bool(std::int32_t lba, std::uint8_t* out)>;

struct IsoEntry {
  std::string name;  // "FILE.EXT" without version; "." and ".." are never listed
  std::uint32_t extent = 0;  // first sector
  std::uint32_t size = 0;    // bytes
  bool is_directory = false;
};

class QPX_PC_API IsoVolume {
 public:
  // Reads the volume descriptors (sector 16 on) of a data track whose
  // sectors 0..sectors-1 are readable.
  bool Open(SectorReader read, std::int32_t sectors);

  std::uint32_t VolumeSectors() const { return volume_sectors_; }
  // The file identifiers of the primary volume descriptor, spaces trimmed.
  const std::string& CopyrightFile() const { return copyright_; }
  const std::string& AbstractFile() const { return abstract_; }
  const std::string& BibliographyFile() const { return bibliography_; }
  const std::string& VolumeId() const { return volume_id_; }
  const IsoEntry& Root() const { return root_; }

  // Looks up "\\DIR\\FILE.EXT" (either separator, leading one optional).
  // The root is found for an empty path.
  bool Find(std::string_view path, IsoEntry* entry) const;
  // Entries of a directory, in the image's order; false when it is not one
  // or cannot be read.
  bool List(const IsoEntry& dir, std::vector<IsoEntry>* entries) const;
  // Bytes of a file from `offset`; returns what could be read.
  std::size_t Read(const IsoEntry& file, std::uint64_t offset, void* dst, std::size_t n) const;

 private:
  bool InVolume(std::uint32_t extent, std::uint32_t size) const;

  SectorReader read_;
  std::int32_t sectors_ = 0;
  std::uint32_t volume_sectors_ = 0;
  std::string copyright_, abstract_, bibliography_, volume_id_;
  IsoEntry root_;
};

// ISO names against DOS names: "FILE.EXT;1" matches "file.ext", "README.;1"
// matches "README".
QPX_PC_API std::string IsoDisplayName(std::string_view identifier);

}  // namespace qpx::pc::cdrom

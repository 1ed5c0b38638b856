// Drives served by a stand-in of the virtual PC instead of a host directory
// (the CD-ROM drives). Inside the virtual PC only. Paths are passed without
// the "X:" prefix, with either separator.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "dos/dos.h"

namespace qpx::pc::dos {

struct MountedDrives {
  bool (*claims)(char letter);  // upper-case letter
  std::FILE* (*open)(char letter, std::string_view path, const char* mode);
  bool (*stat)(char letter, std::string_view path, bool* is_directory, std::uint32_t* size);
  bool (*list)(char letter, std::string_view directory, std::vector<FindData>* entries);
};

// Set once, from the stand-in's start-up.
void SetMountedDrives(const MountedDrives* drives);
// The mounted drives when `dos_name` starts with the letter of one; *rest is
// the name after "X:".
const MountedDrives* MountedDriveOf(const char* dos_name, char* letter, std::string_view* rest);

}  // namespace qpx::pc::dos

// PNG files of RGB pictures (through libpng when it is built in).
#pragma once
#include <cstdint>
#include <string>

namespace qpx::pc::host {

// Writes width x height RGB888 pixels to a new file at path (an existing file
// is not overwritten). False on any failure.
bool WritePng(const std::string& path, int width, int height, const std::uint8_t* rgb);
// Creates and writes the next free "qpx-NNNNN.png" (numbers from 1) in dir.
bool WriteNumberedPng(const std::string& dir, int width, int height, const std::uint8_t* rgb,
                      std::string* path);

}  // namespace qpx::pc::host

// Disc images for the CD-ROM tests, made by outside tools: ISO images by
// genisoimage (or xorriso), audio tracks by sox, cue sheets by the test.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qpx::test {

inline bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// An ISO 9660 image of directory `tree` (genisoimage, else xorriso's
// mkisofs emulation); `extra` goes on the command line as it is.
inline bool MakeIso(const std::string& tree, const std::string& iso, const std::string& extra = "") {
  const char* tool = HaveTool("genisoimage") ? "genisoimage" : HaveTool("xorriso") ? "xorriso -as mkisofs" : nullptr;
  if (!tool) return false;
  const std::string cmd = std::string(tool) + " -quiet -V QPXTEST " + extra + " -o '" + iso + "' '" + tree + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// A stereo sine tone at 44,100 Hz. `path`'s extension picks the format
// (.wav, .flac, .ogg); ".raw" gives headerless 16-bit little-endian samples,
// a BINARY audio track.
// ".be" gives the same big-endian (a MOTOROLA track).
inline bool MakeTone(const std::string& path, int hz, double seconds, double gain = 0.5) {
  const bool raw = path.size() > 4 && path.substr(path.size() - 4) == ".raw";
  const bool be = path.size() > 3 && path.substr(path.size() - 3) == ".be";
  const std::string cmd = std::string("sox -q -n -r 44100 -c 2 -b 16 -e signed-integer ") +
                          (raw ? "-t raw -L " : be ? "-t raw -B " : "") + "'" + path + "' synth " + std::to_string(seconds) +
                          " sine " + std::to_string(hz) + " vol " + std::to_string(gain) + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// 2048-byte sectors wrapped into 2352-byte MODE1 sectors (sync, header; the
// error-correction bytes are left zero: nothing here checks them).
inline std::vector<std::uint8_t> ToMode1Raw(const std::vector<std::uint8_t>& iso) {
  std::vector<std::uint8_t> out;
  const std::size_t sectors = (iso.size() + 2047) / 2048;
  out.reserve(sectors * 2352);
  for (std::size_t s = 0; s < sectors; ++s) {
    std::uint8_t raw[2352] = {};
    raw[0] = 0;
    for (int i = 1; i < 11; ++i) raw[i] = 0xFF;
    const std::size_t f = s + 150;
    auto bcd = [](std::size_t v) { return std::uint8_t((v / 10) << 4 | (v % 10)); };
    raw[12] = bcd(f / 4500);
    raw[13] = bcd(f / 75 % 60);
    raw[14] = bcd(f % 75);
    raw[15] = 1;
    for (std::size_t i = 0; i < 2048 && s * 2048 + i < iso.size(); ++i) raw[16 + i] = iso[s * 2048 + i];
    out.insert(out.end(), raw, raw + 2352);
  }
  return out;
}

// Zero crossings per second of one channel: twice the tone's frequency.
inline double ToneHz(const std::int16_t* stereo, std::size_t frames, int channel = 0) {
  int crossings = 0;
  for (std::size_t i = 1; i < frames; ++i) {
    const int a = stereo[2 * (i - 1) + channel], b = stereo[2 * i + channel];
    if ((a < 0) != (b < 0)) ++crossings;
  }
  return crossings * 44100.0 / 2.0 / double(frames);
}

inline int Peak(const std::int16_t* stereo, std::size_t frames, int channel) {
  int peak = 0;
  for (std::size_t i = 0; i < frames; ++i) peak = std::max(peak, std::abs(int(stereo[2 * i + channel])));
  return peak;
}

}  // namespace qpx::test

// Helpers of the video core, primitive, palette and driver tests: a fresh
// temporary directory, a library image with "/CDDATA/SYSTEM" files, the
// card models, and the system data files a bring-up needs.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "grafqv9m.h"
#include "platform/extender/extender.h"
#include "platform/settings.h"
#include "platform/video/card.h"

namespace gt {

using Bytes = std::vector<std::uint8_t>;

inline void UseCard(const char* model) {
  setenv("QPX_CARD", model, 1);
  qpx::pc::ReloadSettings();
  qpx::pc::video::ResetCard();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qpx_graf_XXXXXX";
    path_ = mkdtemp(tmpl);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~TempDir() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::filesystem::path old_;
};

inline void WriteFile(const std::string& name, const Bytes& data) {
  FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

inline void Put32(Bytes& b, std::int32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(std::uint32_t(v) >> (8 * i)));
}

// A font of one glyph (code 'A', 2 x 3 pixels of shade 1).
inline Bytes TinyFont() {
  Bytes f;
  Put32(f, 1);
  Bytes map(256, 0);
  map['A'] = 1;
  f.insert(f.end(), map.begin(), map.end());
  for (std::int32_t v : {2, 3, 0, 0, 0}) Put32(f, v);  // header: size, hot spot, flags
  f.insert(f.end(), 6, 1);
  return f;
}

// A palette file (0-255 values) with entry i = (i, 255 - i, 4 * (i % 64)).
inline Bytes RampPalette() {
  Bytes p;
  for (int i = 0; i < 256; ++i) {
    p.push_back(std::uint8_t(i));
    p.push_back(std::uint8_t(255 - i));
    p.push_back(std::uint8_t(4 * (i % 64)));
  }
  return p;
}

// Mounts a fresh library image holding "/CDDATA/SYSTEM" with the given
// files as QPXUFSLib::Lib.
inline void MountSystemFiles(const std::vector<std::pair<std::string, Bytes>>& files) {
  if (QPXUFSLib::Lib.isValid()) QPXUFSLib::Lib.destroy();
  QPXUFSLib* lib = new QPXUFSLib;
  ASSERT_TRUE(lib->open("test.img"));
  QPXUFSLib::Lib = HClass<QPXUFSLib>::adopt(lib);
  ASSERT_TRUE(lib->mkdir("CDDATA"));
  lib->cd("/CDDATA");
  ASSERT_TRUE(lib->mkdir("SYSTEM"));
  lib->cd("/");
  for (const auto& [name, data] : files) {
    HAny<void> block;
    block.resize(dword(data.size()));
    std::memcpy(block.ptr(), data.data(), data.size());
    ASSERT_TRUE(lib->newEntry(block, int(data.size()), name.c_str(), "/CDDATA/SYSTEM"));
  }
  ASSERT_TRUE(lib->save());  // openBin reads entries stored in the image
}

// What a default bring-up needs: palette, shade tables and font.
inline void MountDefaults() {
  Bytes dark(16384), light(16384);
  for (int i = 0; i < 16384; ++i) {
    dark[i] = std::uint8_t(i / 64 / 2);               // half the index
    light[i] = std::uint8_t(std::min(255, i / 64 + (i % 64)));  // index + level
  }
  MountSystemFiles({{"standard.pal", RampPalette()},
                    {"standard.DRK", dark},
                    {"standard.LHT", light},
                    {"standard.fnt", TinyFont()}});
}

inline Bytes Display(std::uint32_t offset, std::size_t n) {
  Bytes b(n);
  qpx::pc::video::ReadVideoMemory(offset, b.data(), n);
  return b;
}

}  // namespace gt

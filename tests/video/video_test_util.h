// Helpers shared by the video card tests: INT 10h calls, card models,
// a conventional-memory buffer, temporary directories, PNG decoding.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/extender/extender.h"
#include "platform/settings.h"
#include "platform/video/card.h"

#if defined(QPX_TEST_HAVE_PNG)
#include <png.h>
#endif

namespace vt {

using qpx::pc::RealModeRegs;

// Lets a test act as a real-mode program on the emulated PC. Int10 loads a zeroed register block,
// issues the video interrupt and hands back the registers as the call left them, so results are
// read from the returned copy. UseCard picks the card first; DosBuffer then lends a segment for
// calls that fill structures, and U16 and U32 pick fields out of the bytes read back.
inline RealModeRegs Int10(std::uint16_t ax, std::uint16_t bx = 0, std::uint16_t cx = 0,
                          std::uint16_t dx = 0, std::uint16_t es = 0, std::uint16_t di = 0) {
  RealModeRegs r{};
  r.eax = ax;
  r.ebx = bx;
  r.ecx = cx;
  r.edx = dx;
  r.es = es;
  r.edi = di;
  qpx::pc::IssueRealModeInterrupt(0x10, &r);
  return r;
}
inline std::uint16_t Ax(const RealModeRegs& r) { return std::uint16_t(r.eax); }

// The variable has to be set before the settings are read again, and the card reset after that. It
// stays set, so a later test that wants another model calls this again.
inline void UseCard(const char* model) {
  setenv("QPX_CARD", model, 1);
  qpx::pc::ReloadSettings();
  qpx::pc::video::ResetCard();
}

inline std::uint16_t U16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t U32(const std::uint8_t* p) { return U16(p) | (std::uint32_t(U16(p + 2)) << 16); }

// Writes display memory the way a banked driver does: window A positioned
// with 4F05h in granularity steps, bytes copied to A000:offset.
inline void BankedWrite(std::uint32_t at, const std::uint8_t* src, std::size_t n,
                        std::uint32_t granularity) {
  while (n > 0) {
    const std::uint32_t position = at / granularity;
    const std::uint32_t offset = at % granularity;
    // A run stops at the end of the 64K window. With at = 0x1FFF0 and a granularity of 0x10000,
    // position is 1, offset 0xFFF0 and the run at most 16 bytes; the next pass starts at position
    // 2, offset 0.
    const std::size_t run = std::min<std::size_t>(n, 0x10000 - offset);
    EXPECT_EQ(Ax(Int10(0x4F05, 0, 0, std::uint16_t(position))), 0x004F);
    qpx::pc::CopyToConventional(qpx::pc::RealPtr(0xA000, std::uint16_t(offset)), src, run);
    at += std::uint32_t(run);
    src += run;
    n -= run;
  }
}

// A conventional-memory block for BIOS structures.
class DosBuffer {
 public:
  // A paragraph is 16 bytes, so the default block holds 512.
  explicit DosBuffer(std::uint32_t paragraphs = 32) {
    std::uint32_t largest = 0;
    EXPECT_EQ(qpx::pc::DosAllocate(paragraphs, &segment_, &largest), 0);
  }
  ~DosBuffer() { qpx::pc::DosFree(segment_); }
  std::uint16_t segment() const { return segment_; }
  std::uint32_t ptr(std::uint16_t offset = 0) const { return qpx::pc::RealPtr(segment_, offset); }
  std::vector<std::uint8_t> Read(std::size_t n, std::uint16_t offset = 0) const {
    std::vector<std::uint8_t> v(n);
    qpx::pc::CopyFromConventional(v.data(), ptr(offset), n);
    return v;
  }
  void Fill(std::uint8_t value, std::size_t n) const { qpx::pc::FillConventional(ptr(), value, n); }

 private:
  std::uint16_t segment_ = 0;
};

// A fresh temporary directory that the test works in; removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/qpx-video-XXXXXX";
    path_ = mkdtemp(pattern);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~TempDir() {
    // Step out of the directory before deleting it.
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::filesystem::path old_;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

#if defined(QPX_TEST_HAVE_PNG)
// The size is stored before the pixels are decoded, so after a false return out may be partly
// filled.
inline bool ReadPng(const std::string& path, Image* out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // PNG_IMAGE_SIZE depends on the format, which is therefore set first.
  image.format = PNG_FORMAT_RGB;
  out->width = int(image.width);
  out->height = int(image.height);
  out->rgb.assign(PNG_IMAGE_SIZE(image), 0);
  const bool ok = png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}
#endif

}  // namespace vt

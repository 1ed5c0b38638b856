// Image files: the engine's own bitmap format and Windows BMP 3.0
// (BITMAPFILEHEADER + BITMAPINFOHEADER, 8 bits per pixel, BI_RGB).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <string>

#include "bitmap_internal.h"
#include "graf/bitmap.h"
#include "mem/memory.h"
#include "ufs_qv9m.h"

using namespace qpx::graf::img;

namespace {

void Say(const char* message) {
  std::cout << message;
  std::cout.flush();
}

constexpr std::int64_t kBmpFileHeader = 14;
constexpr std::int64_t kBmpInfoHeader = 40;

}  // namespace

HClass<QPXBitmap> QPXBitmap::LoadQPXBitmap(QPXFile& file) {
  byte head[8];
  if (!ReadAll(file, head, 4) || !ReadAll(file, head + 4, 4)) return HClass<QPXBitmap>();
  const sdword w = ReadLE32(head), h = ReadLE32(head + 4);
  // A header is trusted only as far as the file can back it: no block is
  // sized by more pixels than the file still holds.
  const std::int64_t n = PixelCount(w, h);
  const std::int64_t left = BytesLeft(file);
  // A zero width or height makes no pixels, but the other side still sizes
  // the tables made from a bitmap (line indexes): it may not pass the file
  // size either.
  if (n < 0 || left < 0 || n + 12 > left || w > left || h > left) return HClass<QPXBitmap>();
  HClass<QPXBitmap> bmp = Create(w, h);
  if (!bmp.ptr()) return bmp;
  byte rest[12];
  if (ReadAll(file, rest, sizeof rest)) {
    bmp->hotX = ReadLE32(rest);
    bmp->hotY = ReadLE32(rest + 4);
    // Bytes 16-19 (flags, attachment) are ignored.
  }
  file.read(bmp->pixels(), 1, std::size_t(n));  // a short read keeps what came
  return bmp;
}

HClass<QPXBitmap> QPXBitmap::LoadWinBmp30(QPXFile& file) {
  byte fh[kBmpFileHeader];
  if (!ReadAll(file, fh, sizeof fh)) return HClass<QPXBitmap>();
  if (ReadLE16(fh) != 0x4D42) {
    Say("ERROR: not a Windows Bitmap file\n");
    return HClass<QPXBitmap>();
  }
  byte ih[kBmpInfoHeader];
  if (!ReadAll(file, ih, 4)) return HClass<QPXBitmap>();
  const sdword infoSize = ReadLE32(ih);
  if (infoSize == 12) {
    Say("Error: unsupported info header\n");
    return HClass<QPXBitmap>();
  }
  if (infoSize != kBmpInfoHeader) {
    Say("Error: unknown info header\n");
    return HClass<QPXBitmap>();
  }
  if (!ReadAll(file, ih + 4, kBmpInfoHeader - 4)) return HClass<QPXBitmap>();
  const sdword w = ReadLE32(ih + 4), h = ReadLE32(ih + 8);
  if (ReadLE16(ih + 12) != 1) {
    Say("ERROR: unsupported plane depth\n");
    return HClass<QPXBitmap>();
  }
  if (ReadLE16(ih + 14) != 8) {
    Say("ERROR: unsupported color depth\n");
    return HClass<QPXBitmap>();
  }
  if (ReadLE32(ih + 16) != 0) {
    Say("ERROR: unsupported compression method\n");
    return HClass<QPXBitmap>();
  }
  // The colour table normally has 256 entries. A file whose pixel offset
  // says the rows start sooner (writers store only the colours used, e.g.
  // 54 + 4 x 32) has that many; the entries it lacks are black.
  std::int64_t entries = 256;
  const std::int64_t pixelOffset = dword(ReadLE32(fh + 10));
  const std::int64_t tableStart = kBmpFileHeader + kBmpInfoHeader;
  if (pixelOffset >= tableStart && pixelOffset < tableStart + 1024 &&
      (pixelOffset - tableStart) % 4 == 0)
    entries = (pixelOffset - tableStart) / 4;
  // Rows that start past the 256-entry table (a gap after it, or a longer
  // table) are read where the file header says. An offset short of the
  // table's end is taken for a careless writer's: the rows follow the table.
  const std::int64_t gap = std::max<std::int64_t>(pixelOffset - tableStart - entries * 4, 0);

  // Negative heights (top-down rows) are refused, as are sizes the file
  // cannot hold: nothing is allocated for them.
  const std::int64_t n = PixelCount(w, h);
  const std::int64_t stride = (std::int64_t(w) + 3) & ~std::int64_t(3);
  const std::int64_t left = BytesLeft(file);
  if (n < 0 || left < 0 || entries * 4 + gap + stride * h > left || w > left || h > left)
    return HClass<QPXBitmap>();

  HClass<QPXBitmap> bmp = Create(w, h);
  if (!bmp.ptr()) return HClass<QPXBitmap>();
  HAny<void> palette;
  if (!palette.resize(768) || !palette.ptr()) {
    HAny<void>(bmp.handle).release();
    return HClass<QPXBitmap>();
  }
  QPXMem::SetPtrData(palette.ptr(), "Palette");
  bmp->attachment = palette.handle;
  bmp->setKind(kPalette);

  auto fail = [&] {
    palette.release();
    HAny<void>(bmp.handle).release();
    return HClass<QPXBitmap>();
  };
  byte quad[1024];
  if (!ReadAll(file, quad, std::size_t(entries * 4))) return fail();
  byte* rgb = static_cast<byte*>(palette.ptr());
  std::memset(rgb, 0, 768);
  for (std::int64_t i = 0; i < entries; ++i) {
    rgb[i * 3] = quad[i * 4 + 2];
    rgb[i * 3 + 1] = quad[i * 4 + 1];
    rgb[i * 3 + 2] = quad[i * 4];
  }
  if (gap) file.position = sdword(file.position + gap);
  const std::size_t pad = std::size_t(stride - w);
  for (sdword r = h - 1; r >= 0; --r) {
    byte* row = bmp->pixels() + std::int64_t(r) * w;
    if (!ReadAll(file, row, std::size_t(w)) || !ReadAll(file, quad, pad)) return fail();
  }
  return bmp;
}

HClass<QPXBitmap> QPXBitmap::Load(QPXFile& file, byte type) {
  if (type == kTypeEngine) return LoadQPXBitmap(file);
  if (type == kTypeWinBmp) return LoadWinBmp30(file);
  const sdword at = file.position;
  HClass<QPXBitmap> bmp = LoadWinBmp30(file);
  if (bmp.ptr()) return bmp;
  file.position = at;
  return LoadQPXBitmap(file);
}

HClass<QPXBitmap> QPXBitmap::Load(HClass<QPXFile> file, byte type) {
  QPXFile* f = file.ptr();
  if (!file.isValid() || !f) return HClass<QPXBitmap>();
  return Load(*f, type);
}

namespace {

// Type 0 by name: the piece after the first "." of the file-name part
// equal to BMP, in any case, is a Windows bitmap; anything else is ours.
byte TypeFromName(const char* name) {
  const char* base = name;
  for (const char* p = name; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
  const char* dot = std::strchr(base, '.');
  if (!dot) return QPXBitmap::kTypeEngine;
  const char* ext = dot + 1;
  const char* end = std::strchr(ext, '.');
  const std::size_t len = end ? std::size_t(end - ext) : std::strlen(ext);
  if (len == 3 && std::toupper(byte(ext[0])) == 'B' && std::toupper(byte(ext[1])) == 'M' &&
      std::toupper(byte(ext[2])) == 'P')
    return QPXBitmap::kTypeWinBmp;
  return QPXBitmap::kTypeEngine;
}

}  // namespace

HClass<QPXBitmap> QPXBitmap::Load(const char* name, const char* directory, byte type) {
  if (!name) return HClass<QPXBitmap>();
  if (type == kTypeByName) type = TypeFromName(name);
  HClass<QPXFile> libFile;
  if (QPXUFSLib* lib = QPXUFSLib::Lib.ptr()) libFile = lib->openBin(name, directory);
  if (QPXFile* f = libFile.ptr()) {
    HClass<QPXBitmap> bmp = Load(*f, type);
    libFile.destroy();
    return bmp;
  }
  QPXDiskFile disk;
  std::string joined = std::string(directory ? directory : "") + name;
  if (!disk.open(joined.c_str(), QPX_FILE_READ) && !disk.open(name, QPX_FILE_READ))
    return HClass<QPXBitmap>();
  HClass<QPXBitmap> bmp = Load(disk, type);
  disk.close();
  return bmp;
}

// Finding files along the append path, and the device file names of the
// libraries built for this system ("mcga.drv" -> "MCGAQV9M.DRV").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "dos/dos.h"
#include "internal.h"

namespace {

// The result buffer of SearchPath holds an append directory and a name.
constexpr std::size_t kSearchResultSize = 1024 + 512;
constexpr char kDeviceSuffix[] = "qv9m";

// The text after the last "\\", "/" or ":".
const char* FilePart(const char* path) {
  const char* part = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') part = p + 1;
  return part;
}

void CopyCut(char* dest, const char* src, std::size_t size) {
  std::size_t len = std::strlen(src);
  if (len > size - 1) len = size - 1;
  std::memmove(dest, src, len);
  dest[len] = '\0';
}

bool CanOpen(const char* name) {
  std::FILE* f = qpx::pc::dos::Fopen(name, "r");
  if (!f) return false;
  std::fclose(f);
  return true;
}

}  // namespace

char* QPXSystem::SearchPath(char* result, const char* name) {
  if (!result) return nullptr;
  if (!name) {
    result[0] = '\0';
    return nullptr;
  }
  if (CanOpen(name)) {
    CopyCut(result, name, kSearchResultSize);
    return result;
  }
  if (AppendPathSet) {
    const char* file = FilePart(name);
    const std::size_t file_len = std::strlen(file);
    const char* dir = AppendPath;
    while (*dir) {
      const char* end = std::strchr(dir, ';');
      const std::size_t dir_len = end ? std::size_t(end - dir) : std::strlen(dir);
      if (dir_len > 0) {
        const bool slash = dir[dir_len - 1] != '\\';
        const std::size_t start = dir_len + (slash ? 1 : 0);
        // A path that does not fit is not tried: a cut name could open another file.
        if (start + file_len < kSearchResultSize) {
          std::memcpy(result, dir, dir_len);
          if (slash) result[dir_len] = '\\';
          std::memcpy(result + start, file, file_len + 1);
          if (CanOpen(result)) return result + start;
        }
      }
      if (!end) break;
      dir = end + 1;
    }
  }
  CopyCut(result, name, kSearchResultSize);
  return nullptr;
}

char* QPXSystem::AsDeviceName(char* out, const char* name) {
  if (!name) return out;
  char expanded[512];
  ExpandEnvironment(expanded, name, 1, sizeof expanded);

  // Directory, base name and extension of the expanded name.
  const char* file = FilePart(expanded);
  const std::string directory(expanded, std::size_t(file - expanded));
  const char* dot = std::strchr(file, '.');
  std::string base(file, dot ? std::size_t(dot - file) : std::strlen(file));
  if (base.size() < 4) base.append(4 - base.size(), '_');
  base.replace(4, std::string::npos, kDeviceSuffix);

  std::string device = directory + base;
  // Names without an extension keep none, rather than gaining a bare ".".
  if (dot) device += dot;
  for (char& c : device) c = char(std::toupper(static_cast<unsigned char>(c)));

  if (!out) {
    // strlen + 8 as the callers expect, or more when the result needs it: an
    // expansion lengthens the name, and a base name of fewer than four
    // characters before its extension (".drv") gains more than eight.
    std::size_t size = std::strlen(name) + 8;
    if (size < device.size() + 1) size = device.size() + 1;
    out = static_cast<char*>(QPXMEMTmp::Malloc(dword(size)));
    if (!out) return nullptr;
    QPXMem::SetPtrData(out, "AsDeviceName");
  }
  std::memcpy(out, device.c_str(), device.size() + 1);
  return out;
}

// Reading the registry "oxa.ini" without a registry object, the start-up
// keys, and the expansion of environment variables in configured paths.
//
// The reading rules are those of the registry proper: a section header is a
// line starting with "[", named up to the first "]"; a key line has a key
// from its first character that is not "=" up to the next "=" (spaces belong
// to the key) and a value from there to the line end; the key lines of a
// section end at the next header or at the first line without a key. Names
// and keys compare without regard to case. Lines end in CR, LF or CR LF and
// are read in pieces of at most 119 characters while a section is searched
// and 511 inside one: a longer line reads as several lines.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "dos/dos.h"
#include "internal.h"

namespace {

constexpr std::size_t kHeaderPiece = 119;
constexpr std::size_t kKeyPiece = 511;
constexpr char kRegistryName[] = "oxa.ini";

bool EqualsNoCase(const char* a, std::size_t a_len, const char* b) {
  const std::size_t b_len = std::strlen(b);
  if (a_len != b_len) return false;
  for (std::size_t i = 0; i < a_len; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// One piece of a line into buf (max_chars + 1 bytes). A piece that fills up
// right before its line end takes the line end with it, so a line of exactly
// max_chars characters is one line. False at the end of the file.
bool ReadPiece(std::FILE* f, char* buf, std::size_t max_chars) {
  std::size_t n = 0;
  auto end_of_line = [f](int c) {
    if (c == '\r') {
      const int next = std::getc(f);
      if (next != '\n' && next != EOF) std::ungetc(next, f);
    }
  };
  while (n < max_chars) {
    const int c = std::getc(f);
    if (c == EOF) {
      buf[n] = '\0';
      return n > 0;
    }
    if (c == '\n' || c == '\r') {
      end_of_line(c);
      buf[n] = '\0';
      return true;
    }
    buf[n++] = char(c);
  }
  const int c = std::getc(f);
  if (c == '\n' || c == '\r')
    end_of_line(c);
  else if (c != EOF)
    std::ungetc(c, f);
  buf[n] = '\0';
  return true;
}

bool IsHeader(const char* line, const char* section) {
  if (line[0] != '[') return false;
  const char* name = line + 1;
  const char* close = std::strchr(name, ']');
  const std::size_t len = close ? std::size_t(close - name) : std::strlen(name);
  return EqualsNoCase(name, len, section);
}

// Splits a key line; false for a line without a key.
bool SplitKey(const char* line, const char** key, std::size_t* key_len, const char** value) {
  const char* k = line;
  while (*k == '=') ++k;
  if (!*k) return false;
  const char* eq = std::strchr(k, '=');
  if (!eq) return false;
  *key = k;
  *key_len = std::size_t(eq - k);
  *value = eq + 1;
  return true;
}

// Finds key in section; its value (at most 510 characters) goes to value.
bool FindValue(std::FILE* f, const char* section, const char* key, char (&value)[kKeyPiece + 1]) {
  char line[kKeyPiece + 1];
  bool in_section = false;
  while (!in_section) {
    if (!ReadPiece(f, line, kHeaderPiece)) return false;
    in_section = IsHeader(line, section);
  }
  while (ReadPiece(f, line, kKeyPiece)) {
    if (line[0] == '[') return false;
    const char* k;
    std::size_t k_len;
    const char* v;
    if (!SplitKey(line, &k, &k_len, &v)) return false;
    if (EqualsNoCase(k, k_len, key)) {
      std::strcpy(value, v);
      return true;
    }
  }
  return false;
}

// The file under its name, else, for "oxa.ini", in the data directory named
// by the environment variable "QPX".
std::FILE* OpenRegistry(const char* file, const char* mode) {
  if (!file) return nullptr;
  std::FILE* f = qpx::pc::dos::Fopen(file, mode);
  if (f || !EqualsNoCase(file, std::strlen(file), kRegistryName)) return f;
  const char* root = qpx::pc::dos::Getenv("QPX");
  if (!root || !*root) return nullptr;
  const std::string name = std::string(root) + "\\QPX\\DATA\\" + kRegistryName;
  return qpx::pc::dos::Fopen(name.c_str(), mode);
}

bool ReadValue(const char* file, const char* section, const char* key,
               char (&value)[kKeyPiece + 1]) {
  if (!section || !key) return false;
  std::FILE* f = OpenRegistry(file, "rb");
  if (!f) return false;
  const bool found = FindValue(f, section, key, value);
  std::fclose(f);
  return found;
}

dword CopyBounded(char* buffer, dword size, const char* text) {
  if (!buffer || size == 0) return 0;
  std::size_t len = std::strlen(text);
  if (len > size - 1) len = size - 1;
  std::memmove(buffer, text, len);
  buffer[len] = '\0';
  return dword(len);
}

// strtol's reading of a decimal number, held to the range of int.
int ToInt(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

}  // namespace

// --- registry reads ----------------------------------------------------------------------

dword QPXSystem::GetRegistryString(const char* section, const char* key, const char* def,
                                   char* buffer, dword size, const char* file) {
  char value[kKeyPiece + 1];
  const bool found = ReadValue(file, section, key, value);
  return CopyBounded(buffer, size, found ? value : (def ? def : ""));
}

dword QPXSystem::GetRegistryString(const char* key, const char* def, char* buffer, dword size) {
  char value[kKeyPiece + 1];
  if (ReadValue(kRegistryName, AppName, key, value) && value[0])
    return CopyBounded(buffer, size, value);
  return GetRegistryString("System", key, def, buffer, size, kRegistryName);
}

int QPXSystem::GetRegistryInt(const char* section, const char* key, int def, const char* file) {
  char value[kKeyPiece + 1];
  return ReadValue(file, section, key, value) ? ToInt(value) : def;
}

int QPXSystem::GetRegistryInt(const char* key, int def) {
  // The application's value is read into 80 characters, as the registry does.
  char value[80];
  if (GetRegistryString(AppName, key, "", value, sizeof value, kRegistryName) > 0)
    return ToInt(value);
  return GetRegistryInt("System", key, def, kRegistryName);
}

// --- environment-variable expansion -------------------------------------------------------

char* QPXSystem::ExpandEnvironment(char* dest, const char* source, sbyte warnings,
                                   dword dest_size) {
  if (!dest) {
    if (dest_size == 0) return nullptr;
    dest = static_cast<char*>(QPXMEMTmp::Malloc(dest_size));
    if (!dest) return nullptr;
    QPXMem::SetPtrData(dest, "ExpandEnvironment");
  }
  if (dest_size == 0) return dest;
  // The source may be the destination itself.
  const std::string src = source ? source : "";
  std::size_t out = 0;
  auto put = [&](const char* text, std::size_t len) {
    const std::size_t room = dest_size - 1 - out;
    if (len > room) len = room;
    std::memcpy(dest + out, text, len);
    out += len;
  };
  for (std::size_t i = 0; i < src.size();) {
    if (src[i] != '%') {
      put(&src[i], 1);
      ++i;
      continue;
    }
    if (i + 1 == src.size()) {
      std::cerr << "Warning: Environment variable replacement failed on '" << src << "'\n"
                << std::flush;
      break;
    }
    if (src[i + 1] == '%') {
      put("%", 1);
      i += 2;
      continue;
    }
    const std::size_t close = src.find('%', i + 1);
    const std::size_t end = close == std::string::npos ? src.size() : close;
    std::string name = src.substr(i + 1, end - i - 1);
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (const char* v = qpx::pc::dos::Getenv(name.c_str())) {
      put(v, std::strlen(v));
    } else if (warnings) {
      std::cout << "Warning: Environment variable '" << name << "' not found\n" << std::flush;
    }
    i = close == std::string::npos ? src.size() : close + 1;
  }
  dest[out] = '\0';
  return dest;
}

// --- start-up reads ---------------------------------------------------------------------

namespace qpx::core {

// The heap is not there yet: read the file directly, application section
// only (it is still "System" at load).
bool ReadMemoryKey(dword* kb) {
  std::FILE* f = OpenRegistry(kRegistryName, "r");
  if (!f) return false;
  char value[kKeyPiece + 1];
  const bool found = FindValue(f, QPXSystem::AppName, "memory", value);
  std::fclose(f);
  if (!found) return false;
  const long v = std::strtol(value, nullptr, 10);
  if (kb) *kb = v < 0 ? 0 : (static_cast<unsigned long>(v) > 0xFFFFFFFFul ? 0xFFFFFFFFu : dword(v));
  return true;
}

void ReadStartupKeys() {
  QPXDebug::Flags = dword(QPXSystem::GetRegistryInt("debug", 0));
  if (QPXSystem::AppendPathSet) return;
  char value[sizeof QPXSystem::AppendPath];
  QPXSystem::GetRegistryString("append", "", value, sizeof value);
  if (!value[0]) return;
  QPXSystem::ExpandEnvironment(QPXSystem::AppendPath, value, 1, sizeof QPXSystem::AppendPath);
  QPXSystem::AppendPathSet = 1;
}

}  // namespace qpx::core

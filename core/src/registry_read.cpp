// The reading rules of the registry "oxa.ini" over its bytes in memory, the
// direct read of the start-up key "memory" (before the heap exists), and the
// expansion of environment variables in configured paths.
//
// A section header is a line starting with "[", named up to the first "]";
// a key line has a key from its first character that is not "=" up to the
// next "=" (spaces belong to the key) and a value from there to the line
// end; the key lines of a section end at the next header or at the first
// line without a key. Names and keys compare without regard to case. Lines
// end in CR, LF or CR LF and are read in pieces of at most 119 characters
// while a section is searched and 511 inside one: a longer line reads as
// several lines. A zero byte ends the text of a line as far as these rules
// go (the original read lines into C strings).
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "dos/dos.h"
#include "internal.h"
#include "registry_rules.h"

namespace qpx::core::registry {

namespace {

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// The first CR or LF in [from, end), or end. Registry lines are short, so
// this looks at eight bytes at a time itself rather than paying for two
// memchr calls per line: a word holds a CR or LF when one of its bytes,
// exclusive-or 0x0A or 0x0D, is zero.
const char* FindLineEnd(const char* from, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const char* p = from;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t lf = w ^ (kOnes * '\n');
    const std::uint64_t cr = w ^ (kOnes * '\r');
    if ((((lf - kOnes) & ~lf) | ((cr - kOnes) & ~cr)) & kHighs) break;
    p += 8;
  }
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return p;
}

bool EqualsNoCase(const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
  if (a_length != b_length) return false;
  for (std::size_t i = 0; i < a_length; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

bool EqualsNoCase(const char* a, std::size_t a_length, const char* b) {
  return EqualsNoCase(a, a_length, b, std::strlen(b));
}

bool Scanner::Next(dword at, dword max, Piece* piece) const {
  if (at >= size_) return false;
  const dword left = size_ - at;
  const char* from = data_ + at;
  const char* e = FindLineEnd(from, from + (max < left ? max : left));
  dword pos = dword(e - data_);
  piece->begin = at;
  piece->length = pos - at;
  piece->first = at == 0 || IsLineEnd(data_[at - 1]);
  if (pos < size_ && IsLineEnd(data_[pos])) {
    // Also right after a full piece: a line of exactly max characters.
    if (data_[pos++] == '\r' && pos < size_ && data_[pos] == '\n') ++pos;
    piece->ends = true;
  } else {
    piece->ends = pos == size_;
  }
  piece->next = pos;
  return true;
}

dword Scanner::LineEnd(dword at) const {
  if (at >= size_) return size_;
  return dword(FindLineEnd(data_ + at, data_ + size_) - data_);
}

dword Scanner::LineAfter(dword at) const {
  if (at >= size_) return size_;
  dword pos = LineEnd(at);
  if (pos < size_ && data_[pos++] == '\r' && pos < size_ && data_[pos] == '\n') ++pos;
  return pos;
}

dword Scanner::TextLength(const Piece& p) const {
  const void* nul = std::memchr(data_ + p.begin, 0, p.length);
  return nul ? dword(static_cast<const char*>(nul) - (data_ + p.begin)) : p.length;
}

bool Scanner::Header(const Piece& p, const char** name, dword* name_length) const {
  const char* line = data_ + p.begin;
  if (p.length == 0 || line[0] != '[') return false;
  const dword text = TextLength(p);
  const void* close = std::memchr(line + 1, ']', text - 1);
  *name = line + 1;
  *name_length = close ? dword(static_cast<const char*>(close) - (line + 1)) : text - 1;
  return true;
}

bool Scanner::KeyLine(const Piece& p, const char** key, dword* key_length, const char** value,
                      dword* value_length) const {
  const char* k = data_ + p.begin;
  const char* end = k + TextLength(p);
  while (k < end && *k == '=') ++k;
  if (k == end) return false;
  const void* eq = std::memchr(k, '=', std::size_t(end - k));
  if (!eq) return false;
  const char* v = static_cast<const char*>(eq) + 1;
  *key = k;
  *key_length = dword(v - 1 - k);
  *value = v;
  *value_length = dword(end - v);
  return true;
}

bool Scanner::FindSection(const char* section, Piece* header) const {
  Piece headers[2];
  bool found[2];
  FindSections(section, nullptr, headers, found);
  if (found[0]) *header = headers[0];
  return found[0];
}

// The section search reads the file in pieces of 119 characters: a header
// is a piece that starts with "[". Rather than walk every piece, this jumps
// from "[" to "[" and asks whether each one starts a piece: it does when it
// starts a line, or when it lies a whole number of pieces into a longer
// line (a piece ends at a line end only if it takes the line end with it,
// so inside a line the pieces are every 119 characters from its start).
// The line start of a "[" is found by looking back to the last line end,
// never further back than the previous "[": every byte is looked at once.
void Scanner::FindSections(const char* first, const char* second, Piece headers[2],
                           bool found[2]) const {
  const char* names[2] = {first, second};
  const std::size_t lengths[2] = {first ? std::strlen(first) : 0,
                                  second ? std::strlen(second) : 0};
  found[0] = found[1] = false;
  int missing = (first ? 1 : 0) + (second ? 1 : 0);
  dword line_start = 0;  // of the line holding `checked`
  dword checked = 0;     // line ends are known up to here
  for (dword at = 0; missing > 0 && at < size_;) {
    const void* hit = std::memchr(data_ + at, '[', size_ - at);
    if (!hit) break;
    const dword q = dword(static_cast<const char*>(hit) - data_);
    at = q + 1;
    for (dword r = q; r > checked; --r) {
      if (IsLineEnd(data_[r - 1])) {
        line_start = r;
        break;
      }
    }
    checked = q;
    if ((q - line_start) % kHeaderPiece != 0) continue;
    Piece p;
    Next(q, kHeaderPiece, &p);
    const char* name;
    dword length;
    if (!Header(p, &name, &length)) continue;
    for (int i = 0; i < 2; ++i) {
      if (found[i] || !names[i] || !EqualsNoCase(name, length, names[i], lengths[i])) continue;
      headers[i] = p;
      found[i] = true;
      --missing;
    }
  }
}

bool Scanner::FindKey(const Piece& header, const char* key, Piece* line, dword* end) const {
  const std::size_t wanted = key ? std::strlen(key) : 0;
  Piece p;
  for (dword at = header.next; Next(at, kKeyPiece, &p); at = p.next) {
    const char* k;
    dword k_length;
    const char* v;
    dword v_length;
    if (data_[p.begin] == '[' || !KeyLine(p, &k, &k_length, &v, &v_length)) {
      *end = p.begin;
      return false;
    }
    if (key && EqualsNoCase(k, k_length, key, wanted)) {
      *line = p;
      return true;
    }
  }
  *end = size_;
  return false;
}

bool Scanner::FindValue(const char* section, const char* key, const char** value,
                        dword* value_length) const {
  if (!section || !key) return false;
  Piece header, line;
  dword end;
  if (!FindSection(section, &header) || !FindKey(header, key, &line, &end)) return false;
  const char* k;
  dword k_length;
  return KeyLine(line, &k, &k_length, value, value_length);
}

dword CopyBounded(char* buffer, dword size, const char* text, std::size_t length) {
  if (!buffer || size == 0) return 0;
  if (length > size - 1) length = size - 1;
  std::memmove(buffer, text, length);
  buffer[length] = '\0';
  return dword(length);
}

int ToInt(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

bool DataDirectoryName(const char* file, std::string* name) {
  if (!file || !EqualsNoCase(file, std::strlen(file), kFileName)) return false;
  const char* root = qpx::pc::dos::Getenv("QPX");
  if (!root || !*root) return false;
  *name = std::string(root) + "\\QPX\\DATA\\" + kFileName;
  return true;
}

const char* Unreadable(const char* file) {
  const qpx::pc::dos::FileFacts facts = qpx::pc::dos::Inspect(file);
  if (!facts.exists) return nullptr;
  if (!facts.regular) return "is not a regular file, so it is not read";
  if (facts.size > qpx::pc::dos::kMaxConfigBytes) return "is larger than 1 MB, so it is not read";
  return nullptr;
}

bool ReadWhole(const char* file, const char* mode, std::string* bytes) {
  if (!file) return false;
  std::FILE* f = Unreadable(file) ? nullptr : qpx::pc::dos::Fopen(file, mode);
  std::string other;
  if (!f && !qpx::pc::dos::Exists(file) && DataDirectoryName(file, &other) &&
      !Unreadable(other.c_str()))
    f = qpx::pc::dos::Fopen(other.c_str(), mode);
  if (!f) return false;
  bytes->clear();
  char chunk[8192];
  std::size_t n;
  bool ok = true;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (bytes->size() + n > qpx::pc::dos::kMaxConfigBytes) {  // grew since it was looked at
      ok = false;
      break;
    }
    bytes->append(chunk, n);
  }
  ok = ok && !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace qpx::core::registry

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
  std::string bytes;
  if (!registry::ReadWhole(registry::kFileName, "r", &bytes)) return false;
  const registry::Scanner scan(bytes.data(), dword(bytes.size()));
  const char* v;
  dword length;
  if (!scan.FindValue(QPXSystem::AppName, "memory", &v, &length)) return false;
  const std::string value(v, length);
  const long n = std::strtol(value.c_str(), nullptr, 10);
  if (kb) *kb = n < 0 ? 0 : (static_cast<unsigned long>(n) > 0xFFFFFFFFul ? 0xFFFFFFFFu : dword(n));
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

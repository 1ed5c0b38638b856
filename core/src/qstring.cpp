// String: handle-based text.
#include "mem/qstring.h"

#include <cstring>
#include <ostream>
#include <sstream>
#include <string>

#include "internal.h"
#include "mem/file.h"

// Keeps text in zero-terminated heap blocks reached through a handle, and stores no length: it is
// measured afresh with strlen. An operation that needs a new block builds it completely first and
// only then lets go of the old one, while cuts and most inserts rework the block in place. The
// static memUse is shared by all strings and counts text length plus one for the zero byte, so
// whatever changes a text must adjust it by the same amount. Strings without a block read as empty
// text.
int String::memUse = 0;
// Pads the gap insert leaves when the position lies outside the text.
char String::Fill = ' ';

namespace {

// Stands in for the text of a string without a block, so that text() never returns null.
constexpr char kEmpty[1] = {0};

// Block sizes beyond the 32-bit range go to the heap as an illegal size, so
// that it reports them instead of a silently wrapped request.
dword BlockSize(long long n) {
  // 0x7FFFFFFF still passes unchanged; 0x80000000 and everything above it become 0x80000000.
  return n > 0x7FFFFFFFLL ? dword(0x80000000u) : dword(n);
}

// The handle number stays the same but the data may move: fetch the pointer again afterwards, and
// adjust memUse in the caller.
void Resize(word h, long long bytes) {
  QPXMemHandles::ReallocPtr(h, BlockSize(bytes), __FILE__, __LINE__);
}

// Releases a text block without touching memUse.
void Drop(word h) {
  HAny<char> block(h);
  block.release();
}

}  // namespace

// n leaves out the zero byte, which is added here in 64 bits so that n = 0xFFFFFFFF does not wrap
// to 0. The caller fills and terminates the block and charges memUse. On failure *h is the null
// handle.
char* String::newBlock(dword n, word* h) {
  *h = QPX_NULL_HANDLE;
  void* p = QPXMEMTmp::Malloc(BlockSize(static_cast<long long>(n) + 1), __FILE__, __LINE__);
  if (!p) return nullptr;
  QPXMem::SetPtrData(p, "String");
  *h = QPXMemHandles::AddPtr(p);
  return static_cast<char*>(p);
}

void String::giveUp() {
  if (!handle.isValid()) {
    handle.handle = QPX_NULL_HANDLE;
    return;
  }
  // Must come before the release, as the length is measured in the block itself: "abc" gives back
  // 4.
  memUse -= length() + 1;
  handle.release();
}

void String::clear() { giveUp(); }

// Copies first and gives the old text up afterwards, so that the source may
// be this string's own text.
void String::setText(const char* src, dword n) {
  word h;
  char* p = newBlock(n, &h);
  if (p) {
    std::memcpy(p, src, n);
    p[n] = 0;
  }
  giveUp();
  // If no block could be had, h is the null handle and the string ends up empty; the old text is
  // not kept.
  handle.handle = h;
  if (p) memUse += int(n) + 1;
}

String::String(const char* src) {
  if (!src) return;
  dword n = dword(std::strlen(src));
  word h;
  char* p = newBlock(n, &h);
  if (p) {
    std::memcpy(p, src, std::size_t(n) + 1);
    handle.handle = h;
    memUse += int(n) + 1;
  } else {
    memUse += 1;  // as the length of what could be had, plus its zero byte
  }
}

String::String(const String& other) : Obj(other) {
  if (other.handle.isSet()) setText(other.text(), dword(other.length()));
}

String::String(String&& other) noexcept : Obj(other), handle(other.handle) {
  // Ownership has passed on, so the source's destructor must find nothing to release. memUse stays
  // as it is: the block is still charged once.
  other.handle.handle = QPX_NULL_HANDLE;
}

String& String::operator=(const String& other) {
  if (this == &other) return *this;
  if (other.handle.isSet()) {
    setText(other.text(), dword(other.length()));
  } else {
    giveUp();
  }
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this == &other) return *this;
  giveUp();
  handle = other.handle;
  other.handle.handle = QPX_NULL_HANDLE;
  return *this;
}

String& String::operator=(const char* src) {
  if (!src) {
    giveUp();
  } else {
    setText(src, dword(std::strlen(src)));
  }
  return *this;
}

String::~String() { giveUp(); }

int String::length() const {
  const char* p = handle.ptr();
  return p ? int(std::strlen(p)) : 0;
}

const char* String::text() const {
  const char* p = handle.ptr();
  return p ? p : kEmpty;
}

// Comparing lengths first keeps memcmp inside both texts. A string without a block equals one
// holding an empty text.
bool String::isEqual(const Obj& other) const {
  if (!other.isKindOf(QPX_CLASS_STRING)) return false;
  const auto& s = static_cast<const String&>(other);
  int n = length();
  return n == s.length() && std::memcmp(text(), s.text(), std::size_t(n)) == 0;
}

bool String::isKindOf(int classNumber) const {
  return classNumber == QPX_CLASS_STRING || classNumber == QPX_CLASS_OBJ;
}
int String::classId() const { return QPX_CLASS_STRING; }
const char* String::className() const { return "String"; }

void String::printOn(std::ostream& os) const { os.write(text(), length()); }

void String::storeOn(std::ostream& os, const char*) const {
  os << "( new String( \"";
  const char* p = text();
  int n = length();
  for (int i = 0; i < n; ++i) {
    // Unsigned, so that bytes from 0x80 up print as two hex digits: 0xE9 becomes \xe9, not a
    // sign-extended number.
    unsigned char c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '"': os << "\\\""; break;
      case '\'': os << "\\'"; break;
      case '?': os << "\\?"; break;
      case '\\': os << "\\\\"; break;
      case 0x07: os << "\\a"; break;
      case 0x08: os << "\\b"; break;
      case 0x09: os << "\\t"; break;
      case 0x0A: os << "\\n"; break;
      case 0x0C: os << "\\f"; break;
      case 0x0D: os << "\\r"; break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          os << static_cast<char>(c);
        } else {
          os << "\\x" << std::hex << unsigned(c) << std::dec;
        }
    }
  }
  os << "\" ))->asNewHandle()";
}

bool String::writeTo(QPXFile& file) const {
  // The count includes the zero byte and is written low byte first: "abc" gives 04 00 00 00, then
  // its three letters and 00.
  dword total = dword(length()) + 1;
  const byte header[4] = {byte(total), byte(total >> 8), byte(total >> 16), byte(total >> 24)};
  if (file.write(header, 4, 1) != 1) return false;
  return file.write(text(), total, 1) == 1;
}

// The old text is given up before anything is read, so a failed read leaves the string empty.
bool String::readFrom(QPXFile& file) {
  giveUp();
  byte header[4];
  if (file.read(header, 4, 1) != 1) return false;
  dword total = dword(header[0]) | dword(header[1]) << 8 | dword(header[2]) << 16 |
                dword(header[3]) << 24;
  // A record holds at least its zero byte, and no more than the file has
  // left: a corrupt length must not become a huge allocation.
  if (total == 0) return false;
  long size = file.size();
  if (size >= 0 && file.position >= 0 && (long long)total > (long long)size - file.position)
    return false;
  word h;
  char* p = newBlock(total - 1, &h);
  if (!p) return false;
  memUse += int(total);
  handle.handle = h;
  bool ok = file.read(p, total, 1) == 1;
  p = handle.ptr();
  // Without its zero byte the text would run past its block.
  if (!ok || !p || p[total - 1] != 0) {
    // Takes back exactly what was charged. giveUp would measure the text with strlen, which must
    // not run on a block that may lack its zero byte.
    memUse -= int(total);
    Drop(handle.handle);
    handle.handle = QPX_NULL_HANDLE;
    return false;
  }
  return true;
}

// The old block stays until the joined text is complete, so a string can be appended to itself,
// and a failed allocation leaves it unchanged.
String& String::cat(const String& other) {
  int n1 = length();
  int n2 = other.length();
  bool was_set = handle.isSet();
  word h;
  char* p = newBlock(dword(n1) + dword(n2), &h);
  if (!p) return *this;
  std::memcpy(p, text(), std::size_t(n1));
  std::memcpy(p + n1, other.text(), std::size_t(n2));
  p[n1 + n2] = 0;
  if (handle.isValid()) Drop(handle.handle);
  handle.handle = h;
  // Only the growth is charged: "ab" plus "cde" adds 3, and a string that had no block adds its
  // zero byte too.
  memUse += n2 + (was_set ? 0 : 1);
  return *this;
}

void String::cut(int pos, int n) {
  if (!handle.isSet()) return;
  // 64-bit values keep p + k from overflowing when n is very large.
  long long len = length();
  long long p = pos;
  long long k = n;
  if (p > len) return;
  if (p < 0) {
    // With pos -2 and n 5 on "abcdef", k becomes 3 and "def" is left.
    k += p;  // the part before the start counts as cut
    p = 0;
  }
  if (k < 1) return;
  if (p + k > len) k = len - p;
  if (k == 0) return;
  char* s = handle.ptr();
  // Moves the tail with its zero byte before the block shrinks; shrinking first would lose it.
  std::memmove(s + p, s + p + k, std::size_t(len - p - k + 1));
  Resize(handle.handle, len - k + 1);
  memUse -= int(k);
}

void String::cutAll(char c) {
  if (!handle.isSet()) return;
  char* s = handle.ptr();
  int len = length();
  int out = 0;
  for (int i = 0; i < len; ++i) {
    // out never passes i, so no character is overwritten before it is read. Cutting 'a' from
    // "banana" leaves "bnn" and lowers memUse by 3.
    if (s[i] != c) s[out++] = s[i];
  }
  s[out] = 0;
  if (out == len) return;
  Resize(handle.handle, out + 1);
  memUse -= len - out;
}

int String::countAll(char c) const {
  const char* s = text();
  int len = length();
  int count = 0;
  for (int i = 0; i < len; ++i) count += s[i] == c;
  return count;
}

void String::insert(int pos, const String& s) {
  // The source may be this string: keep a copy of it across the resize.
  std::string own;
  const bool alias = s.handle.isSet() && s.handle.handle == handle.handle;
  if (alias) own.assign(s.text(), std::size_t(s.length()));
  // Asks for the source's pointer only at the copy, after the allocation that may have moved
  // blocks.
  auto source = [&]() { return alias ? own.c_str() : s.text(); };
  const long long k = alias ? (long long)own.size() : s.length();
  const long long len = length();
  const bool was_set = handle.isSet();

  if (pos >= 0 && pos < len) {
    Resize(handle.handle, len + k + 1);
    char* p = handle.ptr();
    if (!p) return;
    // Inserting "xy" at 1 in "abcd" moves "bcd" and its zero byte from 1 to 3, giving "axybcd".
    std::memmove(p + pos + k, p + pos, std::size_t(len - pos + 1));
    std::memcpy(p + pos, source(), std::size_t(k));
    memUse += int(k);
  } else if (pos >= len) {
    char* p;
    if (was_set) {
      Resize(handle.handle, pos + k + 1);
      p = handle.ptr();
    } else {
      word h;
      p = newBlock(BlockSize(pos + k), &h);
      handle.handle = h;
    }
    if (!p) return;
    // Covers only the gap, nothing when pos equals len: "x" at 5 in "ab" gives "ab", three fill
    // characters and "x", so memUse grows by 4.
    std::memset(p + len, String::Fill, std::size_t(pos - len));
    std::memcpy(p + pos, source(), std::size_t(k));
    p[pos + k] = 0;
    memUse += int(k + (pos - len)) + (was_set ? 0 : 1);
  } else {
    // Before the start, the source comes first, then -pos fill characters, then the old text: "x"
    // at -3 in "ab" gives "x", three fills and "ab". Widened before negating, as the smallest int
    // has no positive counterpart.
    const long long fill = -static_cast<long long>(pos);
    word h;
    char* p = newBlock(BlockSize(len + fill + k), &h);
    if (!p) return;
    std::memcpy(p, source(), std::size_t(k));
    std::memset(p + k, String::Fill, std::size_t(fill));
    std::memcpy(p + k + fill, text(), std::size_t(len));
    p[len + fill + k] = 0;
    if (handle.isValid()) Drop(handle.handle);
    handle.handle = h;
    memUse += int(k + fill) + (was_set ? 0 : 1);
  }
}

// The object is printed in full before s changes, so s may be appended to itself. Printed text
// counts only up to its first zero byte.
String& operator<<(String& s, const Obj& object) {
  std::ostringstream os;
  object.printOn(os);
  std::string printed = std::move(os).str();
  String tmp(printed.c_str());
  s.cat(tmp);
  return s;
}

String& operator<<(String& s, const Obj* object) {
  if (object) s << *object;
  return s;
}

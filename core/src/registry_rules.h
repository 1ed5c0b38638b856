// The registry's reading rules over the bytes of "oxa.ini" held in memory:
// shared by the registry object, its writer and the direct start-up read.
#pragma once
#include <cstddef>
#include <string>

#include "mem/types.h"

namespace qpx::core::registry {

constexpr dword kHeaderPiece = 119;  // characters per piece while a section is searched
constexpr dword kKeyPiece = 511;     // inside a section
constexpr char kFileName[] = "oxa.ini";

// One piece of a line as the reader sees it: at most `max` characters up to
// the line end (CR LF, LF or a lone CR). A piece that fills up right before
// its line end takes the line end with it, so a line of exactly `max`
// characters is one line; a longer line goes on in the next piece.
struct Piece {
  dword begin;  // first character
  dword length;  // characters, without the line end
  dword next;    // where the next piece begins
  bool first;    // begins a line
  bool ends;     // ends a line (a line end or the end of the data follows)
};

class Scanner {
 public:
  Scanner(const char* data, dword size) : data_(data), size_(size) {}
  // The piece at `at` (a piece boundary); false at the end of the data.
  bool Next(dword at, dword max, Piece* piece) const;
  // The first CR or LF at or after `at`, or the size.
  dword LineEnd(dword at) const;
  // The start of the line after the one holding `at`.
  dword LineAfter(dword at) const;
  // The text of a piece as the reader's C string sees it: up to the first
  // zero byte.
  dword TextLength(const Piece& p) const;
  const char* data() const { return data_; }
  dword size() const { return size_; }

  // A header: its name (up to "]", a zero byte or the piece end).
  bool Header(const Piece& p, const char** name, dword* name_length) const;
  // A key line: key and value; false for a line without a key.
  bool KeyLine(const Piece& p, const char** key, dword* key_length, const char** value,
               dword* value_length) const;

  // Where the reader finds `section`: its header piece. False when missing.
  bool FindSection(const char* section, Piece* header) const;
  // Both at once, in one pass: found[i] and headers[i] for names[i].
  void FindSections(const char* first, const char* second, Piece headers[2],
                    bool found[2]) const;
  // The key lines after the header: the piece of `key`, or false when the
  // section's key lines end without it (*end: where they ended).
  bool FindKey(const Piece& header, const char* key, Piece* line, dword* end) const;
  // The whole lookup; the value points into the data.
  bool FindValue(const char* section, const char* key, const char** value,
                 dword* value_length) const;

 private:
  const char* data_;
  dword size_;
};

bool EqualsNoCase(const char* a, std::size_t a_length, const char* b);

// Copies at most size - 1 characters and a zero byte; the copied length.
dword CopyBounded(char* buffer, dword size, const char* text, std::size_t length);
// strtol's reading of a decimal number, held to the range of int.
int ToInt(const char* text);

// For "oxa.ini": the same name in the data directory named by the
// environment variable "QPX" (its value, "\\QPX\\DATA\\", the name). False
// for other names or when "QPX" is unset or empty.
bool DataDirectoryName(const char* file, std::string* name);
// The whole file through stdio (the name, else the data directory), without
// the managed heap.
bool ReadWhole(const char* file, const char* mode, std::string* bytes);
// Why a configuration file that exists is not read (not a regular file, or
// over the size cap); null when it may be read or is missing.
const char* Unreadable(const char* file);

}  // namespace qpx::core::registry

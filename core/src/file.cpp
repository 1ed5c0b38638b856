// QPXFile, QPXDiskFile and QPXMemFile.
#include "mem/file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dos/dos.h"
#include "file_internal.h"
#include "internal.h"

namespace {

namespace dos = qpx::pc::dos;

constinit std::atomic<long> g_write_back_fail_after{-1};

// QPXSystem::SearchPath needs 1024 + 512 characters of room.
constexpr std::size_t kSearchBuffer = 1024 + 512 + 16;
constexpr std::size_t kMaxSearchName = 512;

// The stdio mode of an open mode; null for numbers that are not modes.
const char* StreamMode(int mode) {
  static constexpr const char* kModes[2][8] = {
      {nullptr, "rb", "wb", "ab", "r+b", "w+b", "a+b", "wb"},
      {nullptr, "rt", "wt", "at", "r+t", "w+t", "a+t", "wt"}};
  if (mode >= 1 && mode <= 7) return kModes[0][mode];
  if (mode >= 17 && mode <= 23) return kModes[1][mode - 16];
  return nullptr;
}
int BaseMode(int mode) { return mode & ~QPX_FILE_TEXT; }
bool IsText(int mode) { return (mode & QPX_FILE_TEXT) != 0; }
bool IsAppend(int mode) {
  int base = BaseMode(mode);
  return base == QPX_FILE_APPEND || base == QPX_FILE_APPEND_UPDATE;
}

// The search path's location for a name (the name itself when not found).
bool SearchLocation(const char* name, char* buffer) {
  if (std::strlen(name) >= kMaxSearchName) return false;
  return QPXSystem::SearchPath(buffer, name) != nullptr;
}

// Opens a name as given, else where the search path finds it. *used gets the
// name that opened.
std::FILE* OpenWithLookup(const char* name, const char* stream_mode, std::string* used) {
  std::FILE* f = dos::Fopen(name, stream_mode);
  if (f) {
    used->assign(name);
    return f;
  }
  char buffer[kSearchBuffer];
  if (SearchLocation(name, buffer)) {
    f = dos::Fopen(buffer, stream_mode);
    if (f) used->assign(buffer);
  }
  return f;
}

// Modes 7 and 23: the search path's location first, then the plain name.
std::FILE* OpenSearchFirst(const char* name, const char* stream_mode, std::string* used) {
  char buffer[kSearchBuffer];
  if (SearchLocation(name, buffer)) {
    if (std::FILE* f = dos::Fopen(buffer, stream_mode)) {
      used->assign(buffer);
      return f;
    }
  }
  std::FILE* f = dos::Fopen(name, stream_mode);
  if (f) used->assign(name);
  return f;
}

void PutLE(byte* out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = byte(v >> (8 * i));
}

// Bytes of `count` items, saturated instead of wrapping.
unsigned long long ItemBytes(std::size_t item_size, std::size_t count) {
  if (item_size != 0 && count > ~std::size_t(0) / item_size) return ~0ULL;
  return static_cast<unsigned long long>(item_size) * count;
}

void ReportWriteBack(const char* name) {
  std::printf("ERROR: QPXMemFile::close, cannot write back '%s'\n", name);
  std::fflush(stdout);
}

}  // namespace

namespace qpx::core {
void SetWriteBackFailureForTests(long bytes) { g_write_back_fail_after = bytes; }
}  // namespace qpx::core

// --- QPXFile ---------------------------------------------------------------------

QPXFile::~QPXFile() = default;

int QPXFile::printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  int n = vprintf(format, args);
  va_end(args);
  return n;
}

// --- QPXDiskFile -----------------------------------------------------------------
// Position discipline: the object's position is the truth. Every stream
// operation seeks there first and reads the offset back afterwards, so views
// sharing one stream never disturb each other.

QPXDiskFile::QPXDiskFile(std::FILE* shared, sdword offset) : stream(shared) {
  position = offset;
  start = offset;
}

QPXDiskFile::~QPXDiskFile() = default;  // the stream may be shared: only close() closes it

bool QPXDiskFile::open(const char* name, int mode) {
  const char* stream_mode = StreamMode(mode);
  if (!stream_mode || !name) return stream != nullptr;
  position = 0;
  start = 0;
  direction_ = kNone;
  if (BaseMode(mode) == QPX_FILE_WRITE_SEARCH) {
    char buffer[kSearchBuffer];
    SearchLocation(name, buffer);  // leaves the name in the buffer when not found
    stream = dos::Fopen(std::strlen(name) < kMaxSearchName ? buffer : name, stream_mode);
  } else {
    std::string used;
    stream = OpenWithLookup(name, stream_mode, &used);
  }
  if (stream && IsAppend(mode)) {
    std::fseek(stream, 0, SEEK_END);
    position = sdword(std::ftell(stream));
  }
  start = position;
  return stream != nullptr;
}

bool QPXDiskFile::isOpen() const { return stream != nullptr; }

bool QPXDiskFile::atEnd() {
  if (!stream) return true;
  restorePosition();
  return std::feof(stream) != 0;
}

long QPXDiskFile::size() {
  if (!stream) return -1;
  return dos::FileLength(stream);  // counts what a writing stream still buffers
}

void QPXDiskFile::restorePosition() {
  if (!stream || position < 0) return;
  if (std::ftell(stream) != position) std::fseek(stream, position, SEEK_SET);
}

void QPXDiskFile::prepare(byte direction) {
  if (direction != direction_ && position >= 0) {
    std::fseek(stream, position, SEEK_SET);
    direction_ = direction;
  } else {
    restorePosition();
  }
}

void QPXDiskFile::savePosition() {
  if (!stream) return;
  long offset = std::ftell(stream);
  if (offset >= 0) position = sdword(offset);
}

std::size_t QPXDiskFile::read(void* buf, std::size_t itemSize, std::size_t count) {
  if (!stream) return 0;
  prepare(kReading);
  std::size_t n = std::fread(buf, itemSize, count, stream);
  savePosition();
  return n;
}

std::size_t QPXDiskFile::write(const void* buf, std::size_t itemSize, std::size_t count) {
  if (!stream) return 0;
  prepare(kWriting);
  std::size_t n = std::fwrite(buf, itemSize, count, stream);
  savePosition();
  return n;
}

char* QPXDiskFile::gets(char* buf, int max) {
  if (!stream || !buf || max < 1) return nullptr;
  prepare(kReading);
  char* r = std::fgets(buf, max, stream);
  savePosition();
  return r;
}

int QPXDiskFile::getc() {
  if (!stream) return -1;
  prepare(kReading);
  int c = std::fgetc(stream);
  savePosition();
  return c;
}

int QPXDiskFile::getw() {
  if (!stream) return -1;
  prepare(kReading);
  byte b[4];
  std::size_t n = std::fread(b, 1, 4, stream);
  savePosition();
  if (n != 4) return -1;
  return int(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
             std::uint32_t(b[3]) << 24);
}

int QPXDiskFile::vprintf(const char* format, std::va_list args) {
  if (!stream) return 0;
  prepare(kWriting);
  int n = std::vfprintf(stream, format, args);
  savePosition();
  return n;
}

int QPXDiskFile::putc(int c) {
  if (!stream) return -1;
  prepare(kWriting);
  int r = std::fputc(c, stream);
  savePosition();
  return r;
}

int QPXDiskFile::putw(int w) {
  if (!stream) return -1;
  byte b[4];
  PutLE(b, std::uint32_t(w), 4);
  prepare(kWriting);
  std::size_t n = std::fwrite(b, 1, 4, stream);
  savePosition();
  return n == 4 ? w : -1;
}

int QPXDiskFile::puts(const char* s) {
  if (!stream || !s) return -1;
  prepare(kWriting);
  int r = std::fputs(s, stream);
  savePosition();
  return r;
}

int QPXDiskFile::ungetc(int c) {
  if (!stream) return -1;
  if (std::ftell(stream) != position) return -1;
  int r = std::ungetc(c, stream);
  if (r != EOF) savePosition();
  return r;
}

int QPXDiskFile::flush() { return stream ? std::fflush(stream) : 0; }

bool QPXDiskFile::close() {
  if (!stream) return false;
  int r = std::fclose(stream);
  stream = nullptr;
  direction_ = kNone;
  position = -1;
  start = -1;
  return r == 0;
}

// --- QPXMemFile ------------------------------------------------------------------

QPXMemFile::~QPXMemFile() { discardData(); }

byte* QPXMemFile::resizeData(dword n) {
  unsigned long long wanted = (static_cast<unsigned long long>(n) + kBlockStep - 1) / kBlockStep;
  wanted *= kBlockStep;
  if (wanted > 0xFFFFFFFFULL) wanted = 0x80000000ULL;  // the heap reports it as illegal
  const dword cap = dword(wanted);
  if (cap != capacity_) {
    if (cap == 0) {
      data_.release();
    } else {
      data_.resize(cap);
      void* p = data_.ptr();
      if (!p) {  // only after shut-down: the heap hands out nothing
        data_.release();
        capacity_ = 0;
        length_ = 0;
        return nullptr;
      }
      // A dynamic array of the system: labelled, and free to be swapped out.
      QPXMem::SetPtrData(p, "MArray buffer");
      QPXMem::SetSwapable(HAny<void>(data_.handle));
    }
    capacity_ = cap;
  }
  length_ = n;
  return n ? data_.ptr() : nullptr;
}

void QPXMemFile::discardData() {
  data_.release();
  capacity_ = 0;
  length_ = 0;
}

void QPXMemFile::swapData(QPXMemFile& other) {
  std::swap(data_, other.data_);
  std::swap(capacity_, other.capacity_);
  std::swap(length_, other.length_);
}

bool QPXMemFile::load(const char* file_name, int open_mode) {
  // The append modes load too, so they need a readable stream: "ab" cannot
  // be read back, and the file would be written back without its old bytes.
  const char* stream_mode = StreamMode(open_mode);
  if (BaseMode(open_mode) == QPX_FILE_APPEND) stream_mode = IsText(open_mode) ? "a+t" : "a+b";
  // The whole file is read at once: only a regular file can be (a FIFO would
  // block the open, a device never end).
  const auto loadable = [](const char* n) {
    const dos::FileFacts facts = dos::Inspect(n);
    return !facts.exists || facts.regular;
  };
  if (!loadable(file_name)) return false;
  if (!dos::Exists(file_name)) {
    char buffer[kSearchBuffer];
    if (SearchLocation(file_name, buffer) && !loadable(buffer)) return false;
  }
  std::string used;
  std::FILE* f = OpenWithLookup(file_name, stream_mode, &used);
  if (!f) return false;
  bool ok = true;
  long n = dos::FileLength(f);
  if (n < 0 || n > 0x7FFFFFFFL) ok = false;
  if (ok && n > 0) {
    std::fseek(f, 0, SEEK_SET);
    byte* p = resizeData(dword(n));
    if (!p) {
      ok = false;
    } else {
      // One read for the whole file: that is what this class is for.
      std::size_t got = std::fread(p, 1, std::size_t(n), f);
      if (std::ferror(f)) ok = false;
      if (got < std::size_t(n)) resizeData(dword(got));
    }
  }
  std::fclose(f);
  if (ok && used != file_name) name = used.c_str();
  return ok;
}

bool QPXMemFile::open(const char* file_name, int open_mode) {
  const char* stream_mode = StreamMode(open_mode);
  if (!stream_mode || !file_name) return false;
  discardData();
  closed_ = false;
  mode = byte(open_mode);
  name = file_name;
  bool ok;
  const int base = BaseMode(open_mode);
  if (base == QPX_FILE_WRITE || base == QPX_FILE_WRITE_SEARCH || base == QPX_FILE_CREATE_UPDATE) {
    // The data starts empty. The disk file is made if it is missing, but an
    // existing one is left whole until the write-back replaces it: a failed
    // write-back must not leave it empty. A read-only one is refused now.
    const char* keep_mode = IsText(open_mode) ? "at" : "ab";
    std::string used;
    std::FILE* f = nullptr;
    const auto writable = [](const char* n) {
      const dos::FileFacts facts = dos::Inspect(n);
      return !facts.exists || !facts.read_only;
    };
    if (base == QPX_FILE_WRITE_SEARCH) {
      f = OpenSearchFirst(file_name, keep_mode, &used);
    } else {
      f = OpenWithLookup(file_name, keep_mode, &used);
    }
    ok = f != nullptr && writable(used.c_str());
    if (f) {
      std::fclose(f);
      if (used != file_name) name = used.c_str();
    }
  } else {
    ok = load(file_name, open_mode);
  }
  if (!ok) {
    name.clear();
    discardData();
    position = -1;
    start = -1;
    return false;
  }
  position = start = IsAppend(open_mode) ? sdword(length_) : 0;
  return isOpen();
}

bool QPXMemFile::isOpen() const {
  return length_ > 0 || (name.isSet() && name.text()[0] != 0);
}

bool QPXMemFile::atEnd() { return !isOpen() || position < 0 || dword(position) >= length_; }

long QPXMemFile::size() { return long(length_); }

std::size_t QPXMemFile::read(void* buf, std::size_t itemSize, std::size_t count) {
  if (itemSize == 0 || position < 0 || dword(position) >= length_) return 0;
  unsigned long long bytes = ItemBytes(itemSize, count);
  const dword left = length_ - dword(position);
  if (bytes > left) bytes = left;
  std::memcpy(buf, data_.ptr() + position, std::size_t(bytes));
  position += sdword(bytes);
  return std::size_t(bytes) / itemSize;
}

std::size_t QPXMemFile::write(const void* buf, std::size_t itemSize, std::size_t count) {
  if (!isOpen() || position < 0) return 0;
  const unsigned long long bytes = ItemBytes(itemSize, count);
  const dword pos = dword(position);
  if (bytes > 0x7FFFFFFFULL - pos) return 0;  // positions are 32-bit
  // A source inside our own block would move with the resize.
  const byte* src = static_cast<const byte*>(buf);
  std::vector<byte> copy;
  if (bytes > 0 && capacity_ > 0) {
    const byte* base = data_.ptr();
    if (std::less_equal<const byte*>()(base, src) && std::less<const byte*>()(src, base + capacity_)) {
      copy.assign(src, src + bytes);
      src = copy.data();
    }
  }
  const dword old_length = length_;
  const dword new_length = pos + dword(bytes);
  byte* p = resizeData(new_length);
  if (new_length > 0 && !p) return 0;
  if (pos > old_length) std::memset(p + old_length, 0, pos - old_length);  // as a seek past the end
  if (bytes > 0) std::memcpy(p + pos, src, std::size_t(bytes));
  position = sdword(new_length);
  return itemSize ? std::size_t(bytes) / itemSize : 0;
}

namespace {

// Offset of the first CR or LF in p[0, n), or n. One pass, 16 bytes at a
// time where SSE2 is there (every x86-64), so a line costs one scan.
dword FindLineEnd(const byte* p, dword n) {
  dword i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    if (mask) return i + dword(__builtin_ctz(unsigned(mask)));
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\n' || p[i] == '\r') return i;
  }
  return n;
}

}  // namespace

char* QPXMemFile::gets(char* buf, int max) {
  if (!buf || max < 1 || position < 0 || dword(position) >= length_) return nullptr;
  const byte* p = data_.ptr() + position;
  const dword left = length_ - dword(position);
  const dword limit = dword(max - 1) < left ? dword(max - 1) : left;
  const dword run = FindLineEnd(p, limit);
  std::memcpy(buf, p, run);
  buf[run] = 0;
  // CR LF, LF and a lone CR end a line. A line cut at max - 1 bytes has no
  // end here and goes on in the next call; one of exactly max - 1 bytes
  // takes its end with it.
  dword used = run;
  if (used < left) {
    if (p[used] == '\r') {
      ++used;
      if (used < left && p[used] == '\n') ++used;
    } else if (p[used] == '\n') {
      ++used;
    }
  }
  position += sdword(used);
  return buf;
}

int QPXMemFile::getw() {
  if (position < 0 || dword(position) >= length_ || length_ - dword(position) < 2) return -1;
  const byte* p = data_.ptr() + position;
  position += 2;
  return int(std::int16_t(std::uint16_t(p[0] | p[1] << 8)));
}

int QPXMemFile::vprintf(const char* format, std::va_list args) {
  if (!isOpen() || position < 0 || !format) return -1;
  char local[1024];
  std::va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(local, sizeof local, format, args);
  std::size_t written = 0;
  if (n >= 0 && n < int(sizeof local)) {
    written = write(local, 1, std::size_t(n));
  } else if (n >= 0) {
    // Longer than the buffer: format again into one that fits, rather than
    // cutting the text.
    std::string big(std::size_t(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    written = write(big.data(), 1, std::size_t(n));
  }
  va_end(again);
  if (n < 0 || written != std::size_t(n)) return -1;
  return n;
}

int QPXMemFile::putc(int c) {
  const byte b = byte(c);
  return write(&b, 1, 1) == 1 ? c : -1;
}

int QPXMemFile::putw(int w) {
  byte b[2];
  PutLE(b, std::uint32_t(w), 2);
  return write(b, 2, 1) == 1 ? w : -1;
}

int QPXMemFile::puts(const char* s) {
  if (!s || !isOpen() || position < 0) return -1;
  const std::size_t n = std::strlen(s);
  if (write(s, 1, n) != n) return -1;
  if (write("\r\n", 1, 2) != 2) return -1;
  return int(n + 2);
}

int QPXMemFile::ungetc(int c) {
  if (c == EOF || !isOpen() || position <= 0 || dword(position) > length_) return -1;
  --position;
  data_.ptr()[position] = byte(c);
  return c;
}

void QPXMemFile::restorePosition() {}
void QPXMemFile::savePosition() {}
int QPXMemFile::flush() { return 0; }

bool QPXMemFile::close() {
  if (closed_ || !isOpen()) return false;
  const int base = BaseMode(mode);
  if (StreamMode(mode) && base >= QPX_FILE_WRITE) {
    if (!writeBack()) return false;
  }
  discardData();
  position = -1;
  start = -1;
  closed_ = true;  // a second close must not write the (now empty) data again
  return true;
}

// Writes the data to a new file beside the disk file (through a symbolic
// link, to its target), syncs it and renames it over the old one, so that
// the old content stays whole until the new one is complete on disk. The
// new file keeps the old one's mode and owner; a read-only file is never
// replaced.
bool QPXMemFile::writeBack() {
  const std::string target = name.text();
  if (target.empty()) {
    ReportWriteBack("");
    return false;
  }
  std::vector<std::string> targets{target};
  {
    char buffer[kSearchBuffer];
    if (SearchLocation(target.c_str(), buffer) && target != buffer) targets.emplace_back(buffer);
  }
  for (const std::string& destination : targets) {
    std::string host, temp;
    if (!dos::WriteTarget(destination.c_str(), &host)) continue;
    if (dos::Inspect(host.c_str()).read_only) break;  // never replaced, nor written elsewhere
    std::FILE* f = dos::CreateBeside(host, IsText(mode), &temp);
    if (!f) continue;  // cannot create beside it: try the next location

    std::size_t n = length_;
    const long fail_after = g_write_back_fail_after.load();
    bool ok = true;
    if (fail_after >= 0 && std::size_t(fail_after) < n) {
      n = std::size_t(fail_after);
      ok = false;
    }
    if (n > 0 && std::fwrite(dataPtr(), 1, n, f) != n) ok = false;
    if (ok && !dos::SyncFile(f)) ok = false;
    if (std::fclose(f) != 0) ok = false;
    if (ok && !dos::CommitBeside(temp, host)) ok = false;
    if (!ok) {
      dos::DiscardBeside(temp);
      ReportWriteBack(destination.c_str());
      return false;
    }
    return true;
  }
  ReportWriteBack(target.c_str());
  return false;
}

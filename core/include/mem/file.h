// The one file interface (QPXFile) and its two implementations: QPXDiskFile
// over a shared stdio stream, and QPXMemFile, a whole file held in a movable
// managed block, loaded at open and written back at close.
//
// Open modes are numbers: 1 "rb", 2 "wb", 3 "ab", 4 "r+b", 5 "w+b", 6 "a+b",
// 7 "wb" at the search-path location; 16 + the same for text mode ("rt", ...).
// Every name goes through the virtual PC's DOS file rules, then along the
// search path (QPXSystem::SearchPath) when it is not found as given.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "export.h"
#include "handles.h"
#include "qstring.h"
#include "types.h"

enum QPXFileMode : int {
  QPX_FILE_READ = 1,          // "rb"
  QPX_FILE_WRITE = 2,         // "wb"
  QPX_FILE_APPEND = 3,        // "ab"
  QPX_FILE_UPDATE = 4,        // "r+b"
  QPX_FILE_CREATE_UPDATE = 5, // "w+b"
  QPX_FILE_APPEND_UPDATE = 6, // "a+b"
  QPX_FILE_WRITE_SEARCH = 7,  // "wb" where the search path finds the name
  QPX_FILE_TEXT = 16,         // added to 1..7: text mode
};

class MEM_QV9M_API QPXFile : public QPXManaged {
 public:
  // The offset the next operation works at, and the offset this file's data
  // begins at (a view into a library image starts at its entry). Both -1
  // while closed. Rewinding is position = start.
  sdword position = -1;
  sdword start = -1;

  QPXFile() = default;
  QPXFile(const QPXFile&) = delete;
  QPXFile& operator=(const QPXFile&) = delete;

  virtual ~QPXFile();                                                    // 0
  virtual bool open(const char* name, int mode) = 0;                     // 1
  virtual bool isOpen() const = 0;                                       // 2
  virtual bool atEnd() = 0;                                              // 3
  virtual long size() = 0;                                               // 4
  virtual std::size_t read(void* buf, std::size_t itemSize, std::size_t count) = 0;         // 5
  virtual std::size_t write(const void* buf, std::size_t itemSize, std::size_t count) = 0;  // 6
  virtual char* gets(char* buf, int max) = 0;                            // 7
  virtual int getc() = 0;                                                // 8
  virtual int getw() = 0;                                                // 9
  virtual int vprintf(const char* format, std::va_list args) = 0;        // 10
  virtual int putc(int c) = 0;                                           // 11
  virtual int putw(int w) = 0;                                           // 12
  virtual int puts(const char* s) = 0;                                   // 13
  virtual int ungetc(int c) = 0;                                         // 14
  virtual void restorePosition() = 0;                                    // 15
  virtual void savePosition() = 0;                                       // 16
  virtual int flush() = 0;                                               // 17
  virtual bool close() = 0;                                              // 18

  // Formatted output through vprintf.
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// A thin layer over a stdio stream. Several objects may share one stream:
// each keeps its own position, seeks the stream there before every operation
// and reads the offset back after it. Destroying the object forgets the
// stream; only close() closes it.
class MEM_QV9M_API QPXDiskFile : public QPXFile {
 public:
  QPXDiskFile() = default;
  // A view on a stream somebody else opened (and closes): position and
  // start are `offset`.
  QPXDiskFile(std::FILE* shared, sdword offset);
  ~QPXDiskFile() override;

  bool open(const char* name, int mode) override;
  bool isOpen() const override;
  bool atEnd() override;
  long size() override;
  std::size_t read(void* buf, std::size_t itemSize, std::size_t count) override;
  std::size_t write(const void* buf, std::size_t itemSize, std::size_t count) override;
  char* gets(char* buf, int max) override;
  int getc() override;
  int getw() override;  // 4 bytes, little-endian
  int vprintf(const char* format, std::va_list args) override;
  int putc(int c) override;
  int putw(int w) override;  // 4 bytes, little-endian; w, or -1 on failure
  int puts(const char* s) override;
  int ungetc(int c) override;
  void restorePosition() override;
  void savePosition() override;
  int flush() override;
  bool close() override;

  std::FILE* stream = nullptr;

 private:
  enum : byte { kNone, kReading, kWriting };
  // restorePosition, and a seek whenever the direction changes: stdio
  // needs one between output and input on an update stream.
  void prepare(byte direction);
  byte direction_ = kNone;
};

// A file held entirely in memory: loaded with one read at open, served from
// memory, written back at close for the writing modes. The data block grows
// and shrinks in 512-byte steps and is freed when the file is empty.
//
// The writing modes (2, 5, 7 and their text forms) start empty but leave
// the disk file as it is until the write-back (a missing one is created
// empty); a read-only file (no write bit, also for root) is refused. Only
// regular files are loaded.
//
// Write-back replaces the disk file atomically: the data goes to a new file
// beside it (through a symbolic link, beside its target) with the old
// file's mode and owner, is synced, and is then renamed over the old one.
// When that fails, an "ERROR: " line names the file, the old disk file stays
// as it was, close() answers false and the data stays in memory (the file
// stays open).
class MEM_QV9M_API QPXMemFile : public QPXFile {
 public:
  static constexpr dword kBlockStep = 512;

  QPXMemFile() = default;
  // Discards data and name; never writes back.
  ~QPXMemFile() override;

  bool open(const char* name, int mode) override;
  // A non-empty name, or at least one byte held.
  bool isOpen() const override;
  bool atEnd() override;
  long size() override;
  std::size_t read(void* buf, std::size_t itemSize, std::size_t count) override;
  // Cuts the file at position, then appends.
  std::size_t write(const void* buf, std::size_t itemSize, std::size_t count) override;
  // One line without its end (CR LF, LF or CR); null at the end.
  char* gets(char* buf, int max) override;
  int getc() override final {
    if (position < 0 || dword(position) >= length_) return -1;
    return static_cast<const byte*>(QPXMemHandles::GetPtr(data_.handle))[position++];
  }
  int getw() override;  // 2 bytes little-endian, sign-extended
  int vprintf(const char* format, std::va_list args) override;
  int putc(int c) override;
  int putw(int w) override;  // the low 2 bytes
  int puts(const char* s) override;  // s, then CR LF
  int ungetc(int c) override;
  void restorePosition() override;
  void savePosition() override;
  int flush() override;
  bool close() override;

  // The data: size() bytes at dataPtr(), good until the next allocation.
  dword capacity() const { return capacity_; }
  HAny<void> dataHandle() const { return HAny<void>(data_.handle); }
  byte* dataPtr() const { return data_.ptr(); }
  // Sets the size to n bytes (new bytes are undefined) and returns the data,
  // null when n is 0 or no memory could be had. For code that fills a
  // memory file itself (library images).
  byte* resizeData(dword n);
  // Frees the data; size 0.
  void discardData();
  // Exchanges the data (not name, mode or positions) with another file.
  void swapData(QPXMemFile& other);

  String name;   // the disk file loaded from and written back to
  byte mode = 0; // the open mode: decides whether close writes back

 private:
  bool load(const char* name, int mode);
  bool writeBack();

  HSimple<byte> data_;
  dword capacity_ = 0;  // a multiple of kBlockStep
  dword length_ = 0;    // bytes held
  bool closed_ = false; // set by close(), cleared by open()
};

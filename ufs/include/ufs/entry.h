// The in-memory directory tree of a library image.
//
// Every file, directory and parent link is a small object in the temporary
// heap reached through a handle; a directory holds the handles of its
// entries in slot order. File data is not part of the tree until somebody
// asks for it (QPXUFSLib::getData and friends): then `data` holds it.
//
// The objects are movable (compaction may memmove them), so nothing here
// keeps an address of a tree object; code that walks the tree re-reads
// addresses through the handles after every call that may allocate.
#pragma once
#include <cstdio>

#include "mem_qv9m.h"
#include "export.h"

// Position of a file whose data was never stored in the image.
constexpr dword QPX_UFS_NOT_SET = 0xFFFFFFFFu;
// One directory record on disk: size, position, 14 name bytes, 1 byte, type.
constexpr dword QPX_UFS_RECORD_SIZE = 24;
// Longest entry name the image format holds.
constexpr int QPX_UFS_NAME_MAX = 14;

enum QPXUFSType : byte {
  QPX_UFS_FILE = 0,
  QPX_UFS_DIR = 1,
  QPX_UFS_LINK = 2,  // "..": leads to the directory that holds this one
};

class UFS_QV9M_API QPXUFSEntry : public Obj {
 public:
  // A file: the data length. A directory: its table length (24 bytes per
  // entry). A parent link: 4.
  dword size = 0;
  // Offset of the data (or the table) in the image; QPX_UFS_NOT_SET if none.
  dword position = QPX_UFS_NOT_SET;
  // Up to 14 characters, always zero-terminated here.
  char name[QPX_UFS_NAME_MAX + 2] = {};
  // Outstanding getData calls on a file.
  byte access = 0;
  byte type = QPX_UFS_FILE;
  // A file: its loaded data (invalid while not loaded). A link: the handle of
  // the directory it leads to (a QPXUFSDir).
  HAny<void> data;

  QPXUFSEntry() = default;
  // Frees a file's loaded data; a link's directory is not touched.
  ~QPXUFSEntry() override;
  QPXUFSEntry(const QPXUFSEntry&) = delete;
  QPXUFSEntry& operator=(const QPXUFSEntry&) = delete;

  const char* className() const override;

  // Sets the name; false (name unchanged) for a name the image cannot hold:
  // empty, longer than 14 characters, "." or "..", or holding "/" or "\".
  bool setName(const char* text);

  bool isFile() const { return type == QPX_UFS_FILE; }
  bool isDir() const { return type == QPX_UFS_DIR; }
  bool isLink() const { return type == QPX_UFS_LINK; }
  bool isLoaded() const { return data.isSet(); }
};

class UFS_QV9M_API QPXUFSDir : public QPXUFSEntry {
 public:
  // Handles (HClass<QPXUFSEntry>) of the entries in slot order; size / 24 of
  // them are in use, `capacity` allocated.
  HSimple<word> entries;
  dword capacity = 0;
  // The open stream of the image this directory belongs to, shared by every
  // directory of that image and by the disk-file views openBin hands out.
  std::FILE* image = nullptr;
  // Length of that image when it was opened: every offset and size read from
  // it is bounded by this.
  dword imageLength = 0;
  // Set on the top directory of an image (the root, a mounted image): the
  // stream is closed when this directory goes.
  byte ownsImage = 0;

  QPXUFSDir();
  // Destroys every entry below (links alone, never their directories) and
  // closes an image it owns.
  ~QPXUFSDir() override;

  const char* className() const override;

  dword count() const { return size / QPX_UFS_RECORD_SIZE; }
  // The entry in slot i; the empty handle outside 0..count-1.
  HClass<QPXUFSEntry> at(dword i) const {
    if (i >= count()) return HClass<QPXUFSEntry>();
    const word* slots = entries.ptr();
    return slots ? HClass<QPXUFSEntry>(slots[i]) : HClass<QPXUFSEntry>();
  }
};

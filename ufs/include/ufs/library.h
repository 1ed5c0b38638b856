// QPXUFSLib: the library object through which the game and the other
// libraries reach the entries of the library images.
//
// Init opens the main image named by the registry key "UFSMain" and mounts
// the images of the sections named by "UFSAdd1", "UFSAdd2", ... into its
// tree. Entries are handed out as shared, counted data (getData/unload), as
// copies owned by the caller (copyData) or as QPXFile objects (openBin).
// Tools add, replace, delete and extract entries and save the tree back into
// the image.
//
// Paths inside an image use "/" or "\" and start at the root with a leading
// separator ("/CDDATA/SOUNDS"); other paths are relative to the current
// directory. Most operations take a directory `dir` as their last argument:
// when it is given and found, the call works there, else in the current
// directory.
//
// Errors are not thrown: operations that answer a signed byte answer 1 on
// success; on failure they print their report and answer 0, null or the
// empty handle; a damaged image ends in the engine error report ("UFS File
// is corrupt") and the fatal stop.
//
// Not thread-safe: every call comes from the game's main thread.
#pragma once
#include <cstdio>
#include <iosfwd>
#include <string>

#include "mem_qv9m.h"
#include "entry.h"
#include "export.h"

class UFS_QV9M_API QPXUFSLib : public QPXManaged {
 public:
  // Room getDirName needs; paths never get longer, because directories nest
  // at most kMaxDepth levels and names hold at most 14 characters.
  static constexpr int kMaxPath = 1024;
  static constexpr int kMaxDepth = 64;
  // Records (files, directories, parent links) one image may hold: each
  // takes a handle while the image is open.
  static constexpr dword kMaxRecords = 45000;
  static constexpr int kImagePathSize = 259;

  HClass<QPXUFSDir> root;     // invalid while no image is open
  HClass<QPXUFSDir> current;  // the current directory
  HClass<QPXUFSLib> previous; // QPXUFSLib::Lib when Init made this one
  sbyte verbose = 0;          // progress messages on the standard output
  char imagePath[kImagePathSize] = {};  // the path the image was opened with

  // The library in use; invalid until Init succeeds.
  static HClass<QPXUFSLib> Lib;

  // Opens the image of "UFSMain" and mounts those of "UFSAdd1", "UFSAdd2",
  // ...; true when the main image is open and every configured image is
  // mounted.
  static sbyte Init();

  QPXUFSLib() = default;
  ~QPXUFSLib();  // close()
  QPXUFSLib(const QPXUFSLib&) = delete;
  QPXUFSLib& operator=(const QPXUFSLib&) = delete;

  // Made with new, the object lives in the managed heap (QPXManaged). Init
  // keeps Lib's block where it is: the library's operations allocate, and
  // an object that compaction moves cannot run code on itself.

  // --- setting up -------------------------------------------------------------
  // Opens an image as this library's tree (creating an empty image when the
  // file does not exist; read-only when it cannot be written).
  sbyte open(const char* path);
  // Frees the tree and all loaded data and closes the image. Disk-file views
  // from openBin are dead afterwards.
  void close();
  // Writes the tree into the image and opens it again. Mounted images are
  // unmounted, and every handle from getData is invalid afterwards. Nothing
  // is written when nothing would move; otherwise the whole new image is
  // written beside the old one, synced and renamed over it (through a link,
  // over its target; mode and owner kept), so a save that is killed or runs
  // out of disk leaves the old image whole. Needs room for that second copy.
  // Answers false, and keeps the tree in memory as it was, when the image
  // cannot be written (read-only, not a regular file, disk full, more than
  // kMaxRecords records).
  sbyte save();
  // Mounts another image, read-only, as a directory `name` (default: the
  // file-name part of path) of the current directory.
  sbyte addFix(const char* path, const char* name = nullptr);
  bool isOpen() const { return root.isSet(); }
  bool isReadOnly() const { return read_only_; }

  // --- reading ----------------------------------------------------------------
  // The file's data, loaded if needed; counts one more holder. Give it back
  // with unload.
  HAny<void> getData(const char* name, const char* dir = nullptr);
  // A block owned by the caller with a copy of the file's data; the entry
  // stays as it was (loaded or not, same count).
  HAny<void> copyData(const char* name, const char* dir = nullptr);
  // One holder fewer of the file whose loaded data is `data` (among dir's
  // entries when dir is given and found, else anywhere); the data goes at 0.
  void unload(HAny<void> data, const char* dir = nullptr);
  void unloadName(const char* name, const char* dir = nullptr);

  // Size, name (inside the entry) and access count of a file; 0 or null
  // when there is no such file. The data forms look among the working
  // directory's own entries.
  dword getSize(const char* name, const char* dir = nullptr);
  dword getSize(HAny<void> data, const char* dir = nullptr);
  const char* getName(const char* name, const char* dir = nullptr);
  const char* getName(HAny<void> data, const char* dir = nullptr);
  byte getAccess(const char* name, const char* dir = nullptr);
  byte getAccess(HAny<void> data, const char* dir = nullptr);
  // Sets the size field (the data block is not resized); answers the old one.
  dword setSize(const char* name, dword newSize, const char* dir = nullptr);
  dword setSize(HAny<void> data, dword newSize, const char* dir = nullptr);

  // A file object for an entry whose data is stored in the image: with
  // preferMemory and room in the heap a QPXMemFile holding the data; else a
  // QPXDiskFile view into the image starting at the entry (its size() is the
  // whole image's: bound reads with getSize). Destroy it through the handle;
  // never close a view (that would close the image). The index form opens the
  // index-th file of the working directory, counting files only.
  HClass<QPXFile> openBin(const char* name, const char* dir = nullptr, sbyte preferMemory = 1);
  HClass<QPXFile> openBin(int index, const char* dir = nullptr, sbyte preferMemory = 1);
  // Loads every file whose stored bytes overlap [start, start + length - 1].
  void loadAllIn(dword start, dword length) const;

  // --- changing -----------------------------------------------------------------
  // Adds a disk file, or a whole disk directory, to the current directory as
  // `name` (default: the file-name part of path), replacing an entry of that
  // name. Flags are not supported (reported, ignored).
  sbyte add(const char* path, const char* name = nullptr, dword flags = 0);
  // Adds a prepared entry to the current directory; without an open image
  // the entry is freed.
  void add(HClass<QPXUFSEntry> entry);
  // Adds a file whose data is the given block (the library takes it over).
  sbyte newEntry(HAny<void> data, int size, const char* name, const char* dir = nullptr);
  // Removes the entry `name` of the working directory with all below it.
  void del(const char* name, const char* dir = nullptr);
  // Writes a file of the library to a disk file (default: under its name).
  sbyte extract(const char* name, const char* outName = nullptr);

  // --- directories --------------------------------------------------------------
  void cd(const char* path);
  sbyte mkdir(const char* name);
  // Files (not directories or links) in dir, or in the current directory.
  int getDirEntries(const char* dir = nullptr);
  // The current directory's path ("/" for the root); `buffer` holds kMaxPath.
  void getDirName(char* buffer) const;
  void list() const;             // the current directory, paged by 24 lines
  void type(const char* name);   // hex dump of a file, paged by 24 lines
  // Asks the memory manager whether every block of the tree is what it should
  // be; each fault calls the debugger hook.
  void check() const;

  // The directory or entry a path names, from the current directory.
  HClass<QPXUFSDir> findDir(const char* path) const;
  HClass<QPXUFSEntry> findEntry(const char* path) const;

 private:
  sbyte addPath(const char* path, const char* name);

  // Files added since the last save, each holding its data's handle.
  static constexpr dword kAddedBeforeSave = 12000;
  dword added_ = 0;
  sbyte read_only_ = 0;
  std::string host_path_;  // the image on the host
};

// Contracts between the parts of ufs_qv9m: the directory tree (tree.cpp),
// the image reader and writer (image_read.cpp, image_write.cpp) and the
// library operations (library*.cpp). Not installed; tests may include it.
//
// Tree objects live in movable blocks: every function here takes handles
// and re-reads addresses after each call that may allocate.
#pragma once
#include <cstdio>
#include <iosfwd>
#include <string>

#include "ufs_qv9m.h"

namespace qpx::ufs {

using DirH = HClass<QPXUFSDir>;
using EntryH = HClass<QPXUFSEntry>;

// --- reports --------------------------------------------------------------------
// The engine error report of `code` with `message` + ".\n\n" (fatal stop
// unless in debugger mode).
void ReportEngine(dword code, const std::string& message, int line, const char* file);
// "UFS File is corrupt": a record, table or data range the image cannot hold.
void ReportCorrupt(int line, const char* file);
#define QPX_UFS_REPORT(code, message) ::qpx::ufs::ReportEngine((code), (message), __LINE__, __FILE__)
#define QPX_UFS_CORRUPT() ::qpx::ufs::ReportCorrupt(__LINE__, __FILE__)
// Plain text on the standard output, flushed.
void Say(const std::string& text);

// --- names and lookup (tree.cpp) --------------------------------------------------
bool IsSeparator(char c);
// The text after the last "\", "/" or ":".
const char* FileNamePart(const char* path);
// A name the image can hold and a path can reach (see QPXUFSEntry::setName).
bool IsValidName(const char* name);
// The slot of `name` (len characters) in dir: exact match first, then
// without regard to case; -1 when none.
sdword FindSlot(DirH dir, const char* name, std::size_t len);
// The directory an entry stands for: itself, or a link's target.
DirH AsDir(EntryH e);
// Part-of-path lookups from `from` (leading separator: from root).
DirH FindDir(DirH from, DirH root, const char* path);
// *container gets the directory that holds the result.
EntryH FindEntry(DirH from, DirH root, const char* path, DirH* container = nullptr);
// Levels below the root (0 for the root), following parent links.
int DepthOf(DirH dir);

// --- building (tree.cpp) ----------------------------------------------------------
EntryH NewFile(const char* name);
// A fresh directory: size 0, position not set, access 1, no entries.
DirH NewDir(const char* name);
// ".." leading to `target`.
EntryH NewLink(DirH target);
// Makes room for n entries; false when no memory could be had.
bool ReserveSlots(DirH dir, dword n);
// Appends without looking for a name (reading an image).
bool AppendSlot(DirH dir, EntryH entry);
// addEntry: appends, or replaces the entry of the same name in its slot.
void AddEntry(DirH dir, EntryH entry, bool verbose);
// removeEntry: frees the entry in the slot with all below it.
void RemoveEntry(DirH dir, dword index, bool verbose);
// Frees an entry that is in no directory (with removeEntry's messages for
// what lies below a directory).
void FreeEntry(EntryH& entry, bool verbose);
// getPath: "/A/B" from dir down to target; false when target is not below.
bool GetPath(DirH dir, DirH target, std::string* path);

// --- the library object (library.cpp) -----------------------------------------------
// The working directory of a call: dir when given and found, else current.
// `announce`: "Changing directory to: ..." when verbose.
DirH WorkingDir(const QPXUFSLib& lib, const char* dir, bool announce = false);
// True when `victim` is lib.current or a directory above it: the caller moves
// current to the victim's container once the victim is gone.
bool HoldsCurrent(const QPXUFSLib& lib, EntryH victim);
// The entry of container that an entry named `name` would replace.
EntryH SlotNamed(DirH container, const char* name);

// --- data (library_data.cpp) --------------------------------------------------------
// The loading rule: reads the data of a file of `container` from its image.
// True when the data is loaded afterwards.
bool LoadData(EntryH entry, DirH container);
// Reads size bytes at position of the container's image into dest; reports
// a range the image does not hold. True when all bytes were read.
bool ReadStored(DirH container, dword position, dword size, void* dest);
// Bytes of a resident data block that may be read: size, cut to the block
// (a size set larger than the data has nothing behind it).
dword ResidentBytes(const void* bytes, dword size);
// Marks data swapable when the name's extension is PIC, HIG or TOP.
void ApplySwapRule(const char* name, HAny<void> data);
// Frees a file's loaded data.
void ReleaseData(EntryH entry);

// --- listing (tree.cpp) -----------------------------------------------------------
// The listing line of a file (three spaces of indent per level), no line end.
std::string ListingLine(const QPXUFSEntry& entry, int level);
// "DIRECTORY: 'name', nEntries: n." for a directory or link.
std::string DirectoryLine(const QPXUFSEntry& entry);
// The address of loaded data without swapping it in (0 when not resident).
std::uintptr_t DataAddress(HAny<void> data);
// Paging of list and type: after every 24 lines, wait for a key; false
// when the key was not a space (the listing ends).
bool PageBreak(int* lines);

// --- the image format (image_read.cpp, image_write.cpp) ---------------------------
// Reads the header and the whole tree below root (root's image is set).
void ReadImage(DirH root);
// Reads the records of a mounted image into dir (its image is set), with
// parent links to `parent`.
void ReadMounted(DirH dir, DirH parent);
// Writes the tree as root's image: nothing when nothing would move, else a
// whole new image beside host_path, synced and renamed over it. True when
// the image on disk is the tree; on failure the old image is untouched and
// the tree keeps what it needs to try again.
bool WriteImage(DirH root, const std::string& host_path, bool verbose, const char* image_path);
// Loads every file of the tree whose stored range overlaps [a, b].
void LoadOverlapping(DirH root, dword a, dword b);

// --- for tests --------------------------------------------------------------------
// Called for every span the writer writes (header, tables, data), in order.
using WriteObserver = void (*)(dword offset, dword length, void* context);
UFS_QV9M_API void SetWriteObserverForTests(WriteObserver observer, void* context);
void NotifyWrite(dword offset, dword length);

}  // namespace qpx::ufs

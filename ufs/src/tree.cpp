// The directory tree: entry objects, name lookup, adding, replacing and
// removing entries, paths, and the listing lines.
#include <cinttypes>
#include <cstring>
#include <iostream>

#include "dos/dos.h"
#include "internal.h"

namespace qpx::ufs {
namespace {

// Keeps the tree as directories that own arrays of entry handles, while a ".." link points at its
// parent without owning it. Lookups run from FindDir or FindEntry through Lookup to FindSlot,
// which compares names. AddEntry takes over an entry and appends or replaces it; RemoveEntry and
// FreeEntry take entries out together with what lies below them. A directory's count follows its
// size field, one record per entry, so slots and size must change together. Resizing can move
// blocks, so raw pointers are fetched again afterwards.
int LowerAscii(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// The entry name against the first len characters of text.
bool NameMatches(const char* name, const char* text, std::size_t len, bool exact) {
  for (std::size_t i = 0; i < len; ++i) {
    const char a = name[i];
    if (a == 0) return false;
    // The casts to byte keep characters above 127 from reaching LowerAscii as negative values.
    if (exact ? a != text[i] : LowerAscii(byte(a)) != LowerAscii(byte(text[i]))) return false;
  }
  // The name must end here too, or the text "dat" would match an entry "data".
  return name[len] == 0;
}

// The first component of path and the text behind it; empty components skipped.
const char* NextComponent(const char* path, std::size_t* len) {
  while (*path && IsSeparator(*path)) ++path;
  // For "//usr/bin" the result points at "usr/bin" with a len of 3; a len of 0 tells the caller
  // that no component is left.
  const char* end = path;
  while (*end && !IsSeparator(*end)) ++end;
  *len = std::size_t(end - path);
  return path;
}

// The entry named by one component (or the whole remaining text) in dir.
EntryH Lookup(DirH dir, const char* name, std::size_t len) {
  const sdword slot = FindSlot(dir, name, len);
  if (slot < 0) return EntryH();
  const QPXUFSDir* d = dir.ptr();
  return d ? d->at(dword(slot)) : EntryH();
}

bool HasSeparator(const char* path) {
  for (; *path; ++path)
    if (IsSeparator(*path)) return true;
  return false;
}

// Frees everything below dir, last entry first, with removeEntry's messages.
void FreeChildren(DirH dir, bool verbose) {
  for (;;) {
    QPXUFSDir* d = dir.ptr();
    if (!d || d->count() == 0) break;
    // Taking the last entry leaves RemoveEntry no slots to shift, and each call lowers the count,
    // so the loop ends.
    const dword last = d->count() - 1;
    RemoveEntry(dir, last, verbose);
  }
}

}  // namespace

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Both "C:\dir\a.txt" and "C:a.txt" give "a.txt". A path ending in a separator gives an empty
// text, which IsValidName refuses.
const char* FileNamePart(const char* path) {
  const char* part = path;
  for (const char* p = path; *p; ++p)
    if (IsSeparator(*p) || *p == ':') part = p + 1;
  return part;
}

bool IsValidName(const char* name) {
  if (!name) return false;
  const std::size_t n = std::strlen(name);
  if (n == 0 || n > std::size_t(QPX_UFS_NAME_MAX)) return false;
  // ".." is reserved for the parent link, which NewLink creates without passing through this
  // check.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return !HasSeparator(name);
}

// Returns the slot index, or -1 if there is no match or the text is too long for a name. With
// "Readme" in slot 0 and "README" in slot 1, "README" gives 1 and "readme" gives 0. An index holds
// only until the directory's entries change.
sdword FindSlot(DirH dir, const char* name, std::size_t len) {
  const QPXUFSDir* d = dir.ptr();
  if (!d || len > std::size_t(QPX_UFS_NAME_MAX)) return -1;
  const word* slots = d->entries.ptr();
  const dword n = d->count();
  if (!slots) return -1;
  // Exact (case-sensitive) first; only when nothing matches, without case.
  for (int pass = 0; pass < 2; ++pass) {
    for (dword i = 0; i < n; ++i) {
      const auto* e = static_cast<const QPXUFSEntry*>(QPXMemHandles::GetPtr(slots[i]));
      if (e && NameMatches(e->name, name, len, pass == 0)) return sdword(i);
    }
  }
  return -1;
}

DirH AsDir(EntryH e) {
  const QPXUFSEntry* p = e.ptr();
  if (!p) return DirH();
  if (p->type == QPX_UFS_DIR) return DirH(e.handle);
  if (p->type == QPX_UFS_LINK) {
    const auto* target = static_cast<const QPXUFSEntry*>(p->data.ptr());
    // A link keeps its target's handle in data; the type test above makes the cast to a directory
    // valid.
    if (target && target->type == QPX_UFS_DIR) return DirH(p->data.handle);
  }
  return DirH();
}

DirH FindDir(DirH from, DirH root, const char* path) {
  if (!path) return DirH();
  // A leading separator starts at the root.
  while (IsSeparator(*path)) {
    from = root;
    ++path;
  }
  if (*path == 0) return from;
  const std::size_t whole = std::strlen(path);
  // The whole text is tried as one name before it is split, so an entry whose stored name holds a
  // separator can be reached. If that entry is no directory, the result is empty and no split is
  // tried.
  if (EntryH e = Lookup(from, path, whole); e.isSet()) return AsDir(e);
  if (!HasSeparator(path)) return DirH();
  DirH at = from;
  // A component that is missing or no directory empties at, so a partly resolved path is never
  // returned. Trailing separators do no harm: "a/b/" gives b.
  for (std::size_t len = 0; at.isSet();) {
    const char* c = NextComponent(path, &len);
    if (len == 0) break;
    at = AsDir(Lookup(at, c, len));
    path = c + len;
  }
  return at;
}

// On success container receives the directory that holds the entry. It may also be set when a
// later component is missing, so use it only if the returned entry is set.
EntryH FindEntry(DirH from, DirH root, const char* path, DirH* container) {
  if (container) *container = DirH();
  if (!path) return EntryH();
  while (IsSeparator(*path)) {
    from = root;
    ++path;
  }
  // A path of separators alone means the root, which is not an entry of any directory here.
  if (*path == 0 || !from.isSet()) return EntryH();
  const std::size_t whole = std::strlen(path);
  if (EntryH e = Lookup(from, path, whole); e.isSet()) {
    if (container) *container = from;
    return e;
  }
  if (!HasSeparator(path)) return EntryH();
  DirH at = from;
  EntryH found;
  for (std::size_t len = 0;;) {
    const char* c = NextComponent(path, &len);
    if (len == 0) break;
    found = Lookup(at, c, len);
    const QPXUFSEntry* e = found.ptr();
    if (!e) return EntryH();
    if (container) *container = at;
    path = c + len;
    // A file ends the walk, even with components left.
    if (e->type != QPX_UFS_DIR && e->type != QPX_UFS_LINK) break;
    at = AsDir(found);
    if (!at.isSet()) break;
  }
  return found;
}

int DepthOf(DirH dir) {
  int depth = 0;
  // The limit ends the climb if ".." links form a circle; the result is then kMaxDepth + 2, which
  // the callers' depth tests refuse. A directory without a ".." link has depth 0, one two links
  // below it depth 2.
  for (DirH at = dir; at.isSet() && depth <= QPXUFSLib::kMaxDepth + 1; ++depth) {
    const sdword slot = FindSlot(at, "..", 2);
    if (slot < 0) break;
    const QPXUFSDir* d = at.ptr();
    EntryH link = d->at(dword(slot));
    const QPXUFSEntry* l = link.ptr();
    if (!l || l->type != QPX_UFS_LINK) break;
    at = AsDir(link);
  }
  return depth;
}

// --- building ----------------------------------------------------------------------

EntryH NewFile(const char* name) {
  EntryH e = EntryH::adopt(new QPXUFSEntry);
  if (QPXUFSEntry* p = e.ptr()) {
    QPXMem::SetPtrData(p, "QPXUFSEntry");
    if (name) std::strncpy(p->name, name, QPX_UFS_NAME_MAX);
  }
  return e;
}

DirH NewDir(const char* name) {
  DirH d = DirH::adopt(new QPXUFSDir);
  if (QPXUFSDir* p = d.ptr()) {
    QPXMem::SetPtrData(p, "QPXUFSDir");
    if (name) std::strncpy(p->name, name, QPX_UFS_NAME_MAX);
  }
  return d;
}

EntryH NewLink(DirH target) {
  EntryH e = NewFile("..");
  if (QPXUFSEntry* p = e.ptr()) {
    // Must not stay a file: the destructor releases a file's data, and here data is the parent
    // directory.
    p->type = QPX_UFS_LINK;
    p->size = 4;
    p->access = 1;
    p->data = HAny<void>(target.handle);
  }
  return e;
}

bool ReserveSlots(DirH dir, dword n) {
  QPXUFSDir* d = dir.ptr();
  if (!d) return false;
  if (n <= d->capacity) return true;
  // Rounds up to a multiple of 16: 1 gives 16, 17 gives 32.
  const dword capacity = (n + 15) / 16 * 16;
  HSimple<word> slots = d->entries;
  slots.resize(capacity * dword(sizeof(word)));
  // The resize may have moved every movable block, this directory too.
  d = dir.ptr();
  if (!d) return false;
  d->entries = slots;
  if (!slots.ptr()) {
    d->capacity = 0;
    return false;
  }
  d->capacity = capacity;
  QPXMem::SetPtrData(slots.ptr(), "UFSDir entries");
  return true;
}

// On false the entry is in no slot and still belongs to the caller, who must free it.
bool AppendSlot(DirH dir, EntryH entry) {
  const QPXUFSDir* d = dir.ptr();
  if (!d || !entry.isSet()) return false;
  if (!ReserveSlots(dir, d->count() + 1)) return false;
  // Fetched again because ReserveSlots may have moved the directory. The handle is stored at the
  // old count before size grows to cover it.
  QPXUFSDir* w = dir.ptr();
  w->entries.ptr()[w->count()] = entry.handle;
  w->size += QPX_UFS_RECORD_SIZE;
  return true;
}

// Takes ownership of entry: it ends up in a slot or is freed, so callers must not free it
// themselves.
void AddEntry(DirH dir, EntryH entry, bool verbose) {
  const QPXUFSEntry* e = entry.ptr();
  if (!e || !dir.isSet()) {
    FreeEntry(entry, false);
    return;
  }
  // The names are copied because appending or freeing below may move or destroy the objects
  // holding them.
  const std::string name = e->name;
  const bool is_file = e->type == QPX_UFS_FILE;
  // FindSlot falls back to ignoring case, so adding "readme" replaces an existing "README" and
  // brings the new spelling.
  const sdword slot = FindSlot(dir, name.c_str(), name.size());
  const std::string dir_name = dir->name;
  if (slot < 0) {
    if (!AppendSlot(dir, entry)) {
      FreeEntry(entry, false);
      return;
    }
    if (verbose && is_file)
      Say("Adding entry: '" + name + "' in directory: '" + dir_name + "'.\n");
    return;
  }
  EntryH old = dir->at(dword(slot));
  // The same object is already in place; going on would free it and leave its dead handle in the
  // slot.
  if (old.handle == entry.handle) return;
  const QPXUFSEntry* o = old.ptr();
  if (verbose && o && o->type == QPX_UFS_FILE)
    Say("Updating entry: '" + name + "' in directory: '" + dir_name + "'.\n");
  FreeEntry(old, verbose);
  dir->entries.ptr()[slot] = entry.handle;
}

void FreeEntry(EntryH& entry, bool verbose) {
  const QPXUFSEntry* e = entry.ptr();
  // Children go first so that their removal can be announced; the directory's destructor would
  // destroy them silently. A link's target is left alone.
  if (e && e->type == QPX_UFS_DIR) FreeChildren(DirH(entry.handle), verbose);
  entry.destroy();
}

void RemoveEntry(DirH dir, dword index, bool verbose) {
  QPXUFSDir* d = dir.ptr();
  if (!d || index >= d->count()) return;
  EntryH e = d->at(index);
  if (const QPXUFSEntry* p = e.ptr()) {
    if (verbose && p->type == QPX_UFS_FILE)
      Say(std::string("Deleting entry: '") + p->name + "' in directory: '" + d->name + "'.\n");
    if (verbose && p->type == QPX_UFS_DIR)
      Say(std::string("Deleting directrory: '") + p->name + "' in directory: '" + d->name +
          "'.\n");
  }
  FreeEntry(e, verbose);
  d = dir.ptr();
  word* slots = d->entries.ptr();
  const dword n = d->count();
  // With 5 entries and index 1, the 3 handles behind it move down one place, so the order of the
  // rest is kept.
  std::memmove(slots + index, slots + index + 1, std::size_t(n - index - 1) * sizeof(word));
  d->size -= QPX_UFS_RECORD_SIZE;
  if (d->count() == 0) {
    d->entries.release();
    d->capacity = 0;
  } else if (d->count() + 16 <= d->capacity) {
    // Shrinks only with at least 16 slots to spare: 16 entries in 32 slots shrink to 16, while 17
    // keep all 32.
    const dword capacity = (d->count() + 15) / 16 * 16;
    HSimple<word> s = d->entries;
    s.resize(capacity * dword(sizeof(word)));
    d = dir.ptr();
    d->entries = s;
    d->capacity = capacity;
  }
}

bool GetPath(DirH dir, DirH target, std::string* path) {
  const QPXUFSDir* d = dir.ptr();
  if (!d) return false;
  const dword n = d->count();
  for (dword i = 0; i < n; ++i) {
    EntryH e = dir->at(i);
    // Compares handles, not names, since equal names may occur in different directories. dir
    // itself is not compared.
    if (e.handle == target.handle) {
      *path = std::string("/") + e->name;
      return true;
    }
  }
  for (dword i = 0; i < n; ++i) {
    EntryH e = dir->at(i);
    const QPXUFSEntry* p = e.ptr();
    // Links are passed over; following ".." would lead back up and never end.
    if (!p || p->type != QPX_UFS_DIR) continue;
    std::string below;
    // The path grows as the calls return: "/c" becomes "/b/c", then "/a/b/c". On failure *path is
    // left untouched.
    if (GetPath(DirH(e.handle), target, &below)) {
      *path = std::string("/") + e->name + below;
      return true;
    }
  }
  return false;
}

// --- listing -----------------------------------------------------------------------

std::uintptr_t DataAddress(HAny<void> data) {
  // Handles count from 1, so handle 1 is table entry 0. Invalid, free and swapped-out blocks give
  // 0, listed as 0x0.
  if (!QPXMemHandles::IsValid(data.handle)) return 0;
  const auto& entry = QPXMemHandles::Handles.entries[data.handle - 1];
  if (entry.isFree() || entry.isSwapped()) return 0;
  return reinterpret_cast<std::uintptr_t>(entry.address());
}

std::string ListingLine(const QPXUFSEntry& entry, int level) {
  char position[16];
  // "NOT SET" is seven characters, the width of a printed number, so the columns stay aligned.
  if (entry.position == QPX_UFS_NOT_SET)
    std::snprintf(position, sizeof position, "NOT SET");
  else
    std::snprintf(position, sizeof position, "%7" PRIu32, entry.position);
  char line[160];
  std::snprintf(line, sizeof line, "%-14s, size: %7" PRIu32 ", pos: %s, data: 0x%" PRIxPTR
                ", access: %u", entry.name, entry.size, position, DataAddress(entry.data),
                unsigned(entry.access));
  return std::string(std::size_t(level) * 3, ' ') + line;
}

std::string DirectoryLine(const QPXUFSEntry& entry) {
  return std::string("DIRECTORY: '") + entry.name +
         "', nEntries: " + std::to_string(entry.size / QPX_UFS_RECORD_SIZE) + ".";
}

bool PageBreak(int* lines) {
  if (++*lines % 24 != 0) return true;
  std::cout << "Press space to continue..." << std::flush;
  const int key = qpx::pc::dos::Getch();
  std::cout << "\n" << std::flush;
  return key == ' ';
}

// --- reports -----------------------------------------------------------------------

void ReportEngine(dword code, const std::string& message, int line, const char* file) {
  const std::string text = message + ".\n\n";
  QPXError::Report(code, text.c_str(), line, file);
}

void ReportCorrupt(int line, const char* file) {
  ReportEngine(QPX_ERR_FILE_READ, "UFS File is corrupt", line, file);
}

void Say(const std::string& text) { std::cout << text << std::flush; }

}  // namespace qpx::ufs

// --- the entry classes ---------------------------------------------------------------

QPXUFSEntry::~QPXUFSEntry() {
  if (type == QPX_UFS_FILE) data.release();
}

const char* QPXUFSEntry::className() const { return "QPXUFSEntry"; }

bool QPXUFSEntry::setName(const char* text) {
  if (!qpx::ufs::IsValidName(text)) return false;
  // strncpy writes no terminator when the text has exactly QPX_UFS_NAME_MAX characters; the zeros
  // set here end the name.
  std::memset(name, 0, sizeof name);
  std::strncpy(name, text, QPX_UFS_NAME_MAX);
  return true;
}

QPXUFSDir::QPXUFSDir() {
  // AsDir and FreeEntry treat an entry as a directory on the strength of this value.
  type = QPX_UFS_DIR;
  access = 1;
}

QPXUFSDir::~QPXUFSDir() {
  // Entries first (a link leaves its directory alone), then the slots.
  const dword n = count();
  for (dword i = 0; i < n; ++i) {
    // Fetched anew each round, as destroying an entry may move the slot array.
    const word* slots = entries.ptr();
    if (!slots) break;
    HClass<QPXUFSEntry> e(slots[i]);
    e.destroy();
  }
  entries.release();
  size = 0;
  // Subdirectories share the image pointer copied from their parent, so only the directory marked
  // as owner may close it.
  if (ownsImage && image) std::fclose(image);
  image = nullptr;
}

const char* QPXUFSDir::className() const { return "QPXUFSDir"; }

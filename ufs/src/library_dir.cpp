// The directory operations of QPXUFSLib: cd, mkdir, counting, the current
// path, listings, hex dumps and the memory check of the tree.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <iostream>

#include "internal.h"

using namespace qpx::ufs;

// Moves through the open tree and reports on it, with mkdir the one operation here that adds an
// entry. Paths become handles through FindDir, FindEntry or WorkingDir, and the objects are then
// reached through those handles. The methods share root and current, and current must stay on a
// living directory: cd keeps the old one when a path leads nowhere, and mkdir moves it when the
// directory it lies in is replaced. With nothing open the methods do no work, but getDirName still
// gives "/".
void QPXUFSLib::cd(const char* path) {
  if (!isOpen()) return;
  DirH d = FindDir(current, root, path);
  if (d.isSet()) current = d;
}

sbyte QPXUFSLib::mkdir(const char* name) {
  if (!isOpen()) return 0;
  if (!IsValidName(name)) {
    Say(std::string("\n\nERROR: Can not make directory: '") + (name ? name : "") +
        "': names hold 1 to 14 characters and no separator, and are not '.' or '..'.\n\n");
    return 0;
  }
  if (DepthOf(current) + 1 > kMaxDepth) {
    Say(std::string("\n\nERROR: Can not make directory: '") + name + "', nested deeper than " +
        std::to_string(kMaxDepth) + " levels.\n\n");
    return 0;
  }
  DirH here = current;
  DirH d = NewDir(name);
  if (!d.isSet()) return 0;
  // The ".." link is the new directory's first entry, and DepthOf and cd("..") climb through it.
  // If it gets no slot, no directory owns it, so it is destroyed here.
  EntryH link = NewLink(here);
  if (!AppendSlot(d, link)) link.destroy();
  d->image = here->image;
  d->imageLength = here->imageLength;
  // Asked before AddEntry, because replacing a directory of the same name frees its whole subtree
  // and current may lie inside it.
  const bool move_current = HoldsCurrent(*this, SlotNamed(here, name));
  AddEntry(here, EntryH(d.handle), verbose != 0);
  if (move_current) current = here;
  return 1;
}

int QPXUFSLib::getDirEntries(const char* dir) {
  if (!isOpen()) return 0;
  DirH wd = WorkingDir(*this, dir);
  const QPXUFSDir* d = wd.ptr();
  if (!d) return 0;
  int files = 0;
  for (dword i = 0; i < d->count(); ++i) {
    const QPXUFSEntry* p = d->at(i).ptr();
    // Subdirectories and the ".." link are not counted.
    if (p && p->type == QPX_UFS_FILE) ++files;
  }
  return files;
}

void QPXUFSLib::getDirName(char* buffer) const {
  if (!buffer) return;
  std::string path;
  // GetPath searches the entries below root and so never finds root itself; "/" then stands for
  // it.
  if (!isOpen() || !GetPath(root, current, &path)) path = "/";
  const std::size_t n = std::min<std::size_t>(path.size(), kMaxPath - 1);
  std::memcpy(buffer, path.data(), n);
  buffer[n] = 0;
}

void QPXUFSLib::list() const {
  if (!isOpen()) return;
  const QPXUFSDir* d = current.ptr();
  if (!d) return;
  std::cout << DirectoryLine(*d) << "\n" << std::flush;
  int lines = 0;
  for (dword i = 0; i < current->count(); ++i) {
    const QPXUFSEntry* p = current->at(i).ptr();
    if (!p) continue;
    std::cout << "   " << (p->type == QPX_UFS_FILE ? ListingLine(*p, 0) : DirectoryLine(*p))
              << "\n" << std::flush;
    if (!PageBreak(&lines)) break;
  }
}

void QPXUFSLib::type(const char* name) {
  if (!isOpen() || !name) return;
  DirH container;
  EntryH e = FindEntry(current, root, name, &container);
  const QPXUFSEntry* p = e.ptr();
  if (!p || p->type != QPX_UFS_FILE) {
    if (*name)
      Say(std::string("\n\nERROR: QPXUFSDir::type, Entry: '") + name +
          "' is not member of this directory.\n\n");
    return;
  }
  // Copied before the load so that nothing after it relies on p.
  const dword size = p->size;
  LoadData(e, container);
  Say(std::string("Hex dump from entry: '") + name + "'.\n");
  int lines = 0;
  for (dword offset = 0; offset < size; offset += 16) {
    HAny<void> data = e->data;
    QPXSwapGuard keep(data);
    const byte* bytes = static_cast<const byte*>(data.ptr());
    const dword have = ResidentBytes(bytes, size);
    // A full row needs 77 bytes: 9 for the offset, 2 gaps, 48 for the hex, 1 space, 16 characters
    // and the terminator.
    char line[128];
    int at = std::snprintf(line, sizeof line, "%08" PRIx32 " ", offset);
    for (dword i = 0; i < 16; ++i) {
      if (i == 0 || i == 8) line[at++] = ' ';
      // Positions past the resident bytes become blanks, which keeps the text column aligned in a
      // short row.
      if (offset + i < have)
        at += std::snprintf(line + at, sizeof line - std::size_t(at), "%02x ",
                            unsigned(bytes[offset + i]));
      else
        at += std::snprintf(line + at, sizeof line - std::size_t(at), "   ");
    }
    line[at++] = ' ';
    for (dword i = 0; i < 16 && offset + i < have; ++i) {
      const byte c = bytes[offset + i];
      line[at++] = (c >= 0x20 && c < 0x7F) ? char(c) : '.';
    }
    line[at] = 0;
    std::cout << line << "\n" << std::flush;
    if (!PageBreak(&lines)) break;
  }
}

namespace {

void CheckDir(DirH dir) {
  const QPXUFSDir* d = dir.ptr();
  if (!d || QPXMem::GetPtrSize(d) < sizeof(QPXUFSDir)) {
    QPXMem::CallDebugger();
    if (!d) return;
  }
  const dword n = dir->count();
  if (n) {
    const word* slots = dir->entries.ptr();
    // The block may be larger than the count needs, since capacity grows in steps of 16; only a
    // smaller one is reported.
    if (!slots || QPXMem::GetPtrSize(slots) < n * sizeof(word)) {
      QPXMem::CallDebugger();
      if (!slots) return;
    }
  }
  for (dword i = 0; i < n; ++i) {
    EntryH e = dir->at(i);
    const QPXUFSEntry* p = e.ptr();
    if (!p) {
      QPXMem::CallDebugger();
      continue;
    }
    // Links match neither branch, so the recursion cannot climb back to a parent and loop.
    if (p->type == QPX_UFS_DIR) {
      CheckDir(DirH(e.handle));
    } else if (p->type == QPX_UFS_FILE) {
      if (QPXMem::GetPtrSize(p) < sizeof(QPXUFSEntry)) QPXMem::CallDebugger();
      const dword size = e->size;
      if (const void* data = e->data.ptr(); data && QPXMem::GetPtrSize(data) < size)
        QPXMem::CallDebugger();
    }
  }
}

}  // namespace

void QPXUFSLib::check() const {
  if (isOpen()) CheckDir(root);
}

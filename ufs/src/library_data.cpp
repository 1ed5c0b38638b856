// Reading entries: the loading rule, shared data with access counts,
// copies, sizes and names, and file objects over entries.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal.h"

namespace qpx::ufs {
namespace {

// Gives callers the contents of files in the tree, read on demand from the image of the directory
// that holds them. getData loads a block once, shares its handle and counts the access; unload and
// unloadName count down and release the block at zero. copyData and openBin leave the count alone
// and hand out a private copy or a file object. Stored ranges are checked against imageLength
// before they are read, and entry addresses are fetched again after allocations, because tree
// objects can move.
constexpr const char* kDataLabel = "UFS Data";

// A file of dir (or, with `deep`, of the tree below it) whose loaded data
// is `data`.
EntryH FindByData(DirH dir, HAny<void> data, bool deep) {
  const QPXUFSDir* d = dir.ptr();
  if (!d || !data.isValid()) return EntryH();
  const dword n = d->count();
  for (dword i = 0; i < n; ++i) {
    EntryH e = dir->at(i);
    const QPXUFSEntry* p = e.ptr();
    if (!p) continue;
    // Blocks are matched by handle, not by content, so a private copy from copyData does not find
    // its file.
    if (p->type == QPX_UFS_FILE && p->data.handle == data.handle) return e;
    // Links are not followed, so a ".." entry cannot lead the search back up in a circle.
    if (deep && p->type == QPX_UFS_DIR)
      if (EntryH found = FindByData(DirH(e.handle), data, true); found.isSet()) return found;
  }
  return EntryH();
}

// A file named by path from the working directory; *container gets its
// directory (whose image holds the data).
EntryH FileByName(const QPXUFSLib& lib, const char* name, const char* dir, DirH* container,
                  bool announce = false) {
  if (!lib.isOpen() || !name) return EntryH();
  EntryH e = FindEntry(WorkingDir(lib, dir, announce), lib.root, name, container);
  const QPXUFSEntry* p = e.ptr();
  // A directory or link of that name counts as not found.
  return p && p->type == QPX_UFS_FILE ? e : EntryH();
}

EntryH FileByData(const QPXUFSLib& lib, HAny<void> data, const char* dir) {
  if (!lib.isOpen()) return EntryH();
  return FindByData(WorkingDir(lib, dir), data, false);
}

// A file object over a stored entry (see QPXUFSLib::openBin).
HClass<QPXFile> OpenStored(EntryH e, DirH container, sbyte prefer_memory) {
  const QPXUFSEntry* p = e.ptr();
  const QPXUFSDir* c = container.ptr();
  // Only stored bytes are served here: a file that has no place in the image yet gives an empty
  // handle, even when its data is loaded.
  if (!p || !c || p->position == QPX_UFS_NOT_SET || !c->image) return HClass<QPXFile>();
  const dword size = p->size;
  const dword position = p->position;
  // Added in 64 bits: position 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits and pass.
  if (std::uint64_t(position) + size > c->imageLength) {
    QPX_UFS_CORRUPT();
    return HClass<QPXFile>();
  }
  // Memory is a preference: when no free block is large enough, the disk view below is used
  // instead. A failed read, however, gives an empty handle and does not fall back.
  if (prefer_memory && QPXMEMTmp::GetLargestBlock() >= size) {
    // Filled before a handle owns it: until then the object cannot move.
    QPXMemFile* file = new QPXMemFile;
    if (!file) return HClass<QPXFile>();
    byte* bytes = size ? file->resizeData(size) : nullptr;
    if (size && (!bytes || !ReadStored(container, position, size, file->dataPtr()))) {
      delete file;
      return HClass<QPXFile>();
    }
    file->mode = QPX_FILE_READ;  // never written back
    file->position = 0;
    file->start = 0;
    return HClass<QPXFile>::adopt(file);
  }
  // The view works on the container's own stream, so it is usable only while that image stays
  // open.
  QPXDiskFile* view = new QPXDiskFile(container->image, sdword(position));
  return HClass<QPXFile>::adopt(view);
}

}  // namespace

bool ReadStored(DirH container, dword position, dword size, void* dest) {
  const QPXUFSDir* c = container.ptr();
  if (!c || !c->image) return false;
  // A range that ends exactly at imageLength is still valid.
  if (position == QPX_UFS_NOT_SET || std::uint64_t(position) + size > c->imageLength) {
    QPX_UFS_CORRUPT();
    return false;
  }
  QPXDiskFile view(c->image, sdword(position));
  const std::size_t got = size ? view.read(dest, 1, size) : 0;
  if (got == size) return true;
  // The caller gets no uninitialised bytes: with size 100 and 60 read, bytes 60 to 99 become zero
  // and the result is false.
  std::memset(static_cast<byte*>(dest) + got, 0, size - got);
  QPX_UFS_CORRUPT();
  return false;
}

bool LoadData(EntryH entry, DirH container) {
  const QPXUFSEntry* p = entry.ptr();
  if (!p || p->type != QPX_UFS_FILE) return false;
  if (p->isLoaded()) return true;
  // An empty file has nothing to load, so this is false without a report.
  if (p->size == 0) return false;
  if (p->position == QPX_UFS_NOT_SET) {
    QPX_UFS_REPORT(QPX_ERR_WRONG_INIT, "File position is incorrect");
    return false;
  }
  const QPXUFSDir* c = container.ptr();
  // A forged size must not turn into a huge allocation: the image bounds it.
  if (!c || std::uint64_t(p->position) + p->size > c->imageLength) {
    QPX_UFS_CORRUPT();
    return false;
  }
  // Copied out because the allocation below may move the entry and leave p stale.
  const dword size = p->size;
  const dword position = p->position;
  HAny<void> block;
  block.resize(size);
  void* bytes = block.ptr();
  if (!bytes) return false;
  QPXMem::SetPtrData(bytes, kDataLabel);
  // Attached before reading, so that a short read leaves what was read.
  QPXUFSEntry* w = entry.ptr();
  w->data = block;
  ApplySwapRule(w->name, block);
  // Keeps the block resident while the read writes through its raw address.
  QPXSwapGuard guard(block);
  // The result is not passed on: after a short read the file counts as loaded, with zeros for the
  // missing part, and ReadStored has already reported it.
  ReadStored(container, position, size, block.ptr());
  return true;
}

dword ResidentBytes(const void* bytes, dword size) {
  // A size of 100 over a 60-byte block gives 60, a size of 60 over a 100-byte block gives 60, and
  // a null address gives 0.
  return bytes ? std::min(size, QPXMem::GetPtrSize(bytes)) : 0;
}

void ApplySwapRule(const char* name, HAny<void> data) {
  // The first dot counts, not the last: "a.pic" matches, but "A.B.PIC" has the extension "B.PIC"
  // and is left at its fourth character.
  const char* dot = std::strchr(FileNamePart(name), '.');
  if (!dot) return;
  char ext[4] = {};
  for (int i = 0; i < 4; ++i) {
    const char c = dot[1 + i];
    if (c == 0) break;
    if (i == 3) return;  // longer than three characters
    ext[i] = char(std::toupper(static_cast<unsigned char>(c)));
  }
  if (!std::strcmp(ext, "PIC") || !std::strcmp(ext, "HIG") || !std::strcmp(ext, "TOP"))
    QPXMem::SetSwapable(data);
}

void ReleaseData(EntryH entry) {
  if (QPXUFSEntry* p = entry.ptr(); p && p->type == QPX_UFS_FILE) p->data.release();
}

}  // namespace qpx::ufs

using namespace qpx::ufs;

HAny<void> QPXUFSLib::getData(const char* name, const char* dir) {
  DirH container;
  EntryH e = FileByName(*this, name, dir, &container);
  if (!e.isSet()) return HAny<void>();
  // The result is ignored, so the access is counted even when the file is empty or could not be
  // loaded; the returned handle then holds no data.
  LoadData(e, container);
  // Fetched only now, since loading may have moved the entry.
  QPXUFSEntry* p = e.ptr();
  if (p->access < 0xFF) ++p->access;  // saturates rather than wrapping to 0
  return p->data;
}

HAny<void> QPXUFSLib::copyData(const char* name, const char* dir) {
  DirH container;
  EntryH e = FileByName(*this, name, dir, &container);
  const QPXUFSEntry* p = e.ptr();
  if (!p || p->size == 0) return HAny<void>();
  // Kept in locals, because p may be stale once the copy is allocated.
  const dword size = p->size;
  const dword position = p->position;
  if (!p->isLoaded()) {
    // Straight from the image; bounded by it before anything is allocated.
    const QPXUFSDir* c = container.ptr();
    if (position == QPX_UFS_NOT_SET) {
      QPX_UFS_REPORT(QPX_ERR_WRONG_INIT, "File position is incorrect");
      return HAny<void>();
    }
    if (!c || std::uint64_t(position) + size > c->imageLength) {
      QPX_UFS_CORRUPT();
      return HAny<void>();
    }
  }
  HAny<void> copy;
  copy.resize(size);
  if (!copy.ptr()) return HAny<void>();
  QPXMem::SetPtrData(copy.ptr(), kDataLabel);
  // Read through e again after the allocation. Loaded data wins over the image, since it may have
  // been changed in memory.
  HAny<void> loaded = e->data;
  // Both resident and kept so; nothing below allocates, so nothing moves.
  QPXSwapGuard keep_loaded(loaded);
  QPXSwapGuard keep_copy(copy);
  if (const void* from = loaded.ptr()) {
    const dword have = ResidentBytes(from, size);
    std::memcpy(copy.ptr(), from, have);
    // A size raised by setSize beyond the block is filled up with zeros, the same way a save
    // writes it.
    std::memset(static_cast<byte*>(copy.ptr()) + have, 0, size - have);
  } else {
    ReadStored(container, position, size, copy.ptr());
  }
  return copy;
}

void QPXUFSLib::unload(HAny<void> data, const char* dir) {
  if (!isOpen() || !data.isValid()) return;
  EntryH e;
  DirH d = dir ? FindDir(current, root, dir) : DirH();
  // Without a directory, or with one that is not found, the whole tree is searched, mounted images
  // included.
  e = d.isSet() ? FindByData(d, data, false) : FindByData(root, data, true);
  QPXUFSEntry* p = e.ptr();
  if (!p) return;
  if (p->access > 0) --p->access;
  // An entry whose count was already 0 is released too. One whose size was set to 0 keeps its
  // block.
  if (p->access == 0 && p->size != 0) p->data.release();
}

void QPXUFSLib::unloadName(const char* name, const char* dir) {
  if (!isOpen() || !name) return;
  DirH wd = WorkingDir(*this, dir);
  // The name is looked up as a single slot of the directory, not as a path as in getData.
  EntryH e = SlotNamed(wd, name);
  QPXUFSEntry* p = e.ptr();
  if (!p || p->type != QPX_UFS_FILE) return;
  if (p->access > 0) --p->access;
  if (p->access == 0 && p->size != 0) p->data.release();
}

// 0 means either an empty file or no such file.
dword QPXUFSLib::getSize(const char* name, const char* dir) {
  DirH c;
  const QPXUFSEntry* p = FileByName(*this, name, dir, &c).ptr();
  return p ? p->size : 0;
}

dword QPXUFSLib::getSize(HAny<void> data, const char* dir) {
  // Only the working directory itself is searched for the block, not the directories below it.
  const QPXUFSEntry* p = FileByData(*this, data, dir).ptr();
  return p ? p->size : 0;
}

const char* QPXUFSLib::getName(const char* name, const char* dir) {
  DirH c;
  const QPXUFSEntry* p = FileByName(*this, name, dir, &c).ptr();
  // Points into the entry, which lives in a movable block: copy the name before anything allocates
  // or removes the entry.
  return p ? p->name : nullptr;
}

const char* QPXUFSLib::getName(HAny<void> data, const char* dir) {
  const QPXUFSEntry* p = FileByData(*this, data, dir).ptr();
  return p ? p->name : nullptr;
}

byte QPXUFSLib::getAccess(const char* name, const char* dir) {
  DirH c;
  const QPXUFSEntry* p = FileByName(*this, name, dir, &c).ptr();
  return p ? p->access : 0;
}

byte QPXUFSLib::getAccess(HAny<void> data, const char* dir) {
  const QPXUFSEntry* p = FileByData(*this, data, dir).ptr();
  return p ? p->access : 0;
}

dword QPXUFSLib::setSize(const char* name, dword newSize, const char* dir) {
  DirH c;
  QPXUFSEntry* p = FileByName(*this, name, dir, &c).ptr();
  if (!p) return 0;
  const dword old = p->size;
  // Only the recorded size changes; the loaded block keeps its length, and readers cut or
  // zero-fill through ResidentBytes.
  p->size = newSize;
  return old;
}

dword QPXUFSLib::setSize(HAny<void> data, dword newSize, const char* dir) {
  QPXUFSEntry* p = FileByData(*this, data, dir).ptr();
  if (!p) return 0;
  const dword old = p->size;
  p->size = newSize;
  return old;
}

HClass<QPXFile> QPXUFSLib::openBin(const char* name, const char* dir, sbyte preferMemory) {
  DirH container;
  EntryH e = FileByName(*this, name, dir, &container, true);
  return OpenStored(e, container, preferMemory);
}

HClass<QPXFile> QPXUFSLib::openBin(int index, const char* dir, sbyte preferMemory) {
  if (!isOpen() || index < 0) return HClass<QPXFile>();
  DirH wd = WorkingDir(*this, dir, true);
  const QPXUFSDir* d = wd.ptr();
  if (!d) return HClass<QPXFile>();
  const dword n = d->count();
  for (dword i = 0; i < n; ++i) {
    EntryH e = wd->at(i);
    const QPXUFSEntry* p = e.ptr();
    // The index counts files only. With the slots directory, A, link, B, index 1 passes A, drops
    // to 0 and opens B.
    if (p && p->type == QPX_UFS_FILE && index-- == 0) return OpenStored(e, wd, preferMemory);
  }
  return HClass<QPXFile>();
}

void QPXUFSLib::loadAllIn(dword start, dword length) const {
  if (!isOpen() || length == 0) return;
  // The last byte is inclusive: start 100 and length 50 give 149. A length of 0 would end before
  // its start, hence the early return. The sum is 64-bit and then cut to the largest dword, so a
  // range past the end does not wrap to low offsets.
  const std::uint64_t last = std::uint64_t(start) + length - 1;
  LoadOverlapping(root, start, dword(std::min<std::uint64_t>(last, 0xFFFFFFFFu)));
}

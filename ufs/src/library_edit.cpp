// Changing the tree: adding disk files and directories, prepared entries
// and data blocks, deleting, and extracting entries to disk files.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "internal.h"

namespace dos = qpx::pc::dos;
using namespace qpx::ufs;

namespace {

// Loaded data is written out first when the heap has less than this beyond
// the file to be added.
constexpr std::uint64_t kHeadroom = 2097152;
constexpr long kMaxEntry = 0x7FFFFFFF;

void SayBadName(const char* path, const char* name) {
  Say(std::string("\n\nERROR: Can not add '") + path + "' as '" + name +
      "': names hold 1 to 14 characters and no separator, and are not '.' or '..'.\n\n");
}

// The members of a disk directory but "." and "..", in byte order so that
// the same tree always gives the same image.
std::vector<std::string> Members(const std::string& path) {
  std::vector<std::string> names;
  dos::FindData found;
  const long search = dos::FindFirst((path + "/*.*").c_str(), &found);
  if (search < 0) return names;
  do {
    if (std::strcmp(found.name, ".") != 0 && std::strcmp(found.name, "..") != 0)
      names.emplace_back(found.name);
  } while (dos::FindNext(search, &found) == 0);
  dos::FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Adds into current, replacing an entry of the same name; keeps current
// alive when the replaced directory held it.
static void AddToCurrent(QPXUFSLib& lib, EntryH entry) {
  DirH here = lib.current;
  const QPXUFSEntry* e = entry.ptr();
  if (!e) return;
  const bool move_current = HoldsCurrent(lib, SlotNamed(here, e->name));
  AddEntry(here, entry, lib.verbose != 0);
  if (move_current) lib.current = here;
}

sbyte QPXUFSLib::add(const char* path, const char* name, dword flags) {
  if (!isOpen() || !path) return 0;
  const sbyte added = addPath(path, name);
  // Reported once the entry is in: the report is a fatal stop, and after it
  // (in debugger mode) the heap hands out nothing more.
  if (flags != 0) QPX_UFS_REPORT(QPX_ERR_NOT_IMPLEMENTED, "Flags not supported now");
  return added;
}

sbyte QPXUFSLib::addPath(const char* path, const char* name) {
  if (!dos::Exists(path)) {
    Say(std::string("\n\nERROR: File(s) or directory: '") + path + "' not found.\n\n");
    return 0;
  }
  // A name holding the path's directories could never be found again.
  const char* entry_name = name ? name : FileNamePart(path);
  if (!IsValidName(entry_name)) {
    SayBadName(path, entry_name);
    return 0;
  }

  if (dos::IsDirectory(path)) {
    if (DepthOf(current) + 1 > kMaxDepth) {
      Say(std::string("\n\nERROR: Can not add directory: '") + path + "', nested deeper than " +
          std::to_string(kMaxDepth) + " levels.\n\n");
      return 0;
    }
    if (QPXMEMTmp::Memfree() < kHeadroom) save();
    DirH d = NewDir(entry_name);
    if (!d.isSet()) return 0;
    EntryH link = NewLink(current);
    if (!AppendSlot(d, link)) link.destroy();
    d->image = current->image;
    d->imageLength = current->imageLength;
    AddToCurrent(*this, EntryH(d.handle));
    current = d;
    sbyte all = 1;
    for (const std::string& member : Members(path)) {
      const std::string inner = std::string(path) + "/" + member;
      if (!add(inner.c_str(), member.c_str(), 0)) all = 0;
    }
    cd("..");
    return all;
  }

  QPXDiskFile file;
  if (!file.open(path, QPX_FILE_READ)) {
    QPX_UFS_REPORT(QPX_ERR_FILE_NOT_FOUND, std::string("Cannot open file: '") + path + "'");
    return 0;
  }
  const long length = file.size();
  if (length < 0 || length > kMaxEntry) {
    file.close();
    Say(std::string("\n\nERROR: Can not add file: '") + path + "', it is too large.\n\n");
    return 0;
  }
  // Each added file holds a second handle (its data) until the next save:
  // saved in time, a large tree cannot run the handle table out.
  if (QPXMEMTmp::Memfree() < std::uint64_t(length) + kHeadroom || added_ >= kAddedBeforeSave)
    save();
  EntryH e = NewFile(entry_name);
  if (!e.isSet()) {
    file.close();
    return 0;
  }
  dword size = dword(length);
  if (size) {
    HAny<void> block;
    block.resize(size);
    if (!block.ptr()) {
      file.close();
      e.destroy();
      return 0;
    }
    QPXMem::SetPtrData(block.ptr(), "UFS Data");
    std::size_t got = 0;
    {
      QPXSwapGuard keep(block);
      got = file.read(block.ptr(), 1, size);
    }
    if (got < size) {
      QPX_UFS_REPORT(QPX_ERR_FILE_READ, std::string("While reading file: '") + path + "'");
      size = dword(got);  // what the entry holds, never more
    }
    e->data = block;
    ApplySwapRule(entry_name, block);
  }
  file.close();
  e->size = size;
  e->position = QPX_UFS_NOT_SET;
  e->access = 0;
  AddToCurrent(*this, e);
  ++added_;
  return 1;
}

void QPXUFSLib::add(HClass<QPXUFSEntry> entry) {
  const QPXUFSEntry* e = entry.ptr();
  if (!isOpen() || !e || !IsValidName(e->name)) {
    if (isOpen() && e) SayBadName("(entry)", e->name);
    FreeEntry(entry, false);
    return;
  }
  AddToCurrent(*this, entry);
}

sbyte QPXUFSLib::newEntry(HAny<void> data, int size, const char* name, const char* dir) {
  if (!isOpen() || !name || size < 0) return 0;
  if (!IsValidName(name)) {
    SayBadName("(data)", name);
    return 0;
  }
  EntryH e = NewFile(name);
  if (!e.isSet()) return 0;
  e->size = dword(size);
  e->position = QPX_UFS_NOT_SET;
  e->access = 1;
  e->data = data;
  DirH wd = WorkingDir(*this, dir);
  const bool move_current = HoldsCurrent(*this, SlotNamed(wd, name));
  AddEntry(wd, e, verbose != 0);
  if (move_current) current = wd;
  return 1;
}

void QPXUFSLib::del(const char* name, const char* dir) {
  if (!isOpen() || !name) return;
  DirH wd = WorkingDir(*this, dir);
  const sdword slot = FindSlot(wd, name, std::strlen(name));
  if (slot < 0) return;
  const bool move_current = HoldsCurrent(*this, wd->at(dword(slot)));
  RemoveEntry(wd, dword(slot), verbose != 0);
  if (move_current) current = wd;
}

sbyte QPXUFSLib::extract(const char* name, const char* outName) {
  if (!isOpen() || !name) return 0;
  DirH container;
  EntryH e = FindEntry(current, root, name, &container);
  const QPXUFSEntry* p = e.ptr();
  if (!p || p->type != QPX_UFS_FILE) return 0;
  const dword size = p->size;
  if (size && !LoadData(e, container)) return 0;
  const char* out = outName ? outName : name;
  QPXDiskFile file;
  if (!file.open(out, QPX_FILE_WRITE_SEARCH)) {
    Say(std::string("\n\nERROR: Cannot create file: '") + out + "'.\n\n");
    return 0;
  }
  if (verbose) Say(std::string("Extracting file: '") + name + "' as file: '" + out + "'.\n");
  std::size_t put = 0;
  {
    HAny<void> data = e->data;
    QPXSwapGuard keep(data);
    const void* bytes = data.ptr();
    const dword have = ResidentBytes(bytes, size);
    put = have ? file.write(bytes, 1, have) : 0;
    if (put == have && have < size) {
      const std::vector<byte> zeros(size - have, 0);
      put += file.write(zeros.data(), 1, zeros.size());
    }
  }
  const bool flushed = file.flush() == 0;
  file.close();
  if (put != size || !flushed) {
    Say(std::string("\n\nERROR: Not enough space on device while writing file: '") + out +
        "'.\n\n");
    if (QPXSystem::IsNT) QPXMem::CallDebugger();
    return 0;
  }
  return 1;
}

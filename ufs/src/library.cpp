// QPXUFSLib: set-up from the registry, opening, closing, saving and
// mounting images.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "dos/dos.h"
#include "internal.h"

namespace dos = qpx::pc::dos;

// Opens the main image named in the registry, mounts further images into its directory tree, and
// writes the tree back. Init chains a new library in front of the last one and runs open, then
// addFix for each numbered entry. The methods share root, the tree that owns the image streams,
// and current, where relative paths start and mounts land. A save drops the mounts, writes the
// image, then closes and reopens it, so handles into the old tree do not outlive a successful
// save.
constinit HClass<QPXUFSLib> QPXUFSLib::Lib;

namespace qpx::ufs {
namespace {

// Offsets go through QPXFile, whose positions are signed 32-bit: a larger
// image is read as far as that reaches.
constexpr long kMaxImage = 0x7FFFFFFF;

// An unknown length becomes 0, so the range checks against imageLength refuse any stored data.
dword ImageLength(std::FILE* image) {
  const long n = dos::FileLength(image);
  return n < 0 ? 0 : dword(n > kMaxImage ? kMaxImage : n);
}

// The root's name: the last component of the path, in upper case, up to
// the first '.'.
void RootName(const char* path, char* name) {
  const char* part = FileNamePart(path);
  int n = 0;
  // Stops at 14 characters, so name needs room for one more. "C:\DATA\main.ufs" gives "MAIN".
  for (; part[n] && part[n] != '.' && n < QPX_UFS_NAME_MAX; ++n)
    name[n] = char(std::toupper(static_cast<unsigned char>(part[n])));
  name[n] = 0;
}

// Registry text with environment references expanded.
void ReadExpanded(const char* section, const char* key, char* out, dword size, dword raw_size) {
  char raw[512] = {};
  // raw_size also limits the length of the value: Init passes 80 for UFSMain, which leaves at most
  // 79 characters before expansion.
  if (raw_size > sizeof raw) raw_size = sizeof raw;
  if (section)
    QPXSystem::GetRegistryString(section, key, "", raw, raw_size - 1, "oxa.ini");
  else
    QPXSystem::GetRegistryString(key, "", raw, raw_size - 1);
  raw[raw_size - 1] = 0;
  out[0] = 0;
  QPXSystem::ExpandEnvironment(out, raw, 1, size);
  out[size - 1] = 0;
}

}  // namespace

// A directory that is given but not found is no error: the call quietly works in current.
DirH WorkingDir(const QPXUFSLib& lib, const char* dir, bool announce) {
  if (dir) {
    DirH d = FindDir(lib.current, lib.root, dir);
    if (d.isSet()) {
      if (announce && lib.verbose) Say(std::string("Changing directory to: '") + dir + "'.\n");
      return d;
    }
  }
  return lib.current;
}

bool HoldsCurrent(const QPXUFSLib& lib, EntryH victim) {
  const QPXUFSEntry* v = victim.ptr();
  if (!v || v->type != QPX_UFS_DIR) return false;
  if (victim.handle == lib.current.handle) return true;
  std::string path;
  // GetPath serves only as the test for "current lies below victim"; the path itself is dropped.
  return GetPath(DirH(victim.handle), lib.current, &path);
}

EntryH SlotNamed(DirH container, const char* name) {
  const sdword slot = FindSlot(container, name, std::strlen(name));
  return slot < 0 ? EntryH() : container->at(dword(slot));
}

}  // namespace qpx::ufs

using namespace qpx::ufs;

QPXUFSLib::~QPXUFSLib() { close(); }

sbyte QPXUFSLib::Init() {
  char main_path[512];
  ReadExpanded(nullptr, "UFSMain", main_path, sizeof main_path, 80);
  if (!main_path[0]) return 0;
  QPXUFSLib* lib = new QPXUFSLib;
  if (!lib) return 0;
  lib->previous = Lib;
  Lib = HClass<QPXUFSLib>::adopt(lib);
  // The raw pointer lib is used across calls that allocate, so the block must not move.
  QPXMem::ClrMovable(HAny<void>(Lib.handle));
  if (!lib->open(main_path)) return 0;

  sbyte all = 1;
  // The numbers must run without a gap: with UFSAdd1 and UFSAdd3 alone, the loop ends at 2 and the
  // third is not read. A failed mount only clears the result, while an entry without a source ends
  // the set-up at once.
  for (int n = 1;; ++n) {
    char key[24];
    std::snprintf(key, sizeof key, "UFSAdd%d", n);
    char section[80] = {};
    QPXSystem::GetRegistryString(key, "", section, sizeof section - 1);
    section[sizeof section - 1] = 0;
    if (!section[0]) return all;
    char source[512];
    ReadExpanded(section, "source", source, sizeof source, sizeof source);
    if (!source[0]) return 0;
    char name[40] = {};
    QPXSystem::GetRegistryString(section, "name", section, name, sizeof name - 1, "oxa.ini");
    name[sizeof name - 1] = 0;
    char where[260] = {};
    where[0] = '/';
    // Read one byte in, behind the "/" already there: "GFX" is used as "/GFX", while "\GFX" is
    // used from its own separator.
    QPXSystem::GetRegistryString(section, "path", "/", where + 1, sizeof where - 2, "oxa.ini");
    where[sizeof where - 1] = 0;
    // A "/" in front unless the value starts with a separator.
    const char* path = IsSeparator(where[1]) ? where + 1 : where;
    // When the path is not found, current stays where the previous entry left it, and the mount
    // goes there.
    DirH d = FindDir(lib->current, lib->root, path);
    if (d.isSet()) {
      if (lib->verbose) Say(std::string("Changing directory to: '") + path + "'.\n");
      lib->current = d;
    }
    if (!lib->addFix(source, name)) all = 0;
  }
}

sbyte QPXUFSLib::open(const char* path) {
  if (!path) return 0;
  if (isOpen()) {
    if (verbose) Say(std::string("Closing library: '") + root->name + "'.\n");
    close();
  }
  if (verbose) Say(std::string("Opening library: '") + path + "'.\n");
  const auto fail = [path] {
    Say(std::string("\n\nERROR: Can not create or open the library image: '") + path +
        "'.\n\n");
    return sbyte(0);
  };
  // Refused rather than cut, because save opens the image again by the stored imagePath.
  if (std::strlen(path) >= std::size_t(kImagePathSize)) return fail();

  // Where the image is: as named, else along the search path. An image
  // that exists is never opened with "w+b", which would empty it.
  std::string name = path;
  bool exists = dos::Exists(path);
  if (!exists && std::strlen(path) < 512) {
    char found[1024 + 512 + 16];
    if (QPXSystem::SearchPath(found, path)) {
      name = found;
      exists = true;
    }
  }
  if (exists && dos::IsDirectory(name.c_str())) return fail();
  QPXDiskFile file;
  // A save puts a new file in place of the image: one that is read-only (for
  // everybody, root too) or not a regular file is only ever read.
  bool read_only = exists && dos::Inspect(name.c_str()).read_only;
  if (read_only) {
    if (!file.open(name.c_str(), QPX_FILE_READ)) return fail();
  } else if (!file.open(name.c_str(), exists ? QPX_FILE_UPDATE : QPX_FILE_CREATE_UPDATE)) {
    // An existing image that refuses update mode may still open for reading; save then turns it
    // down through read_only_.
    read_only = exists && file.open(name.c_str(), QPX_FILE_READ);
    if (!read_only) return fail();
  }
  std::FILE* stream = file.stream;
  file.stream = nullptr;  // the tree holds it from here

  char root_name[QPX_UFS_NAME_MAX + 1];
  RootName(path, root_name);
  DirH r = NewDir(root_name);
  if (!r.isSet()) {
    std::fclose(stream);
    return 0;
  }
  std::strncpy(imagePath, path, sizeof imagePath - 1);
  imagePath[sizeof imagePath - 1] = 0;
  read_only_ = read_only;
  host_path_.clear();
  std::string host;
  // Made absolute so that the target of a save does not shift when the process changes its working
  // directory.
  if (dos::ResolvePath(name.c_str(), &host)) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(host, ec);
    host_path_ = ec ? host : absolute.string();
  }
  r->image = stream;
  r->ownsImage = 1;
  // Set before ReadImage, since stored ranges are checked against it. A newly created image has
  // length 0, so the first save does not take the nothing-to-write path.
  r->imageLength = ImageLength(stream);
  root = r;
  current = r;
  ReadImage(r);
  return 1;
}

// imagePath is left alone; save still needs it after this call.
void QPXUFSLib::close() {
  if (root.isValid()) root.destroy();  // the tree, its data and the image stream
  root = HClass<QPXUFSDir>();
  current = HClass<QPXUFSDir>();
  read_only_ = 0;
  added_ = 0;
  host_path_.clear();
}

sbyte QPXUFSLib::save() {
  if (!isOpen()) return 0;
  if (read_only_) {
    Say(std::string("\n\nERROR: Can not save the library image: '") + imagePath +
        "', it is read-only.\n\n");
    return 0;
  }
  std::string where;
  // Taken before WriteImage, which removes the mounted directories and may free current with them.
  if (!GetPath(root, current, &where)) where = "/";
  if (verbose) Say("Actual directory: '" + where + "'.\n");
  if (!WriteImage(root, host_path_, verbose, imagePath)) {
    // The tree stays as it is (mounted images gone) and can be saved again.
    DirH d = FindDir(root, root, where.c_str());
    // The old handle may be gone, so current is found again by its path, or falls back to the
    // root.
    current = d.isSet() ? d : root;
    return 0;
  }
  std::FILE* image = root->image;
  // Detached first, so that destroying the tree in close does not close the stream a second time.
  root->image = nullptr;
  root->ownsImage = 0;
  const bool closed = std::fclose(image) == 0;
  close();
  // A copy, because open writes into imagePath while reading its argument.
  const std::string path = imagePath;
  if (!open(path.c_str())) return 0;
  DirH d = FindDir(root, root, where.c_str());
  if (d.isSet()) {
    if (verbose) Say("Changing directory to: '" + where + "'.\n");
    current = d;
  }
  return closed;
}

sbyte QPXUFSLib::addFix(const char* path, const char* name) {
  if (!isOpen() || !path) return 0;
  const char* dir_name = name ? name : FileNamePart(path);
  if (!IsValidName(dir_name)) {
    Say(std::string("\n\nERROR: Can not mount '") + path + "' as '" + dir_name +
        "': names hold 1 to 14 characters and no separator.\n\n");
    return 0;
  }
  // Opened before the tree is touched, so a missing image leaves an entry of the same name in
  // place.
  QPXDiskFile file;
  if (dos::IsDirectory(path) || !file.open(path, QPX_FILE_READ)) {
    Say(std::string("\n\nERROR: Can not open the library image: '") + path + "'.\n\n");
    return 0;
  }
  std::FILE* stream = file.stream;
  file.stream = nullptr;
  DirH d = NewDir(dir_name);
  if (!d.isSet()) {
    std::fclose(stream);
    return 0;
  }
  // A stream other than the container's is what marks a mount: RemoveMounted compares the two
  // before a save.
  d->image = stream;
  d->ownsImage = 1;
  d->imageLength = ImageLength(stream);
  DirH here = current;
  EntryH old = SlotNamed(here, dir_name);
  // Asked before AddEntry, which frees the replaced entry; afterwards current could no longer be
  // traced through it.
  const bool move_current = HoldsCurrent(*this, old);
  AddEntry(here, EntryH(d.handle), verbose);
  if (move_current) current = here;
  ReadMounted(d, here);
  return 1;
}

HClass<QPXUFSDir> QPXUFSLib::findDir(const char* path) const {
  return isOpen() ? FindDir(current, root, path) : HClass<QPXUFSDir>();
}

HClass<QPXUFSEntry> QPXUFSLib::findEntry(const char* path) const {
  return isOpen() ? FindEntry(current, root, path) : HClass<QPXUFSEntry>();
}

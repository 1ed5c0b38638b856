// ufstool: makes, lists, changes, extracts and checks library images.
//
// Everything it does to an existing image goes through QPXUFSLib, the
// library the game reads images with; `create` packs a disk tree straight
// into a new image (pack.cpp), streaming, so that trees larger than the
// managed heap pack too. Extraction never writes outside the destination: an
// entry whose name is not a plain file name ("..", separators, a drive
// letter, control characters) is refused and the rest extracted.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "pack.h"
#include "tool_support.h"
#include "ufs_qv9m.h"

namespace fs = std::filesystem;

namespace {

constexpr int kOk = qpx::tool::kDone;
constexpr int kFailed = qpx::tool::kFailed;
constexpr int kUsage = qpx::tool::kUsage;
using qpx::tool::Out;

const char kHelp[] =
    "usage: ufstool COMMAND IMAGE [ARGS]\n"
    "\n"
    "Library images hold whole directory trees of game data. Paths inside an\n"
    "image start at its root: /CDDATA/SOUNDS/SHOT.RAW. Names hold at most 14\n"
    "characters.\n"
    "\n"
    "commands:\n"
    "  create IMAGE DIR [--force]   make IMAGE from the contents of disk directory\n"
    "                               DIR (--force: replace an existing IMAGE)\n"
    "  list IMAGE [PATH]            list the tree (or PATH) with sizes\n"
    "  extract IMAGE DEST [PATH]    write the tree (or the file or directory PATH)\n"
    "                               into disk directory DEST\n"
    "  add IMAGE SOURCE [DIR] [--as NAME]\n"
    "                               add a disk file or directory to DIR (default /),\n"
    "                               replacing an entry of the same name\n"
    "  replace IMAGE PATH FILE      replace the file PATH by the disk file FILE\n"
    "  delete IMAGE PATH            delete a file, or a directory with all below it\n"
    "  mkdir IMAGE PATH             make a directory (its parent must exist)\n"
    "  check IMAGE                  check that every table and every byte of data\n"
    "                               lies inside the image and can be read, that\n"
    "                               none overlap, and that the tree is sound\n"
    "  --help                       this text\n"
    "\n"
    "examples:\n"
    "  ufstool create game.ufs stage --force    pack the tree below stage/\n"
    "  ufstool list game.ufs /CDDATA/SOUNDS\n"
    "  ufstool extract game.ufs out /CDDATA/SYSTEM/standard.pal\n"
    "\n"
    "Results go to the standard output, messages to the standard error. A\n"
    "file is extracted whole or not at all.\n";

// The library lives outside main's frame: a fatal stop jumps back to main.
QPXUFSLib* g_lib = nullptr;
// Stands in for the image name in Stopped's message while g_image is still empty.
const char* g_command = "";
std::string g_image;  // named in the message after a fatal stop
int g_status_after_stop = kFailed;

// Returns kFailed so that a command can return the call itself; functions that return bool compare
// the result with kOk, which gives false.
int Fail(const std::string& message) {
  qpx::tool::Say(message);
  return kFailed;
}

int Usage(const std::string& message) {
  qpx::tool::Say(message + "\n(ufstool --help tells how to use it)");
  return kUsage;
}

// "/A/B" for the components of a path inside an image.
std::string Join(const std::string& dir, const std::string& name) {
  // The root already ends in a slash; without the special case its entries would come out as
  // "//A".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The directory part and the last component of an image path.
void Split(const std::string& path, std::string* dir, std::string* name) {
  // Trailing separators go first, so "/A/B/" gives "/A" and "B". "/A" gives "/" and "A", a bare
  // "B" also gives "/" and "B", and "/" itself gives an empty name, which Delete relies on to
  // refuse the root.
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const std::size_t cut = p.find_last_of("/\\");
  if (cut == std::string::npos) {
    *dir = "/";
    *name = p;
  } else {
    *dir = cut == 0 ? "/" : p.substr(0, cut);
    *name = p.substr(cut + 1);
  }
}

// A name that is a plain file name on any disk: it cannot climb out of the
// destination or name another drive.
bool SafeName(const std::string& name) {
  // Refuses a colon as well as separators, and control characters. Bytes of 0x80 and above pass,
  // so names in other character sets still extract.
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// Names from an image may hold bytes that would upset a terminal or break a line of output. Such a
// byte is written as an escape, so 0x0A becomes \x0a; bytes from 0x7F up are escaped too.
std::string Printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

// A copy of one record. The handle lets a walk go down into a subdirectory without looking up its
// path.
struct Slot {
  std::string name;
  byte type;
  dword size;
  dword position;
  word handle;
};

// The entries of a directory, copied out (the tree may move while we work).
std::vector<Slot> Slots(HClass<QPXUFSDir> dir) {
  std::vector<Slot> slots;
  const QPXUFSDir* d = dir.ptr();
  // An unset directory gives an empty list, so callers can pass on a findDir result that found
  // nothing.
  if (!d) return slots;
  for (dword i = 0; i < d->count(); ++i) {
    const QPXUFSEntry* e = dir->at(i).ptr();
    if (e) slots.push_back({e->name, e->type, e->size, e->position, dir->at(i).handle});
  }
  return slots;
}

// A progress line on the standard error for long work.
class Progress {
 public:
  // Keeps the verb pointer, not a copy, so the text must outlive the object; the callers pass
  // string literals.
  Progress(const char* verb, std::size_t total) : verb_(verb), total_(total) {}
  // Finishes the line with the last count and a newline, but only if tick ever drew it; short jobs
  // print nothing.
  ~Progress() {
    if (shown_) std::fprintf(stderr, "\rufstool: %s %zu of %zu files\n", verb_, done_, total_);
  }
  void tick() {
    ++done_;
    // The line is redrawn once per 256 files, which keeps output cheap; a job of fewer than 1000
    // files never shows it.
    if (total_ >= kLarge && (done_ % 256 == 0)) {
      std::fprintf(stderr, "\rufstool: %s %zu of %zu files", verb_, done_, total_);
      std::fflush(stderr);
      shown_ = true;
    }
  }

 private:
  static constexpr std::size_t kLarge = 1000;
  const char* verb_;
  std::size_t total_;
  std::size_t done_ = 0;
  bool shown_ = false;
};

// Links to directories are not followed, as Adder skips them too. An error just ends the count
// early, which is acceptable because the number is used only for the progress line.
std::size_t CountFiles(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file(ec)) ++n;
  return n;
}

// --- adding disk trees ---------------------------------------------------------------

class Adder {
 public:
  // Entries go into the library's current directory, so the caller must set lib.current first. The
  // image path is kept so that a tree containing the image does not add the image to itself.
  Adder(QPXUFSLib& lib, const fs::path& image, std::size_t files)
      : lib_(lib), image_(image), progress_("added", files) {}

  // One disk file or directory into the current directory as `name`.
  bool addOne(const fs::path& disk, const std::string& name) {
    std::error_code ec;
    // One status for the entry itself and one for what it leads to: a link to a file is added as
    // the file, a link to a directory is skipped.
    const fs::file_status link = fs::symlink_status(disk, ec);
    const fs::file_status target = fs::status(disk, ec);
    if (fs::is_directory(target)) {
      if (fs::is_symlink(link)) {
        std::fprintf(stderr, "ufstool: skipped %s: a link to a directory\n", disk.c_str());
        return true;
      }
      if (!lib_.mkdir(name.c_str())) return Refuse(disk, name);
      // The current directory is shared state. The cd("..") below runs even when members failed,
      // or the remaining siblings would go into the wrong directory.
      lib_.cd(name.c_str());
      const bool ok = addMembers(disk);
      lib_.cd("..");
      return ok;
    }
    if (!fs::is_regular_file(target)) {
      std::fprintf(stderr, "ufstool: skipped %s: not a file or directory\n", disk.c_str());
      return true;
    }
    if (!image_.empty() && fs::equivalent(disk, image_, ec)) return true;  // the image itself
    // Ticks before the add, so refused files count as well and the total can be reached.
    progress_.tick();
    if (!lib_.add(disk.c_str(), name.c_str(), 0)) return Refuse(disk, name);
    return true;
  }

  // The members of a disk directory into the current directory, which is
  // new: two members whose names differ only in case cannot both go in.
  bool addMembers(const fs::path& dir) {
    std::vector<fs::path> members;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) members.push_back(e.path());
    if (ec) return Fail("cannot read directory " + dir.string() + ": " + ec.message()) == kOk;
    // Sorting makes the result independent of disk order, including which of two clashing names
    // wins: "README" comes before "readme", so the first goes in and the second is reported.
    std::sort(members.begin(), members.end());
    bool ok = true;
    for (const fs::path& m : members) {
      const std::string name = m.filename().string();
      // The directory started empty, so a hit here is a sibling added earlier in this loop. Adding
      // anyway would replace that sibling instead of keeping both.
      if (HClass<QPXUFSEntry> clash = lib_.findEntry(name.c_str()); clash.isSet()) {
        Fail("not added " + m.string() + ": its name clashes with '" +
             std::string(clash->name) + "' (library names ignore case)");
        ok = false;
        continue;
      }
      // addOne stands first so that it still runs after an earlier failure; with the operands
      // swapped, one bad member would stop all that follow.
      ok = addOne(m, name) && ok;
    }
    return ok;
  }

 private:
  static bool Refuse(const fs::path& disk, const std::string& name) {
    Fail("not added " + disk.string() + " as '" + name + "'");
    return false;
  }
  QPXUFSLib& lib_;
  fs::path image_;
  Progress progress_;
};

// --- commands ------------------------------------------------------------------------------

// Opens an image that must exist (open would create a missing one).
int OpenExisting(QPXUFSLib& lib, const std::string& image) {
  std::error_code ec;
  if (!fs::exists(image, ec)) return Fail("no such image: " + image);
  if (!fs::is_regular_file(image, ec)) return Fail(image + ": not a file");
  // A trial open, made only because it leaves a reason in errno; lib.open returns just success or
  // failure.
  if (std::FILE* f = std::fopen(image.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return Fail("cannot open " + qpx::tool::Problem(image, errno));
  }
  if (!lib.open(image.c_str())) return Fail("cannot open " + image);
  return kOk;
}

int Save(QPXUFSLib& lib, const std::string& image) {
  if (lib.isReadOnly()) {
    // access gives the precise reason where it can. If it finds the file writable although the
    // library is read-only, EACCES stands in, so that the message still has a cause.
    const int why = ::access(image.c_str(), W_OK) != 0 ? errno : EACCES;
    return Fail("cannot change " + qpx::tool::Problem(image, why) + "; the image is as it was");
  }
  if (!lib.save()) return Fail("could not save " + image + " (see above); it is as it was");
  return kOk;
}

// Walks by handle, not by path: a damaged image may hold names (such as a
// directory named "..") that a path cannot reach.
void ListDir(HClass<QPXUFSDir> dir, const std::string& path, std::size_t* files,
             std::size_t* dirs, std::uint64_t* bytes) {
  // Slots of any type other than file and directory are passed over. For ".." this is essential,
  // since following it would lead back up and never end.
  for (const Slot& s : Slots(dir)) {
    const std::string inside = Join(path, s.name);
    if (s.type == QPX_UFS_FILE) {
      std::fprintf(Out(), "%10u  %s\n", s.size, Printable(inside).c_str());
      ++*files;
      *bytes += s.size;
    } else if (s.type == QPX_UFS_DIR) {
      std::fprintf(Out(), "%10s  %s/\n", "<dir>", Printable(inside).c_str());
      ++*dirs;
      ListDir(HClass<QPXUFSDir>(s.handle), inside, files, dirs, bytes);
    }
  }
}

int List(QPXUFSLib& lib, const std::string& path) {
  std::size_t files = 0, dirs = 0;
  std::uint64_t bytes = 0;
  // The root has no entry of its own, so an unset result is an error only for other paths.
  HClass<QPXUFSEntry> e = lib.findEntry(path.c_str());
  if (path != "/" && !e.isSet()) return Fail("no such entry: " + path);
  // For a single file just its line is printed, without the totals.
  if (e.isSet() && e->type == QPX_UFS_FILE) {
    std::fprintf(Out(), "%10u  %s\n", e->size, Printable(path).c_str());
    return kOk;
  }
  ListDir(lib.findDir(path.c_str()), path, &files, &dirs, &bytes);
  std::fprintf(Out(), "%zu files, %zu directories, %llu bytes\n", files, dirs,
              static_cast<unsigned long long>(bytes));
  return kOk;
}

class Extractor {
 public:
  Extractor(QPXUFSLib& lib, std::size_t files) : lib_(lib), progress_("extracted", files) {}
  // Counted apart: refused entries were turned down on purpose, failed ones went wrong while being
  // read or written. Either makes Extract return kFailed, but the walk goes on past both.
  int refused = 0;
  int failed = 0;

  // The file that is the index-th file of dir, to the disk file out.
  void file(const std::string& dir, int index, const std::string& inside, dword size,
            const fs::path& out) {
    std::error_code ec;
    // symlink_status looks at the link itself. A link already lying at this place could point
    // anywhere, so nothing is written there.
    if (fs::is_symlink(fs::symlink_status(out, ec))) {
      Fail("refused " + inside + ": " + out.string() + " is a link");
      ++refused;
      return;
    }
    // Written beside and renamed once whole: a failure leaves no cut file.
    qpx::tool::OutputFile file;
    std::string error;
    if (!file.open(out.string(), &error)) {
      Fail(error);
      ++failed;
      return;
    }
    bool ok = true;
    // An empty file has no stored data to open, but still passes through commit and so appears on
    // the disk with length 0.
    if (size) {
      HClass<QPXFile> in = lib_.openBin(index, dir.c_str(), 0);
      ok = in.isSet();
      // At most 1 MiB, whatever size the record claims, so a damaged size cannot ask for gigabytes
      // at once. A smaller file gets a buffer of its own length.
      std::vector<char> buffer(std::min<dword>(size, 1u << 20));
      for (dword left = size; ok && left;) {
        const dword n = std::min<dword>(left, dword(buffer.size()));
        // A short read means the record promises more than the image holds; the output is then
        // discarded below instead of being kept cut off.
        if (in->read(buffer.data(), 1, n) != n) {
          ok = false;
          error = "could not extract " + Printable(inside) + ": the image ends inside its data";
        } else if (std::fwrite(buffer.data(), 1, n, file.stream()) != n) {
          ok = false;
          error = "could not extract " + Printable(inside) + ": " + qpx::tool::Problem(out.string(), errno);
        }
        left -= n;
      }
      in.destroy();
    }
    if (ok && !file.commit(&error)) {
      ok = false;
      error = "could not extract " + Printable(inside) + ": " + error;
    }
    if (!ok) {
      file.discard();
      Fail(error);
      ++failed;
    }
    progress_.tick();
  }

  // The files of dir are read by path (openBin), so dir must be what its
  // path names; it is, as long as every name on the way is plain and unique.
  void dir(HClass<QPXUFSDir> handle, const std::string& path, const fs::path& out) {
    // The recursion goes by handle but openBin goes by path. If the two disagree, files would be
    // read from another directory, so the whole directory is refused.
    if (lib_.findDir(path.c_str()).handle != handle.handle) {
      Fail("refused " + Printable(path) + ": its path leads elsewhere");
      ++refused;
      return;
    }
    std::set<std::string> seen;
    int index = 0;
    for (const Slot& s : Slots(handle)) {
      if (s.type != QPX_UFS_FILE && s.type != QPX_UFS_DIR) continue;
      // Numbers the file records only, and before the name checks, because openBin counts refused
      // files too. For the slots directory, file, file, the files get 0 and 1. Moving the
      // increment below a continue would make every later file take its neighbour's data.
      const int file_index = s.type == QPX_UFS_FILE ? index++ : -1;
      const std::string inside = Join(path, s.name);
      if (!SafeName(s.name)) {
        Fail("refused entry '" + Printable(s.name) + "' in " + path +
             ": not a plain file name");
        ++refused;
        continue;
      }
      // A second entry of the same name would overwrite the first on the disk, and its path could
      // not tell the two apart.
      if (!seen.insert(s.name).second) {
        Fail("refused " + Printable(inside) + ": a second entry of that name");
        ++refused;
        continue;
      }
      const fs::path target = out / s.name;
      std::error_code ec;
      if (s.type == QPX_UFS_FILE) {
        file(path, file_index, inside, s.size, target);
        continue;
      }
      // An existing real directory is fine and is filled further. A link is refused even if it
      // leads to a directory, because everything below would then land outside the destination.
      const fs::file_status st = fs::symlink_status(target, ec);
      if (fs::is_symlink(st) || (fs::exists(st) && !fs::is_directory(st))) {
        Fail("refused " + Printable(inside) + ": " + target.string() + " is in the way");
        ++refused;
        continue;
      }
      fs::create_directory(target, ec);
      if (ec) {
        Fail("cannot make " + target.string() + ": " + ec.message());
        ++failed;
        continue;
      }
      dir(HClass<QPXUFSDir>(s.handle), inside, target);
    }
  }

 private:
  QPXUFSLib& lib_;
  Progress progress_;
};

// Counts in advance for the progress line. ".." records are not followed, so the recursion only
// goes down.
std::size_t CountImageFiles(HClass<QPXUFSDir> dir) {
  std::size_t n = 0;
  for (const Slot& s : Slots(dir)) {
    if (s.type == QPX_UFS_FILE) ++n;
    if (s.type == QPX_UFS_DIR) n += CountImageFiles(HClass<QPXUFSDir>(s.handle));
  }
  return n;
}

int Extract(QPXUFSLib& lib, const std::string& dest, const std::string& path) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return Fail("cannot make directory " + dest + ": " + ec.message());
  if (!fs::is_directory(dest, ec)) return Fail("cannot make directory " + dest + ": a file is in the way");
  HClass<QPXUFSEntry> e = lib.findEntry(path.c_str());
  if (path != "/" && !e.isSet()) return Fail("no such entry: " + path);
  if (e.isSet() && e->type == QPX_UFS_FILE) {
    // One file: find its index among its directory's files.
    std::string dir, name;
    Split(path, &dir, &name);
    int index = 0;
    // openBin wants the position among the files of a directory, so directories and ".." are
    // skipped in the count. In a directory holding "..", SUB, A.RAW and B.RAW, B.RAW has index 1.
    for (const Slot& s : Slots(lib.findDir(dir.c_str()))) {
      if (s.type != QPX_UFS_FILE) continue;
      // Compares with the stored name, not the one typed, since library names ignore case and the
      // two may be spelt differently.
      if (s.name == e->name) break;
      ++index;
    }
    const std::string leaf = e->name;
    // The file goes directly into DEST under its stored name: /CDDATA/SYSTEM/standard.pal
    // extracted to out becomes out/standard.pal.
    if (!SafeName(leaf)) return Fail("refused entry '" + Printable(leaf) + "': not a plain file name");
    Extractor x(lib, 1);
    x.file(dir, index, path, e->size, fs::path(dest) / leaf);
    return x.failed || x.refused ? kFailed : kOk;
  }
  Extractor x(lib, CountImageFiles(lib.findDir(path.c_str())));
  // Only what lies below PATH is recreated; the directories of PATH itself do not appear in DEST.
  x.dir(lib.findDir(path.c_str()), path, dest);
  if (x.refused || x.failed)
    return Fail(std::to_string(x.refused) + " entries refused, " + std::to_string(x.failed) +
                " failed; the rest is extracted");
  return kOk;
}

int Add(QPXUFSLib& lib, const std::string& image, const std::string& source,
        const std::string& dir, const std::string& as) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return Fail("no such file or directory: " + source);
  HClass<QPXUFSDir> d = lib.findDir(dir.c_str());
  if (!d.isSet()) return Fail("no such directory in the image: " + dir);
  // Adder works relative to the current directory, and so does the findEntry two lines down.
  lib.current = d;
  const std::string name = as.empty() ? fs::path(source).filename().string() : as;
  if (lib.findEntry(name.c_str()).isSet())
    std::fprintf(Out(), "replacing %s\n", Printable(Join(dir, name)).c_str());
  bool ok;
  {
    // The inner block ends the Adder, and with it the progress line, before Save can print a
    // message. The image path is made absolute so that it can be compared with disk files during
    // the walk.
    Adder adder(lib, fs::absolute(image, ec), fs::is_directory(source) ? CountFiles(source) : 1);
    ok = adder.addOne(source, name);
  }
  lib.cd("/");
  // Saved even if some entries were refused: those that went in are kept, and the status still
  // tells of the failure.
  if (Save(lib, image) != kOk) return kFailed;
  return ok ? kOk : Fail("some entries were not added (see above)");
}

int Replace(QPXUFSLib& lib, const std::string& image, const std::string& path,
            const std::string& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return Fail("no such file: " + file);
  HClass<QPXUFSEntry> e = lib.findEntry(path.c_str());
  if (!e.isSet() || e->type != QPX_UFS_FILE) return Fail("no such file in the image: " + path);
  std::string dir, name;
  Split(path, &dir, &name);
  // Adding under the stored spelling keeps the entry's name as it was, even if PATH was typed in
  // another case. It is a copy because add may change the entry.
  const std::string stored = e->name;
  lib.cd(dir.c_str());
  if (!lib.add(file.c_str(), stored.c_str(), 0)) return Fail("cannot read " + file);
  lib.cd("/");
  return Save(lib, image);
}

int Delete(QPXUFSLib& lib, const std::string& image, const std::string& path) {
  std::string dir, name;
  Split(path, &dir, &name);
  // Split leaves an empty name for "/" and for an empty path.
  if (name.empty() || name == "/") return Fail("the root cannot be deleted");
  HClass<QPXUFSDir> d = lib.findDir(dir.c_str());
  HClass<QPXUFSEntry> e = lib.findEntry(path.c_str());
  // A ".." record is reported as no entry: it belongs to its directory and may not be deleted
  // alone.
  if (!d.isSet() || !e.isSet() || e->type == QPX_UFS_LINK)
    return Fail("no such entry: " + path);
  // Copied first, as the entry it comes from is about to go.
  const std::string stored = e->name;
  lib.del(stored.c_str(), dir.c_str());
  return Save(lib, image);
}

int MakeDir(QPXUFSLib& lib, const std::string& image, const std::string& path) {
  std::string dir, name;
  Split(path, &dir, &name);
  HClass<QPXUFSDir> d = lib.findDir(dir.c_str());
  if (!d.isSet()) return Fail("no such directory in the image: " + dir);
  // Both findEntry and mkdir below take a bare name, so the parent has to be current first.
  lib.current = d;
  if (lib.findEntry(name.c_str()).isSet()) return Fail(path + " already exists");
  if (!lib.mkdir(name.c_str())) return Fail("cannot make " + path);
  lib.cd("/");
  return Save(lib, image);
}

// A stretch of the image in use, labelled for messages. Checker collects them and Check looks for
// overlaps.
struct Range {
  dword position;
  dword size;
  std::string path;
};

// Reads a stored table straight from the image file: the tree the library
// read cannot tell a missing ".." (the reader makes one) from a stored one.
int StoredLinks(std::FILE* raw, dword position, dword size) {
  // Returns -1 if the table cannot be read. The caller must have checked size against the image
  // length first, as it decides how much memory is taken here.
  std::vector<unsigned char> table(size);
  if (!raw || std::fseek(raw, long(position), SEEK_SET) != 0 ||
      std::fread(table.data(), 1, size, raw) != size)
    return -1;
  int links = 0;
  // The bound leaves out an incomplete last record: with 50 bytes the loop reads records at 0 and
  // 24 and stops. The type is the last byte of a record, at 23.
  for (dword at = 0; at + QPX_UFS_RECORD_SIZE <= size; at += QPX_UFS_RECORD_SIZE)
    if (table[at + 23] == QPX_UFS_LINK) ++links;
  return links;
}

// Collects findings instead of stopping, so one run lists them together. It uses two views of the
// image: lib for the tree as the library read it, raw for the bytes as stored.
struct Checker {
  QPXUFSLib& lib;
  std::FILE* raw;
  dword length;
  std::vector<Range> ranges;  // tables and file data
  std::vector<std::string> problems;
  std::size_t files = 0;

  // A directory whose table is `size` bytes at `position`.
  void dir(HClass<QPXUFSDir> d, const std::string& path, dword position, dword size) {
    const std::string table = path == "/" ? "/ (table)" : Printable(path) + "/ (table)";
    if (size % QPX_UFS_RECORD_SIZE) problems.push_back(table + ": not a whole number of records");
    // Added in 64 bits, because a damaged record could wrap a 32-bit sum: 0xFFFFFFF0 + 0x20 would
    // come out as 0x10 and pass. Past this point the table is known to lie inside the image.
    if (std::uint64_t(position) + size > length) {
      problems.push_back(table + ": past the end of the image");
      return;
    }
    // An empty root has a table of no bytes, which takes up no room and so cannot overlap
    // anything.
    if (size) ranges.push_back({position, size, table});
    const int links = StoredLinks(raw, position, size);
    const int want = path == "/" ? 0 : 1;
    if (links != want)
      problems.push_back(table + ": " + std::to_string(links < 0 ? 0 : links) +
                         " '..' records, not " + std::to_string(want));
    // Data is read by path: only where the path leads to this directory.
    const bool reachable = lib.findDir(path.c_str()).handle == d.handle;
    std::set<std::string> seen;
    int index = 0;
    for (const Slot& s : Slots(d)) {
      const std::string inside = Join(path, s.name);
      // Already counted by StoredLinks; going into it would lead back up the tree.
      if (s.type == QPX_UFS_LINK) continue;
      if (!seen.insert(s.name).second) problems.push_back(Printable(inside) + ": a second entry of that name");
      if (!SafeName(s.name))
        problems.push_back("'" + Printable(s.name) + "' in " + path + ": not a plain file name");
      if (s.type == QPX_UFS_DIR) {
        // For a directory, the record's position and size are those of its table, just what the
        // call needs.
        dir(HClass<QPXUFSDir>(s.handle), inside, s.position, s.size);
        continue;
      }
      if (s.type != QPX_UFS_FILE) {
        problems.push_back(Printable(inside) + ": record of unknown type " + std::to_string(s.type));
        continue;
      }
      // Advances before any of the checks below can skip the file, to stay in step with openBin,
      // which counts every file record.
      const int file_index = index++;
      ++files;
      // Must come before the position check: an empty file properly has the position "not set",
      // while for a file with data that is a fault.
      if (s.size == 0) continue;
      if (s.position == QPX_UFS_NOT_SET) {
        problems.push_back(Printable(inside) + ": data never stored");
        continue;
      }
      if (std::uint64_t(s.position) + s.size > length) {
        problems.push_back(Printable(inside) + ": data past the end of the image");
        continue;
      }
      // Recorded even if the directory cannot be reached by path, so that overlaps are still found
      // where reading is not possible.
      ranges.push_back({s.position, s.size, inside});
      if (!reachable) continue;
      HClass<QPXFile> in = lib.openBin(file_index, path.c_str(), 0);
      std::vector<char> buffer(std::min<dword>(s.size, 1u << 20));
      bool ok = in.isSet();
      // Reads the data to its end in pieces of at most 1 MiB, only to see that every byte can be
      // had; the contents are not looked at.
      for (dword left = s.size; ok && left;) {
        const dword n = std::min<dword>(left, dword(buffer.size()));
        ok = in->read(buffer.data(), 1, n) == n;
        left -= n;
      }
      in.destroy();
      if (!ok) problems.push_back(Printable(inside) + ": data cannot be read");
    }
  }
};

// Passing means: every table and every byte of data lies inside the image,
// no two of them overlap, every directory below the root has its one "..",
// names are plain and unique, and all data can be read.
int Check(QPXUFSLib& lib, const std::string& image) {
  g_status_after_stop = kFailed;
  // Opens the image a second time beside the library, for the header and StoredLinks.
  Checker c{lib, std::fopen(image.c_str(), "rb"), lib.root->imageLength, {}, {}, 0};
  if (!c.raw) return Fail("cannot read " + image);
  unsigned char header[4] = {};
  const bool has_header = std::fread(header, 1, 4, c.raw) == 4;
  // Lowest byte first: 48 00 00 00 is 72, a root table of three records. Each byte is widened
  // before its shift, so that the top one does not run into the sign bit of an int.
  const dword root_size = has_header ? dword(header[0]) | dword(header[1]) << 8 |
                                           dword(header[2]) << 16 | dword(header[3]) << 24
                                     : 0;
  if (has_header) c.ranges.push_back({0, 4, "the header"});
  // An image of length 0 has no table and passes as an empty library. One of 1 to 3 bytes has no
  // whole header either, but still goes in: position 4 is then past its end, and that is reported.
  if (has_header || c.length) c.dir(lib.root, "/", 4, root_size);
  std::fclose(c.raw);
  // With starts in ascending order, one pass finds the overlaps.
  std::sort(c.ranges.begin(), c.ranges.end(),
            [](const Range& a, const Range& b) { return a.position < b.position; });
  // Each range against the furthest-reaching one before it.
  std::size_t reach = 0;
  // Comparing neighbours alone would miss some: with 0-100, 10-20 and 50-60, the third overlaps
  // the first but not the second, so reach stays on the first. Ranges that merely touch are fine:
  // a 72-byte table at 4 ends at 76, where the next may begin.
  for (std::size_t i = 1; i < c.ranges.size(); ++i) {
    const Range& a = c.ranges[reach];
    if (std::uint64_t(a.position) + a.size > c.ranges[i].position)
      c.problems.push_back(Printable(a.path) + " and " + Printable(c.ranges[i].path) + " overlap");
    if (std::uint64_t(c.ranges[i].position) + c.ranges[i].size >
        std::uint64_t(a.position) + a.size)
      reach = i;
  }
  lib.check();  // the memory manager's view of the tree; a fault is a fatal stop
  for (const std::string& p : c.problems) std::fprintf(Out(), "%s: %s\n", image.c_str(), p.c_str());
  std::fprintf(Out(), "%s: %zu files, %zu problems\n", image.c_str(), c.files, c.problems.size());
  return c.problems.empty() ? kOk : kFailed;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no command");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kHelp, Out());
    std::fputs(qpx::tool::kExitStatusHelp, Out());
    return kOk;
  }
  // Points into argv, which lasts as long as the program, so it is still valid after a longjmp.
  g_command = argv[1];
  const std::string command = args[0];
  bool force = false;
  std::string as;
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--force") {
      force = true;
    } else if (args[i] == "--as" && i + 1 < args.size()) {
      as = args[++i];
    } else if (args[i].size() > 1 && args[i][0] == '-' && args[i] != "-") {
      return Usage("unknown option " + args[i]);
    } else {
      rest.push_back(args[i]);
    }
  }
  // Counts the arguments that are not options, IMAGE included.
  const auto want = [&](std::size_t min, std::size_t max) {
    return rest.size() >= min && rest.size() <= max;
  };
  // Made on the heap and held by g_lib, so that main can close and delete it on whichever path Run
  // returns.
  g_lib = new QPXUFSLib;
  QPXUFSLib& lib = *g_lib;
  if (command == "create") {
    if (!want(2, 2)) return Usage("create IMAGE DIR [--force]");
    // Set before any work, so that the message after a fatal stop can name the image.
    g_image = rest[0];
    return ufstool::Pack(rest[0], rest[1], force);
  }
  const bool known = command == "list" || command == "extract" || command == "add" ||
                     command == "replace" || command == "delete" || command == "mkdir" ||
                     command == "check";
  if (!known) return Usage("unknown command " + command);
  if (rest.empty()) return Usage(command + " needs an IMAGE");
  const std::string& image = rest[0];
  g_image = image;
  if (command == "list" && !want(1, 2)) return Usage("list IMAGE [PATH]");
  if (command == "extract" && !want(2, 3)) return Usage("extract IMAGE DEST [PATH]");
  if (command == "add" && !want(2, 3)) return Usage("add IMAGE SOURCE [DIR] [--as NAME]");
  if (command == "replace" && !want(3, 3)) return Usage("replace IMAGE PATH FILE");
  if ((command == "delete" || command == "mkdir") && !want(2, 2))
    return Usage(command + " IMAGE PATH");
  if (command == "check" && !want(1, 1)) return Usage("check IMAGE");
  // Comes after all the argument checks, so a mistyped command never opens the image.
  if (const int status = OpenExisting(lib, image); status != kOk) return status;
  if (command == "list") return List(lib, rest.size() > 1 ? rest[1] : "/");
  if (command == "extract") return Extract(lib, rest[1], rest.size() > 2 ? rest[2] : "/");
  if (command == "add") return Add(lib, image, rest[1], rest.size() > 2 ? rest[2] : "/", as);
  if (command == "replace") return Replace(lib, image, rest[1], rest[2]);
  if (command == "delete") return Delete(lib, image, rest[1]);
  if (command == "mkdir") return MakeDir(lib, image, rest[1]);
  return Check(lib, image);
}

// After a fatal stop: no half-written file stays, and the message names the
// image. Out of main's frame, which holds no objects across the longjmp.
[[noreturn]] __attribute__((noinline)) void Stopped() {
  // Unfinished files go first, before anything else is attempted; one list belongs to extraction,
  // the other to create.
  qpx::tool::DiscardUnfinishedOutputs();
  ufstool::DiscardPartialPack();
  const std::string report = qpx::tool::TakeEngineReport();
  const std::string where = g_image.empty() ? std::string(g_command) : g_image;
  qpx::tool::Say(where + ": " + (report.empty() ? std::string("stopped by an engine error") : report));
  std::fflush(Out());
  // Leaves without running destructors of static objects or exit handlers, because the library was
  // interrupted at an unknown point. It need not flush streams either, hence the fflush before it.
  std::_Exit(g_status_after_stop);
}

}  // namespace

int main(int argc, char** argv) {
  qpx::tool::StartEngineConsole("ufstool");
  QPXSystem::InitSystem("UFSTOOL");
  // Names are the user's own: never redirected along the game's search path.
  QPXSystem::AppendPathSet = 0;
  // A damaged image ends in the engine's fatal stop; come back here.
  if (setjmp(QPXSystem::JumpBuf) != 0) Stopped();
  // Set only now that setjmp has filled JumpBuf; jumping through an unfilled buffer is undefined.
  // main must stay active while Run works, as the jump lands in its frame.
  QPXSystem::JumpSet = 1;
  int status = Run(argc, argv);
  // Still null when Run returned before making the library, as it does for --help or a missing
  // command.
  if (g_lib) {
    g_lib->close();
    delete g_lib;
  }
  std::fflush(Out());
  return status;
}

// ufstool create: see pack.h. The layout is the one QPXUFSLib::save writes:
// the header, the root table at 4, and after each table the contents of its
// records in slot order (a subdirectory's ".." first, then its members in
// byte order of their names), depth first; an empty file keeps the position
// "not set".
#include "pack.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "dos/dos.h"
#include "ufs_qv9m.h"

namespace fs = std::filesystem;
namespace dos = qpx::pc::dos;

namespace ufstool {
namespace {

// The largest signed 32-bit value. walk holds each file to it and Pack holds the whole image to
// it, so an offset that passes fits PutLe32 without losing bits.
constexpr std::uint64_t kMaxImage = 0x7FFFFFFF;
constexpr std::size_t kChunk = 1u << 20;

// Pack sets this as soon as the temporary file exists and clears it once the image is in place. It
// is global because ufstool's Stopped reaches DiscardPartialPack after a longjmp, when Pack's own
// variables are gone.
std::string g_partial;  // the half-written image, if any

// One file or directory of the tree. Scan::walk fills in the names and sizes, Layout then the
// positions, and Out reads both. The order of members is the order of the records and of the data,
// so it must not change after Layout.
struct Node {
  std::string name;
  fs::path disk;
  bool is_dir = false;
  std::uint64_t size = 0;  // a file's length
  std::vector<Node> members;
  // Layout.
  std::uint64_t position = QPX_UFS_NOT_SET;  // data or table
  // The offset just past the directory's own table, where its contents begin; Out::dir stores it
  // in the ".." record.
  std::uint64_t link_position = 0;           // where a subdirectory's ".." falls
};

// Returns 1 so that Pack can return the call itself. Functions that return bool write Problem(...)
// == 0, which is false.
int Problem(const std::string& text) {
  std::fprintf(stderr, "ufstool: %s\n", text.c_str());
  return 1;
}

// The casts matter: tolower is undefined for a negative char, which a byte above 0x7F can be.
bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// What a library entry can be named (QPXUFSEntry::setName).
bool NameFits(const std::string& name) {
  if (name.empty() || name.size() > std::size_t(QPX_UFS_NAME_MAX)) return false;
  if (name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string::npos;
}

// Checks the tree without stopping at the first problem, so one run reports each bad entry it
// meets. Pack writes nothing unless problems is still 0 at the end.
struct Scan {
  fs::path image;  // skipped when it lies inside the tree
  std::uint64_t records = 0;
  int problems = 0;

  void complain(const std::string& text) {
    Problem(text);
    ++problems;
  }

  // The members of a disk directory into node (depth: node's own level).
  void walk(Node& node, int depth) {
    std::vector<fs::path> paths;
    std::error_code ec;
    // With an error code the iterator does not throw. A failure to open or to advance sets ec and
    // ends the loop, and is reported below.
    for (fs::directory_iterator it(node.disk, ec), end; !ec && it != end; it.increment(ec))
      paths.push_back(it->path());
    if (ec) {
      complain("cannot read directory " + node.disk.string() + ": " + ec.message());
      return;
    }
    // Directory order differs between disks; sorting by name makes the same tree give the same
    // record order.
    std::sort(paths.begin(), paths.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    for (const fs::path& p : paths) {
      const std::string name = p.filename().string();
      // Both views are needed: link describes the entry itself, target what it leads to. A link to
      // a file is packed as that file, while a link to a directory is skipped, since it could lead
      // back up the tree and never end.
      const fs::file_status link = fs::symlink_status(p, ec);
      const fs::file_status target = fs::status(p, ec);
      if (fs::is_directory(target) && fs::is_symlink(link)) {
        std::fprintf(stderr, "ufstool: skipped %s: a link to a directory\n", p.c_str());
        continue;
      }
      if (!fs::is_directory(target) && !fs::is_regular_file(target)) {
        std::fprintf(stderr, "ufstool: skipped %s: not a file or directory\n", p.c_str());
        continue;
      }
      // Compares the files themselves, not their paths, so the old image is found under any
      // spelling. Without this, --force on an image inside the tree would pack the old image into
      // the new one.
      if (!image.empty() && fs::equivalent(p, image, ec)) continue;  // the image itself
      if (!NameFits(name)) {
        complain("cannot add " + p.string() + ": '" + name +
                 "' is not a library name (1 to 14 characters, no separator, not '.' or '..')");
        continue;
      }
      const auto clash = std::find_if(node.members.begin(), node.members.end(),
                                      [&](const Node& m) { return SameNoCase(m.name, name); });
      if (clash != node.members.end()) {
        complain("cannot add " + p.string() + ": its name clashes with '" + clash->name +
                 "' (library names ignore case)");
        continue;
      }
      Node m;
      m.name = name;
      m.disk = p;
      m.is_dir = fs::is_directory(target);
      ++records;
      if (m.is_dir) {
        // The root is level 0, so a directory directly below it is level 1; one at level kMaxDepth
        // still goes in and the next level down does not.
        if (depth + 1 > QPXUFSLib::kMaxDepth) {
          complain("cannot add " + p.string() + ": directories nest at most " +
                   std::to_string(QPXUFSLib::kMaxDepth) + " levels in a library");
          continue;
        }
        ++records;  // its ".."
        walk(m, depth + 1);
      } else {
        // The length is fixed here, and Layout builds later offsets on it. Out::file therefore
        // fails if the file has another length when it is copied.
        m.size = fs::file_size(p, ec);
        if (ec) {
          complain("cannot read " + p.string() + ": " + ec.message());
          continue;
        }
        if (m.size > kMaxImage) {
          complain("cannot add " + p.string() + ": larger than 2 GB");
          continue;
        }
      }
      node.members.push_back(std::move(m));
    }
  }
};

// A record takes 24 bytes, and a subdirectory has one more for its "..". Three members make 72
// bytes in the root and 96 in a subdirectory; an empty root has no table bytes at all.
std::uint64_t TableSize(const Node& dir, bool root) {
  return 24 * (dir.members.size() + (root ? 0 : 1));
}

// Assigns positions in the order Out::dir writes, which never seeks, so the two must change
// together. Take a root with a 10-byte file and a directory holding a 5-byte file: the root table
// is at 4 (48 bytes), the file at 52, the directory's table at 62 (48 bytes), its file at 110, and
// offset ends at 115.
void Layout(Node& dir, bool root, std::uint64_t* offset) {
  dir.position = *offset;
  *offset += TableSize(dir, root);
  dir.link_position = *offset;
  for (Node& m : dir.members) {
    if (m.is_dir) {
      Layout(m, false, offset);
    } else if (m.size != 0) {
      m.position = *offset;
      *offset += m.size;
    }
  }
}

// Lowest byte first, whatever the machine's own order: 0x01020304 goes out as 04 03 02 01.
void PutLe32(std::vector<unsigned char>* out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out->push_back((unsigned char)(v >> (8 * i)));
}

// Appends exactly 24 bytes: size, position, 14 name bytes, a zero and the type. The type thus
// lands at byte 23, where ufstool's StoredLinks looks for it.
void PutRecord(std::vector<unsigned char>* out, std::uint64_t size, std::uint64_t position,
               const std::string& name, unsigned char type) {
  PutLe32(out, size);
  PutLe32(out, position);
  // Zero-filled, so short names are padded. A name of 14 characters fills the field, and the zero
  // pushed after it ends the string.
  char field[15] = {};
  std::memcpy(field, name.data(), std::min<std::size_t>(name.size(), 14));
  out->insert(out->end(), field, field + 14);
  out->push_back(0);
  out->push_back(type);
}

struct Out {
  std::FILE* f;
  std::vector<char> chunk = std::vector<char>(kChunk);
  std::size_t files = 0, done = 0;
  bool progress = false;

  // The n == 0 case covers an empty root, whose table vector may have a null data().
  bool put(const void* bytes, std::size_t n) { return n == 0 || std::fwrite(bytes, 1, n, f) == n; }

  // Copies exactly m.size bytes, since later offsets already count on that length. A file that
  // shrank fails in fread, and one that grew is caught by the fgetc after the loop.
  bool file(const Node& m) {
    std::FILE* in = std::fopen(m.disk.c_str(), "rb");
    if (!in) return Problem("cannot read " + m.disk.string() + ": " + std::strerror(errno)) == 0;
    std::uint64_t left = m.size;
    bool ok = true;
    while (ok && left) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
      if (std::fread(chunk.data(), 1, n, in) != n) {
        Problem(m.disk.string() + " got shorter while it was packed");
        ok = false;
      } else if (!put(chunk.data(), n)) {
        Problem(std::string("cannot write the image: ") + std::strerror(errno));
        ok = false;
      }
      left -= n;
    }
    if (ok && std::fgetc(in) != EOF) {
      Problem(m.disk.string() + " grew while it was packed");
      ok = false;
    }
    std::fclose(in);
    tick();
    return ok;
  }

  // Redraws one line by a leading carriage return, and only for 1000 files or more: with 1000
  // files it shows at 256, 512 and 768. Pack prints the closing line when progress is set.
  void tick() {
    ++done;
    if (files >= 1000 && done % 256 == 0) {
      std::fprintf(stderr, "\rufstool: added %zu of %zu files", done, files);
      std::fflush(stderr);
      progress = true;
    }
  }

  // Writes the table, then the contents in member order, going down into a directory where it
  // stands. This repeats Layout's order, so each byte lands at the offset its record gives.
  bool dir(const Node& d, bool root) {
    std::vector<unsigned char> table;
    table.reserve(TableSize(d, root));
    if (!root) PutRecord(&table, 0, d.link_position, "..", QPX_UFS_LINK);
    for (const Node& m : d.members) {
      if (m.is_dir)
        PutRecord(&table, TableSize(m, false), m.position, m.name, QPX_UFS_DIR);
      else
        PutRecord(&table, m.size, m.size ? m.position : QPX_UFS_NOT_SET, m.name, QPX_UFS_FILE);
    }
    if (!put(table.data(), table.size()))
      return Problem(std::string("cannot write the image: ") + std::strerror(errno)) == 0;
    for (const Node& m : d.members) {
      if (m.is_dir) {
        if (!dir(m, false)) return false;
      } else if (m.size == 0) {
        tick();  // nothing stored
      } else if (!file(m)) {
        return false;
      }
    }
    return true;
  }
};

// Empty files count too, because Out::dir ticks for them.
std::size_t CountFiles(const Node& d) {
  std::size_t n = 0;
  for (const Node& m : d.members) n += m.is_dir ? CountFiles(m) : 1;
  return n;
}

}  // namespace

// Clearing the name makes a second call do nothing, so a later stop cannot remove a file twice.
void DiscardPartialPack() {
  if (!g_partial.empty()) ::unlink(g_partial.c_str());
  g_partial.clear();
}

int Pack(const std::string& image, const std::string& dir, bool force) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Problem("no such directory: " + dir);
  // Where the image goes: through a link to its target. Only a regular file
  // is ever replaced, and only with --force.
  const fs::path where = fs::absolute(image, ec);
  std::string target = where.string();
  struct stat st;
  // lstat looks at the link itself, so a dangling link also counts as existing. With --force the
  // stat below then fails on it and it is refused.
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists) {
    if (!force) return Problem(image + " exists (--force replaces it)");
    dos::WriteTarget(where.c_str(), &target);
    struct stat end;
    if (::stat(target.c_str(), &end) != 0 || !S_ISREG(end.st_mode))
      return Problem("cannot replace " + image + ": not a regular file");
    if (dos::Inspect(target.c_str()).read_only)
      return Problem("cannot replace " + image + ": it is read-only");
  }

  Scan scan;
  if (exists) scan.image = target;
  Node root;
  root.disk = dir;
  root.is_dir = true;
  scan.walk(root, 0);
  if (scan.records > QPXUFSLib::kMaxRecords)
    scan.complain(dir + " holds " + std::to_string(scan.records) + " entries; a library holds " +
                  "at most " + std::to_string(QPXUFSLib::kMaxRecords) +
                  " (files, directories and one '..' per directory)");
  // Offsets start behind the 4-byte header; after Layout, end is the length of the whole image.
  std::uint64_t end = 4;
  Layout(root, true, &end);
  if (end > kMaxImage) scan.complain("the image would be larger than 2 GB");
  if (scan.problems) return Problem("nothing written: " + std::to_string(scan.problems) +
                                    (scan.problems == 1 ? " entry" : " entries") +
                                    " cannot go into a library (see above)");

  std::string temp;
  std::FILE* f = dos::CreateBeside(target, false, &temp);
  if (!f) return Problem("cannot create " + image + ": " + std::strerror(errno));
  g_partial = temp;
  Out out{f, std::vector<char>(kChunk), 0, 0, false};
  out.files = CountFiles(root);
  std::vector<unsigned char> header;
  // The header is just the size of the root table, which sits at offset 4; three members at the
  // root give 72.
  PutLe32(&header, TableSize(root, true));
  bool ok = out.put(header.data(), header.size()) && out.dir(root, true);
  if (out.progress) std::fprintf(stderr, "\rufstool: added %zu of %zu files\n", out.done, out.files);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete image.
  if (ok && !dos::SyncFile(f)) ok = Problem(std::string("cannot write the image: ") + std::strerror(errno)) == 0;
  if (std::fclose(f) != 0 && ok) ok = Problem(std::string("cannot write the image: ") + std::strerror(errno)) == 0;
  if (ok) {
    if (force) {
      ok = dos::CommitBeside(temp, target);
    } else {
      // Never over an image that appeared meanwhile.
      ok = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
      // link fails when the target exists, so this way keeps the promise not to overwrite.
      if (!ok && errno == EINVAL && ::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());  // a file system without that rename: a link does the same
        ok = true;
      }
      if (ok) dos::CommitBeside(target, target);  // syncs the directory
    }
    if (!ok) Problem("cannot put " + image + " in place: " + std::strerror(errno));
  }
  if (!ok) {
    DiscardPartialPack();
    return 1;
  }
  g_partial.clear();
  return 0;
}

}  // namespace ufstool

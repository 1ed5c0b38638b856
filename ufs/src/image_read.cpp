// Reading a library image into the directory tree.
//
// The image: a 4-byte header (the root table's size), the root table at 4,
// then tables and file data anywhere. A table is a run of 24-byte records:
// size, position (both 32-bit little-endian), 14 name bytes, one byte that
// ends a 14-character name, and the type (0 file, 1 directory, 2 "..").
//
// The format has no magic number or checksum, so a damaged image only shows
// as records that point outside the file. Every count and offset read here
// is therefore bounded by the image's own length before anything is
// allocated: a table is read only as far as the file holds it, the records
// of the whole image can never outnumber what its length can hold, a table
// already being read on the way down (a cycle) is not read again, and
// nesting stops at QPXUFSLib::kMaxDepth. Each such fault is reported as
// "UFS File is corrupt".
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace qpx::ufs {
namespace {

// Every record needs a handle, and the handle table holds at most 65,534:
// an image claiming more is refused, whatever its length.
constexpr dword kMaxRecords = QPXUFSLib::kMaxRecords;

// Limits of ours, not damage: said as such rather than as a short read.
void ReportTooDeep() {
  QPX_UFS_REPORT(QPX_ERR_DATA_CORRUPT, "UFS File nests deeper than " +
                                           std::to_string(QPXUFSLib::kMaxDepth) +
                                           " levels, more than a library holds");
}
void ReportTooMany() {
  QPX_UFS_REPORT(QPX_ERR_DATA_CORRUPT, "UFS File holds more than " +
                                           std::to_string(kMaxRecords) +
                                           " records, more than a library holds");
}

dword Le32(const byte* p) {
  return dword(p[0]) | dword(p[1]) << 8 | dword(p[2]) << 16 | dword(p[3]) << 24;
}

struct Reader {
  std::FILE* image;
  dword length;
  dword budget;            // records the rest of the image can still hold, in part
  bool exhausted = false;  // the budget ran out: nothing more is read
  bool capped = false;     // the budget is the record cap, not the length
  std::vector<dword> path; // table positions from the top down to here
};

std::size_t ReadAt(std::FILE* image, dword position, void* buffer, std::size_t n) {
  if (n == 0) return 0;
  QPXDiskFile view(image, sdword(position));
  return view.read(buffer, 1, n);
}

void ReadDirectory(Reader& r, DirH dir, DirH parent, int depth);

// A directory record: the subdirectory and, below it, its own table.
void ReadSubdirectory(Reader& r, DirH dir, const char* name, dword size, dword position,
                      int depth) {
  DirH sub = NewDir(name);
  QPXUFSDir* s = sub.ptr();
  if (!s) return;
  s->size = size;
  s->position = position;
  s->image = r.image;
  s->imageLength = r.length;
  if (!AppendSlot(dir, sub)) {
    sub.destroy();
    return;
  }
  const bool cycle = std::find(r.path.begin(), r.path.end(), position) != r.path.end();
  if (cycle || depth + 1 > QPXUFSLib::kMaxDepth) {
    if (cycle)
      QPX_UFS_CORRUPT();
    else
      ReportTooDeep();
    sub->size = 0;  // kept, empty
  }
  r.path.push_back(position);
  ReadDirectory(r, sub, dir, depth + 1);
  r.path.pop_back();
}

void ReadDirectory(Reader& r, DirH dir, DirH parent, int depth) {
  QPXUFSDir* d = dir.ptr();
  if (!d) return;
  const dword count = r.exhausted ? 0 : d->size / QPX_UFS_RECORD_SIZE;
  const dword position = d->position;
  d->size = 0;  // grows with every entry appended

  // How much of the table the file holds: whole records, perhaps one cut by
  // the end of the file, and records wholly past the end.
  const std::uint64_t available = position < r.length ? r.length - position : 0;
  dword whole = dword(std::min<std::uint64_t>(count, available / QPX_UFS_RECORD_SIZE));
  dword cut_bytes = count > whole
                        ? dword(std::min<std::uint64_t>(available - std::uint64_t(whole) * 24, 23))
                        : 0;
  bool beyond = count > whole + (cut_bytes ? 1 : 0);
  if (whole + (cut_bytes ? 1 : 0) > r.budget) {
    whole = std::min(whole, r.budget);
    cut_bytes = 0;
    beyond = false;
    r.exhausted = true;
    if (r.capped)
      ReportTooMany();
    else
      QPX_UFS_CORRUPT();
  }
  r.budget -= whole + (cut_bytes ? 1 : 0);

  std::vector<byte> table(std::size_t(whole) * QPX_UFS_RECORD_SIZE + cut_bytes);
  const std::size_t got = ReadAt(r.image, position, table.data(), table.size());
  if (got < table.size()) {
    // The file is shorter than it was when it was opened.
    whole = dword(got / QPX_UFS_RECORD_SIZE);
    cut_bytes = dword(got % QPX_UFS_RECORD_SIZE);
    beyond = true;
  }
  ReserveSlots(dir, whole + (cut_bytes ? 1 : 0) + 1);

  bool has_link = false;
  for (dword i = 0; i < whole; ++i) {
    const byte* rec = table.data() + std::size_t(i) * QPX_UFS_RECORD_SIZE;
    char name[QPX_UFS_NAME_MAX + 1];
    std::memcpy(name, rec + 8, QPX_UFS_NAME_MAX);
    name[QPX_UFS_NAME_MAX] = 0;  // byte 22 ends a 14-character name
    const dword size = Le32(rec);
    const dword pos = Le32(rec + 4);
    const byte type = rec[23];
    if (type == QPX_UFS_DIR) {
      ReadSubdirectory(r, dir, name, size, pos, depth);
    } else if (type == QPX_UFS_LINK) {
      // Its stored values mean nothing: a fresh link to the directory above.
      EntryH link = NewLink(parent);
      if (QPXUFSEntry* l = link.ptr()) std::memcpy(l->name, name, sizeof name);
      if (!AppendSlot(dir, link)) link.destroy();
      has_link = true;
    } else {
      // Files, and types above 2 kept as plain entries.
      EntryH e = NewFile(name);
      if (QPXUFSEntry* p = e.ptr()) {
        p->size = size;
        p->position = pos;
        p->type = type;
      }
      if (!AppendSlot(dir, e)) e.destroy();
    }
  }
  if (cut_bytes) {
    // The record the end of the file cuts keeps the fields read whole.
    QPX_UFS_CORRUPT();
    const byte* rec = table.data() + std::size_t(whole) * QPX_UFS_RECORD_SIZE;
    EntryH e = NewFile("");
    if (QPXUFSEntry* p = e.ptr()) {
      if (cut_bytes >= 4) p->size = Le32(rec);
      if (cut_bytes >= 8) p->position = Le32(rec + 4);
    }
    if (!AppendSlot(dir, e)) e.destroy();
  }
  // Records wholly past the end hold nothing: one report, no entries.
  if (beyond) QPX_UFS_CORRUPT();

  if (parent.isSet() && !has_link) {
    EntryH link = NewLink(parent);
    if (!AppendSlot(dir, link)) link.destroy();
  }
}

Reader MakeReader(const QPXUFSDir& top) {
  const dword by_length = top.imageLength / QPX_UFS_RECORD_SIZE + 1;
  Reader r{top.image, top.imageLength, std::min(by_length, kMaxRecords), false,
           by_length > kMaxRecords, {}};
  return r;
}

// The header of an image: the top table's size and position.
void ReadHeader(DirH top) {
  QPXUFSDir* d = top.ptr();
  byte header[4];
  const std::size_t got = ReadAt(d->image, 0, header, sizeof header);
  d->size = got == sizeof header ? Le32(header) : 0;
  d->position = dword(got);  // the offset after the read: 4 for any image
}

}  // namespace

void ReadImage(DirH root) {
  if (!root.isSet()) return;
  ReadHeader(root);
  Reader r = MakeReader(*root.ptr());
  r.path.push_back(root->position);
  ReadDirectory(r, root, DirH(), 0);
}

void ReadMounted(DirH dir, DirH parent) {
  if (!dir.isSet()) return;
  ReadHeader(dir);
  Reader r = MakeReader(*dir.ptr());
  r.path.push_back(dir->position);
  const int depth = DepthOf(parent) + 1;
  if (depth > QPXUFSLib::kMaxDepth) {
    ReportTooDeep();
    dir->size = 0;
  }
  ReadDirectory(r, dir, parent, depth);
}

}  // namespace qpx::ufs

// Writing the directory tree back into its image, in place.
//
// Layout: the header, the root table at 4, and after each table the
// contents of its records in slot order (file data, or a subdirectory's
// table and contents, depth first). Saving rewrites only what moves: data
// already at its final offset stays where it is, and before any span is
// written, the stored data it would destroy (and that has yet to be moved)
// is pulled into memory first.
//
// The writer only moves forward, so the stored ranges are taken once, sorted
// by offset, and swept past the spans as they are written: each range is
// looked at once, whatever the number of entries.
//
// Every write is flushed and checked before the data it saved is let go, so
// a full disk or a read-only file stops the save with the tree still able to
// write itself again.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal.h"

namespace qpx::ufs {
namespace {

// Offsets go through QPXFile, whose positions are signed 32-bit.
constexpr std::uint64_t kMaxImage = 0x7FFFFFFF;

constinit WriteObserver g_observer = nullptr;
constinit void* g_observer_context = nullptr;

void PutLe32(byte* p, dword v) {
  p[0] = byte(v);
  p[1] = byte(v >> 8);
  p[2] = byte(v >> 16);
  p[3] = byte(v >> 24);
}

struct Stored {
  dword position;
  std::uint64_t end;  // one past the last byte
  dword size;
  word handle;
};

struct Writer {
  DirH root;
  std::FILE* image;
  std::uint64_t offset = 0;
  bool failed = false;
  std::vector<Stored> stored;  // by position
  std::size_t next = 0;        // first range not yet passed
};

// Visits every file of the tree whose data is still only in the image:
// not in memory, position set, not empty. visit(entry, its directory).
template <class Visit> void ForEachStoredFile(DirH dir, Visit visit) {
  const QPXUFSDir* d = dir.ptr();
  if (!d) return;
  const dword n = d->count();
  for (dword i = 0; i < n; ++i) {
    EntryH e = dir->at(i);
    const QPXUFSEntry* p = e.ptr();
    if (!p) continue;
    if (p->type == QPX_UFS_DIR) {
      ForEachStoredFile(DirH(e.handle), visit);
    } else if (p->type == QPX_UFS_FILE && !p->isLoaded() && p->position != QPX_UFS_NOT_SET &&
               p->size != 0) {
      visit(e, dir);
    }
  }
}

void CollectStored(DirH root, std::vector<Stored>* out) {
  ForEachStoredFile(root, [out](EntryH e, DirH) {
    const QPXUFSEntry* p = e.ptr();
    out->push_back({p->position, std::uint64_t(p->position) + p->size, p->size, e.handle});
  });
}

// The protection step for [a, b]: stored data in the span is loaded first.
void Protect(Writer& w, std::uint64_t a, std::uint64_t b) {
  while (w.next < w.stored.size() && w.stored[w.next].position <= b) {
    const Stored s = w.stored[w.next++];
    if (s.end <= a) continue;  // wholly before the span, and so before every later one
    EntryH e(s.handle);
    const QPXUFSEntry* p = e.ptr();
    if (p && p->type == QPX_UFS_FILE && !p->isLoaded() && p->position == s.position &&
        p->size == s.size)
      LoadData(e, w.root);
  }
}

void ReportWrite(const QPXUFSEntry& entry, int level) {
  QPX_UFS_REPORT(QPX_ERR_FILE_WRITE,
               "While writing entry: " + ListingLine(entry, level) + "\n\tUFS File will be corrupt");
}

// Writes n bytes at offset and flushes; the bytes that reached the file.
std::size_t WriteAt(std::FILE* image, std::uint64_t offset, const void* bytes, std::size_t n) {
  QPXDiskFile view(image, sdword(offset));
  const std::size_t put = n ? view.write(bytes, 1, n) : 0;
  if (view.flush() != 0) return 0;
  NotifyWrite(dword(offset), dword(put));
  return put;
}

bool Fits(const Writer& w, std::uint64_t n) { return w.offset + n <= kMaxImage; }

void WriteData(Writer& w, EntryH e, int level) {
  QPXUFSEntry* p = e.ptr();
  if (!p || p->size == 0) return;  // nothing written, position kept
  const dword size = p->size;
  if (!p->isLoaded() && p->position == w.offset) {
    w.offset += size;  // already in place
    return;
  }
  if (!p->isLoaded() && !LoadData(e, w.root)) return;  // reported; nothing to write
  if (!Fits(w, size)) {
    ReportWrite(*e.ptr(), level);
    w.failed = true;
    return;
  }
  Protect(w, w.offset, w.offset + size - 1);
  std::size_t put = 0;
  {
    HAny<void> data = e->data;
    QPXSwapGuard keep(data);  // resident from here; nothing below allocates
    e->position = dword(w.offset);
    // A size set larger than the loaded block is written with zeros behind.
    const void* bytes = data.ptr();
    const dword have = ResidentBytes(bytes, size);
    put = WriteAt(w.image, w.offset, bytes, have);
    if (put == have && have < size) {
      const std::vector<byte> zeros(size - have, 0);
      put += WriteAt(w.image, w.offset + have, zeros.data(), zeros.size());
    }
  }
  if (put != size) {
    ReportWrite(*e.ptr(), level);
    w.failed = true;
    return;
  }
  w.offset += size;
  ReleaseData(e);
}

void WriteDirectory(Writer& w, DirH dir, int level) {
  QPXUFSDir* d = dir.ptr();
  if (!d) return;
  const dword size = d->size;
  if (!Fits(w, size)) {
    ReportWrite(*d, level);
    w.failed = true;
    return;
  }
  const std::uint64_t table = w.offset;
  d->position = dword(table);
  if (size) Protect(w, table, table + size - 1);
  w.offset += size;

  const dword n = size / QPX_UFS_RECORD_SIZE;
  for (dword i = 0; i < n && !w.failed; ++i) {
    EntryH e = dir->at(i);
    QPXUFSEntry* p = e.ptr();
    if (!p) continue;
    if (p->type == QPX_UFS_FILE)
      WriteData(w, e, level + 1);
    else if (p->type == QPX_UFS_DIR)
      WriteDirectory(w, DirH(e.handle), level + 1);
    else if (p->type == QPX_UFS_LINK)
      p->position = dword(w.offset);  // takes no space
  }
  if (w.failed) return;

  std::vector<byte> records(std::size_t(n) * QPX_UFS_RECORD_SIZE, 0);
  for (dword i = 0; i < n; ++i) {
    const QPXUFSEntry* p = dir->at(i).ptr();
    if (!p) continue;
    byte* rec = records.data() + std::size_t(i) * QPX_UFS_RECORD_SIZE;
    PutLe32(rec, p->type == QPX_UFS_LINK ? 0 : p->size);
    PutLe32(rec + 4, p->position);
    std::memcpy(rec + 8, p->name, QPX_UFS_NAME_MAX);
    rec[22] = 0;
    rec[23] = p->type;
  }
  const std::size_t put = WriteAt(w.image, table, records.data(), records.size());
  if (put != records.size()) {
    const QPXUFSEntry* p = dir->at(dword(put / QPX_UFS_RECORD_SIZE)).ptr();
    ReportWrite(p ? *p : *dir.ptr(), level + 1);
    w.failed = true;
  }
}

void RemoveMounted(DirH dir) {
  const QPXUFSDir* d = dir.ptr();
  if (!d) return;
  for (dword i = d->count(); i-- > 0;) {
    EntryH e = dir->at(i);
    const QPXUFSEntry* p = e.ptr();
    if (!p || p->type != QPX_UFS_DIR) continue;
    if (DirH(e.handle)->image != dir->image)
      RemoveEntry(dir, i, false);
    else
      RemoveMounted(DirH(e.handle));
  }
}

}  // namespace

void SetWriteObserverForTests(WriteObserver observer, void* context) {
  g_observer = observer;
  g_observer_context = context;
}

void NotifyWrite(dword offset, dword length) {
  if (g_observer && length) g_observer(offset, length, g_observer_context);
}

bool WriteImage(DirH root, const std::string& host_path, bool verbose, const char* image_path) {
  QPXUFSDir* r = root.ptr();
  if (!r || !r->image) return false;
  RemoveMounted(root);
  Writer w;
  w.root = root;
  w.image = root->image;
  CollectStored(root, &w.stored);
  std::sort(w.stored.begin(), w.stored.end(),
            [](const Stored& a, const Stored& b) { return a.position < b.position; });

  Protect(w, 0, 3);
  byte header[4];
  PutLe32(header, root->size);
  if (WriteAt(w.image, 0, header, sizeof header) != sizeof header) {
    ReportWrite(*root.ptr(), 0);
    return false;
  }
  if (verbose) Say(std::string("Saving library: '") + image_path + "'.\n");
  w.offset = 4;
  WriteDirectory(w, root, 0);
  if (w.failed) return false;

  // Cut the file where the tree ends.
  std::error_code ec;
  if (!host_path.empty()) std::filesystem::resize_file(host_path, w.offset, ec);
  if (ec || host_path.empty()) {
    ReportWrite(*root.ptr(), 0);
    return false;
  }
  return true;
}

void LoadOverlapping(DirH dir, dword a, dword b) {
  ForEachStoredFile(dir, [a, b](EntryH e, DirH in) {
    const QPXUFSEntry* p = e.ptr();
    const std::uint64_t last = std::uint64_t(p->position) + p->size - 1;
    if (p->position <= b && last >= a) LoadData(e, in);
  });
}

}  // namespace qpx::ufs

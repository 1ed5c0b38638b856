// Writing the directory tree back into its image.
//
// Layout: the header, the root table at 4, and after each table the
// contents of its records in slot order (file data, or a subdirectory's
// table and contents, depth first).
//
// A save never changes the image in place. The new layout is planned first;
// when every table and every byte of data would land where it already is,
// the save writes nothing at all. Otherwise the whole new image is written
// beside the old one in a single forward pass (loaded data from memory,
// stored data copied from the old image), synced, and renamed over it: a
// save that is killed or runs out of disk at any moment leaves the old image
// whole, and the new one only once it is complete. The cost is room for a
// second copy of the image while the save runs.
//
// The tree itself is not touched until the new image is in place (save
// reopens it then), so a failed save leaves everything able to try again.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "internal.h"

namespace dos = qpx::pc::dos;

namespace qpx::ufs {
namespace {

// Offsets go through QPXFile, whose positions are signed 32-bit.
constexpr std::uint64_t kMaxImage = 0x7FFFFFFF;
constexpr std::size_t kCopyChunk = 1u << 20;

constinit WriteObserver g_observer = nullptr;
constinit void* g_observer_context = nullptr;

void PutLe32(byte* p, dword v) {
  p[0] = byte(v);
  p[1] = byte(v >> 8);
  p[2] = byte(v >> 16);
  p[3] = byte(v >> 24);
}

void ReportWrite(const QPXUFSEntry& entry, int level) {
  QPX_UFS_REPORT(QPX_ERR_FILE_WRITE,
                 "While writing entry: " + ListingLine(entry, level) + "\n\tUFS File will be corrupt");
}

// Where everything goes, by handle. Nothing in the tree changes here.
struct Plan {
  std::vector<dword> position = std::vector<dword>(0x10000, QPX_UFS_NOT_SET);
  std::uint64_t end = 4;
  bool too_large = false;
  dword records = 0;
  bool moves = false;  // some table or data would not stay where it is
};

void PlanDirectory(Plan& plan, DirH root, DirH dir) {
  const QPXUFSDir* d = dir.ptr();
  if (!d) return;
  plan.position[dir.handle] = dword(plan.end);
  if (plan.end != d->position) plan.moves = true;
  plan.end += d->size;
  const dword n = d->count();
  plan.records += n;
  for (dword i = 0; i < n && !plan.too_large; ++i) {
    EntryH e = dir->at(i);
    const QPXUFSEntry* p = e.ptr();
    if (!p) continue;
    if (p->type == QPX_UFS_DIR) {
      PlanDirectory(plan, root, DirH(e.handle));
    } else if (p->type == QPX_UFS_LINK) {
      plan.position[e.handle] = dword(plan.end);  // takes no space
    } else if (p->type == QPX_UFS_FILE) {
      if (p->size == 0) {
        plan.position[e.handle] = p->position;  // nothing written, position kept
      } else if (!p->isLoaded() && p->position == QPX_UFS_NOT_SET) {
        LoadData(e, root);  // reports "File position is incorrect"; takes no space
      } else {
        if (p->isLoaded() || p->position != plan.end) plan.moves = true;
        plan.position[e.handle] = dword(plan.end);
        plan.end += p->size;
      }
    } else {
      plan.position[e.handle] = p->position;  // types above 2: kept as read
    }
    if (plan.end > kMaxImage) plan.too_large = true;
  }
  if (plan.end > kMaxImage) plan.too_large = true;
}

// The records of a directory as they will be written.
std::vector<byte> Table(const Plan& plan, DirH dir) {
  const dword n = dir->count();
  std::vector<byte> records(std::size_t(n) * QPX_UFS_RECORD_SIZE, 0);
  for (dword i = 0; i < n; ++i) {
    EntryH e = dir->at(i);
    const QPXUFSEntry* p = e.ptr();
    if (!p) continue;
    byte* rec = records.data() + std::size_t(i) * QPX_UFS_RECORD_SIZE;
    PutLe32(rec, p->type == QPX_UFS_LINK ? 0 : p->size);
    PutLe32(rec + 4, plan.position[e.handle]);
    std::memcpy(rec + 8, p->name, QPX_UFS_NAME_MAX);
    rec[22] = 0;
    rec[23] = p->type;
  }
  return records;
}

// The fast path: every table already on disk as it would be written.
bool TablesInPlace(const Plan& plan, DirH dir, std::FILE* image) {
  const std::vector<byte> want = Table(plan, dir);
  std::vector<byte> have(want.size());
  if (!want.empty()) {
    QPXDiskFile view(image, sdword(plan.position[dir.handle]));
    if (view.read(have.data(), 1, have.size()) != have.size() || have != want) return false;
  }
  const dword n = dir->count();
  for (dword i = 0; i < n; ++i) {
    EntryH e = dir->at(i);
    const QPXUFSEntry* p = e.ptr();
    if (p && p->type == QPX_UFS_DIR && !TablesInPlace(plan, DirH(e.handle), image)) return false;
  }
  return true;
}

struct Writer {
  const Plan& plan;
  DirH root;
  std::FILE* image;  // the old image, read from
  std::FILE* out;    // the new one, beside it
  std::uint64_t offset = 0;
  bool failed = false;
  std::vector<byte> chunk;
  // What to report once the new file is gone again (a report may be the
  // fatal stop, which must not leave a half-written file behind).
  bool corrupt = false;
  word failed_entry = QPX_NULL_HANDLE;
  int failed_level = 0;
};

void Failed(Writer& w, word entry, int level) {
  w.failed = true;
  w.failed_entry = entry;
  w.failed_level = level;
}

bool Put(Writer& w, const void* bytes, std::size_t n) {
  if (n && std::fwrite(bytes, 1, n, w.out) != n) return false;
  NotifyWrite(dword(w.offset), dword(n));
  w.offset += n;
  return true;
}

// A file's data: from memory when loaded (zeros behind a size set larger
// than the block), else copied from the old image.
bool PutData(Writer& w, EntryH e) {
  const QPXUFSEntry* p = e.ptr();
  const dword size = p->size;
  if (p->isLoaded()) {
    HAny<void> data = p->data;
    QPXSwapGuard keep(data);  // resident from here; nothing below allocates
    const void* bytes = data.ptr();
    const dword have = ResidentBytes(bytes, size);
    if (!Put(w, bytes, have)) return false;
    if (have < size) {
      const std::vector<byte> zeros(size - have, 0);
      if (!Put(w, zeros.data(), zeros.size())) return false;
    }
    return true;
  }
  const dword from = p->position;
  const QPXUFSDir* r = w.root.ptr();
  if (std::uint64_t(from) + size > r->imageLength) {
    w.corrupt = true;
    return false;
  }
  const std::uint64_t start = w.offset;
  w.chunk.resize(std::min<std::size_t>(size, kCopyChunk));
  for (dword done = 0; done < size;) {
    const dword n = dword(std::min<std::size_t>(size - done, w.chunk.size()));
    QPXDiskFile view(w.image, sdword(from + done));
    if (view.read(w.chunk.data(), 1, n) != n) {
      w.corrupt = true;
      return false;
    }
    if (n && std::fwrite(w.chunk.data(), 1, n, w.out) != n) return false;
    done += n;
  }
  w.offset += size;
  NotifyWrite(dword(start), size);
  return true;
}

void PutDirectory(Writer& w, DirH dir, int level) {
  const std::vector<byte> records = Table(w.plan, dir);
  if (!Put(w, records.data(), records.size())) {
    Failed(w, dir.handle, level);
    return;
  }
  const dword n = dir->count();
  for (dword i = 0; i < n && !w.failed; ++i) {
    EntryH e = dir->at(i);
    const QPXUFSEntry* p = e.ptr();
    if (!p) continue;
    if (p->type == QPX_UFS_DIR) {
      PutDirectory(w, DirH(e.handle), level + 1);
    } else if (p->type == QPX_UFS_FILE && p->size != 0 &&
               (p->isLoaded() || p->position != QPX_UFS_NOT_SET)) {
      // The plan put it here; anything else would write a table that lies.
      if (w.plan.position[e.handle] != w.offset || !PutData(w, e)) Failed(w, e.handle, level + 1);
    }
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
  Plan plan;
  PlanDirectory(plan, root, root);
  if (plan.too_large) {
    ReportWrite(*root.ptr(), 0);
    return false;
  }
  if (plan.records > QPXUFSLib::kMaxRecords) {
    // It could be written, but never opened again.
    Say(std::string("\n\nERROR: Can not save the library image: '") + image_path + "', it would hold " +
        std::to_string(plan.records) + " records, more than the " +
        std::to_string(QPXUFSLib::kMaxRecords) + " a library holds.\n\n");
    return false;
  }
  if (verbose) Say(std::string("Saving library: '") + image_path + "'.\n");

  const dword length = root->imageLength;
  if (!plan.moves && plan.end == length && length >= 4) {
    byte header[4], want[4];
    QPXDiskFile view(root->image, 0);
    PutLe32(want, root->size);
    if (view.read(header, 1, 4) == 4 && std::memcmp(header, want, 4) == 0 &&
        TablesInPlace(plan, root, root->image))
      return true;  // every byte is where it would go: nothing to write
  }

  std::string target, temp;
  if (host_path.empty() || !dos::WriteTarget(host_path.c_str(), &target)) {
    ReportWrite(*root.ptr(), 0);
    return false;
  }
  std::FILE* out = dos::CreateBeside(target, false, &temp);
  if (!out) {
    Say(std::string("\n\nERROR: Can not save the library image: '") + image_path +
        "', no new file can be made beside it.\n\n");
    return false;
  }
  Writer w{plan, root, root->image, out, 0, false, {}};
  byte header[4];
  PutLe32(header, root->size);
  if (!Put(w, header, sizeof header)) Failed(w, root.handle, 0);
  if (!w.failed) PutDirectory(w, root, 0);
  if (!w.failed && !dos::SyncFile(out)) Failed(w, root.handle, 0);
  const bool closed = std::fclose(out) == 0;
  if (!w.failed && !closed) Failed(w, root.handle, 0);
  if (!w.failed && !dos::CommitBeside(temp, target)) Failed(w, root.handle, 0);
  if (!w.failed) return true;
  dos::DiscardBeside(temp);
  if (w.corrupt) QPX_UFS_CORRUPT();
  EntryH e(w.failed_entry);
  if (const QPXUFSEntry* p = e.ptr()) ReportWrite(*p, w.failed_level);
  return false;
}

void LoadOverlapping(DirH dir, dword a, dword b) {
  std::vector<std::pair<EntryH, DirH>> found;
  // Collected first: loading allocates, and the walk reads the tree.
  struct Walk {
    static void Run(DirH d, dword a, dword b, std::vector<std::pair<EntryH, DirH>>* out) {
      const QPXUFSDir* p = d.ptr();
      if (!p) return;
      for (dword i = 0; i < p->count(); ++i) {
        EntryH e = d->at(i);
        const QPXUFSEntry* q = e.ptr();
        if (!q) continue;
        if (q->type == QPX_UFS_DIR) {
          Run(DirH(e.handle), a, b, out);
        } else if (q->type == QPX_UFS_FILE && !q->isLoaded() && q->position != QPX_UFS_NOT_SET &&
                   q->size != 0) {
          const std::uint64_t last = std::uint64_t(q->position) + q->size - 1;
          if (q->position <= b && last >= a) out->push_back({e, d});
        }
      }
    }
  };
  Walk::Run(dir, a, b, &found);
  for (auto& [e, in] : found) LoadData(e, in);
}

}  // namespace qpx::ufs

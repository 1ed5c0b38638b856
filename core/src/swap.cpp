// Swapping handle-owned blocks to files in "SWAP".
//
// A swapable block leaves the heap for the file "SWAP\\<number>.SWP" (the
// number in eight upper-case hexadecimal digits, as the 32-bit "%p" printed
// it); its handle entry then holds number * 2 + 1, and the next GetPtr reads
// the file back into a new block. Numbers count up from 0 and are never
// reused while the process runs. The directory is found by the DOS file
// rules (an existing "swap" serves); inside it the files are named exactly,
// so that a swap never reads the whole directory to look a name up.
//
// Swap files are made exclusively, so two programs sharing a directory
// never write into each other's files, and shutdown deletes only the files
// this program wrote.
//
// Nothing is lost on the way. A swap file that cannot be written whole (a
// full disk, an I/O error) is deleted again and the block stays where it
// was, with its handle: the swap-out counts as not done. The size of every
// file written is kept beside the handle table, and a file that reads back
// with another length ends in the fatal stop with a report, never in a block
// of garbage.
//
// Blocks that the allocator's own recovery sequence reads while it runs are
// never swapped out: the volatile registry and the clean-up hook list. A swap
// guard's entry (bit 1) and a block that another entry also points into (an
// alias would be left pointing at freed memory) stay as well.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "extender/extender.h"
#include "heap_impl.h"
#include "memdebug_internal.h"
#include "swap_internal.h"

namespace qpx::core {

using namespace heap;

namespace {

namespace dos = qpx::pc::dos;
using Entry = QPXMemHandles::Array::VoidPointer;

constexpr dword kEntries = 0x10000;

struct SwapRecord {
  dword number;
  dword size;
};

constinit dword g_counter = 0;     // the next swap number
constinit bool g_dir_ready = false;
// The host directory "SWAP" resolved to, once per directory: swap files are
// then named exactly inside it. Looking each new name up without regard to
// case would read the whole directory per swap, which grows with the files.
// A plain array: shutdown may run after static objects are gone.
constinit char g_dir[4096] = {};
constinit long g_write_limit = -1;  // test hook: bytes a swap file may take
// Per entry index: the number and size of the file its block went to.
constinit SwapRecord* g_records = nullptr;
// Entries whose swap-in is waiting for memory, innermost last.
constexpr int kMaxNesting = 64;
constinit dword g_swapping_in[kMaxNesting] = {};
constinit int g_swapping_depth = 0;

void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

SwapRecord* Records() {
  if (!g_records) {
    g_records = static_cast<SwapRecord*>(qpx::pc::ProcessHeapAlloc(kEntries * sizeof(SwapRecord)));
    if (g_records) std::fill(g_records, g_records + kEntries, SwapRecord{0, 0});
  }
  return g_records;
}

// Once per directory: "SWAP" below the current directory.
bool EnsureDirectory() {
  if (g_dir_ready) return true;
  if (!dos::IsDirectory("SWAP") && dos::Mkdir("SWAP") != 0) {
    Print("Cannot create directory SWAP at destination.\n");
    QPXMem::CallDebugger();
    return false;
  }
  std::string host;
  if (!dos::ResolvePath("SWAP", &host)) host = "SWAP";
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(host, ec);
  const std::string dir = ec ? host : absolute.string();
  if (dir.size() >= sizeof g_dir) {
    Print("Cannot create directory SWAP at destination.\n");
    QPXMem::CallDebugger();
    return false;
  }
  std::memcpy(g_dir, dir.c_str(), dir.size() + 1);
  g_dir_ready = true;
  return true;
}

// The host path of swap file `number` (the directory must be ready).
std::string HostName(dword number) {
  char leaf[16];
  std::snprintf(leaf, sizeof leaf, "%08" PRIX32 ".SWP", number);
  return std::string(g_dir) + "/" + leaf;
}

void DebugLine(dword number, unsigned long size, const char* way) {
  char line[64];
  std::snprintf(line, sizeof line, "Swap %08" PRIX32 ".swp (%lu) %s.\n", number, size, way);
  qpx::pc::OutputDebugString(line);
}

// --- blocks the recovery sequence reads ---------------------------------------

// The clean-up hooks in list order, to recognise the list's block by its
// contents: the hook list keeps no handle the heap could ask for.
struct HookList {
  std::vector<QPXCleanUpHook> hooks;
  void Read() {
    hooks.clear();
    const std::size_t n = CleanUpHookCount();
    for (std::size_t i = 0; i < n; ++i) hooks.push_back(CleanUpHookAt(i));
  }
  bool Holds(Addr s) const {
    if (hooks.empty() || SizeOf(s) < hooks.size() * sizeof(QPXCleanUpHook)) return false;
    return std::memcmp(PtrOf(s), hooks.data(), hooks.size() * sizeof(QPXCleanUpHook)) == 0;
  }
};

bool IsRegistryBlock(Addr s) {
  if (!QPXMemHandles::IsValid(g.registry)) return false;
  const std::uintptr_t e = QPXMemHandles::Handles.entries[g.registry - 1].value;
  return (e & ~QPXMemHandles::kGuard) == DataOf(s);
}

bool IsNotDeletable(Addr s) {
  for (dword i = 0; i < g.not_deletable_count; ++i)
    if (g.not_deletable[i] == PtrOf(s)) return true;
  return false;
}

// A used block that may go to disk, apart from who holds it.
bool BlockMayGo(Addr s, const HookList& hooks) {
  const dword w = Word(s);
  if ((w & (kFreeMark | kVolatileMark | kSwapableMark | kMovableMark)) !=
      (kSwapableMark | kMovableMark))
    return false;
  return !IsRegistryBlock(s) && !IsNotDeletable(s) && !hooks.Holds(s);
}

// --- who holds a block ----------------------------------------------------------------

bool Resident(std::uintptr_t v) {
  return v != 0 && !(v & (QPXMemHandles::kFree | QPXMemHandles::kSwapped));
}

// Resident entries pointing into the heap, by address.
struct Holder {
  Addr address;  // guard bit included
  dword index;
};

std::vector<Holder> Holders() {
  std::vector<Holder> out;
  const auto& t = QPXMemHandles::Handles;
  for (dword i = 0; t.entries && i < t.used; ++i) {
    const std::uintptr_t v = t.entries[i].value;
    if (Resident(v) && v >= g.base && v < g.end) out.push_back({v, i});
  }
  std::sort(out.begin(), out.end(),
            [](const Holder& a, const Holder& b) { return a.address < b.address; });
  return out;
}

// The entry index that owns block s alone (it holds exactly the data
// address, without a guard, and no other entry points into the block), or
// kEntries: from the owner index, or from the sorted holders when entries
// pointing inside blocks exist.
dword SoleOwner(Addr s, const std::vector<Holder>& holders) {
  bool unsure = false;
  const dword indexed = OwnerOf(DataOf(s), &unsure);
  if (!unsure) return indexed == kNoOwner ? kEntries : indexed;
  const Addr data = DataOf(s);
  auto it = std::lower_bound(holders.begin(), holders.end(), data,
                             [](const Holder& h, Addr a) { return h.address < a; });
  dword owner = kEntries;
  int count = 0;
  for (; it != holders.end() && it->address < data + SizeOf(s) + 4; ++it) {
    if (++count > 1) return kEntries;
    if (it->address == data) owner = it->index;
  }
  return owner;
}

// The same for single blocks, scanning the table when the index is unsure.
dword SoleOwner(Addr s) {
  const Addr data = DataOf(s);
  bool unsure = false;
  const dword sole = OwnerOf(data, &unsure);
  if (!unsure) return sole == kNoOwner ? kEntries : sole;
  const auto& t = QPXMemHandles::Handles;
  dword owner = kEntries;
  int count = 0;
  for (dword i = 0; t.entries && i < t.used; ++i) {
    const std::uintptr_t v = t.entries[i].value;
    if (!Resident(v) || v < data || v >= data + SizeOf(s) + 4) continue;
    if (++count > 1) return kEntries;
    if (v == data) owner = i;
  }
  return owner;
}

// --- the file ---------------------------------------------------------------------

// Writes block s to a new swap file and frees it; entry `index` then holds
// the swap number. False (the block and its entry untouched) when the file
// could not be written whole.
bool WriteOut(dword index, Addr s) {
  if (!EnsureDirectory()) return false;
  SwapRecord* records = Records();
  if (!records) return false;
  // Made exclusively: a number whose file exists belongs to another program
  // working in the same directory, and is passed over.
  dword number = 0;
  char name[32];
  std::FILE* stream = nullptr;
  for (int attempt = 0; attempt < 4096 && !stream; ++attempt) {
    number = g_counter++;
    SwapFileName(number, name, sizeof name);
    errno = 0;
    stream = std::fopen(HostName(number).c_str(), "wbx");
    if (!stream && errno != EEXIST) break;
  }
  QPXDiskFile file(stream, 0);
  if (!stream) {
    std::printf("\n\nERROR: QPXMemHandles::swapOut, cannot create the swap file %s.\n\n", name);
    std::fflush(stdout);
    QPXMem::CallDebugger();
    return false;
  }
  const dword size = SizeOf(s);
  DebugLine(number, size, "out");
  const std::size_t want =
      g_write_limit >= 0 && std::size_t(g_write_limit) < size ? std::size_t(g_write_limit) : size;
  bool whole = file.write(PtrOf(s), 1, want) == size;
  whole = file.close() && whole;  // the last bytes reach the disk here, or fail
  if (!whole) {
    std::remove(HostName(number).c_str());
    std::printf("ERROR: QPXMemHandles::swapOut, cannot write the swap file %s; "
                "the block stays in memory.\n", name);
    std::fflush(stdout);
    return false;
  }
  records[index] = {number, size};
  OwnersRemove(index, QPXMemHandles::Handles.entries[index].value);
  QPXMemHandles::Handles.entries[index].value = (std::uintptr_t(number) << 1) | 1;
  SetMarks(s, 0, kMovableMark | kSwapableMark);
  FreeAt(PtrOf(s));
  return true;
}

void ReportShort(const char* name, long got, long want) {
  std::printf("\n\nERROR: QPXMemHandles::swapIn, the swap file %s reads back short: "
              "%ld of %ld bytes.\n\n", name, got, want);
  std::fflush(stdout);
  QPXMem::CallDebugger();
}

void ReadIn(Entry& e) {
  if (!e.isSwapped() || !Usable()) return;  // after shut-down nothing comes back
  const dword index = dword(&e - QPXMemHandles::Handles.entries);
  const std::uintptr_t value = e.value;
  const dword number = dword(value >> 1);
  char name[32];
  SwapFileName(number, name, sizeof name);
  for (int i = 0; i < std::min(g_swapping_depth, kMaxNesting); ++i) {
    if (g_swapping_in[i] != index) continue;
    std::printf("\n\nERROR: QPXMemHandles::swapIn, handle %" PRIu32
                " is read while its own swap-in waits for memory (%s).\n\n", index + 1, name);
    std::fflush(stdout);
    QPXMem::CallDebugger();
    return;
  }
  QPXDiskFile file(g_dir_ready ? std::fopen(HostName(number).c_str(), "rb") : nullptr, 0);
  if (!file.stream) {
    std::printf("\n\nERROR: QPXMemHandles::swapIn, cannot open the swap file %s.\n\n", name);
    std::fflush(stdout);
    QPXMem::CallDebugger();
    return;
  }
  // The size written is known; only a file from before a reset is measured.
  long length = 0;
  if (g_records && g_records[index].number == number && g_records[index].size) {
    length = long(g_records[index].size);
  } else {
    length = file.size();
  }
  if (length <= 0) {
    file.close();
    std::printf("\n\nERROR: QPXMemHandles::swapIn, the swap file %s is empty.\n\n", name);
    std::fflush(stdout);
    QPXMem::CallDebugger();
    return;
  }
  // The allocation may itself start recovery, swap other blocks out, and run
  // clean-up hooks that free this very handle.
  if (g_swapping_depth < kMaxNesting) g_swapping_in[g_swapping_depth] = index;
  ++g_swapping_depth;
  void* p = QPXMEMTmp::Malloc(dword(length));
  --g_swapping_depth;
  if (!p || e.value != value) {
    QPXMEMTmp::Free(p);
    file.close();
    return;
  }
  MarkMovable(p);
  DebugLine(number, dword(length), "in");
  const std::size_t got = file.read(p, 1, std::size_t(length));
  file.close();
  if (got != std::size_t(length)) {
    QPXMEMTmp::Free(p);
    ReportShort(name, long(got), length);
    return;
  }
  std::remove(HostName(number).c_str());
  if (g_records) g_records[index] = {0, 0};
  e = p;
  OwnersAdd(index, e.value, true);
}

// Enough room for a request of n bytes: the allocator's retry will succeed.
bool Enough(dword n) {
  const Addr largest = LargestFree();
  return (largest && SizeOf(largest) >= n) || Untouched() >= n;
}

// The bytes a request could have once the run from `first` to `last` is
// free: the free block it merges into, or the untouched space when it
// reaches the top.
dword RunYield(Addr first, Addr last) {
  const Addr after = NextOf(last);
  const Addr room = (after >= g.top ? g.end : after) - first - 8;
  return room > 0xFFFFFFFFu ? 0xFFFFFFFFu : dword(room);
}

// The swapable blocks to swap out for n bytes, in address order: the first
// single swapable block of n bytes or more, else the first run of adjacent
// blocks, each free or swapable, that merges into n bytes or more.
std::vector<Addr> Choose(dword n, const std::vector<Holder>& holders, const HookList& hooks,
                         const std::vector<Addr>& failed) {
  auto may_go = [&](Addr s) {
    return BlockMayGo(s, hooks) && std::find(failed.begin(), failed.end(), s) == failed.end() &&
           SoleOwner(s, holders) != kEntries;
  };
  for (Addr s = g.base; s < g.top; s = NextOf(s)) {
    if (!HeaderSound(s)) return {};
    if (!IsFree(s) && SizeOf(s) >= n && may_go(s)) return {s};
  }
  Addr first = 0;
  std::vector<Addr> run;
  for (Addr s = g.base; s < g.top; s = NextOf(s)) {
    const bool free = IsFree(s);
    if (!free && !may_go(s)) {
      first = 0;
      run.clear();
      continue;
    }
    if (!first) first = s;
    if (!free) run.push_back(s);
    if (RunYield(first, s) >= n) return run;
  }
  return {};
}

}  // namespace

void SwapFileName(std::uintptr_t number, char* buffer, std::size_t size) {
  std::snprintf(buffer, size, "SWAP\\%08" PRIX32 ".SWP", dword(number));
}

void RemoveSwapFile(dword index, std::uintptr_t entry_value) {
  char name[32];
  const dword number = dword(entry_value >> 1);
  SwapFileName(number, name, sizeof name);
  if (g_dir_ready) std::remove(HostName(number).c_str());
  // Gone: shutdown must not delete a file of that name, which by then may
  // be another program's.
  if (g_records && index < kEntries && g_records[index].number == number) g_records[index] = {0, 0};
}

void ResetSwapForTests() {
  g_counter = 0;
  g_dir_ready = false;
  g_write_limit = -1;
  g_swapping_depth = 0;
  if (g_records) std::fill(g_records, g_records + kEntries, SwapRecord{0, 0});
  ResetAllocationStatsForTests();
}

void SetSwapWriteLimitForTests(long bytes) { g_write_limit = bytes; }
dword SwapCounterForTests() { return g_counter; }

// Step 4 of the recovery sequence. Each round swaps out the blocks of one
// choice until the request fits; a block whose file cannot be written is
// passed over and the choice made again without it.
bool SwapOutFor(dword n) {
  if (!Usable()) return false;
  HookList hooks;
  hooks.Read();
  std::vector<Addr> failed;
  bool any = false;
  for (;;) {
    if (any && Enough(n)) return true;
    bool unsure = false;
    OwnerOf(0, &unsure);
    const std::vector<Holder> holders = unsure ? Holders() : std::vector<Holder>();
    const std::vector<Addr> chosen = Choose(n, holders, hooks, failed);
    if (chosen.empty()) return any;
    bool progress = false;
    for (Addr s : chosen) {
      const dword owner = SoleOwner(s, holders);
      if (owner == kEntries) continue;
      if (!WriteOut(owner, s)) {
        if (!Usable()) return any;  // a fatal stop in debugger mode
        failed.push_back(s);
        progress = true;
        break;
      }
      any = progress = true;
      if (Enough(n)) return true;
    }
    if (!progress) return any;
  }
}

// Compaction: a swapable block behind a free one goes to disk.
bool SwapOutBlock(void* block) {
  if (!Usable()) return false;
  const Addr s = UsedBlockAt(block);
  if (!s) return false;
  HookList hooks;
  hooks.Read();
  if (!BlockMayGo(s, hooks)) return false;
  const dword owner = SoleOwner(s);
  return owner != kEntries && WriteOut(owner, s);
}

// Shutdown: the swap files this program wrote and still holds, then the
// directory if that leaves it empty. Anything else in "SWAP" (another
// program's live swap files, a user's own files) stays. The current
// directory is never changed.
void RemoveSwapDirectory() {
  if (g_records) {
    const auto& t = QPXMemHandles::Handles;
    for (dword i = 0; i < kEntries; ++i) {
      if (g_records[i].size == 0) continue;
      // Only while the entry still holds that number: a record left behind
      // by a table reset names nothing of ours.
      if (t.entries && i < t.used && t.entries[i].isSwapped() &&
          dword(t.entries[i].value >> 1) == g_records[i].number) {
        if (g_dir_ready) std::remove(HostName(g_records[i].number).c_str());
      }
      g_records[i] = {0, 0};
    }
  }
  if (g_dir_ready) {
    std::error_code ec;
    std::filesystem::remove(g_dir, ec);  // fails, as it should, unless empty
  }
  g_dir_ready = false;
  if (g_records) std::fill(g_records, g_records + kEntries, SwapRecord{0, 0});
}

}  // namespace qpx::core

// The entry's own swap-out, for a game that wants a block on disk now. Only
// a resident, swapable block that this entry alone holds goes.
void QPXMemHandles::Array::VoidPointer::swapOut() {
  using namespace qpx::core;
  using namespace qpx::core::heap;
  const auto& t = QPXMemHandles::Handles;
  if (this < t.entries || this >= t.entries + t.used || !Usable()) return;
  if (isFree() || isSwapped() || value == 0) return;
  const Addr s = UsedBlockAt(reinterpret_cast<void*>(value));
  if (!s) return;
  HookList hooks;
  hooks.Read();
  if (!BlockMayGo(s, hooks)) return;
  const dword index = dword(this - t.entries);
  if (SoleOwner(s) != index) return;
  WriteOut(index, s);
}

void QPXMemHandles::Array::VoidPointer::swapIn() {
  const auto& t = QPXMemHandles::Handles;
  if (this < t.entries || this >= t.entries + t.used) return;
  qpx::core::ReadIn(*this);
}

// The managed heap: set-up and shut-down, the free list with its size-class
// index, and the temporary allocator (Malloc, Free, Realloc) with its
// recovery sequence for when memory runs out.
//
// The free list holds every free block once, sorted by data size, smallest
// first; a block goes in before the first one at least as large, so of two
// equal blocks the later one is served first. The index has one word per
// size class (highest set bit of the size): 0 for an empty class, all ones
// when the class starts at the list head, else the block start of the free
// block just before the class. Allocation is best fit from the first
// non-empty class at or above the request's; freeing coalesces through the
// boundary words, so no two free blocks are ever neighbours and the last
// block below the top is never free.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "extender/extender.h"
#include "heap_impl.h"
#include "memdebug_internal.h"

sdword QPXMem::MallocCount = 0;
sdword QPXMem::FreeCount = 0;
sdword QPXMem::GlobalSize = 0;

namespace qpx::core::heap {

constinit State g{};

namespace {

// Address of a local of InitMem: the top of the stack for the pointer checks.
constinit Addr g_stack_top = 0;

void Out(const char* text) { std::fputs(text, stdout); }
void OutFlush() { std::fflush(stdout); }

void OutUnsigned(unsigned long long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llu", v);
  Out(buf);
}

void OutSigned(long long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lld", v);
  Out(buf);
}

// "DEBUG: File: <file>, Line: <line>\n" of the file-and-line variants.
void OutPosition(const char* file, int line) {
  Out("DEBUG: File: ");
  Out(file);
  Out(", Line: ");
  OutSigned(line);
  Out("\n");
}

void ReportIllegalSize(dword size, const char* file, int line) {
  Out("\n\nERROR: QPXMEMTmp::Malloc, Illegal size.\n");
  if (file) OutPosition(file, line);
  Out("DEBUG: size: ");
  OutSigned(sdword(size));
  Out("\n\n");
  OutFlush();
  QPXMem::CallDebugger();
}

void ReportNoMemory(dword size, const char* file, int line) {
  Out("\n\nERROR: QPXMEMTmp::Malloc, There is not enough memory available.\n");
  if (file) OutPosition(file, line);
  Out("DEBUG: size: ");
  OutUnsigned(size);
  Out("\n\n");
  OutFlush();
  QPXMem::CallDebugger();
}

Addr EncodePrev(Addr prev) { return prev ? prev - 4 : kIndexHead; }
Addr IndexPrev(int c) { return g.index[c] == kIndexHead ? 0 : g.index[c] + 4; }

Addr NextFree(Addr s) { return NextFreeOf(s); }
void SetNextFree(Addr s, Addr next) { StAddr(DataOf(s), kLinkTag | (next ? next - 4 : 0)); }
void SetPrevFree(Addr s, Addr prev) {
  if (SizeOf(s) >= 16) StAddr(DataOf(s) + 8, prev);
}

void SetBucket(dword size, Addr s) {
  const dword b = size >> 3;
  const dword w = b >> 6;
  g.bucket[b] = s;
  if (s) {
    g.bucket_bits[w] |= std::uint64_t(1) << (b & 63);
    g.bucket_words |= 1u << w;
  } else {
    g.bucket_bits[w] &= ~(std::uint64_t(1) << (b & 63));
    if (!g.bucket_bits[w]) g.bucket_words &= ~(1u << w);
  }
}

// The block before n, n being the first free block of its exact size. An
// 8-byte block has no room for a back link, but it is then the first of
// class 3, which holds nothing else.
Addr PrevOfFirst(Addr n) { return SizeOf(n) >= 16 ? PrevFreeLink(n) : IndexPrev(3); }

// The first free block (in list order) of at least `size` bytes, and the one
// before it; 0 and the tail when there is none.
Addr FirstAtLeast(dword size, Addr* prev_out) {
  if (size < kBucketLimit) {
    const dword b = size >> 3;
    dword w = b >> 6;
    std::uint64_t bits = g.bucket_bits[w] & (~std::uint64_t(0) << (b & 63));
    if (!bits) {
      const std::uint32_t above = g.bucket_words & ~((2u << w) - 1);
      if (above) {
        w = dword(__builtin_ctz(above));
        bits = g.bucket_bits[w];
      }
    }
    if (bits) {
      const Addr n = g.bucket[w * 64 + dword(__builtin_ctzll(bits))];
      *prev_out = PrevOfFirst(n);
      return n;
    }
    size = kBucketLimit;  // on to the classes above the buckets
  }
  int c = ClassOf(size);
  while (c < kClasses && !g.index[c]) ++c;
  if (c == kClasses) {
    *prev_out = g.free_tail;
    return 0;
  }
  Addr prev = IndexPrev(c);
  Addr cur = prev ? NextFree(prev) : g.free_head;
  while (cur && SizeOf(cur) < size) {
    prev = cur;
    cur = NextFree(cur);
  }
  *prev_out = prev;
  return cur;
}

// Unlinks s whose predecessor on the list is prev (0: s is the head).
void UnlinkAfter(Addr prev, Addr s) {
  const dword size = SizeOf(s);
  const int c = ClassOf(size);
  const Addr next = NextFree(s);
  if (prev) {
    SetNextFree(prev, next);
  } else {
    g.free_head = next;
  }
  if (next) {
    SetPrevFree(next, prev);
  } else {
    g.free_tail = prev;
  }
  if (size < kBucketLimit && g.bucket[size >> 3] == s) {
    SetBucket(size, next && SizeOf(next) == size ? next : 0);
  }
  const bool next_same = next && ClassOf(SizeOf(next)) == c;
  if ((!prev || ClassOf(SizeOf(prev)) != c) && !next_same) g.index[c] = 0;
  if (next && !next_same) g.index[ClassOf(SizeOf(next))] = EncodePrev(prev);
}

bool IsNotDeletable(const void* p) {
  for (dword i = 0; i < g.not_deletable_count; ++i) {
    if (g.not_deletable[i] == p) return true;
  }
  return false;
}

void ClearRequest() {
  g.request_active = false;
  g.request_done = false;
  g.request_size = 0;
}

void BeginRequest(dword size) {
  g.request_active = true;
  g.request_done = false;
  g.request_size = size;
}

// Clean-up hooks in round-robin order, at most one call each, until a free
// has made room.
bool CallCleanUpHooks(dword argument) {
  const std::size_t rounds = CleanUpHookCount();
  for (std::size_t i = 0; i < rounds && !g.request_done; ++i) {
    const std::size_t count = CleanUpHookCount();  // a hook may remove itself
    if (count == 0) break;
    sdword& rr = CleanUpRoundRobin();
    const std::size_t at = std::size_t(dword(rr)) % count;
    rr = sdword(dword(rr) + 1);
    if (QPXCleanUpHook hook = CleanUpHookAt(at)) hook(argument);
  }
  return g.request_done;
}

// One round of the recovery sequence; true when the allocation should be
// tried again. Hooks may allocate and so recover themselves: the outer
// request is saved around the round.
bool Recover(dword size) {
  const bool saved_active = g.request_active;
  const bool saved_done = g.request_done;
  const dword saved_size = g.request_size;
  bool retry = false;

  BeginRequest(size);
  retry = ReleaseVolatile(size);
  if (!retry) {
    BeginRequest(size);
    retry = CallCleanUpHooks(size);
  }
  if (!retry) {
    BeginRequest(size);
    retry = CallCleanUpHooks(0);
  }
  ClearRequest();
  if (!retry && Usable()) retry = SwapOutFor(size);

  g.request_active = saved_active;
  g.request_done = saved_done;
  g.request_size = saved_size;
  return retry;
}

void ClearState() {
  g = State{};
  QPXMem::MallocCount = 0;
  QPXMem::FreeCount = 0;
}

// Heap set-up. bytes_override < 0: the size comes from the configuration as
// at library load.
void SetUp(long long bytes_override, bool report) {
  g.set_up = true;
  g.compacted = false;
  QPXSystem::IsNT = qpx::pc::ProbeExtender() ? 0 : 1;
  // The allocation trace of the end-of-run report is kept by the memory
  // debugging code, which reserves its own table.

  std::uint8_t stats[qpx::pc::kMemoryStatisticsSize] = {};
  qpx::pc::GetMemoryStatistics(stats);
  const dword free_pages = dword(stats[92]) | dword(stats[93]) << 8 | dword(stats[94]) << 16 |
               dword(stats[95]) << 24;

  long long bytes = 0;
  dword kb = 0;
  if (bytes_override >= 0) {
    bytes = bytes_override;
  } else if (ReadMemoryKey(&kb)) {
    bytes = (long long)kb * 1024;
  } else if (QPXSystem::IsNT) {
    bytes = 0x400000;
  } else {
    bytes = ((long long)free_pages - 256) * 4096;
  }
  if (bytes < 0) bytes = 0;
  // The size is a 32-bit word; block positions stay 8-granular.
  if (bytes > 0xFFFFFFF0LL) bytes = 0xFFFFFFF0LL;
  bytes &= ~7LL;
  g.size = dword(bytes);

  // 16 bytes of slack let base + 4 be 8-aligned wherever the region lands.
  void* raw = qpx::pc::ProcessHeapAlloc(std::size_t(g.size) + 16);
  if (!raw) {
    const unsigned long long size_kb = g.size / 1024;
    std::fprintf(stderr,
                 "\nERROR: unable to alloc %llu [ kBytes ] memory.\n"
                 "       You need at least %llu [ kBytes ] of FREE XMS memory.\n",
                 size_kb, size_kb + 2048);
    if (!QPXSystem::IsNT) {
      std::fprintf(stderr, "       There are only %llu [ kBytes ] of free XMS memory.\n",
                   (unsigned long long)free_pages * 4);
    }
    std::fflush(stderr);
    g.size = 0;
    return;
  }
  g.raw = reinterpret_cast<Addr>(raw);
  g.base = ((g.raw + 4 + 7) & ~Addr(7)) - 4;
  g.end = g.base + g.size;
  g.top = g.base;
  g.free_head = g.free_tail = 0;
  for (Addr& e : g.index) e = 0;

  if (report) {
    Out("QPXMemory manager installed: ");
    OutUnsigned(Untouched() / 1024);
    Out(" [ kBytes ] free");
    Out(".\n");
    OutFlush();
  }
  if (bytes_override < 0) ReadStartupKeys();
}

}  // namespace

bool Usable() { return g.set_up && g.raw && !g.shut_down && !QPXError::GoingDown; }

dword Untouched() {
  if (!Usable()) return 0;
  const long long u = (long long)(g.end - g.top) - 8;
  return u > 0 ? dword(u) : 0;
}

// --- block checks --------------------------------------------------------------------

bool HeaderSound(Addr s) {
  if (s < g.base || s >= g.top || ((s - g.base) & 7) != 0) return false;
  const dword w = Ld32(s);
  const dword size = w & kSizeMask;
  if (size < kMinBlock || (size & 7) != 0 || size > g.size) return false;
  if (size > g.top - s - 8) return false;
  return Ld32(s + 4 + size) == w;
}

Addr UsedBlockAt(const void* p) {
  const Addr a = reinterpret_cast<Addr>(p);
  if (!g.raw || a < g.base + 4 || (a & 7) != 0) return 0;
  const Addr s = a - 4;
  if (!HeaderSound(s) || IsFree(s)) return 0;
  // Neighbours must chain up too, so an interior pointer into data that only
  // looks like a block is not taken for one.
  if (s != g.base) {
    const dword prev_size = Ld32(s - 4) & kSizeMask;
    if (prev_size > s - g.base - 8 || !HeaderSound(s - prev_size - 8)) return 0;
  }
  const Addr next = NextOf(s);
  if (next != g.top && !HeaderSound(next)) return 0;
  return s;
}

bool OnFreeList(Addr s) {
  const dword size = SizeOf(s);
  const int c = ClassOf(size);
  if (!g.index[c]) return false;
  const Addr prev = IndexPrev(c);
  for (Addr cur = prev ? NextFree(prev) : g.free_head; cur; cur = NextFree(cur)) {
    if (cur == s) return true;
    if (SizeOf(cur) > size) return false;
  }
  return false;
}

Addr ValidBlockAt(const void* p) {
  if (Addr s = UsedBlockAt(p)) return s;
  const Addr a = reinterpret_cast<Addr>(p);
  if (!g.raw || a < g.base + 4 || (a & 7) != 0 || !Usable()) return 0;
  const Addr s = a - 4;
  if (!HeaderSound(s)) return 0;
  const dword w = Word(s);
  if (!(w & kFreeMark) || (w & (kMovableMark | kVolatileMark))) return 0;
  if (!(LdAddr(DataOf(s)) & kLinkTag)) return 0;
  return OnFreeList(s) ? s : 0;
}

// --- free list -----------------------------------------------------------------------

void Insert(Addr s) {
  const dword size = SizeOf(s);
  SetWord(s, size | kFreeMark);
  const int c = ClassOf(size);
  Addr prev = 0;
  const Addr next = FirstAtLeast(size, &prev);
  SetNextFree(s, next);
  SetPrevFree(s, prev);
  if (prev) {
    SetNextFree(prev, s);
  } else {
    g.free_head = s;
  }
  if (next) {
    SetPrevFree(next, s);
  } else {
    g.free_tail = s;
  }
  if (size < kBucketLimit) SetBucket(size, s);  // now the first of its size
  if (!prev || ClassOf(SizeOf(prev)) != c) g.index[c] = EncodePrev(prev);
  if (next && ClassOf(SizeOf(next)) != c) g.index[ClassOf(SizeOf(next))] = s - 4;
  if (g.request_active && size >= g.request_size) g.request_done = true;
}

void Unlink(Addr s) {
  const dword size = SizeOf(s);
  Addr prev = 0;
  if (size >= 16) {
    prev = PrevFreeLink(s);
    if ((prev ? NextFree(prev) : g.free_head) == s) {
      UnlinkAfter(prev, s);
      return;
    }
  }
  // An 8-byte block (or a back link that does not check out): walk the
  // class from its start.
  const int c = ClassOf(size);
  if (!g.index[c]) return;
  prev = IndexPrev(c);
  Addr cur = prev ? NextFree(prev) : g.free_head;
  while (cur && cur != s) {
    if (SizeOf(cur) > size) return;  // not on the list
    prev = cur;
    cur = NextFree(cur);
  }
  if (cur) UnlinkAfter(prev, s);
}

void LowerTop(Addr s) {
  g.top = s;
  if (g.request_active && Untouched() >= g.request_size) g.request_done = true;
}

void Release(Addr s) {
  dword size = SizeOf(s);
  const Addr next = s + size + 8;
  // The previous block's marks are read from its footer, next to s.
  const bool prev_free = s != g.base && (Ld32(s - 4) & kFreeMark);
  if (next == g.top) {
    Addr new_top = s;
    if (prev_free) {
      const Addr prev = PrevOf(s);
      Unlink(prev);
      new_top = prev;
    }
    LowerTop(new_top);
    return;
  }
  if (IsFree(next)) {
    Unlink(next);
    size += SizeOf(next) + 8;
  }
  if (prev_free) {
    const Addr prev = PrevOf(s);
    Unlink(prev);
    SetWord(prev, SizeOf(prev) + size + 8);
    Insert(prev);
    return;
  }
  SetWord(s, size);
  Insert(s);
}

void SplitRest(Addr s, dword r) {
  const dword w = Word(s);
  const dword size = w & kSizeMask;
  if (size < r || size - r < kSplitMin) return;
  SetWord(s, r | (w & kMarkBits));
  const Addr rest = s + r + 8;
  SetWord(rest, size - r - 8);
  Release(rest);
}

Addr TryAlloc(dword r) {
  Addr prev = 0;
  if (const Addr s = FirstAtLeast(r, &prev)) {
    UnlinkAfter(prev, s);
    SetWord(s, SizeOf(s));
    SplitRest(s, r);
    return s;
  }
  if (r <= Untouched()) {
    const Addr s = g.top;
    SetWord(s, r);
    g.top = s + r + 8;
    return s;
  }
  return 0;
}

Addr LargestFree() { return g.free_tail; }

// --- allocator -------------------------------------------------------------------------

void* MallocAt(dword size, const char* file, int line) {
  EnsureHeap();
  if (size == 0 || !Usable()) return nullptr;
  if (sdword(size) < 0) {
    ReportIllegalSize(size, file, line);
    return nullptr;
  }
  ++QPXMem::MallocCount;
  const dword r = RoundSize(size);
  if (r <= kMaxBlock) {
    for (;;) {
      if (const Addr s = TryAlloc(r)) return TraceMalloc(s);
      if (!Recover(r)) break;
      if (!Usable()) return nullptr;  // a hook went down
    }
  }
  ReportNoMemory(size, file, line);
  return nullptr;
}

void FreeAt(void* p) {
  EnsureHeap();
  if (!Usable() || !p || IsNotDeletable(p)) return;
  const Addr s = UsedBlockAt(p);
  if (!s) return;  // not a block of ours, or already free
  if (Word(s) & kVolatileMark) {
    const long i = FindKeyOfBlock(s);
    if (i >= 0) RemoveKeyAt(dword(i));
    SetMarks(s, 0, kVolatileMark);
  }
  TraceFree(s);
  Release(s);
  ++QPXMem::FreeCount;
}

void* ReallocAt(void* p, dword size, const char* file, int line, bool keep_volatile) {
  EnsureHeap();
  if (!Usable()) return nullptr;
  if (!p) return MallocAt(size, file, line);
  if (size == 0) {
    FreeAt(p);
    return nullptr;
  }
  const Addr s = UsedBlockAt(p);
  if (!s) return nullptr;
  if (sdword(size) < 0) {
    ReportIllegalSize(size, file, line);
    return nullptr;
  }
  const dword r = RoundSize(size);
  if (r > kMaxBlock) {
    ReportNoMemory(size, file, line);
    return nullptr;
  }
  const dword w = Word(s);
  const dword old = w & kSizeMask;
  const dword marks = w & kMarkBits;
  if (r == old) return p;

  const Addr next = s + old + 8;
  if (next == g.top && (s - 4) + r + 16 <= g.end) {
    SetWord(s, r | marks);
    if (r < old) {
      LowerTop(s + r + 8);
    } else {
      g.top = s + r + 8;
    }
    TraceResize(old, r);
    return p;
  }
  if (r < old) {
    SplitRest(s, r);
    TraceResize(old, SizeOf(s));
    return p;
  }
  if (next != g.top && IsFree(next) && old + SizeOf(next) + 8 >= r) {
    Unlink(next);
    SetWord(s, (old + SizeOf(next) + 8) | marks);
    SplitRest(s, r);
    TraceResize(old, SizeOf(s));
    return p;
  }

  // Move. Nothing may discard or swap the old block while the new one is
  // found: a plain resize ends its registration now (the free would anyway),
  // a volatile resize keeps its key pinned in place.
  if ((marks & kVolatileMark) && !keep_volatile) {
    const long i = FindKeyOfBlock(s);
    if (i >= 0) RemoveKeyAt(dword(i));
    SetMarks(s, 0, kVolatileMark);
  }
  SetMarks(s, 0, kSwapableMark);
  void* q = MallocAt(size, file, line);
  if (!q) return nullptr;
  // Recovery may have run: find the old block again.
  const Addr s2 = UsedBlockAt(p);
  if (!s2) return q;
  std::memcpy(q, p, old);
  const bool was_volatile = (Word(s2) & kVolatileMark) != 0;
  SetMarks(s2, 0, kVolatileMark);
  if (!IsNotDeletable(p)) {  // the old block goes as a Free would take it
    TraceFree(s2);
    Release(s2);
    ++QPXMem::FreeCount;
  }
  if (keep_volatile && was_volatile) {
    const Addr t = reinterpret_cast<Addr>(q) - 4;
    SetMarks(t, kVolatileMark, kSwapableMark);
  }
  return q;
}

}  // namespace qpx::core::heap

// --- contract with the rest of mem_qv9m ----------------------------------------------------

namespace qpx::core {

using namespace heap;

void EnsureHeap(bool report) {
  if (g.set_up) return;
  SetUp(-1, report);
}

bool HeapUsable() { return Usable(); }

bool InHeap(const void* p) {
  const Addr a = reinterpret_cast<Addr>(p);
  return g.raw && a >= g.base && a < g.end;
}

void ClearCompactionFlag() { g.compacted = false; }

void ShutDownHeap() { g.shut_down = true; }

bool RequestDone() { return g.request_done; }

void ResetForTests(dword heap_bytes) {
  if (g.raw) qpx::pc::ProcessHeapFree(reinterpret_cast<void*>(g.raw));
  ClearState();
  ResetHandlesForTests();
  ResetSystemForTests();
  // 0 sets the heap up exactly as at library load: size from the "memory"
  // key, debugger mode or the memory statistics, with the start-up report.
  if (heap_bytes == 0) {
    SetUp(-1, true);
  } else {
    SetUp(heap_bytes, false);
  }
}

dword HeapSize() { return g.size; }
dword UntouchedSpace() { return Untouched(); }
const void* HeapBase() { return reinterpret_cast<const void*>(g.base); }

// For the pointer checks of the memory debugging code.
Addr StackTop() { return heap::g_stack_top; }

}  // namespace qpx::core

namespace qpx::core::heap {
void RecordStackTop() {
  volatile int here = 0;
  g_stack_top = reinterpret_cast<Addr>(&here);
}
}  // namespace qpx::core::heap

// --- QPXMem set-up and shut-down ------------------------------------------------------

sbyte QPXMem::InitMem() {
  qpx::core::EnsureHeap();
  qpx::core::heap::RecordStackTop();
  // The process-heap walk reports damage on standard error; it never changes
  // the result.
  qpx::core::InitMemDebug();
  return qpx::core::heap::g.raw ? 1 : 0;
}

void QPXMem::DeinitMem(sbyte) {
  qpx::core::VolatileEmpty();
  qpx::core::RemoveSwapDirectory();
  qpx::core::ShutDownHeap();
}

// --- QPXMEMTmp --------------------------------------------------------------------------

void* QPXMEMTmp::Malloc(dword size) { return qpx::core::heap::MallocAt(size, nullptr, 0); }
void* QPXMEMTmp::Malloc(dword size, const char* file, int line) {
  return qpx::core::heap::MallocAt(size, file, line);
}
void* QPXMEMTmp::Realloc(void* p, dword size) {
  return qpx::core::heap::ReallocAt(p, size, nullptr, 0, false);
}
void* QPXMEMTmp::Realloc(void* p, dword size, const char* file, int line) {
  return qpx::core::heap::ReallocAt(p, size, file, line, false);
}
void QPXMEMTmp::Free(void* p) { qpx::core::heap::FreeAt(p); }
void QPXMEMTmp::Free(void* p, const char*, int) { qpx::core::heap::FreeAt(p); }

void QPXMEMTmp::AddNotDeletable(const void* p) {
  using qpx::core::heap::g;
  qpx::core::EnsureHeap();
  // The set is full at 1024: a further address is not remembered, so its
  // block can be freed like any other.
  if (g.not_deletable_count >= qpx::core::heap::kNotDeletableMax) return;
  g.not_deletable[g.not_deletable_count++] = p;
}

void QPXMEMTmp::RemoveNotDeletable(const void* p) {
  using qpx::core::heap::g;
  for (dword i = 0; i < g.not_deletable_count; ++i) {
    if (g.not_deletable[i] != p) continue;
    for (dword j = i + 1; j < g.not_deletable_count; ++j) g.not_deletable[j - 1] = g.not_deletable[j];
    g.not_deletable[--g.not_deletable_count] = nullptr;
    return;
  }
}

dword QPXMEMTmp::FreeSize() {
  using namespace qpx::core::heap;
  qpx::core::EnsureHeap();
  if (!Usable()) return 0;
  dword sum = 0;
  for (Addr s = g.free_head; s; s = NextFreeOf(s)) sum += SizeOf(s);
  return sum;
}

dword QPXMEMTmp::Memfree() { return FreeSize() + qpx::core::heap::Untouched(); }

dword QPXMEMTmp::GetLargestBlock() {
  using namespace qpx::core::heap;
  qpx::core::EnsureHeap();
  if (!Usable()) return 0;
  const dword largest = g.free_tail ? SizeOf(g.free_tail) : 0;
  const dword untouched = Untouched();
  return largest > untouched ? largest : untouched;
}

// In the interface, though no library calls it: the free list and its index
// are kept exact by every insert and unlink, so there is nothing to rebuild.
void QPXMEMTmp::UpdateList() {}

// Consistency check and dumps of the managed heap: QPXMEMTmp::Check,
// DumpMem and ShowUsed, and the block dump line they all print.
//
// Everything here runs on heaps that may be damaged, so nothing follows a
// word it has not checked first: positions stay inside the region, the free
// list is walked from its head for a bounded number of steps, and a block is
// looked for on the list by that walk, never through the size-class index.
//
// Offsets in dumps are those of the block's data from the heap start, in
// the 32-bit "%p" form (eight upper-case hexadecimal digits): the same number
// the handle-table dump prints for the entry that holds the block.
#include <cinttypes>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "heap_impl.h"
#include "memdebug_internal.h"

namespace qpx::core {

using namespace heap;

namespace {

void Out(const char* text) { std::fputs(text, stdout); }
void OutHex(Addr v) { std::printf("%08" PRIXPTR, v); }
void OutDec(unsigned long long v) { std::printf("%llu", v); }

// A position a block may start at: inside the carved part, on the grid.
bool OnGrid(Addr s) { return s >= g.base && s + 8 <= g.top && ((s - g.base) & 7) == 0; }

// The free list's next block as its link names it (anywhere: callers check
// it with OnGrid or HeaderSound before reading it), 0 at the end.
Addr ListNext(Addr s) {
  const Addr start = LdAddr(DataOf(s)) & ~kLinkTag;
  return start ? start + 4 : 0;
}

// At most this many steps along the list: one per possible block.
dword StepLimit() { return dword((g.top - g.base) / 16 + 1); }

// What the dumps know about the heap, gathered once per check or dump.
struct View {
  std::unordered_set<Addr> listed;      // reached from the list head
  std::unordered_set<Addr> registered;  // named by a volatile-registry key
  dword free_blocks = 0;                // in the block chain

  View() {
    dword steps = 0;
    for (Addr s = g.free_head; s && OnGrid(s) && steps < StepLimit(); ++steps) {
      if (!listed.insert(s).second) break;  // a loop
      s = ListNext(s);
    }
    const Addr* keys = g.registry_count ? RegistryKeys() : nullptr;
    for (dword i = 0; keys && i < g.registry_count; ++i) {
      const Addr data = KeyData(keys[i]);
      if (data) registered.insert(data - 4);
    }
    for (Addr s = g.base; s < g.top && HeaderSound(s); s = NextOf(s))
      if (IsFree(s)) ++free_blocks;
  }

  // The data address a registry key names, 0 when none.
  static Addr KeyData(Addr key) {
    if (key & kHandleKey) {
      const word h = word(key);
      if (!QPXMemHandles::IsValid(h)) return 0;
      const std::uintptr_t e = QPXMemHandles::Handles.entries[h - 1].value;
      if (e == 0 || (e & (QPXMemHandles::kFree | QPXMemHandles::kSwapped))) return 0;
      return e & ~QPXMemHandles::kGuard;
    }
    return key ? *reinterpret_cast<const Addr*>(key) : 0;
  }

  // The valid-block test of the heap, with the list looked up safely.
  bool Valid(Addr s) const {
    if (!HeaderSound(s)) return false;
    const dword w = Word(s);
    if (!(w & kFreeMark)) return true;
    if (w & (kMovableMark | kVolatileMark)) return false;
    return (LdAddr(DataOf(s)) & kLinkTag) && listed.count(s);
  }
};

// "pointer: <offset>[, BAD], size: <size>(<footer size>)[<class>], is <state>.\n"
void Line(Addr s, const View& v) {
  Out("pointer: ");
  OutHex(s + 4 - g.base);
  if (s < g.base || s + 8 > g.end) {
    Out(", BAD.\n");  // nothing of it can be read
    return;
  }
  const dword w = Ld32(s);
  const dword size = w & kSizeMask;
  Out(", size: ");
  OutDec(size);
  Out("(");
  if (s + 8 + Addr(size) <= g.end) {
    OutDec(Ld32(s + 4 + size) & kSizeMask);
  } else {
    Out("?");
  }
  Out(")[");
  OutDec(unsigned(ClassOf(size)));
  Out("], is ");
  if (w & kFreeMark) {
    Out("free ( ");
    Out(v.listed.count(s) ? "OK" : "NOT IN FREELIST");
    Out(" )");
    if (s + 12 <= g.end && !(LdAddr(DataOf(s)) & kLinkTag)) Out(" next ptr INVALID");
  } else {
    Out("used");
  }
  if (w & kVolatileMark) {
    Out(", volatile ( ");
    Out(v.registered.count(s) ? "OK" : "NOT IN VOLATILELIST");
    Out(" )");
  }
  Out(".\n");
}

// A size-class entry or a list neighbour: its block's line, or the word.
void RefLine(Addr entry, const View& v) {
  if (entry == 0) {
    Out("0\n");
  } else if (entry == kIndexHead) {
    Out("-1\n");
  } else {
    Line(entry + 4, v);
  }
}

void AllBlocks(const View& v) {
  for (Addr s = g.base; s < g.top;) {
    Line(s, v);
    const dword size = SizeOf(s);
    if (size < kMinBlock || (size & 7) || size > g.top - s - 8) break;  // no way on
    s = NextOf(s);
  }
}

void HashAndFreeList(const View& v) {
  Out("HashTable:\n");
  for (int c = 0; c < kClasses; ++c) {
    if (g.index[c] == 0 || g.index[c] == kIndexHead) continue;
    std::printf("[%d]:\t", c);
    Line(g.index[c] + 4, v);
  }
  Out("FreeList:\n");
  dword steps = 0;
  for (Addr s = g.free_head; s && steps <= v.free_blocks; ++steps) {
    Line(s, v);
    if (!OnGrid(s)) break;
    s = ListNext(s);
  }
}

void StopAfterHeapDump(const View& v) {
  HashAndFreeList(v);
  std::fflush(stdout);
  QPXMem::CallDebugger();
}

void StopAfterFullDump(const View& v) {
  AllBlocks(v);
  std::fflush(stdout);
  QPXMemHandles::DumpHandles();
  QPXMem::CallDebugger();
}

bool Checkable() { return Usable() && g.top != g.base; }

}  // namespace

void DumpAllBlocks() {
  if (!g.raw) return;
  const View v;
  AllBlocks(v);
  std::fflush(stdout);
}

bool SafeValidBlock(const void* data) {
  const Addr a = reinterpret_cast<Addr>(data);
  if (!g.raw || a < g.base + 4) return false;
  const Addr s = a - 4;
  if (!HeaderSound(s)) return false;
  if (!IsFree(s)) return true;
  const dword w = Word(s);
  if ((w & (kMovableMark | kVolatileMark)) || !(LdAddr(DataOf(s)) & kLinkTag)) return false;
  dword steps = 0;
  for (Addr t = g.free_head; t && OnGrid(t) && steps < StepLimit(); ++steps) {
    if (t == s) return true;
    t = ListNext(t);
  }
  return false;
}

std::uintptr_t HeapOffset(const void* p) { return reinterpret_cast<Addr>(p) - g.base; }

std::uintptr_t* SizeClassIndexForTests() { return g.index; }

}  // namespace qpx::core

using namespace qpx::core::heap;

void QPXMEMTmp::Check(const char*) {
  qpx::core::EnsureHeap();
  if (!qpx::core::Checkable()) return;
  using qpx::core::Out;
  const qpx::core::View v;

  // 1. The block chain.
  for (Addr s = g.base; s < g.top; s = NextOf(s)) {
    if (v.Valid(s)) continue;
    Out("ERROR: invalid ptr in range, ");
    qpx::core::Line(s, v);
    qpx::core::StopAfterFullDump(v);
    return;
  }

  // 2. The size-class index names free blocks.
  for (int c = 0; c < kClasses; ++c) {
    const Addr e = g.index[c];
    if (e == 0 || e == kIndexHead) continue;
    const Addr s = e + 4;
    const bool used = HeaderSound(s) && !IsFree(s);
    if (!used && v.Valid(s)) continue;
    Out(used ? "ERROR: NOT free hash entry, cur: " : "ERROR: invalid hash entry, cur: ");
    qpx::core::Line(s, v);
    qpx::core::StopAfterHeapDump(v);
    return;
  }

  // 3. The free list: free blocks only, ascending, each class entered where
  // the index says.
  Addr prev = 0;
  dword steps = 0;
  for (Addr s = g.free_head; s; prev = s, s = qpx::core::ListNext(s)) {
    const char* error = nullptr;
    if (!HeaderSound(s) || !IsFree(s)) {
      error = "ERROR: in free list but not free, ";
    } else if (++steps > v.free_blocks || (prev && SizeOf(s) < SizeOf(prev))) {
      error = "ERROR: corrupt organization, ";  // out of order, or a loop
    }
    if (!error) {
      const int c = ClassOf(SizeOf(s));
      const Addr expect = prev ? prev - 4 : kIndexHead;
      if ((!prev || ClassOf(SizeOf(prev)) != c) && g.index[c] != expect) {
        Out("ERROR: invalid hash entry, cur: ");
        qpx::core::Line(s, v);
        Out(", last: ");
        if (prev) {
          qpx::core::Line(prev, v);
        } else {
          Out("NULL\n");
        }
        Out(", hash: ");
        qpx::core::RefLine(g.index[c], v);
        qpx::core::StopAfterHeapDump(v);
        return;
      }
      continue;
    }
    Out(error);
    qpx::core::Line(s, v);
    qpx::core::StopAfterHeapDump(v);
    return;
  }

  // 4. Every volatile-registry key names a valid, used, volatile block.
  const Addr* keys = g.registry_count ? RegistryKeys() : nullptr;
  for (dword i = 0; keys && i < g.registry_count; ++i) {
    const Addr data = qpx::core::View::KeyData(keys[i]);
    const Addr s = data - 4;
    const char* error = nullptr;
    if (!data || !v.Valid(s)) {
      error = "ERROR: in volatile list but not VALID, (";
    } else if (IsFree(s)) {
      error = "ERROR: in volatile list but free, (";
    } else if (!(Word(s) & kVolatileMark)) {
      error = "ERROR: in volatile list but not volatile, (";
    }
    if (!error) continue;
    Out(error);
    qpx::core::OutHex(keys[i]);
    Out("), ");
    qpx::core::Line(s, v);
    qpx::core::StopAfterHeapDump(v);
    return;
  }

  // 5. The handle table.
  QPXMemHandles::Check();
}

void QPXMEMTmp::DumpMem() {
  qpx::core::EnsureHeap();
  if (!Usable()) return;
  const qpx::core::View v;
  qpx::core::StopAfterFullDump(v);
}

void QPXMEMTmp::ShowUsed(sbyte verbose) {
  qpx::core::EnsureHeap();
  // An empty heap is one that never served a block: a heap whose blocks were
  // all freed has shrunk back to empty too, and that is the run the report
  // is there to confirm.
  if (!qpx::core::Checkable() && !(Usable() && QPXMem::MallocCount > 0)) return;
  const Addr error_stack = reinterpret_cast<Addr>(QPXError::Error);
  std::vector<Addr> used;
  for (Addr s = g.base; s < g.top && HeaderSound(s); s = NextOf(s)) {
    if (!IsFree(s) && DataOf(s) != error_stack) used.push_back(s);
  }
  if (used.empty()) {
    if (verbose) qpx::core::Out("QPXMemory manager: all pointers are freed.\n");
  } else {
    Check("QPXMEMTmp::ShowUsed");
    if (!verbose) qpx::core::Out("\n\nERROR: ");
    qpx::core::Out("QPXMEMTmpInit::showUsed, Not all allocated memory was freed, such as:\n");
    unsigned long long total = 0;
    for (std::size_t i = 0; i < used.size(); ++i) {
      std::printf("%s%08" PRIXPTR ", size: %" PRIu32, i ? "\n" : "", DataOf(used[i]),
                  SizeOf(used[i]));
      total += SizeOf(used[i]);
    }
    std::printf("\nThere was %llu bytes.\n\n", total);
  }
  std::fflush(stdout);
  QPXSystem::WriteRegistryString("System", "traces", "0", "oxa.ini");
}

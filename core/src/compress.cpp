// Compaction: QPXMEMTmp::Compress discards volatile memory and then moves
// handle-owned (movable) blocks together so that the free space runs into
// one block or back into the untouched space.
//
// One walk over the blocks, lowest first. A free block followed by a block
// that cannot move is remembered as a hole; a movable block goes into the
// smallest remembered hole that holds it, or, when it follows a free block
// and no hole holds it, the whole run of movable blocks after that free
// block slides down over it in one move. Every moved block's handle entries
// are rewritten (an entry's guard bit is kept), as are the owner variables
// of volatile pointer keys. A block carrying the movable mark without a
// handle that holds it stays where it is: nothing could follow it.
#include <algorithm>
#include <map>
#include <vector>

#include "heap_impl.h"
#include "swap_internal.h"

namespace qpx::core::heap {
namespace {

struct Owner {
  Addr data;  // the entry's address when the walk began
  word handle;
};

class Compactor {
 public:
  explicit Compactor(QPXCompressCallback callback) : callback_(callback) {
    const auto& table = QPXMemHandles::Handles;
    for (dword i = 0; table.entries && i < table.used; ++i) {
      const std::uintptr_t e = table.entries[i].value;
      if (e == 0 || (e & (QPXMemHandles::kFree | QPXMemHandles::kSwapped))) continue;
      const Addr a = e & ~QPXMemHandles::kGuard;
      if (a >= g.base && a < g.end) owners_.push_back({a, word(i + 1)});
    }
    std::sort(owners_.begin(), owners_.end(),
              [](const Owner& x, const Owner& y) { return x.data < y.data; });
  }

  void Walk() {
    Addr s = g.base;
    while (s < g.top) {
      if (!HeaderSound(s)) return;  // never walk on through damage
      if (callback_) {
        callback_(1, sdword(s - g.base + 10240), sdword(g.top - g.base + 10240 - 4));
      }
      if (IsFree(s)) {
        s = AfterFree(s);
      } else if (!(Movable(s) && IntoHole(s))) {
        s = NextOf(s);
      }
      // else: s is free now (or the top came down to it): look again.
    }
  }

 private:
  // Rewriting compares each entry with the address it had when the walk
  // began, so an entry changed meanwhile (swapped out, rewritten) is left.
  bool Holds(const Owner& o) const {
    const std::uintptr_t e = QPXMemHandles::Handles.entries[o.handle - 1].value;
    if (e == 0 || (e & (QPXMemHandles::kFree | QPXMemHandles::kSwapped))) return false;
    return (e & ~QPXMemHandles::kGuard) == o.data;
  }

  std::vector<Owner>::const_iterator From(Addr data) const {
    return std::lower_bound(owners_.begin(), owners_.end(), data,
                            [](const Owner& o, Addr a) { return o.data < a; });
  }

  bool Movable(Addr s) const {
    const dword w = Word(s);
    if ((w & kFreeMark) || !(w & kMovableMark)) return false;
    const Addr data = DataOf(s);
    for (auto it = From(data); it != owners_.end() && it->data == data; ++it) {
      if (Holds(*it)) return true;
    }
    return false;
  }

  // Entries that point into the block (the owner and any aliases into it)
  // follow it.
  void Rewrite(Addr from_data, dword size, Addr to_data) {
    for (auto it = From(from_data); it != owners_.end() && it->data < from_data + size; ++it) {
      if (!Holds(*it)) continue;
      auto& entry = QPXMemHandles::Handles.entries[it->handle - 1];
      const std::uintptr_t old = entry.value;
      entry.value = (it->data - from_data + to_data) | (entry.value & QPXMemHandles::kGuard);
      OwnersMove(dword(it->handle - 1), old, entry.value);
    }
  }

  // Moves movable block m into the smallest remembered hole that holds it;
  // false when there is none. m's old place is freed.
  bool IntoHole(Addr m) {
    const dword size = SizeOf(m);
    auto it = holes_.lower_bound(size + 8);
    while (it != holes_.end()) {
      const Addr h = it->second;
      if (HeaderSound(h) && IsFree(h) && SizeOf(h) >= size && OnFreeList(h)) break;
      it = holes_.erase(it);  // taken meanwhile
    }
    if (it == holes_.end()) return false;
    const Addr h = it->second;
    holes_.erase(it);

    const dword marks = Word(m) & kMarkBits;
    Unlink(h);
    std::memmove(PtrOf(h), PtrOf(m), size);
    SetWord(h, SizeOf(h) | marks);
    SplitRest(h, size);
    Rewrite(DataOf(m), size, DataOf(h));
    // Owner variables last: the registry itself may be a block that moves.
    if (marks & kVolatileMark) RetargetPointerKeys(DataOf(m), DataOf(h));
    SetWord(m, size);
    Release(m);
    return true;
  }

  // Slides the run of movable blocks after free block f down over it; the
  // free space then lies behind the run. Returns where the walk goes on.
  Addr Slide(Addr f) {
    const dword free_size = SizeOf(f);
    const Addr gap = free_size + 8;
    const Addr run = NextOf(f);
    Addr end = run;
    while (end < g.top && HeaderSound(end) && Movable(end)) end = NextOf(end);

    Unlink(f);
    bool any_volatile = false;
    for (Addr b = run; b < end; b = NextOf(b)) {
      Rewrite(DataOf(b), SizeOf(b), DataOf(b) - gap);
      any_volatile = any_volatile || (Word(b) & kVolatileMark);
    }
    std::memmove(reinterpret_cast<void*>(f), reinterpret_cast<const void*>(run), end - run);
    // Owner variables last, once the registry (which may be in the run) has
    // moved too.
    if (any_volatile) {
      for (Addr b = f; b < end - gap; b = NextOf(b)) {
        if (Word(b) & kVolatileMark) RetargetPointerKeys(DataOf(b) + gap, DataOf(b));
      }
    }
    const Addr rest = end - gap;
    if (end == g.top) {
      LowerTop(rest);
      return rest;
    }
    dword rest_size = free_size;
    if (IsFree(end)) {
      Unlink(end);
      rest_size += SizeOf(end) + 8;
    }
    SetWord(rest, rest_size);
    Insert(rest);
    return rest;
  }

  Addr AfterFree(Addr f) {
    // Swapable blocks behind the free space go to disk and merge into it.
    for (;;) {
      const Addr n = NextOf(f);
      if (n >= g.top || (Word(n) & (kFreeMark | kSwapableMark)) != kSwapableMark) break;
      if (!SwapOutBlock(PtrOf(n))) break;
      if (f >= g.top || !HeaderSound(f) || !IsFree(f)) return f;  // look again
      if (NextOf(f) == n) break;
    }
    // Volatile blocks that cannot move are discarded.
    for (;;) {
      const Addr n = NextOf(f);
      if (n >= g.top) break;
      const dword w = Word(n);
      if ((w & (kFreeMark | kVolatileMark | kMovableMark)) != kVolatileMark) break;
      const long i = FindKeyOfBlock(n);
      if (i < 0) break;
      DiscardAt(dword(i));
      if (f >= g.top || !HeaderSound(f) || !IsFree(f)) return f;
      if (NextOf(f) == n) break;
    }
    const Addr n = NextOf(f);
    if (n >= g.top) return n;
    if (!Movable(n)) {
      holes_.emplace(SizeOf(f) + 8, f);
      return n;
    }
    if (IntoHole(n)) return f;  // its old place joined f
    return Slide(f);
  }

  QPXCompressCallback callback_;
  std::vector<Owner> owners_;
  std::multimap<dword, Addr> holes_;  // by size + 8
};

}  // namespace
}  // namespace qpx::core::heap

void QPXMEMTmp::Compress(sdword needed, QPXCompressCallback callback) {
  using namespace qpx::core::heap;
  qpx::core::EnsureHeap();
  if (!Usable()) return;
  const long long largest = GetLargestBlock();
  if (needed < largest) {
    g.compacted = false;
    return;
  }
  if (g.compacted) return;
  const long long room = (long long)Untouched() + FreeSize();
  if (3 * largest > 2 * room) return;  // would not gain enough

  if (callback) callback(0, 0, 0);
  while (2LL * GetLargestBlock() < 3LL * needed && g.registry_count) {
    const dword i = dword(g.round_robin) % g.registry_count;
    g.round_robin = sdword(dword(g.round_robin) + 1);
    if (RegistryKeys()[i] == g.pinned_key) {
      if (g.registry_count == 1) break;
      continue;
    }
    DiscardAt(i);
  }

  g.defer_shrink = true;
  {
    Compactor compactor(callback);
    compactor.Walk();
  }
  FlushRegistryShrink();
  if (callback) callback(2, 0, 0);
  g.compacted = true;
}

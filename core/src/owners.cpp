// Who holds a managed block: an index from block addresses to the handle
// entries that hold them, kept up to date by every write of an entry in the
// core (handles.cpp, swap.cpp, compress.cpp), so that choosing a block to
// swap out asks one hash probe instead of scanning the whole handle table.
//
// Entries that point into the heap but not at a used block's data (aliases
// into a block) are only counted: while any exist, the callers fall back to
// scanning the table, which sees them.
#include <algorithm>
#include <cstdlib>

#include "heap_impl.h"
#include "swap_internal.h"

namespace qpx::core {

using namespace heap;

namespace {

// Grows from a table that stays in the cache to twice the 16-bit handle
// range, never more than half full.
constexpr int kFirstBits = 12;
constexpr int kMaxBits = 17;
constexpr dword kUnknown = 0xFFFFFFFFu;

struct Slot {
  Addr key;     // the data address; 0 = empty
  dword index;  // the entry that holds it while count is 1; kUnknown after a second one left
  dword count;  // entries holding exactly this address
};

constinit Slot* g_slots = nullptr;
constinit int g_bits = 0;
constinit dword g_mask = 0;
constinit dword g_keys = 0;    // slots in use
constinit long g_aliases = 0;  // in-heap entries not at a used block's data

dword Home(Addr key) { return dword((key >> 3) * 0x9E3779B97F4A7C15ull >> (64 - g_bits)); }

bool Tracked(std::uintptr_t value) {
  if (value == 0 || (value & (QPXMemHandles::kFree | QPXMemHandles::kSwapped))) return false;
  const Addr a = value & ~QPXMemHandles::kGuard;
  return g.base && a >= g.base && a < g.end;
}

Slot* Find(Addr key) {
  if (!g_slots) return nullptr;
  for (dword i = Home(key);; i = (i + 1) & g_mask) {
    if (g_slots[i].key == key) return &g_slots[i];
    if (g_slots[i].key == 0) return nullptr;
  }
}

// Linear probing with backward-shift deletion: no tombstones.
void Erase(Slot* slot) {
  dword hole = dword(slot - g_slots);
  for (dword i = (hole + 1) & g_mask; g_slots[i].key; i = (i + 1) & g_mask) {
    const dword home = Home(g_slots[i].key);
    // Moves back unless its home lies cyclically in (hole, i].
    const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (stays) continue;
    g_slots[hole] = g_slots[i];
    hole = i;
  }
  g_slots[hole] = Slot{0, 0, 0};
  --g_keys;
}

void Place(const Slot& slot) {
  dword i = Home(slot.key);
  while (g_slots[i].key) i = (i + 1) & g_mask;
  g_slots[i] = slot;
  ++g_keys;
}

// A table of 2^bits slots holding what the old one held; false (the old one
// kept) when there is no memory for it.
bool Resize(int bits) {
  Slot* fresh = static_cast<Slot*>(std::calloc(std::size_t(1) << bits, sizeof(Slot)));
  if (!fresh) return false;
  Slot* old = g_slots;
  const dword old_size = g_slots ? g_mask + 1 : 0;
  g_slots = fresh;
  g_bits = bits;
  g_mask = (1u << bits) - 1;
  g_keys = 0;
  for (dword i = 0; i < old_size; ++i)
    if (old[i].key) Place(old[i]);
  std::free(old);
  return true;
}

void Insert(Addr key, dword index) {
  if (!g_slots && !Resize(kFirstBits)) {
    ++g_aliases;  // no index: every question falls back to the scan
    return;
  }
  if (Slot* s = Find(key)) {
    ++s->count;
    return;
  }
  if (g_keys + 1 > (g_mask + 1) / 2 && (g_bits >= kMaxBits || !Resize(g_bits + 1))) {
    if (g_keys + 1 >= g_mask) {  // cannot happen below 65,536 keys; never loop forever
      ++g_aliases;
      return;
    }
  }
  Place(Slot{key, index, 1});
}

}  // namespace

void OwnersAdd(dword index, std::uintptr_t value, bool is_block) {
  if (!Tracked(value)) return;
  const Addr a = value & ~QPXMemHandles::kGuard;
  if (is_block || UsedBlockAt(reinterpret_cast<void*>(a)))
    Insert(a, index);
  else
    ++g_aliases;
}

void OwnersRemove(dword index, std::uintptr_t value) {
  if (!Tracked(value)) return;
  Slot* s = Find(value & ~QPXMemHandles::kGuard);
  if (!s) {
    --g_aliases;
    return;
  }
  if (--s->count == 0) {
    Erase(s);
  } else if (s->index == index) {
    s->index = kUnknown;  // the ones left are found by a scan when asked
  }
}

void OwnersMove(dword index, std::uintptr_t from, std::uintptr_t to) {
  if (!Tracked(from) || !Tracked(to)) {
    OwnersRemove(index, from);
    OwnersAdd(index, to);
    return;
  }
  // A block that moves keeps what its holders were: owner or alias.
  Slot* s = Find(from & ~QPXMemHandles::kGuard);
  if (!s) return;  // an alias moves with it and stays one
  OwnersRemove(index, from);
  Insert(to & ~QPXMemHandles::kGuard, index);
}

dword OwnerOf(std::uintptr_t data, bool* unsure) {
  *unsure = g_aliases != 0 || !g_slots;
  if (*unsure) return kNoOwner;
  Slot* s = Find(data);
  if (!s || s->count != 1) return kNoOwner;
  const auto& t = QPXMemHandles::Handles;
  if (s->index == kUnknown) {
    for (dword i = 0; i < t.used; ++i)
      if ((t.entries[i].value & ~QPXMemHandles::kGuard) == data) {
        s->index = i;
        break;
      }
    if (s->index == kUnknown) return kNoOwner;
  }
  // Held exactly, without a guard: the block may go.
  return t.entries[s->index].value == data ? s->index : kNoOwner;
}

dword OwnedHandleOf(std::uintptr_t data) {
  Slot* s = Find(data);
  if (!s || s->index == kUnknown) return kNoOwner;
  const std::uintptr_t v = QPXMemHandles::Handles.entries[s->index].value;
  return (v & ~QPXMemHandles::kGuard) == data && Tracked(v) ? s->index : kNoOwner;
}

void OwnersReset() {
  if (g_slots) std::fill(g_slots, g_slots + g_mask + 1, Slot{0, 0, 0});
  g_keys = 0;
  g_aliases = 0;
}

bool OwnersMatchTableForTests() {
  const auto& t = QPXMemHandles::Handles;
  long aliases = 0;
  dword owned = 0;
  for (dword i = 0; t.entries && i < t.used; ++i) {
    const std::uintptr_t v = t.entries[i].value;
    if (!Tracked(v)) continue;
    const Addr a = v & ~QPXMemHandles::kGuard;
    Slot* s = Find(a);
    if (!s) {
      ++aliases;
      continue;
    }
    ++owned;
    if (s->count == 1 && s->index != kUnknown && s->index != i) return false;
  }
  dword counted = 0;
  for (dword i = 0; g_slots && i <= g_mask; ++i) counted += g_slots[i].count;
  return aliases == g_aliases && owned == counted;
}

}  // namespace qpx::core

// Volatile memory: blocks the heap may discard to satisfy an allocation.
//
// The registry is an array of keys in a managed block behind a handle. A key
// is the address of the owner's pointer variable, or a handle number with
// the top bit set; discarding frees the block and nulls the variable, or
// FreePtr's the handle (which stays valid). Keys keep registration order and
// the storage grows and shrinks in steps of 64 entries. Growth is refused
// unless the new storage surely fits (the largest free block or the
// untouched space), so registering never itself starts a memory shortage.
#include "heap_impl.h"

namespace qpx::core::heap {

namespace {

void ShrinkStorage() {
  const dword need = (g.registry_count + kRegistryStep - 1) / kRegistryStep * kRegistryStep;
  if (need >= g.registry_capacity) return;
  if (g.defer_shrink) {
    g.shrink_pending = true;
    return;
  }
  if (need == 0) {
    if (QPXMemHandles::IsValid(g.registry)) {
      QPXMemHandles::FreePtr(g.registry);
      QPXMemHandles::RemoveHandle(g.registry);
    }
    g.registry = QPX_NULL_HANDLE;
  } else {
    QPXMemHandles::ReallocPtr(g.registry, need * dword(sizeof(Addr)));
  }
  g.registry_capacity = need;
}

dword LatentOfKey(Addr key) {
  const Addr s = KeyBlock(key);
  return s ? QPXMem::GetLatentFreePtrSize(PtrOf(s)) : 0;
}

}  // namespace

Addr* RegistryKeys() { return static_cast<Addr*>(QPXMemHandles::GetPtr(g.registry)); }

Addr KeyBlock(Addr key) {
  if (key & kHandleKey) {
    const word h = word(key);
    if (!QPXMemHandles::IsValid(h)) return 0;
    const std::uintptr_t e = QPXMemHandles::Handles.entries[h - 1].value;
    if (e == 0 || (e & (QPXMemHandles::kFree | QPXMemHandles::kSwapped))) return 0;
    return UsedBlockAt(reinterpret_cast<void*>(e & ~QPXMemHandles::kGuard));
  }
  return UsedBlockAt(*reinterpret_cast<void* const*>(key));
}

long FindKey(Addr key) {
  const Addr* keys = RegistryKeys();
  for (dword i = 0; keys && i < g.registry_count; ++i) {
    if (keys[i] == key) return long(i);
  }
  return -1;
}

long FindKeyOfBlock(Addr s) {
  const Addr* keys = RegistryKeys();
  for (dword i = 0; keys && i < g.registry_count; ++i) {
    if (KeyBlock(keys[i]) == s) return long(i);
  }
  return -1;
}

void RemoveKeyAt(dword i) {
  Addr* keys = RegistryKeys();
  if (!keys || i >= g.registry_count) return;
  for (dword j = i + 1; j < g.registry_count; ++j) keys[j - 1] = keys[j];
  --g.registry_count;
  ShrinkStorage();
}

void DiscardAt(dword i) {
  const Addr key = RegistryKeys()[i];
  Addr s = KeyBlock(key);
  if (s && !(Word(s) & kVolatileMark)) s = 0;  // the owner's variable moved on: not ours
  if (s) SetMarks(s, 0, kVolatileMark);
  RemoveKeyAt(i);
  if (!s) return;
  if (key & kHandleKey) {
    QPXMemHandles::FreePtr(word(key));
  } else {
    FreeAt(PtrOf(s));
    *reinterpret_cast<void**>(key) = nullptr;
  }
}

bool ReleaseVolatile(dword need) {
  // First pass: one block whose discarding alone makes enough room.
  const dword rounds = g.registry_count;
  for (dword n = 0; n < rounds && g.registry_count; ++n) {
    const dword i = dword(g.round_robin) % g.registry_count;
    g.round_robin = sdword(dword(g.round_robin) + 1);
    const Addr key = RegistryKeys()[i];
    if (key == g.pinned_key) continue;
    if (LatentOfKey(key) >= need) {
      DiscardAt(i);
      g.request_done = true;
      return true;
    }
  }
  // Second pass: discard in turn until a free makes room.
  for (;;) {
    if (g.request_done) return true;
    const dword count = g.registry_count;
    if (count == 0) return false;
    const dword i = dword(g.round_robin) % count;
    if (RegistryKeys()[i] == g.pinned_key) {
      if (count == 1) return false;
      g.round_robin = sdword(dword(g.round_robin) + 1);
      continue;
    }
    DiscardAt(i);
  }
}

void FlushRegistryShrink() {
  g.defer_shrink = false;
  if (g.shrink_pending) {
    g.shrink_pending = false;
    ShrinkStorage();
  }
}

void RetargetPointerKeys(Addr from_data, Addr to_data) {
  const Addr* keys = RegistryKeys();
  for (dword i = 0; keys && i < g.registry_count; ++i) {
    if (keys[i] & kHandleKey) continue;
    void** var = reinterpret_cast<void**>(keys[i]);
    if (reinterpret_cast<Addr>(*var) == from_data) *var = reinterpret_cast<void*>(to_data);
  }
}

}  // namespace qpx::core::heap

namespace qpx::core {

using namespace heap;

sbyte VolatileRegister(std::uintptr_t key, void* block) {
  EnsureHeap();
  if (!Usable()) return 0;
  Addr s = UsedBlockAt(block);
  if (!s || (Word(s) & kVolatileMark)) return 0;
  // One owner, one block: a second key for the same owner would strand the
  // first block.
  if (FindKey(key) >= 0) return 0;
  if (g.registry_count + 1 > g.registry_capacity) {
    const dword bytes = (g.registry_capacity + kRegistryStep) * dword(sizeof(Addr));
    const Addr largest = LargestFree();
    if (!(largest && SizeOf(largest) >= bytes) && bytes > Untouched()) return 0;
    if (g.registry_capacity == 0) {
      QPXMemHandles::MallocPtr(g.registry, bytes);
    } else {
      QPXMemHandles::ReallocPtr(g.registry, bytes);
    }
    const Addr* keys = RegistryKeys();
    if (!keys || QPXMem::GetPtrSize(keys) < bytes) return 0;
    g.registry_capacity += kRegistryStep;
    s = UsedBlockAt(block);
    if (!s) return 0;
  }
  RegistryKeys()[g.registry_count++] = key;
  SetMarks(s, kVolatileMark, kSwapableMark);
  return 1;
}

void VolatileUnregisterKey(std::uintptr_t key, void* block) {
  if (!g.raw) return;
  const long i = FindKey(key);
  if (i < 0) return;
  const Addr s = block ? UsedBlockAt(block) : KeyBlock(key);
  if (s) SetMarks(s, 0, kVolatileMark);
  RemoveKeyAt(dword(i));
}

void VolatileEmpty() {
  if (!g.raw) return;
  const Addr* keys = RegistryKeys();
  for (dword i = 0; keys && i < g.registry_count; ++i) {
    if (const Addr s = KeyBlock(keys[i])) SetMarks(s, 0, kVolatileMark);
  }
  g.registry_count = 0;
  g.defer_shrink = false;
  g.shrink_pending = false;
  ShrinkStorage();
}

std::size_t VolatileCount() { return g.registry_count; }

}  // namespace qpx::core

// --- the volatile variants of the allocator ---------------------------------------------

using namespace qpx::core::heap;

void QPXMEMTmp::MallocVolatile(void** var, dword size, const char* file, int line) {
  if (!var) return;
  *var = MallocAt(size, file, line);
  if (*var) QPXMem::SetVolatile(var);
}

void QPXMEMTmp::ReallocVolatile(void** var, dword size, const char* file, int line) {
  if (!var) return;
  qpx::core::EnsureHeap();
  if (!Usable()) return;
  if (!*var) {
    MallocVolatile(var, size, file, line);
    return;
  }
  if (size == 0) {
    FreeVolatile(var, file, line);
    return;
  }
  const Addr key = reinterpret_cast<Addr>(var);
  const bool registered = FindKey(key) >= 0;
  const Addr saved_pin = g.pinned_key;
  if (registered) g.pinned_key = key;
  void* q = ReallocAt(*var, size, file, line, registered);
  g.pinned_key = saved_pin;
  if (q) *var = q;
}

void QPXMEMTmp::FreeVolatile(void** var, const char*, int) {
  if (!var || !*var) return;
  qpx::core::EnsureHeap();
  if (!Usable()) return;
  for (dword i = 0; i < g.not_deletable_count; ++i) {
    if (g.not_deletable[i] == *var) return;
  }
  qpx::core::VolatileUnregisterKey(reinterpret_cast<Addr>(var), *var);
  FreeAt(*var);
  *var = nullptr;
}

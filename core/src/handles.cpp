// The handle table: 16-bit handles onto pointer-wide entries, a LIFO chain of
// free entries, and the block marks that go with owning a block.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "extender/extender.h"
#include "internal.h"
#include "swap_internal.h"

QPXMemHandles::Array QPXMemHandles::Handles = {nullptr, 0, 0};
word QPXMemHandles::NextFree = QPX_NULL_HANDLE;
dword QPXMemHandles::NGetPtr = 0;
dword QPXMemHandles::NAddCheckPtr = 0;

namespace {

using Entry = QPXMemHandles::Array::VoidPointer;

constexpr std::uintptr_t kStateBits =
    QPXMemHandles::kFree | QPXMemHandles::kSwapped | QPXMemHandles::kGuard;
// Handle 0xFFFF is the null handle, so entries 0..0xFFFD are all there is;
// the 16-bit capacity stops one short of a fourth full step.
constexpr dword kMaxEntries = 0xFFFE;
constexpr dword kMaxCapacity = 0xFFFF;

bool IsResident(std::uintptr_t v) {
  return v != 0 && !(v & (QPXMemHandles::kFree | QPXMemHandles::kSwapped));
}

void NoMoreHandles() {
  std::cout << "\n\nERROR: QPXMemHandles, no more handles available.\n\n" << std::flush;
  QPXMem::CallDebugger();
}

// An address whose low two bits or top bit are set would read back as a
// swapped, guarded or free entry.
bool Storable(const void* p) {
  if ((reinterpret_cast<std::uintptr_t>(p) & kStateBits) == 0) return true;
  std::cout << "ERROR: QPXMemHandles, address " << p << " cannot be held by a handle.\n"
            << std::flush;
  return false;
}

// The entry array reserves the whole 16-bit range once, every entry past
// `used` reading as free, so that the inline GetPtr needs no bounds test:
// handle 0 lands on entry 0xFFFF and the null handle on 0xFFFE, both free
// forever. `capacity` still counts the table in 16,384-entry steps.
constexpr dword kTableEntries = 0x10000;

bool Reserve() {
  auto& t = QPXMemHandles::Handles;
  if (t.entries) return true;
  auto* table = static_cast<Entry*>(qpx::pc::ProcessHeapAlloc(kTableEntries * sizeof(Entry)));
  if (!table) return false;
  for (dword i = 0; i < kTableEntries; ++i) table[i].value = QPXMemHandles::kFree | 0xFFFF;
  t.entries = table;
  return true;
}

bool Grow() {
  auto& t = QPXMemHandles::Handles;
  if (!Reserve()) return false;
  dword capacity = QPXMemHandles::kGrowStep * (dword(t.used) / QPXMemHandles::kGrowStep + 1);
  if (capacity > kMaxCapacity) capacity = kMaxCapacity;
  t.capacity = word(capacity);
  return true;
}

// Takes the head of the free chain, else a new entry at the end. Returns the
// entry index, or kMaxEntries when none can be had (after the report).
dword TakeEntry() {
  auto& t = QPXMemHandles::Handles;
  const word head = QPXMemHandles::NextFree;
  if (head != QPX_NULL_HANDLE) {
    if (head < t.used && t.entries[head].isFree()) {
      QPXMemHandles::NextFree = word(t.entries[head].value & 0xFFFF);
      return head;
    }
    QPXMemHandles::NextFree = QPX_NULL_HANDLE;  // a broken chain is dropped, not followed
  }
  if (t.used >= kMaxEntries || (t.used == t.capacity && !Grow())) {
    NoMoreHandles();
    return kMaxEntries;
  }
  return t.used++;
}

word NewHandle(void* p, bool is_block = false) {
  const dword index = TakeEntry();
  if (index == kMaxEntries) return QPX_NULL_HANDLE;
  QPXMemHandles::Handles.entries[index] = p;
  qpx::core::OwnersAdd(index, reinterpret_cast<std::uintptr_t>(p), is_block);
  return word(index + 1);
}

// The entry of a valid handle that is in use (not on the free chain), or null.
Entry* UsedEntry(word h) {
  if (!QPXMemHandles::IsValid(h)) return nullptr;
  Entry* e = &QPXMemHandles::Handles.entries[h - 1];
  return e->isFree() ? nullptr : e;
}

void Release(Entry* e, word h) {
  qpx::core::OwnersRemove(dword(h - 1), e->value);
  *e = QPXMemHandles::NextFree;  // free, linked to the old head
  QPXMemHandles::NextFree = word(h - 1);
}

}  // namespace

word QPXMemHandles::AddPtr(void* p) {
  if (!Storable(p)) return QPX_NULL_HANDLE;
  if (p && qpx::core::IsValidBlock(p)) qpx::core::MarkMovable(p);
  return NewHandle(p);
}

word QPXMemHandles::AddCheckPtr(void* p) {
  if (p) {
    const dword owner = qpx::core::OwnedHandleOf(reinterpret_cast<std::uintptr_t>(p));
    if (owner != qpx::core::kNoOwner) return word(owner + 1);
    const std::uintptr_t want = reinterpret_cast<std::uintptr_t>(p);
    for (dword i = 0; i < Handles.used; ++i) {
      const std::uintptr_t v = Handles.entries[i].value;
      if (IsResident(v) && (v & ~kGuard) == want) return word(i + 1);
    }
  }
  return AddPtr(p);
}

word QPXMemHandles::CreateAlias(void* p) {
  if (!Storable(p)) return QPX_NULL_HANDLE;
  return NewHandle(p);
}

void* QPXMemHandles::SwapInPtr(word h) {
  if (!IsValid(h)) return nullptr;
  Entry& e = Handles.entries[h - 1];
  if (e.isSwapped()) e.swapIn();
  // The swap-in may have grown the table; read the entry again.
  const std::uintptr_t v = Handles.entries[h - 1].value;
  return IsResident(v) ? reinterpret_cast<void*>(v & ~kGuard) : nullptr;
}

// A free entry is refused: storing into it would cut the free chain.
sbyte QPXMemHandles::SetPtr(word h, void* p) {
  Entry* e = UsedEntry(h);
  if (!e || !Storable(p)) return 0;
  if (e->isSwapped()) qpx::core::RemoveSwapFile(dword(h - 1), e->value);
  qpx::core::OwnersRemove(dword(h - 1), e->value);
  *e = p;
  qpx::core::OwnersAdd(dword(h - 1), reinterpret_cast<std::uintptr_t>(p));
  return 1;
}

// Invalid handles and entries that are already free are left alone, so a
// second RemoveHandle cannot put an entry on the chain twice.
void QPXMemHandles::RemoveHandle(word& h) {
  Entry* e = UsedEntry(h);
  if (e) {
    const std::uintptr_t v = e->value;
    if (e->isSwapped()) {
      qpx::core::RemoveSwapFile(dword(h - 1), v);
    } else if (v != 0) {
      void* block = reinterpret_cast<void*>(v & ~kGuard);
      if (qpx::core::IsValidBlock(block)) {
        qpx::core::ClearMovableSwapable(block);
        // A registration under a handle that is gone would later discard
        // whatever the handle number names next.
        if (qpx::core::BlockIsVolatile(block))
          qpx::core::VolatileUnregisterKey(qpx::core::kHandleKey | h, block);
      }
    }
    Release(e, h);
  }
  h = QPX_NULL_HANDLE;
}

void QPXMemHandles::RemoveAlias(word& h) {
  if (Entry* e = UsedEntry(h)) Release(e, h);
  h = QPX_NULL_HANDLE;
}

void QPXMemHandles::FreePtr(word h) {
  Entry* e = UsedEntry(h);
  if (!e) return;
  // Bit 1 is the guard only on a resident entry; on a swapped-out one it
  // belongs to the swap number.
  const std::uintptr_t v = e->isSwapped() ? e->value : e->value & ~kGuard;
  if (v == 0) return;
  qpx::core::OwnersRemove(dword(h - 1), e->value);
  e->value = 0;
  if (v & kSwapped) {
    qpx::core::RemoveSwapFile(dword(h - 1), v);
    return;
  }
  void* block = reinterpret_cast<void*>(v);
  // Only managed blocks go back to the heap: anything else reached through
  // a handle (an alias) is owned elsewhere.
  if (!qpx::core::IsValidBlock(block)) return;
  if (!qpx::core::BlockIsMovable(block)) qpx::core::ClearCompactionFlag();
  qpx::core::ClearMovableSwapable(block);
  if (qpx::core::BlockIsVolatile(block))
    qpx::core::VolatileUnregisterKey(qpx::core::kHandleKey | h, block);
  QPXMEMTmp::Free(block);
}

bool QPXMemHandles::PinForEnd(word h) {
  Entry* e = UsedEntry(h);
  if (!e || e->isSwapped()) return false;
  const std::uintptr_t v = e->value & ~kGuard;
  if (v == 0) return false;
  void* block = reinterpret_cast<void*>(v);
  if (!qpx::core::IsValidBlock(block)) return false;
  if (!qpx::core::BlockIsMovable(block)) qpx::core::ClearCompactionFlag();
  qpx::core::ClearMovableSwapable(block);
  if (qpx::core::BlockIsVolatile(block))
    qpx::core::VolatileUnregisterKey(qpx::core::kHandleKey | h, block);
  return true;
}

// Objects owned through handles: their blocks come from the managed heap.
void* QPXManaged::operator new(std::size_t size) noexcept {
  return QPXMEMTmp::Malloc(dword(size), __FILE__, __LINE__);
}
void QPXManaged::operator delete(void* p) noexcept { QPXMEMTmp::Free(p, __FILE__, __LINE__); }

namespace {

template <class Alloc> void MallocInto(word& h, Alloc alloc) {
  void* p = alloc();
  if (!p) {
    // Only a size of 0, shut-down or a fatal stop get here: no block, no handle.
    h = QPX_NULL_HANDLE;
    return;
  }
  qpx::core::MarkMovable(p);
  h = NewHandle(p, true);
}

template <class Realloc> void ReallocEntry(word h, Realloc realloc) {
  if (!UsedEntry(h)) return;
  void* p = QPXMemHandles::GetPtr(h);  // swaps in
  bool was_volatile = false;
  if (p && qpx::core::IsValidBlock(p)) {
    // Nothing may move, swap or discard the block while it is being resized.
    qpx::core::ClearMovableSwapable(p);
    if (qpx::core::BlockIsVolatile(p)) {
      qpx::core::VolatileUnregisterKey(qpx::core::kHandleKey | h, p);
      was_volatile = true;
    }
  }
  void* q = realloc(p);
  qpx::core::OwnersRemove(dword(h - 1), QPXMemHandles::Handles.entries[h - 1].value);
  QPXMemHandles::Handles.entries[h - 1] = q;
  qpx::core::OwnersAdd(dword(h - 1), reinterpret_cast<std::uintptr_t>(q), q != nullptr);
  if (!q) return;
  qpx::core::MarkMovable(q);
  if (was_volatile) qpx::core::VolatileRegister(qpx::core::kHandleKey | h, q);
}

}  // namespace

void QPXMemHandles::MallocPtr(word& h, dword size) {
  MallocInto(h, [&] { return QPXMEMTmp::Malloc(size); });
}

void QPXMemHandles::MallocPtr(word& h, dword size, const char* file, int line) {
  MallocInto(h, [&] { return QPXMEMTmp::Malloc(size, file, line); });
}

void QPXMemHandles::ReallocPtr(word h, dword size) {
  ReallocEntry(h, [&](void* p) { return QPXMEMTmp::Realloc(p, size); });
}

void QPXMemHandles::ReallocPtr(word h, dword size, const char* file, int line) {
  ReallocEntry(h, [&](void* p) { return QPXMEMTmp::Realloc(p, size, file, line); });
}

// The checks and dumps of the table are handles_debug.cpp.

namespace qpx::core {

word FindHandleOf(const void* block) {
  const std::uintptr_t want = reinterpret_cast<std::uintptr_t>(block);
  if (!block) return QPX_NULL_HANDLE;
  for (dword i = 0; i < QPXMemHandles::Handles.used; ++i) {
    const std::uintptr_t v = QPXMemHandles::Handles.entries[i].value;
    if (IsResident(v) && (v & ~QPXMemHandles::kGuard) == want) return word(i + 1);
  }
  return QPX_NULL_HANDLE;
}

void ReserveHandleTable() {
  if (!Reserve()) {
    std::cerr << "\nERROR: unable to alloc the handle table.\n" << std::flush;
    std::exit(1);
  }
}

void ResetHandlesForTests() {
  auto& t = QPXMemHandles::Handles;
  if (t.entries) qpx::pc::ProcessHeapFree(t.entries);
  t.entries = nullptr;
  t.capacity = 0;
  ReserveHandleTable();
  t.used = 0;
  OwnersReset();
  QPXMemHandles::NextFree = QPX_NULL_HANDLE;
  QPXMemHandles::NGetPtr = 0;
  QPXMemHandles::NAddCheckPtr = 0;
  ResetSwapForTests();
}

}  // namespace qpx::core

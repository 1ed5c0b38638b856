// Block queries and marks: QPXMem's size and base queries, the volatile and
// swapable marks through pointers and handles, the allocator's IsValid and
// FindBase, and the mark primitives the handle table uses.
#include "heap_impl.h"

using namespace qpx::core::heap;

namespace {

// A header GetBase accepts: no free block with a mark only used blocks carry.
bool Plausible(Addr s) {
  if (!HeaderSound(s)) return false;
  const dword w = Word(s);
  return !((w & kFreeMark) && (w & (kMovableMark | kSwapableMark | kVolatileMark)));
}

// Stricter than Plausible: the blocks on both sides must look sound too. GetBase needs this
// because it probes addresses inside user data, where four bytes may look like a size word by
// chance.
bool PlausibleWithNeighbours(Addr s) {
  if (!Plausible(s)) return false;
  if (s != g.base) {
    const dword prev_size = Ld32(s - 4) & kSizeMask;
    // The footer below s is checked before it is used to step back. At s = base + 24 the block
    // before can hold at most 24 - 8 = 16 bytes; a larger value would put its start below the
    // base.
    if (prev_size > s - g.base - 8 || !Plausible(s - prev_size - 8)) return false;
  }
  const Addr next = NextOf(s);
  // The last block has only the top above it, where no block begins yet, so there is no header to
  // check.
  return next == g.top || Plausible(next);
}

// Goes through GetPtr, so even a plain query by handle may swap the block in. Callers treat 0 as
// nothing to do.
Addr HandleBlock(HAny<void> h) { return UsedBlockAt(QPXMemHandles::GetPtr(h.handle)); }

}  // namespace

// --- the handle table's primitives ----------------------------------------------------

namespace qpx::core {

// Accepts sound free blocks as well, unlike QPXMEMTmp::IsValid, which takes used blocks only.
bool IsValidBlock(const void* p) { return ValidBlockAt(p) != 0; }

// Here and below, marks change through SetMarks, which writes size word and footer alike; a mark
// set in only one of them would make the header checks fail.
void MarkMovable(void* p) {
  if (const Addr s = UsedBlockAt(p)) SetMarks(s, kMovableMark, 0);
}

void ClearMovableSwapable(void* p) {
  // The swapable mark goes too, since it is only allowed on a movable block.
  if (const Addr s = UsedBlockAt(p)) SetMarks(s, 0, kMovableMark | kSwapableMark);
}

bool BlockIsMovable(const void* p) {
  const Addr s = UsedBlockAt(p);
  return s && (Word(s) & kMovableMark);
}

bool BlockIsSwapable(const void* p) {
  const Addr s = UsedBlockAt(p);
  return s && (Word(s) & kSwapableMark);
}

bool BlockIsVolatile(const void* p) {
  const Addr s = UsedBlockAt(p);
  return s && (Word(s) & kVolatileMark);
}

// Only a movable block may be swapped; a volatile one is not, because
// swapping it out would leave its registry key without a block.
void SetSwapableMark(void* p) {
  const Addr s = UsedBlockAt(p);
  if (!s) return;
  const dword w = Word(s);
  if ((w & kMovableMark) && !(w & kVolatileMark)) SetMarks(s, kSwapableMark, 0);
}

void ClearSwapableMark(void* p) {
  if (const Addr s = UsedBlockAt(p)) SetMarks(s, 0, kSwapableMark);
}

}  // namespace qpx::core

// --- QPXMem --------------------------------------------------------------------------

dword QPXMem::GetPtrSize(const void* p) {
  qpx::core::EnsureHeap();
  const Addr s = UsedBlockAt(p);
  // This is the size of the block, which can exceed the request: a rest too small to split off
  // stays in it.
  return s ? SizeOf(s) : 0;
}

// The size of the free block that would result from freeing p now. A used block of 32 between free
// ones of 16 and 24 gives 32 + (16 + 8) + (24 + 8) = 88, as each merge also gains one size word
// and one footer.
dword QPXMem::GetLatentFreePtrSize(const void* p) {
  qpx::core::EnsureHeap();
  const Addr s = UsedBlockAt(p);
  if (!s) return 0;
  dword size = SizeOf(s);
  // The first block has no footer below it to read.
  if (s != g.base) {
    const Addr prev = PrevOf(s);
    if (IsFree(prev)) size += SizeOf(prev) + 8;
  }
  const Addr next = NextOf(s);
  if (next != g.top && IsFree(next)) size += SizeOf(next) + 8;
  return size;
}

// May also return the data of a free block, since Plausible lets unmarked free blocks through;
// FindBase gives null for those.
void* QPXMem::GetBase(const void* p) {
  qpx::core::EnsureHeap();
  const Addr a = reinterpret_cast<Addr>(p);
  if (!g.raw || a < g.base + 4 || a >= g.top) return nullptr;
  // An aligned p with a plausible header in front is taken as a base at once, without a look at
  // its neighbours.
  if ((a & 7) == 0 && Plausible(a - 4)) return const_cast<void*>(p);
  // Candidate data pointers from p downwards on the 8-byte grid.
  for (Addr d = a & ~Addr(7); d >= g.base + 4; d -= 8) {
    if (PlausibleWithNeighbours(d - 4)) return reinterpret_cast<void*>(d);
  }
  return nullptr;
}

// Labels are not kept: SetPtrData drops its text and this returns null for any block.
void* QPXMem::GetPtrData(const void*) { return nullptr; }
void QPXMem::SetPtrData(const void*, const char*) {}

sbyte QPXMem::IsVolatile(const void* p) {
  qpx::core::EnsureHeap();
  return qpx::core::BlockIsVolatile(p) ? 1 : 0;
}

sbyte QPXMem::SetVolatile(void** owner) {
  qpx::core::EnsureHeap();
  if (!owner || !Usable()) return 0;
  // The key is the address of the owner's variable, not the block, so that a discard can null that
  // variable. It must therefore stay readable and writable while registered.
  return qpx::core::VolatileRegister(reinterpret_cast<Addr>(owner), *owner);
}

sbyte QPXMem::SetVolatile(HAny<void> h) {
  qpx::core::EnsureHeap();
  if (!Usable() || !h.isValid()) return 0;
  void* p = QPXMemHandles::GetPtr(h.handle);  // swaps in
  if (!p) return 0;
  // The top bit tells handle keys from variable addresses: with 64-bit addresses, handle 5 becomes
  // 0x8000000000000005.
  return qpx::core::VolatileRegister(qpx::core::kHandleKey | h.handle, p);
}

void QPXMem::ClrVolatile(void** owner) {
  qpx::core::EnsureHeap();
  if (!owner || !Usable()) return;
  qpx::core::VolatileUnregisterKey(reinterpret_cast<Addr>(owner), *owner);
}

void QPXMem::ClrVolatile(HAny<void> h) {
  qpx::core::EnsureHeap();
  if (!Usable() || !h.isValid()) return;
  qpx::core::VolatileUnregisterKey(qpx::core::kHandleKey | h.handle,
                                   QPXMemHandles::GetPtr(h.handle));
}

void QPXMem::SetSwapable(HAny<void> h) {
  qpx::core::EnsureHeap();
  const Addr s = HandleBlock(h);
  if (!s) return;
  const dword w = Word(s);
  // Same conditions as SetSwapableMark, but a block already marked is not written again.
  if ((w & kMovableMark) && !(w & (kSwapableMark | kVolatileMark))) SetMarks(s, kSwapableMark, 0);
}

sbyte QPXMem::IsSwapable(HAny<void> h) {
  qpx::core::EnsureHeap();
  const Addr s = HandleBlock(h);
  return s && (Word(s) & kSwapableMark) ? 1 : 0;
}

void QPXMem::ClrSwapable(HAny<void> h) {
  qpx::core::EnsureHeap();
  if (const Addr s = HandleBlock(h)) SetMarks(s, 0, kSwapableMark);
}

void QPXMem::ClrMovable(HAny<void> h) {
  qpx::core::EnsureHeap();
  const Addr s = HandleBlock(h);
  if (s && (Word(s) & kMovableMark)) SetMarks(s, 0, kMovableMark | kSwapableMark);
}

// --- QPXMEMTmp ----------------------------------------------------------------------

sbyte QPXMEMTmp::IsValid(const void* p) {
  qpx::core::EnsureHeap();
  return UsedBlockAt(p) ? 1 : 0;
}

void* QPXMEMTmp::FindBase(const void* p) {
  qpx::core::EnsureHeap();
  if (!Usable()) return nullptr;
  const Addr a = reinterpret_cast<Addr>(p);
  if (a < g.base + 4 || a >= g.top) return nullptr;
  for (Addr s = g.base; s < g.top; s = NextOf(s)) {
    // Checked before the size is used for the next step, so a damaged block ends the walk with
    // null.
    if (!HeaderSound(s)) return nullptr;
    const Addr data = DataOf(s);
    if (a < data) return nullptr;  // the size word itself
    // The extra 4 counts the footer as part of the block. With 16 data bytes, offsets 0 to 19
    // belong to it; 20 to 23 are the next size word and give null in the next round.
    if (a < data + SizeOf(s) + 4) return UsedBlockAt(PtrOf(s)) ? PtrOf(s) : nullptr;
  }
  return nullptr;
}

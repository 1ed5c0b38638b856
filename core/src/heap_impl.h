// Private to the managed heap (heap*.cpp, volatile*.cpp, compress*.cpp): the
// heap state and the block primitives they share. Nothing else includes it.
//
// Positions: a block is named by the address of its size word, S. Its data
// starts at S + 4 (8-aligned), its footer sits at S + 4 + size, and the next
// block's size word at S + size + 8. The "block start" of the free-list links
// and the size-class index is S - 4 (that is, data - 8).
#pragma once
#include <cstdint>
#include <cstring>

#include "internal.h"

namespace qpx::core::heap {

using Addr = std::uintptr_t;

constexpr dword kFreeMark = 1u;
constexpr dword kVolatileMark = 2u;
constexpr dword kSwapableMark = 1u << 30;
constexpr dword kMovableMark = 1u << 31;
constexpr dword kMarkBits = kFreeMark | kVolatileMark | kSwapableMark | kMovableMark;
constexpr dword kSizeMask = 0x3FFFFFFCu;  // bits 2-29
constexpr dword kMaxBlock = 0x3FFFFFF8u;  // largest size a size word can carry
constexpr dword kMinBlock = 8;
constexpr dword kSplitMin = 12;           // split only when the rest is at least this
constexpr int kClasses = 32;
constexpr Addr kLinkTag = kHandleKey;     // top bit of a free-list link
constexpr Addr kIndexHead = ~Addr(0);     // index entry: class starts at the list head
constexpr dword kNotDeletableMax = 1024;
// Exact-size buckets for free blocks below this size (one per 8 bytes).
constexpr dword kBucketLimit = 8192;
constexpr int kBuckets = int(kBucketLimit / 8);
constexpr dword kRegistryStep = 64;       // registry entries per growth step

struct State {
  Addr raw = 0;    // from the process heap
  Addr base = 0;   // first size word; base + 4 is 8-aligned
  Addr end = 0;    // base + size
  Addr top = 0;    // where the next carved block's size word goes
  dword size = 0;  // heap size in bytes
  bool set_up = false;
  bool shut_down = false;
  bool compacted = false;  // compaction flag

  Addr free_head = 0;  // S of the first (smallest) free block, 0 when empty
  Addr free_tail = 0;  // S of the last (largest) free block
  Addr index[kClasses] = {};
  // Beside the list, to find places in it without walking: the first free
  // block of each exact size below kBucketLimit, and a bit per non-empty
  // bucket. Free blocks of 16 bytes or more also keep a back link (S of the
  // block before them, 0 at the head) in their second data word.
  Addr bucket[kBuckets] = {};
  std::uint64_t bucket_bits[kBuckets / 64] = {};
  std::uint32_t bucket_words = 0;  // bit w: bucket_bits[w] is not 0

  const void* not_deletable[kNotDeletableMax] = {};
  dword not_deletable_count = 0;

  // Out-of-memory request.
  bool request_active = false;
  bool request_done = false;
  dword request_size = 0;

  // Volatile registry: keys in a managed block behind a handle.
  word registry = 0xFFFF;
  dword registry_count = 0;
  dword registry_capacity = 0;  // entries
  sdword round_robin = 0;
  Addr pinned_key = 0;          // a key being resized, never discarded meanwhile
  bool defer_shrink = false;    // compaction walks the blocks: keep the registry put
  bool shrink_pending = false;
};

extern State g;

// --- words ----------------------------------------------------------------------
inline dword Ld32(Addr a) {
  dword v;
  std::memcpy(&v, reinterpret_cast<const void*>(a), sizeof v);
  return v;
}
inline void St32(Addr a, dword v) { std::memcpy(reinterpret_cast<void*>(a), &v, sizeof v); }
inline Addr LdAddr(Addr a) {
  Addr v;
  std::memcpy(&v, reinterpret_cast<const void*>(a), sizeof v);
  return v;
}
inline void StAddr(Addr a, Addr v) { std::memcpy(reinterpret_cast<void*>(a), &v, sizeof v); }

inline dword Word(Addr s) { return Ld32(s); }
inline dword SizeOf(Addr s) { return Ld32(s) & kSizeMask; }
inline bool IsFree(Addr s) { return (Ld32(s) & kFreeMark) != 0; }
inline Addr NextOf(Addr s) { return s + SizeOf(s) + 8; }
inline Addr PrevOf(Addr s) { return s - (Ld32(s - 4) & kSizeMask) - 8; }
inline Addr DataOf(Addr s) { return s + 4; }
inline void* PtrOf(Addr s) { return reinterpret_cast<void*>(s + 4); }
// Size word and footer together; the footer's place follows from the new size.
inline void SetWord(Addr s, dword w) {
  St32(s, w);
  St32(s + 4 + (w & kSizeMask), w);
}
inline void SetMarks(Addr s, dword set, dword clear) { SetWord(s, (Word(s) & ~clear) | set); }
// The free list's next block (S), 0 at the end.
inline Addr NextFreeOf(Addr s) {
  const Addr start = LdAddr(DataOf(s)) & ~kLinkTag;
  return start ? start + 4 : 0;
}
// The back link of a free block of 16 bytes or more.
inline Addr PrevFreeLink(Addr s) { return LdAddr(DataOf(s) + 8); }
inline int ClassOf(dword size) { return 31 - __builtin_clz(size | 1); }
inline dword RoundSize(dword n) { return (n + 7u) & ~dword(7); }

// --- state ----------------------------------------------------------------------
bool Usable();
dword Untouched();

// --- block checks ---------------------------------------------------------------------
// A size word at s (on the 8-byte grid) that describes a block lying wholly
// below the top, with a matching footer.
bool HeaderSound(Addr s);
// S of the used block whose data pointer is p, after checking its size word,
// footer and both neighbours; 0 for anything else (null, foreign, interior,
// unaligned, free, above the top).
Addr UsedBlockAt(const void* p);
// The valid-block test: used blocks as above, free blocks only while the
// heap is usable, with a tagged link, no movable or volatile mark, and found
// on the free list.
Addr ValidBlockAt(const void* p);
bool OnFreeList(Addr s);

// --- free list ------------------------------------------------------------------------
void Insert(Addr s);  // free mark set, other marks cleared, index kept exact
void Unlink(Addr s);
// Makes s (size and marks already in place) a free block: coalesces with its
// free neighbours, or lowers the top when it is the last block.
void Release(Addr s);
// Block s keeps its marks and gets size r; a rest of 12 bytes or more becomes
// a free block behind it.
void SplitRest(Addr s, dword r);
Addr TryAlloc(dword r);  // best fit, else carved at the top; 0 when neither
void LowerTop(Addr s);
Addr LargestFree();      // S of the largest free block, 0 when none

// --- allocator entry points with the caller's position (file may be null) -------------
void* MallocAt(dword size, const char* file, int line);
// keep_volatile: ReallocVolatile, whose registration stays where it is.
void* ReallocAt(void* p, dword size, const char* file, int line, bool keep_volatile);
void FreeAt(void* p);

// --- volatile registry (volatile.cpp) ---------------------------------------------------
// The keys, in registration order (exported for the tests, as internal.h's
// test entries are).
MEM_QV9M_API Addr* RegistryKeys();
Addr KeyBlock(Addr key);            // S of the key's block, 0 when none
long FindKey(Addr key);             // index, -1 when absent
long FindKeyOfBlock(Addr s);        // first key whose block is s, -1 when none
void RemoveKeyAt(dword i);          // closes the gap, shrinks the storage
void DiscardAt(dword i);            // frees the block, nulls the owner
bool ReleaseVolatile(dword need);   // the allocator's first recovery step
void FlushRegistryShrink();
// Moving a block: the owner variables of pointer keys follow it.
void RetargetPointerKeys(Addr from_data, Addr to_data);

}  // namespace qpx::core::heap

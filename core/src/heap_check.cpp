// A full structural check of the managed heap, for tests and the stress
// run: the block chain, the free list, the size-class index, coalescing and
// the volatile registry.
#include <string>
#include <unordered_set>

#include "heap_impl.h"

namespace qpx::core {

using namespace heap;

namespace {

// Leading zeros are dropped, but the last digit is kept even when nothing came before it, so 0
// gives 0x0 and 0x1f0 keeps its final zero.
std::string Hex(Addr a) {
  static const char digits[] = "0123456789abcdef";
  std::string s = "0x";
  bool started = false;
  for (int shift = int(sizeof(Addr) * 8) - 4; shift >= 0; shift -= 4) {
    const int d = int((a >> shift) & 15);
    if (d || started || shift == 0) {
      s += digits[d];
      started = true;
    }
  }
  return s;
}

bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// The offset is decimal and counts to the block's size word. The heap dumps print the data offset
// in hexadecimal, 4 higher: offset 16 here is 00000014 there.
std::string At(Addr s) { return " at offset " + std::to_string(s - g.base); }

}  // namespace

// Stops at the first broken rule, since later steps rely on earlier ones; why is written only on
// failure and may be null.
bool HeapSelfCheck(std::string* why) {
  if (!g.raw || !Usable()) return true;  // nothing to check
  if (g.base < g.raw || ((g.base + 4) & 7) != 0) return Fail(why, "base misaligned");
  if (g.top < g.base || g.top > g.end) return Fail(why, "top outside the region");

  // The block chain.
  std::unordered_set<Addr> free_blocks;
  bool prev_free = false;
  Addr last = 0;
  for (Addr s = g.base; s < g.top; s = NextOf(s)) {
    const dword w = Word(s);
    const dword size = w & kSizeMask;
    if (size < kMinBlock || (size & 7) != 0) return Fail(why, "bad size" + At(s));
    // The 8 bytes are the size word and the footer. This must come before the footer read and the
    // step to the next block, which both trust size.
    if (size > g.top - s - 8) return Fail(why, "block passes the top" + At(s));
    // The whole word is compared, so a mark changed in the size word must be changed in the footer
    // too.
    if (Ld32(s + 4 + size) != w) return Fail(why, "footer differs from size word" + At(s));
    if (w & kFreeMark) {
      if (w & (kVolatileMark | kSwapableMark | kMovableMark)) {
        return Fail(why, "free block with marks" + At(s));
      }
      if (!(LdAddr(DataOf(s)) & kLinkTag)) return Fail(why, "free link untagged" + At(s));
      if (prev_free) return Fail(why, "two free blocks side by side" + At(s));
      free_blocks.insert(s);
    } else if ((w & kSwapableMark) && !(w & kMovableMark)) {
      return Fail(why, "swapable block not movable" + At(s));
    }
    prev_free = (w & kFreeMark) != 0;
    last = s;
  }
  // A free block at the end must be given back by lowering top, not kept in the chain.
  if (last && prev_free) return Fail(why, "last block is free" + At(last));

  // The free list: exactly the free blocks, ascending.
  std::size_t listed = 0;
  dword prev_size = 0;
  Addr prev = 0;
  Addr expect[kClasses] = {};
  Addr expect_bucket[kBuckets] = {};
  for (Addr s = g.free_head; s; prev = s, s = NextFreeOf(s)) {
    // Membership is tested before anything is read through s, so a stray link is reported and not
    // followed.
    if (!free_blocks.count(s)) return Fail(why, "free list names no free block: " + Hex(s));
    if (++listed > free_blocks.size()) return Fail(why, "free list loops");
    const dword size = SizeOf(s);
    if (size < prev_size) return Fail(why, "free list out of order" + At(s));
    const int c = ClassOf(size);
    // An index entry holds the predecessor of its class's first block, less 4. If A and B share a
    // class and C opens the next, the entries are kIndexHead and B - 4. Classes without free
    // blocks stay 0.
    if (!prev || ClassOf(prev_size) != c) expect[c] = prev ? prev - 4 : kIndexHead;
    if (size >= 16 && PrevFreeLink(s) != prev) return Fail(why, "free back link wrong" + At(s));
    // Each bucket points to the first free block of one exact size: size 24 goes to bucket 3.
    // Ascending order keeps equal sizes together, so a change of size marks that first block.
    if (size < kBucketLimit && (!prev || prev_size != size)) expect_bucket[size >> 3] = s;
    prev_size = size;
  }
  for (int b = 0; b < kBuckets; ++b) {
    // Bucket 70, for example, is bit 6 of word 1.
    const bool bit = (g.bucket_bits[b >> 6] >> (b & 63)) & 1;
    if (g.bucket[b] != expect_bucket[b] || bit != (expect_bucket[b] != 0)) {
      return Fail(why, "size bucket " + std::to_string(b * 8) + " wrong");
    }
  }
  for (int w = 0; w < kBuckets / 64; ++w) {
    if (((g.bucket_words >> w) & 1) != (g.bucket_bits[w] != 0)) {
      return Fail(why, "bucket summary word wrong");
    }
  }
  // The loop check above caps listed, so this subtraction cannot wrap.
  if (listed != free_blocks.size()) {
    return Fail(why, std::to_string(free_blocks.size() - listed) + " free blocks not listed");
  }
  // After the walk prev is the last listed block, or 0 for an empty list.
  if (g.free_tail != prev) return Fail(why, "free list tail wrong");
  for (int c = 0; c < kClasses; ++c) {
    if (g.index[c] != expect[c]) {
      return Fail(why, "size-class index entry " + std::to_string(c) + " is " + Hex(g.index[c]) +
                           ", should be " + Hex(expect[c]));
    }
  }

  // The volatile registry.
  if (g.registry_count > g.registry_capacity) return Fail(why, "registry count above capacity");
  if (g.registry_capacity) {
    const Addr* keys = RegistryKeys();
    if (!keys) return Fail(why, "registry storage lost");
    // Proves that the key reads below stay inside the storage.
    if (QPXMem::GetPtrSize(keys) < g.registry_capacity * sizeof(Addr)) {
      return Fail(why, "registry storage too small");
    }
    for (dword i = 0; i < g.registry_count; ++i) {
      const Addr s = KeyBlock(keys[i]);
      if (!s) return Fail(why, "registry key " + Hex(keys[i]) + " names no valid block");
      if (!(Word(s) & kVolatileMark)) {
        return Fail(why, "registry key " + Hex(keys[i]) + " names a block not volatile");
      }
      for (dword j = 0; j < i; ++j) {
        if (keys[j] == keys[i]) return Fail(why, "registry key twice: " + Hex(keys[i]));
      }
    }
  }
  return true;
}

}  // namespace qpx::core

// The first megabyte of the virtual PC and DOS's allocator over it.
//
// Below segment 0x0800 lie the interrupt table, the BIOS data area and DOS
// itself; from 0x0800 up to 0x9FFF is the free arena; 0xA000 starts the video
// window. The arena is a chain of DOS memory control blocks (MCBs) kept in
// the memory itself, as DOS keeps them: byte 0 'M' (more follow) or 'Z'
// (last), word 1 owner (0 = free), word 3 size in paragraphs, bytes 8-15 the
// owner's name. A program that overruns its block destroys the chain exactly
// as under DOS, and the allocator then answers error 7.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "extender/extender.h"

namespace qpx::pc {
namespace {

constexpr std::uint32_t kMegabyte = 0x100000;
constexpr std::uint32_t kWindowBase = 0xA0000;
constexpr std::uint32_t kWindowEnd = 0xB0000;
constexpr std::uint16_t kArenaStart = 0x0800;  // first MCB
constexpr std::uint16_t kArenaEnd = 0xA000;    // first paragraph past the arena
constexpr std::uint16_t kOwnerProgram = 0x0700;  // the PSP our allocations belong to
constexpr std::uint8_t kMcbMore = 'M';
constexpr std::uint8_t kMcbLast = 'Z';

constinit std::uint8_t g_memory[kMegabyte] = {};
constinit std::atomic<VideoWindow*> g_window{nullptr};
constinit std::mutex g_arena_mutex;
constinit bool g_arena_ready = false;  // guarded by g_arena_mutex

struct Mcb {
  std::uint8_t type;
  std::uint16_t owner;
  std::uint16_t size;
};

std::uint16_t Get16(std::uint32_t lin) { return std::uint16_t(g_memory[lin] | g_memory[lin + 1] << 8); }
void Put16(std::uint32_t lin, std::uint16_t v) {
  g_memory[lin] = std::uint8_t(v);
  g_memory[lin + 1] = std::uint8_t(v >> 8);
}

Mcb ReadMcb(std::uint16_t seg) {
  const std::uint32_t lin = std::uint32_t(seg) * 16;
  return {g_memory[lin], Get16(lin + 1), Get16(lin + 3)};
}

void WriteMcb(std::uint16_t seg, const Mcb& m, const char* name = nullptr) {
  const std::uint32_t lin = std::uint32_t(seg) * 16;
  g_memory[lin] = m.type;
  Put16(lin + 1, m.owner);
  Put16(lin + 3, m.size);
  std::memset(&g_memory[lin + 5], 0, 11);
  if (name) std::memcpy(&g_memory[lin + 8], name, std::min<std::size_t>(std::strlen(name), 8));
}

// Caller holds g_arena_mutex.
void EnsureArenaLocked() {
  if (g_arena_ready) return;
  WriteMcb(kArenaStart, {kMcbLast, 0, std::uint16_t(kArenaEnd - kArenaStart - 1)});
  g_arena_ready = true;
}

// Next MCB after `seg`, or 0 after the last; false when the chain is broken.
bool NextMcb(std::uint16_t seg, const Mcb& m, std::uint16_t* next) {
  if (m.type != kMcbMore && m.type != kMcbLast) return false;
  const std::uint32_t after = std::uint32_t(seg) + 1 + m.size;
  if (m.type == kMcbLast) {
    *next = 0;
    return after == kArenaEnd;
  }
  if (after >= kArenaEnd) return false;
  *next = std::uint16_t(after);
  return true;
}

// Absorbs the free blocks that follow free block `seg` into it.
bool MergeFollowing(std::uint16_t seg, Mcb* m) {
  while (m->type == kMcbMore) {
    std::uint16_t next;
    if (!NextMcb(seg, *m, &next)) return false;
    const Mcb n = ReadMcb(next);
    std::uint16_t dummy;
    if (!NextMcb(next, n, &dummy)) return false;
    if (n.owner != 0) break;
    m->size = std::uint16_t(m->size + 1 + n.size);
    m->type = n.type;
    WriteMcb(seg, *m);
  }
  return true;
}

// The pieces of [lin, lin + n) that lie in the first megabyte, split at the
// video window when a card is registered.
template <typename Plain, typename Window>
void ForEachPiece(std::uint32_t lin, std::size_t n, Plain plain, Window window) {
  if (lin >= kMegabyte) return;
  std::size_t left = std::min<std::size_t>(n, kMegabyte - lin);
  std::size_t done = 0;
  VideoWindow* card = g_window.load(std::memory_order_acquire);
  while (left > 0) {
    const std::uint32_t at = lin + std::uint32_t(done);
    std::size_t piece = left;
    const bool in_window = card && at >= kWindowBase && at < kWindowEnd;
    if (in_window)
      piece = std::min<std::size_t>(piece, kWindowEnd - at);
    else if (card && at < kWindowBase)
      piece = std::min<std::size_t>(piece, kWindowBase - at);
    if (in_window)
      window(card, at - kWindowBase, done, piece);
    else
      plain(at, done, piece);
    done += piece;
    left -= piece;
  }
}

std::size_t CutLength(std::uint32_t lin, std::size_t n) {
  return lin >= kMegabyte ? 0 : std::min<std::size_t>(n, kMegabyte - lin);
}

void ReadLinear(std::uint32_t lin, void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  ForEachPiece(
      lin, n, [&](std::uint32_t at, std::size_t done, std::size_t k) { std::memcpy(out + done, &g_memory[at], k); },
      [&](VideoWindow* c, std::uint32_t off, std::size_t done, std::size_t k) { c->Read(off, out + done, k); });
}

void WriteLinear(std::uint32_t lin, const void* src, std::size_t n) {
  const auto* in = static_cast<const std::uint8_t*>(src);
  ForEachPiece(
      lin, n, [&](std::uint32_t at, std::size_t done, std::size_t k) { std::memcpy(&g_memory[at], in + done, k); },
      [&](VideoWindow* c, std::uint32_t off, std::size_t done, std::size_t k) { c->Write(off, in + done, k); });
}

bool TouchesWindow(std::uint32_t lin, std::size_t n) {
  return n > 0 && lin < kWindowEnd && lin + n > kWindowBase;
}

}  // namespace

std::uint16_t DosAllocate(std::uint32_t paragraphs, std::uint16_t* segment,
                          std::uint32_t* largest_paragraphs) {
  std::lock_guard<std::mutex> lock(g_arena_mutex);
  EnsureArenaLocked();
  std::uint32_t largest = 0;
  for (std::uint16_t seg = kArenaStart; seg != 0;) {
    Mcb m = ReadMcb(seg);
    std::uint16_t next;
    if (!NextMcb(seg, m, &next)) return kDosErrArenaTrashed;
    if (m.owner == 0) {
      // DOS joins neighbouring free blocks while it looks for a fit.
      if (!MergeFollowing(seg, &m) || !NextMcb(seg, m, &next)) return kDosErrArenaTrashed;
      if (m.size >= paragraphs) {  // first fit
        if (m.size > paragraphs) {
          const auto rest = std::uint16_t(seg + 1 + paragraphs);
          WriteMcb(rest, {m.type, 0, std::uint16_t(m.size - paragraphs - 1)});
          m.type = kMcbMore;
          m.size = std::uint16_t(paragraphs);
        }
        m.owner = kOwnerProgram;
        WriteMcb(seg, m, "QPX");
        if (segment) *segment = std::uint16_t(seg + 1);
        if (largest_paragraphs) *largest_paragraphs = m.size;
        return 0;
      }
      largest = std::max<std::uint32_t>(largest, m.size);
    }
    seg = next;
  }
  if (largest_paragraphs) *largest_paragraphs = largest;
  return kDosErrInsufficientMemory;
}

std::uint16_t DosFree(std::uint16_t segment) {
  std::lock_guard<std::mutex> lock(g_arena_mutex);
  EnsureArenaLocked();
  std::uint16_t prev = 0;
  for (std::uint16_t seg = kArenaStart; seg != 0;) {
    Mcb m = ReadMcb(seg);
    std::uint16_t next;
    if (!NextMcb(seg, m, &next)) return kDosErrArenaTrashed;
    if (seg + 1 == segment) {
      if (m.owner == 0) return kDosErrInvalidBlock;
      m.owner = 0;
      WriteMcb(seg, m);
      if (!MergeFollowing(seg, &m)) return kDosErrArenaTrashed;
      if (prev != 0) {
        Mcb p = ReadMcb(prev);
        if (p.owner == 0 && !MergeFollowing(prev, &p)) return kDosErrArenaTrashed;
      }
      return 0;
    }
    if (seg + 1 > segment) break;  // the chain runs upwards: no block starts there
    prev = seg;
    seg = next;
  }
  return kDosErrInvalidBlock;
}

// The extender keeps no memory of its own back from DOS here, so there is
// nothing to return.
void DosGiveBack(std::uint32_t, std::uint32_t) {}

void CopyFromConventional(void* dst, std::uint32_t real_ptr, std::size_t n) {
  if (dst) ReadLinear(Linear(real_ptr), dst, n);
}

void CopyToConventional(std::uint32_t real_ptr, const void* src, std::size_t n) {
  if (src) WriteLinear(Linear(real_ptr), src, n);
}

void CopyWithinConventional(std::uint32_t dst_real_ptr, std::uint32_t src_real_ptr, std::size_t n) {
  const std::uint32_t dst = Linear(dst_real_ptr), src = Linear(src_real_ptr);
  n = std::min(CutLength(dst, n), CutLength(src, n));
  if (n == 0) return;
  if (g_window.load(std::memory_order_acquire) && (TouchesWindow(dst, n) || TouchesWindow(src, n))) {
    std::vector<std::uint8_t> buffer(n);
    ReadLinear(src, buffer.data(), n);
    WriteLinear(dst, buffer.data(), n);
  } else {
    std::memmove(&g_memory[dst], &g_memory[src], n);  // overlapping ranges copy as if buffered
  }
}

void FillConventional(std::uint32_t real_ptr, std::uint8_t value, std::size_t n) {
  ForEachPiece(
      Linear(real_ptr), n, [&](std::uint32_t at, std::size_t, std::size_t k) { std::memset(&g_memory[at], value, k); },
      [&](VideoWindow* c, std::uint32_t off, std::size_t, std::size_t k) { c->Fill(off, value, k); });
}

void StringFromConventional(char* dst, std::size_t dst_size, std::uint32_t real_ptr) {
  if (!dst || dst_size == 0) return;
  const std::uint32_t lin = Linear(real_ptr);
  const std::size_t limit = std::min(dst_size - 1, CutLength(lin, dst_size - 1));
  std::size_t i = 0;
  for (; i < limit; ++i) {
    ReadLinear(lin + std::uint32_t(i), &dst[i], 1);
    if (dst[i] == '\0') return;
  }
  dst[i] = '\0';
}

void StringToConventional(std::uint32_t real_ptr, const char* src) {
  if (src) WriteLinear(Linear(real_ptr), src, std::strlen(src) + 1);
}

std::size_t StringLengthConventional(std::uint32_t real_ptr) {
  const std::uint32_t lin = Linear(real_ptr);
  std::size_t n = 0;
  for (char c; lin + n < kMegabyte; ++n) {
    ReadLinear(lin + std::uint32_t(n), &c, 1);
    if (c == '\0') break;
  }
  return n;
}

void SetVideoWindow(VideoWindow* window) { g_window.store(window, std::memory_order_release); }
VideoWindow* GetVideoWindow() { return g_window.load(std::memory_order_acquire); }

}  // namespace qpx::pc

namespace qpx::pc {
namespace {
// The chain exists from load on, so a program that looks at the first MCB
// before its first allocation sees what DOS would show.
[[gnu::constructor]] void SetUpArena() {
  std::lock_guard<std::mutex> lock(g_arena_mutex);
  EnsureArenaLocked();
}
}  // namespace
}  // namespace qpx::pc

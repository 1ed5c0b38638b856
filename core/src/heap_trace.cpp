// The allocation statistics and the end-of-run report (QPXMem::CheckEnd).
//
// The allocator's paths report each block handed out, freed or resized in
// place; from that the running figures follow in a few adds: the data bytes
// and the number of blocks in use, the heap's carved length (base to top)
// and the slack inside it (bytes of the carved part no live block holds).
// The maxima are sampled after every event (a free before its release: the
// block turns into slack unless it is the last one, whose release lowers the
// top instead) and once more by the report.
//
// The report's list of unfreed memory is read from the heap itself into the
// leak-trace table of 20,000 (size, address) entries, taken from the process
// heap once the memory checks are set up (or by the first report): a block
// that compaction has moved is listed where it is now.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "extender/extender.h"
#include "heap_impl.h"
#include "memdebug_internal.h"

namespace qpx::core {

using namespace heap;

namespace {

struct Stats {
  long long current = 0;  // data bytes in blocks handed out and not freed
  long long count = 0;    // such blocks
  long long max_used = 0;
  long long max_slack = 0;
  long long max_space = 0;
  long long max_count = 0;
};

constinit Stats g_stats{};

struct TraceEntry {
  dword size;
  Addr address;
};
constexpr dword kTraceEntries = 20000;
constinit TraceEntry* g_trace = nullptr;

void Sample() {
  const long long space = g.raw ? (long long)(g.top - g.base) : 0;
  if (space > g_stats.max_space) g_stats.max_space = space;
  const long long slack = space - g_stats.current - 8 * g_stats.count;
  if (slack > g_stats.max_slack) g_stats.max_slack = slack;
}

void Count(long long bytes, long long blocks, bool sample) {
  g_stats.current += bytes;
  g_stats.count += blocks;
  if (g_stats.current > g_stats.max_used) g_stats.max_used = g_stats.current;
  if (g_stats.count > g_stats.max_count) g_stats.max_count = g_stats.count;
  if (sample) Sample();
}

void Out(const char* text) { std::fputs(text, stdout); }

}  // namespace

void* TraceMalloc(std::uintptr_t block) {
  Count(SizeOf(block), 1, true);
  return PtrOf(block);
}

void TraceFree(std::uintptr_t block) {
  Count(-(long long)SizeOf(block), -1, NextOf(block) != g.top);
}

void TraceResize(dword old_size, dword new_size) {
  Count((long long)new_size - (long long)old_size, 0, true);
}

void ResetAllocationStatsForTests() { g_stats = Stats{}; }

void ReserveTraceTable() {
  if (!g_trace) {
    g_trace = static_cast<TraceEntry*>(qpx::pc::ProcessHeapAlloc(kTraceEntries * sizeof(TraceEntry)));
  }
}

}  // namespace qpx::core

void QPXMem::CheckEnd(sbyte verbose) {
  using namespace qpx::core;
  EnsureHeap();
  if (!Usable()) return;
  Sample();
  ReserveTraceTable();

  // The unfreed blocks but the error stack, in address order.
  const Addr error_stack = reinterpret_cast<Addr>(QPXError::Error);
  dword listed = 0;
  unsigned long long bytes = 0;
  for (Addr s = g.base; s < g.top && HeaderSound(s); s = NextOf(s)) {
    if (IsFree(s) || DataOf(s) == error_stack) continue;
    bytes += SizeOf(s);
    if (g_trace && listed < kTraceEntries) g_trace[listed++] = {SizeOf(s), DataOf(s)};
  }
  if (listed) {
    Out("\n\nERROR: checkEnd, Not all allocated memory was freed, such as:\n");
    for (dword i = 0; i < listed; ++i) {
      std::printf("%s%08" PRIXPTR ", size: %" PRIu32, i ? "\t" : "", g_trace[i].address,
                  g_trace[i].size);
    }
    std::printf("\nThere were %llu Bytes.\n\n", bytes);
  }
  if (bytes) std::printf("\n\nERROR: checkEnd, Internal error: size not zero: %llu.\n\n", bytes);
  if (verbose) {
    std::printf("Maxima memory used: %lld [ kBytes ].\n", g_stats.max_used / 1024);
    std::printf("Maxima slack in temporary memory: %lld [ kBytes ].\n", g_stats.max_slack / 1024);
    std::printf("Maxima space used for temporary memory: %lld [ kBytes ].\n",
                g_stats.max_space / 1024);
    std::printf("Num of malloc: %" PRId32 ", num of free: %" PRId32 ".\n", QPXMem::MallocCount,
                QPXMem::FreeCount);
    std::printf("Maxima pointers allocated: %lld.\n", g_stats.max_count);
  }
  std::fflush(stdout);
}

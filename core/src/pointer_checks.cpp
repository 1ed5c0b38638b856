// The pointer checks __isValid, __isValidHeap, __findBase, __findHeapBase
// and the process-heap walk of QPXMem::InitMem.
//
// An address is classified in this order, with the host's address map in
// place of the DOS extender's flat layout:
//  1. below 0x1000 (null range) or above the top of the host's user address
//     space (which takes the part of 0x80000000..0xFFFFFFFF);
//  2. inside the managed heap: the used block holding it;
//  3. on the calling thread's live stack (from the check's own frame up to
//     the stack's top end): accepted;
//  4. inside a loaded segment of a program or library image: static data;
//  5. anything else: process-heap memory, looked up in the process heap's
//     entries when bit 1 of QPXDebug::Flags asks for detailed checks.
// On the host the stack lies above the images and the C library's heap, so
// the original's "below the stack's lowest megabyte" shortcut (its program
// image) and its "at or above the lowest process-heap entry" test would
// accept or misfile nearly everything; the image segments and the process
// heap's own entries say where an address belongs instead.
#include <cinttypes>
#include <cstdio>

#include "extender/extender.h"
#include "heap_impl.h"
#include "memdebug_internal.h"

namespace qpx::core {
// The stack top recorded by QPXMem::InitMem (heap.cpp), for hosts that
// cannot tell the thread's stack.
std::uintptr_t StackTop();
}  // namespace qpx::core

namespace {

using namespace qpx::core::heap;
namespace pc = qpx::pc;

constexpr Addr kNullRange = 0x1000;

// The header of a report, printed before its first message; later messages
// get a "DEBUG: " of their own.
class Report {
 public:
  Report(bool is_valid, const char* class_name, const char* operation, const void* base,
         dword size, const char* file, int line)
      : is_valid_(is_valid),
        class_(class_name ? class_name : ""),
        operation_(operation ? operation : ""),
        file_(file ? file : "<NONAME>"),
        line_(line),
        base_(base),
        size_(size) {}

  void Say(const char* text) {
    Begin();
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
  // text, the pointer, more (then ".\n" unless more ends the line itself).
  void SayPointer(const char* text, const void* p, const char* more = ".\n") {
    Begin();
    std::printf("%s%08" PRIXPTR "%s", text, reinterpret_cast<Addr>(p), more);
    std::fflush(stdout);
  }

 private:
  void Begin() {
    if (said_) {
      std::fputs("DEBUG: ", stdout);
      return;
    }
    said_ = true;
    std::printf("ERROR: %s failed! class: '%s', operation: '%s'.\nDEBUG: file: %s, line: %d",
                is_valid_ ? "isValid" : "findBase", class_, operation_, file_, line_);
    if (is_valid_) {
      std::printf("\nDEBUG: base: %08" PRIXPTR ", size: %" PRIu32 ".\nDEBUG: ",
                  reinterpret_cast<Addr>(base_), size_);
    } else {
      std::fputs("\nDEBUG: ", stdout);
    }
  }

  bool is_valid_;
  const char* class_;
  const char* operation_;
  const char* file_;
  int line_;
  const void* base_;
  dword size_;
  bool said_ = false;
};

// Step 1; true when the address is out of range (and reported).
bool OutOfRange(Addr a, Report& r) {
  if (a == 0) {
    r.Say("NULL pointer.\n");
  } else if (a < kNullRange) {
    r.SayPointer("Adress in range 0x0001..0x1000, ptr: ", reinterpret_cast<const void*>(a));
  } else if (a > pc::UserAddressTop()) {
    r.SayPointer("Adress in range 0x80000000..0xFFFFFFFF, ptr: ", reinterpret_cast<const void*>(a));
  } else {
    return false;
  }
  return true;
}

// The used block (S) whose data or footer holds a, 0 when none does.
Addr UsedBlockHolding(Addr a) {
  for (Addr s = g.base; s < g.top && HeaderSound(s); s = NextOf(s)) {
    if (a < DataOf(s)) return 0;  // its size word
    if (a < DataOf(s) + SizeOf(s) + 4) return IsFree(s) ? 0 : s;
  }
  return 0;
}

bool InManagedHeap(Addr a) { return g.raw && a >= g.base && a < g.end; }

// From this frame up to the top of the thread's stack.
__attribute__((noinline)) bool OnLiveStack(Addr a) {
  volatile char here = 0;
  const Addr low = reinterpret_cast<Addr>(&here);
  Addr high = 0;
  if (!pc::GetThreadStack(nullptr, &high)) high = qpx::core::StackTop();
  return a >= low && a < high;
}

// --- the process heap -------------------------------------------------------------

struct Lookup {
  Addr address;
  Addr entry;
  std::size_t size;
  bool found;
};

bool FindEntry(const pc::HeapWalkEntry& e, void* context) {
  auto* q = static_cast<Lookup*>(context);
  const Addr start = reinterpret_cast<Addr>(e.address);
  if (q->address >= start && (q->address < start + e.size || q->address == start)) {
    q->entry = start;
    q->size = e.size;
    q->found = true;
    return false;
  }
  return true;
}

const char* DamageText(pc::HeapWalkStatus status) {
  switch (status) {
    case pc::HeapWalkStatus::kBadNode: return "Heap had bad node/s.\n";
    case pc::HeapWalkStatus::kBadHeader: return "Heap header bad.\n";
    case pc::HeapWalkStatus::kNotInitialized: return "Heap not initialized.\n";
    case pc::HeapWalkStatus::kOk: break;
  }
  return nullptr;
}

// Unknown process-heap pointers already reported (bit 0 of the flags), with
// the largest size asked for; in the process heap itself.
struct Unknown {
  dword size;
  Addr address;
};
constinit Unknown* g_unknown = nullptr;
constinit dword g_unknown_count = 0;
constinit dword g_unknown_capacity = 0;
constexpr dword kUnknownStep = 64;

// True when the pointer was reported before for at least this size; else
// remembers it (or its larger size).
bool KnownUnknown(Addr a, dword size) {
  for (dword i = 0; i < g_unknown_count; ++i) {
    if (g_unknown[i].address != a) continue;
    if (size <= g_unknown[i].size) return true;
    g_unknown[i].size = size;
    return false;
  }
  if (g_unknown_count == g_unknown_capacity) {
    const dword capacity = g_unknown_capacity + kUnknownStep;
    void* grown = pc::ProcessHeapRealloc(g_unknown, capacity * sizeof(Unknown));
    if (!grown) return false;
    g_unknown = static_cast<Unknown*>(grown);
    g_unknown_capacity = capacity;
  }
  g_unknown[g_unknown_count++] = {size, a};
  return false;
}

// __isValidHeap / __findHeapBase after the range test.
void* HeapCheck(const void* p, dword size, bool is_valid, Report& r) {
  const Addr a = reinterpret_cast<Addr>(p);
  Lookup q{a, 0, 0, false};
  const pc::HeapWalkStatus status = pc::ProcessHeapWalk(FindEntry, &q);
  if (const char* damage = DamageText(status)) r.Say(damage);
  if (q.found) {
    if (is_valid && a + size > q.entry + q.size) {
      r.SayPointer("INVALID Heap ptr: ", p, "");
      std::printf(", base size: %zu.\n", q.size);
      std::fflush(stdout);
      return nullptr;
    }
    return is_valid ? const_cast<void*>(p) : reinterpret_cast<void*>(q.entry);
  }
  if (!(QPXDebug::Flags & 1) || !KnownUnknown(a, is_valid ? size : 0)) {
    if (is_valid) {
      r.SayPointer("isValid: Unknown pointer: ", p, "");
      std::printf(", resize: %" PRIu32 ".\n", size);
      std::fflush(stdout);
    } else {
      r.SayPointer("findBase: Unknown pointer: ", p);
    }
  }
  return is_valid ? const_cast<void*>(p) : nullptr;
}

void* Classify(const void* p, dword size, bool is_valid, const void* base, Report& r) {
  const Addr a = reinterpret_cast<Addr>(p);
  if (OutOfRange(a, r)) return is_valid ? const_cast<void*>(p) : nullptr;

  if (InManagedHeap(a)) {
    Addr s = 0;
    if (is_valid && base) {
      s = UsedBlockAt(base);
    } else if (!is_valid || (QPXDebug::Flags & 2)) {
      s = UsedBlockHolding(a);
    } else {
      return const_cast<void*>(p);  // no detailed checks asked for
    }
    if (!s) {
      r.SayPointer("QPXMem INVALID tmp ptr: ", p);
      return nullptr;
    }
    if (!is_valid) return PtrOf(s);
    if (a < DataOf(s) || a + size > DataOf(s) + SizeOf(s) + 4) {
      r.SayPointer("QPXMem INVALID tmp ptr: ", p, "");
      std::printf(", base size: %" PRIu32 ".\n", SizeOf(s));
      std::fflush(stdout);
      return nullptr;
    }
    return const_cast<void*>(p);
  }

  if (OnLiveStack(a)) return const_cast<void*>(p);

  Addr begin = 0, end = 0;
  if (pc::FindImageSegment(a, &begin, &end)) {
    if (is_valid && a + size > end) {
      r.SayPointer("INVALID static data ptr: ", p);
      return nullptr;
    }
    return const_cast<void*>(p);
  }

  if (!(QPXDebug::Flags & 2)) return const_cast<void*>(p);
  return HeapCheck(p, size, is_valid, r);
}

}  // namespace

namespace qpx::core {

void InitMemDebug() {
  ReserveTraceTable();
  Lookup q{0, 0, 0, false};
  const char* damage = DamageText(pc::ProcessHeapWalk(nullptr, &q));
  if (damage) {
    std::fprintf(stderr, "\n\nERROR: %s\n", damage);
    std::fflush(stderr);
  }
}

}  // namespace qpx::core

void* __isValid(const void* pointer, dword size, const char* class_name, const char* operation,
                const void* base, const char* file, int line) {
  if (!g.set_up) return const_cast<void*>(pointer);
  Report r(true, class_name, operation, base, size, file, line);
  return Classify(pointer, size, true, base, r);
}

void* __isValidHeap(const void* pointer, dword size, const char* class_name,
                    const char* operation, const void* base, const char* file, int line) {
  if (!g.set_up) return const_cast<void*>(pointer);
  Report r(true, class_name, operation, base, size, file, line);
  if (OutOfRange(reinterpret_cast<Addr>(pointer), r)) return const_cast<void*>(pointer);
  return HeapCheck(pointer, size, true, r);
}

void* __findBase(const void* pointer, const char* class_name, const char* operation,
                 const char* file, int line) {
  if (!g.set_up) return const_cast<void*>(pointer);
  Report r(false, class_name, operation, nullptr, 0, file, line);
  return Classify(pointer, 0, false, nullptr, r);
}

void* __findHeapBase(const void* pointer, const char* class_name, const char* operation,
                     const char* file, int line) {
  if (!g.set_up) return const_cast<void*>(pointer);
  Report r(false, class_name, operation, nullptr, 0, file, line);
  if (OutOfRange(reinterpret_cast<Addr>(pointer), r)) return nullptr;
  return HeapCheck(pointer, 0, false, r);
}

// The host's address map for the memory checks: the top of user space, the
// calling thread's stack, and the loaded segments of program and library
// images (ELF PT_LOAD segments, through dl_iterate_phdr).
#include <link.h>
#include <pthread.h>

#include <cstdint>

#include "extender/extender.h"

namespace qpx::pc {
namespace {

struct SegmentQuery {
  std::uintptr_t address;
  std::uintptr_t begin;
  std::uintptr_t end;
  bool found;
};

int VisitImage(dl_phdr_info* info, std::size_t, void* data) {
  auto* q = static_cast<SegmentQuery*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    const std::uintptr_t end = begin + ph.p_memsz;
    if (q->address >= begin && q->address < end) {
      q->begin = begin;
      q->end = end;
      q->found = true;
      return 1;  // stops the iteration
    }
  }
  return 0;
}

// pthread_getattr_np reads /proc/self/maps for the main thread: once per
// thread is enough.
constinit thread_local std::uintptr_t t_stack_low = 0;
constinit thread_local std::uintptr_t t_stack_high = 0;

}  // namespace

std::uintptr_t UserAddressTop() {
#if defined(__x86_64__)
  return 0x00007FFFFFFFFFFFull;  // 47-bit user space (4-level paging)
#elif defined(__aarch64__)
  return 0x0000FFFFFFFFFFFFull;  // 48-bit user space
#else
  return ~std::uintptr_t(0) >> 1;
#endif
}

bool GetThreadStack(std::uintptr_t* low, std::uintptr_t* high) {
  if (!t_stack_high) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* base = nullptr;
    std::size_t size = 0;
    const int r = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (r != 0 || !base || !size) return false;
    t_stack_low = reinterpret_cast<std::uintptr_t>(base);
    t_stack_high = t_stack_low + size;
  }
  if (low) *low = t_stack_low;
  if (high) *high = t_stack_high;
  return true;
}

bool FindImageSegment(std::uintptr_t address, std::uintptr_t* begin, std::uintptr_t* end) {
  SegmentQuery q{address, 0, 0, false};
  dl_iterate_phdr(VisitImage, &q);
  if (!q.found) return false;
  if (begin) *begin = q.begin;
  if (end) *end = q.end;
  return true;
}

}  // namespace qpx::pc

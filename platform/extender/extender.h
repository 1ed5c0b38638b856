// The DOS extender stand-in: the services a protected-mode DOS program gets
// from its extender (probe, memory statistics, conventional memory and the
// selector-0x34 window onto it, real-mode interrupts, library loading, the
// high-resolution counter, debug messages, port I/O).
//
// One virtual machine per process; every deliverable and plug-in shares it.
// Settings come from QPX_* environment variables, then from section "[Host]"
// of "oxa.ini" in the current directory (see settings.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "../export.h"

namespace qpx::pc {

// --- probe -----------------------------------------------------------------
// True when "running under the extender" (the default). QPX_DEBUGGER=1 or
// [Host] Debugger=1 makes it answer false, which selects debugger mode.
QPX_PC_API bool ProbeExtender();

// --- memory statistics (2520h, BL=1) ----------------------------------------
// Fills a record of at least 96 bytes; the little-endian 32-bit word at byte
// 92 is the count of free 4-KB pages of the virtual machine (QPX_RAM_KB,
// default 65536, less the first megabyte).
constexpr std::size_t kMemoryStatisticsSize = 100;
QPX_PC_API void GetMemoryStatistics(std::uint8_t* record);

// --- conventional memory ------------------------------------------------------
// Real-mode pointer: segment in bits 16-31, offset in bits 0-15; linear address
// segment * 16 + offset inside the first megabyte.
constexpr std::uint32_t RealPtr(std::uint16_t seg, std::uint16_t off) {
  return (std::uint32_t(seg) << 16) | off;
}
constexpr std::uint32_t Linear(std::uint32_t real_ptr) {
  return (real_ptr >> 16) * 16u + (real_ptr & 0xFFFFu);
}
constexpr std::uint16_t kDosErrInsufficientMemory = 8;
constexpr std::uint16_t kDosErrInvalidBlock = 9;
// The chain of memory control blocks was overwritten (a program wrote past
// its block); DOS answers this to every allocator call from then on.
constexpr std::uint16_t kDosErrArenaTrashed = 7;

// 25C0h: 0 and the block's segment, or the DOS error code and the largest
// free block in paragraphs.
QPX_PC_API std::uint16_t DosAllocate(std::uint32_t paragraphs, std::uint16_t* segment,
                                     std::uint32_t* largest_paragraphs);
// 25C1h: 0 on success, else the DOS error code.
QPX_PC_API std::uint16_t DosFree(std::uint16_t segment);
// 2536h with EBX = 1 + 2 * a, ECX = b: returns memory the extender holds to DOS.
QPX_PC_API void DosGiveBack(std::uint32_t a, std::uint32_t b);

// Selector-0x34 operations on the first megabyte. Ranges that leave the
// megabyte are cut at its end. Linear addresses 0xA0000-0xAFFFF reach the
// video card's window (see SetVideoWindow).
QPX_PC_API void CopyFromConventional(void* dst, std::uint32_t real_ptr, std::size_t n);
QPX_PC_API void CopyToConventional(std::uint32_t real_ptr, const void* src, std::size_t n);
QPX_PC_API void CopyWithinConventional(std::uint32_t dst_real_ptr, std::uint32_t src_real_ptr,
                                       std::size_t n);
QPX_PC_API void FillConventional(std::uint32_t real_ptr, std::uint8_t value, std::size_t n);
// Zero-terminated copy including the terminator; at most dst_size bytes are
// written (the last is always a terminator when dst_size > 0).
QPX_PC_API void StringFromConventional(char* dst, std::size_t dst_size, std::uint32_t real_ptr);
QPX_PC_API void StringToConventional(std::uint32_t real_ptr, const char* src);
QPX_PC_API std::size_t StringLengthConventional(std::uint32_t real_ptr);

// The card behind A000:0000-A000:FFFF: reads and writes of that range are
// forwarded here (the video stand-in registers itself).
struct VideoWindow {
  virtual ~VideoWindow() = default;
  virtual void Read(std::uint32_t offset, void* dst, std::size_t n) = 0;
  virtual void Write(std::uint32_t offset, const void* src, std::size_t n) = 0;
  virtual void Fill(std::uint32_t offset, std::uint8_t value, std::size_t n) = 0;
};
QPX_PC_API void SetVideoWindow(VideoWindow* window);  // null: plain memory again
QPX_PC_API VideoWindow* GetVideoWindow();             // the card registered now, or null

// --- real-mode interrupts (2511h) ----------------------------------------------
// The 60-byte register record of the extender.
struct RealModeRegs {
  std::uint32_t reserved0[2];
  std::uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
  std::uint8_t reserved1[6];
  std::uint16_t ds;
  std::uint8_t reserved2[2];
  std::uint16_t es, fs, gs;
  std::uint8_t reserved3[4];
  std::uint32_t eflags;
};
static_assert(sizeof(RealModeRegs) == 60);
constexpr std::uint32_t kFlagsPassMask = 0x8D5;  // CF PF AF ZF SF OF
constexpr std::uint32_t kCarryFlag = 0x001;

// A handler sees the registers as the real-mode code would and writes its
// results into them; only the flags of kFlagsPassMask come back to the caller.
using InterruptHandler = void (*)(RealModeRegs& regs, void* context);
// Registers (or, with a null handler, removes) the emulated handler of an
// interrupt. Returns the previous handler so stand-ins can chain.
QPX_PC_API InterruptHandler SetInterruptHandler(std::uint8_t vector, InterruptHandler handler,
                                                void* context, void** previous_context = nullptr);
// Issues the interrupt. An interrupt nobody handles comes back with carry set.
QPX_PC_API void IssueRealModeInterrupt(std::uint8_t vector, RealModeRegs* regs);
// Replacing or removing the handler of a vector waits until a call of it that
// runs on the interrupt context has returned (see irq/irq.h), so the code
// behind the old handler may be unloaded once SetInterruptHandler returns.
// The hardware-interrupt vectors reach the handlers on the interrupt context:
// INT 08h (IRQ 0, the timer chip's channel 0, 18.2 Hz until a program
// reprograms ports 40h/43h; the BIOS's handler counts ticks at 0040:006C and
// issues INT 1Ch), INT 09h (IRQ 1, keyboard), INT 74h (IRQ 12).

// Real-mode callbacks (as DPMI 0303h gives them): a real-mode address that,
// when real-mode code calls it (a mouse driver's event handler, 0Ch), runs a
// protected-mode function with the caller's registers. 0 when all
// kRealModeCallbacks are taken.
constexpr int kRealModeCallbacks = 16;
QPX_PC_API std::uint32_t AllocateRealModeCallback(InterruptHandler function, void* context);
// Waits until a call of it that runs on the interrupt context has returned.
QPX_PC_API void FreeRealModeCallback(std::uint32_t real_ptr);
// Calls a real-mode procedure with a far return (DPMI 0301h): a callback
// allocated above runs its function; anything else comes back with carry set.
QPX_PC_API void CallRealModeProcedure(std::uint32_t real_ptr, RealModeRegs* regs);

// --- library loading (LoadLibraryA / GetProcAddress / FreeLibrary) -------------
// DOS file names such as "V400QV9M.DRV" resolve through the DOS file rules,
// then along the plug-in directories (beside the platform library, its
// ../lib and ../plugins, and QPX_PLUGIN_PATH), matching names without regard
// to case and mapping an extension such as ".DRV" or ".DLL" to the built
// shared object (lib<base>.so or <base>.so). A handle below 32 is a failure.
QPX_PC_API std::uintptr_t LoadLibraryA(const char* file_name);
QPX_PC_API void* GetProcAddress(std::uintptr_t module, const char* entry);
QPX_PC_API int FreeLibrary(std::uintptr_t module);

// --- counters, debug output, ports ---------------------------------------------
// The counter reads the platform's clock (clock/clock.h) in nanoseconds: the
// frequency is 1,000,000,000. Under the virtual clock each read moves it on a
// little, so that a loop waiting on it ends.
QPX_PC_API int QueryPerformanceCounter(std::int64_t* count);
QPX_PC_API int QueryPerformanceFrequency(std::int64_t* frequency);
// KERNEL32 Sleep: waits on the clock (the virtual clock jumps).
QPX_PC_API void Sleep(std::uint32_t milliseconds);
// Debug-message channel: off by default; QPX_DEBUG_OUTPUT=stderr sends it to
// standard error, QPX_DEBUG_OUTPUT=<file> appends to that file.
QPX_PC_API void OutputDebugString(const char* text);
// Breakpoint of debugger mode: traps only when a debugger is attached,
// otherwise returns at once.
QPX_PC_API void DebugBreak();
QPX_PC_API bool DebuggerAttached();

using PortReader = std::uint8_t (*)(std::uint16_t port, void* context);
using PortWriter = void (*)(std::uint16_t port, std::uint8_t value, void* context);
QPX_PC_API void SetPortHandler(std::uint16_t port, PortReader reader, PortWriter writer,
                               void* context);
QPX_PC_API std::uint8_t InPort(std::uint16_t port);  // unhandled ports read 0xFF
QPX_PC_API void OutPort(std::uint16_t port, std::uint8_t value);

// --- the process heap -------------------------------------------------------
// The run-time library's heap of the virtual PC, which can be walked (the
// memory checks look up pointers in it). The system's own long-lived
// allocations go through here (handle table, leak-trace table, unknown-pointer
// list, the managed region), and a game may use it too. Blocks are 16-byte
// aligned; each carries a small header that links it into one list with a
// check word, so that damage next to a block shows in the walk. Thread-safe.
// Realloc and Free of a pointer whose header does not check out (one the heap
// did not hand out, or a damaged block) do nothing: Realloc answers null.
QPX_PC_API void* ProcessHeapAlloc(std::size_t size);
QPX_PC_API void* ProcessHeapRealloc(void* p, std::size_t size);
QPX_PC_API void ProcessHeapFree(void* p);

enum class HeapWalkStatus {
  kOk,              // every entry was visited (or the visitor stopped the walk)
  kBadNode,         // an entry's header or links are damaged; the walk stopped there
  kBadHeader,       // the list head itself is damaged; nothing was visited
  kNotInitialized,  // nothing has ever been allocated
};
// One live allocation: its address as handed out and the size asked for.
struct HeapWalkEntry {
  void* address;
  std::size_t size;
};
// Visits every live allocation in allocation order; the visitor returns false
// to stop. It runs under the heap's lock and must not allocate or free
// process-heap memory.
using HeapWalkVisitor = bool (*)(const HeapWalkEntry& entry, void* context);
QPX_PC_API HeapWalkStatus ProcessHeapWalk(HeapWalkVisitor visit, void* context);

// --- the host's address map (for the memory checks) ---------------------------
// The highest address of the host's user address space (x86_64:
// 0x00007FFFFFFFFFFF); anything above belongs to the kernel.
QPX_PC_API std::uintptr_t UserAddressTop();
// The calling thread's stack as [low, high); false when the host cannot tell.
QPX_PC_API bool GetThreadStack(std::uintptr_t* low, std::uintptr_t* high);
// The loaded segment of a program or library image (code, constants, static
// data, zero-filled data) that holds the address, as [begin, end); false when
// no image holds it.
QPX_PC_API bool FindImageSegment(std::uintptr_t address, std::uintptr_t* begin,
                                 std::uintptr_t* end);

}  // namespace qpx::pc

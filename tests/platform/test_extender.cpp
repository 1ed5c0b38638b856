// The extender's small services: probe, memory statistics, counter, debug
// channel, breakpoint and ports.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "extender/extender.h"
#include "tests/support/temp_dir.h"

using namespace qpx::pc;
using qpx::test::ScopedEnv;
using qpx::test::TempDir;

namespace {

// The record is filled with EEh first, so a field that GetMemoryStatistics left unwritten would
// read as EEEEEEEEh and not as a believable count. The free pages are a little-endian 32-bit value
// at offset 92.
std::uint32_t FreePages() {
  std::uint8_t record[kMemoryStatisticsSize];
  std::memset(record, 0xEE, sizeof record);
  GetMemoryStatistics(record);
  return std::uint32_t(record[92]) | std::uint32_t(record[93]) << 8 |
         std::uint32_t(record[94]) << 16 | std::uint32_t(record[95]) << 24;
}

TEST(Extender, ProbeFailsOnlyInDebuggerMode) {
  TempDir dir;
  {
    ScopedEnv env("QPX_DEBUGGER", nullptr);
    EXPECT_TRUE(ProbeExtender());
    dir.Write("oxa.ini", "[Host]\nDebugger=1\n");
    // The file is written after the first probe, so the settings must be read again before the new
    // value can count.
    ReloadSettings();
    EXPECT_FALSE(ProbeExtender());
  }
  ScopedEnv env("QPX_DEBUGGER", "0");
  EXPECT_TRUE(ProbeExtender()) << "the environment wins over [Host]";
}

TEST(Extender, FreePagesFollowTheRamSizeLessTheFirstMegabyte) {
  const struct {
    const char* ram_kb;
    std::uint32_t pages;
  } cases[] = {
      {nullptr, 65536 / 4 - 256},  // default 64 MB
      {"2048", 256},
      {"1024", 0},
      {"512", 0},  // smaller than DOS's megabyte: none, not a wrapped huge count
      {"4194304", 4194304 / 4 - 256},
      {"lots", 65536 / 4 - 256},  // not a number: the default
  };
  // Pages are 4 KB, and the first megabyte takes 256 of them: 64 MB gives 16384 - 256 = 16128. For
  // 512 KB the plain sum 128 - 256 would wrap in 32 bits, so the result has to stop at 0.
  for (const auto& c : cases) {
    ScopedEnv env("QPX_RAM_KB", c.ram_kb);
    EXPECT_EQ(FreePages(), c.pages) << (c.ram_kb ? c.ram_kb : "(unset)");
  }
}

TEST(Extender, CounterIsMonotonicNanoseconds) {
  std::int64_t f = 0, a = 0, b = 0;
  ASSERT_EQ(QueryPerformanceFrequency(&f), 1);
  EXPECT_EQ(f, 1000000000);
  ASSERT_EQ(QueryPerformanceCounter(&a), 1);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(QueryPerformanceCounter(&b), 1);
    // Equal readings are allowed, since two calls can fall within one step of the clock.
    ASSERT_GE(b, a);
    a = b;
  }
  EXPECT_EQ(QueryPerformanceCounter(nullptr), 0);
}

TEST(Extender, DebugOutputAppendsToTheConfiguredFile) {
  TempDir dir;
  {
    ScopedEnv off("QPX_DEBUG_OUTPUT", nullptr);
    OutputDebugString("dropped\n");  // off by default: goes nowhere, creates nothing
  }
  const std::string log = (dir.path() / "debug.log").string();
  dir.Write("debug.log", "old\n");
  // The file already holds a line, which shows that output is appended and the file is not
  // truncated.
  ScopedEnv env("QPX_DEBUG_OUTPUT", log.c_str());
  OutputDebugString("one\n");
  OutputDebugString("two\n");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "old\none\ntwo\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "dropped"));
}

TEST(Extender, BreakpointWithoutDebuggerReturns) {
  if (DebuggerAttached()) GTEST_SKIP() << "running under a debugger";
  DebugBreak();  // would end the process with SIGTRAP if it trapped
  SUCCEED();
}

// Both handlers ignore the port number and use context as the address of a single byte, which
// stands in for a device register.
std::uint8_t ReadLatch(std::uint16_t, void* context) { return *static_cast<std::uint8_t*>(context); }
void WriteLatch(std::uint16_t, std::uint8_t value, void* context) {
  *static_cast<std::uint8_t*>(context) = value;
}

// 300h-301h: the prototype-card range, which no device of the virtual PC uses.
TEST(Extender, PortsReachTheirHandlersAndFloatHighOtherwise) {
  std::uint8_t latch = 0x10;
  SetPortHandler(0x300, ReadLatch, WriteLatch, &latch);
  EXPECT_EQ(InPort(0x300), 0x10);
  OutPort(0x300, 0x40);
  EXPECT_EQ(latch, 0x40);
  EXPECT_EQ(InPort(0x300), 0x40);

  // The neighbouring port has no handler: reads give FFh, and the write must not reach the latch
  // at 300h.
  EXPECT_EQ(InPort(0x301), 0xFF);
  OutPort(0x301, 0x99);  // ignored
  EXPECT_EQ(latch, 0x40);

  // Removing the handlers also drops the pointer to latch, a local that is gone once the test
  // returns.
  SetPortHandler(0x300, nullptr, nullptr, nullptr);
  EXPECT_EQ(InPort(0x300), 0xFF);
}

}  // namespace

// A 2 MB heap serves 20 MB of swapable data in turn: the allocations push
// older blocks out to disk, every GetPtr brings one back (pushing others
// out), and after each round trip every byte is what was written.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "internal.h"
#include "mem_qv9m.h"
#include "tests/support/temp_dir.h"

namespace {

namespace core = qpx::core;
using H = QPXMemHandles;

struct Block {
  word handle = QPX_NULL_HANDLE;
  dword size = 0;
  std::uint32_t seed = 0;
};

// Words of a block: a function of its seed and the position, so a block
// that came back in another's place or shifted shows at once.
std::uint32_t Word(std::uint32_t seed, dword i) {
  std::uint32_t x = seed * 0x9E3779B1u + i * 0x85EBCA77u;
  x ^= x >> 15;
  return x * 0xC2B2AE3Du;
}

void Fill(const Block& b) {
  auto* p = static_cast<std::uint32_t*>(H::GetPtr(b.handle));
  for (dword i = 0; i < b.size / 4; ++i) p[i] = Word(b.seed, i);
}

// The first word that differs, or -1.
long FirstBad(const Block& b) {
  const auto* p = static_cast<const std::uint32_t*>(H::GetPtr(b.handle));
  if (!p) return 0;
  for (dword i = 0; i < b.size / 4; ++i)
    if (p[i] != Word(b.seed, i)) return long(i);
  return -1;
}

TEST(SwapPressure, TwoMegabytesServeTwentyInTurn) {
  qpx::test::TempDir dir;
  core::ResetForTests(2u << 20);
  constexpr dword kTotal = 20u << 20;
  // Sizes from 4 KB to 256 KB, so single blocks and runs of neighbours
  // both have to make room.
  std::vector<Block> blocks;
  std::uint32_t x = 7;
  for (dword total = 0; total < kTotal;) {
    x = x * 1103515245u + 12345u;
    Block b;
    b.size = (4096u << ((x >> 16) % 7)) - 4 * ((x >> 8) % 64);
    b.seed = x;
    H::MallocPtr(b.handle, b.size);
    ASSERT_NE(H::GetPtr(b.handle), nullptr);
    Fill(b);
    QPXMem::SetSwapable(HAny<void>(b.handle));
    blocks.push_back(b);
    total += b.size;
  }
  ASSERT_GT(blocks.size(), 100u);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Forwards, backwards, then every third block: each read swaps in.
    for (std::size_t n = 0; n < blocks.size(); ++n) {
      const std::size_t i =
          round == 0 ? n : round == 1 ? blocks.size() - 1 - n : (n * 3) % blocks.size();
      const Block& b = blocks[i];
      const long bad = FirstBad(b);
      ASSERT_EQ(bad, -1) << "block " << i << " of " << b.size << " bytes";
      QPXMem::SetSwapable(HAny<void>(b.handle));  // a swapped-in block stays until marked again
    }
    std::string why;
    ASSERT_TRUE(core::HeapSelfCheck(&why)) << why;
  }

  std::size_t out = 0;
  for (const Block& b : blocks) out += H::Handles.entries[b.handle - 1].isSwapped() ? 1 : 0;
  EXPECT_GT(out, blocks.size() * 8 / 10) << "most of the data lives on disk";
  for (Block& b : blocks) HAny<void>(b.handle).release();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "SWAP")) << "freeing deleted every file";
  QPXMem::DeinitMem();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "SWAP"));
}

}  // namespace

// A million random heap operations against a simple model: raw blocks,
// handle-owned blocks, volatile blocks under pointer and handle owners, with
// resizing, discarding under pressure and compaction. After every batch the
// heap must pass its structural check and every live block must still hold
// the bytes written into it. Seeded and reproducible; QPX_STRESS_SEED
// overrides the seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal.h"
#include "mem_qv9m.h"
#include "tests/support/temp_dir.h"

namespace {

namespace core = qpx::core;

constexpr dword kHeap = 192 * 1024;
constexpr dword kBudget = kHeap * 6 / 10;  // for blocks that cannot be discarded
constexpr int kSlots = 600;
constexpr int kOperations = 1000000;
constexpr int kBatch = 1000;

// splitmix64: the same sequence on every host.
struct Random {
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  dword Below(dword n) { return dword(Next() % n); }
  // Mostly small, now and then up to 4 KB.
  dword Size() { return Below(8) ? 1 + Below(256) : 1 + Below(4096); }
};

enum class Kind { kEmpty, kRaw, kHandle, kVolatilePtr, kVolatileHandle };

struct Slot {
  Kind kind = Kind::kEmpty;
  void* ptr = nullptr;  // raw block, or the owner variable of a volatile one
  word handle = QPX_NULL_HANDLE;
  dword size = 0;       // bytes the model wrote
  byte tag = 0;
  bool registered = false;  // volatile: SetVolatile accepted it
};

byte Pattern(const Slot& s, dword i) { return byte(s.tag + i * 31u); }

void Fill(Slot& s, void* p, dword from) {
  auto* b = static_cast<byte*>(p);
  for (dword i = from; i < s.size; ++i) b[i] = Pattern(s, i);
}

class Stress;
Stress* g_stress = nullptr;
void CleanUp(dword size);

class Stress {
 public:
  explicit Stress(std::uint64_t seed) : rnd_{seed}, slots_(kSlots) {
    g_stress = this;
    QPXSystem::AddCleanUpHook(CleanUp);
  }

  ~Stress() {
    QPXSystem::RemoveCleanUpHook(CleanUp);
    g_stress = nullptr;
    // The owner variables die with the slots: end every registration first.
    for (Slot& s : slots_) Drop(s);
  }

  // The game's side of a shortage: give up blocks, the one in use excepted,
  // until the heap reports the request met. Called with the size, at most 8
  // blocks go; called with 0, as many as it takes.
  void GiveUp(dword size) {
    ++hook_calls_;
    for (int i = 0, dropped = 0; i < kSlots && !QPXSystem::IsMallocRequestDone(); ++i) {
      Slot& s = slots_[(hook_start_ + i) % kSlots];
      if (&s == busy_ || s.kind == Kind::kEmpty) continue;
      if (size && ++dropped > 8) break;
      Drop(s);
    }
    hook_start_ = (hook_start_ + 97) % kSlots;
  }

  long hook_calls() const { return hook_calls_; }
  long discarded() const { return discarded_; }

  void Step() {
    Slot& s = slots_[rnd_.Below(kSlots)];
    busy_ = &s;
    const dword op = rnd_.Below(100);
    if (op == 0 && rnd_.Below(4) == 0) {
      Compact();
    } else if (s.kind == Kind::kEmpty) {
      Create(s);
    } else if (op < 45) {
      Resize(s);
    } else if (op < 85) {
      Drop(s);
    } else if (op < 92) {
      Toggle(s);
    } else {
      Drop(s, /*twice=*/true);
    }
  }

  // Every live block holds its bytes; discarded volatile ones leave the model.
  void Verify() {
    for (int i = 0; i < kSlots; ++i) {
      Slot& s = slots_[i];
      const void* p = Address(s);
      if (s.kind == Kind::kEmpty) continue;
      if (!p) {
        ASSERT_TRUE(s.kind == Kind::kVolatilePtr || s.kind == Kind::kVolatileHandle)
            << "slot " << i << " lost its block";
        ASSERT_TRUE(s.registered) << "slot " << i << " was discarded without being volatile";
        Forget(s);
        continue;
      }
      ASSERT_GE(QPXMem::GetPtrSize(p), s.size) << "slot " << i;
      const auto* b = static_cast<const byte*>(p);
      for (dword k = 0; k < s.size; ++k) {
        ASSERT_EQ(b[k], Pattern(s, k)) << "slot " << i << " byte " << k << " of " << s.size;
      }
    }
  }

 private:
  void* Address(Slot& s) {
    switch (s.kind) {
      case Kind::kRaw:
      case Kind::kVolatilePtr:
        return s.ptr;
      case Kind::kHandle:
      case Kind::kVolatileHandle:
        return QPXMemHandles::GetPtr(s.handle);
      default:
        return nullptr;
    }
  }

  bool Afford(dword more) const { return fixed_ + more + 16 <= kBudget; }
  bool Fixed(const Slot& s) const {
    return s.kind == Kind::kRaw || s.kind == Kind::kHandle ||
           ((s.kind == Kind::kVolatilePtr || s.kind == Kind::kVolatileHandle) && !s.registered);
  }
  void Account(const Slot& s, long sign) {
    if (Fixed(s)) fixed_ = dword(long(fixed_) + sign * long(s.size + 16));
  }

  void Create(Slot& s) {
    s.size = rnd_.Size();
    s.tag = byte(rnd_.Next());
    const dword what = rnd_.Below(4);
    // Volatile blocks may fill the heap: pressure discards them. The others
    // stay within the budget, so no request can run out of memory.
    if (what >= 2 || Afford(s.size)) {
      if (what == 0) {
        s.kind = Kind::kRaw;
        s.ptr = QPXMEMTmp::Malloc(s.size);
      } else if (what == 1) {
        s.kind = Kind::kHandle;
        QPXMemHandles::MallocPtr(s.handle, s.size);
        if (rnd_.Below(2)) QPXMem::SetSwapable(HAny<void>(s.handle));
      } else if (what == 2) {
        s.kind = Kind::kVolatilePtr;
        QPXMEMTmp::MallocVolatile(s.ptr, s.size);
        s.registered = QPXMem::IsVolatile(s.ptr) != 0;
      } else {
        s.kind = Kind::kVolatileHandle;
        QPXMemHandles::MallocPtr(s.handle, s.size);
        s.registered = QPXMem::SetVolatile(HAny<void>(s.handle)) != 0;
      }
      if (Fixed(s) && !Afford(s.size)) {  // a refused registration over budget
        Account(s, +1);
        Drop(s);
        return;
      }
      Fill(s, Address(s), 0);
      Account(s, +1);
    } else {
      s = Slot{};
    }
  }

  void Resize(Slot& s) {
    void* p = Address(s);
    if (!p) return Forget(s);  // discarded meanwhile
    const dword old = s.size;
    const dword size = rnd_.Size();
    if (Fixed(s) && size > old && !Afford(size - old)) return;
    Account(s, -1);
    s.size = size;
    switch (s.kind) {
      case Kind::kRaw:
        s.ptr = QPXMEMTmp::Realloc(s.ptr, size);
        break;
      case Kind::kVolatilePtr:
        QPXMEMTmp::ReallocVolatile(s.ptr, size);
        break;
      default:
        QPXMemHandles::ReallocPtr(s.handle, size);
        if (s.kind == Kind::kVolatileHandle) {
          s.registered = s.registered && QPXMem::IsVolatile(QPXMemHandles::GetPtr(s.handle));
        }
        break;
    }
    Account(s, +1);
    if (size > old) Fill(s, Address(s), old);
  }

  // Volatile blocks stop being volatile and handle blocks become volatile.
  void Toggle(Slot& s) {
    void* p = Address(s);
    if (!p) return Forget(s);
    if (s.kind == Kind::kVolatilePtr && s.registered && Afford(s.size)) {
      QPXMem::ClrVolatile(s.ptr);
      s.registered = false;
      Account(s, +1);
    } else if (s.kind == Kind::kHandle) {
      if (QPXMem::SetVolatile(HAny<void>(s.handle))) {
        Account(s, -1);
        s.kind = Kind::kVolatileHandle;
        s.registered = true;
      }
    }
  }

  void Drop(Slot& s, bool twice = false) {
    Account(s, -1);
    switch (s.kind) {
      case Kind::kRaw:
        QPXMEMTmp::Free(s.ptr);
        if (twice) QPXMEMTmp::Free(s.ptr);  // a double free changes nothing
        break;
      case Kind::kVolatilePtr:
        QPXMEMTmp::FreeVolatile(s.ptr);
        break;
      case Kind::kHandle:
      case Kind::kVolatileHandle: {
        HAny<void> h(s.handle);
        h.release();
        break;
      }
      default:
        break;
    }
    s = Slot{};
  }

  void Forget(Slot& s) {
    ++discarded_;
    if (s.kind == Kind::kVolatileHandle) QPXMemHandles::RemoveHandle(s.handle);
    s = Slot{};
  }

  void Compact() {
    QPXMEMTmp::Compress(0, nullptr);  // clears the flag of the last compaction
    QPXMEMTmp::Compress(sdword(QPXMEMTmp::GetLargestBlock() + rnd_.Below(8192)), nullptr);
  }

  Random rnd_;
  std::vector<Slot> slots_;  // never resized: owner variables stay put
  dword fixed_ = 0;
  Slot* busy_ = nullptr;
  int hook_start_ = 0;
  long hook_calls_ = 0;
  long discarded_ = 0;
};

void CleanUp(dword size) {
  if (g_stress) g_stress->GiveUp(size);
}

TEST(HeapStress, MillionOperationsAgainstAModel) {
  constexpr std::uint64_t kDefaultSeed = 20261222;
  std::uint64_t seed = kDefaultSeed;
  if (const char* env = std::getenv("QPX_STRESS_SEED")) seed = std::strtoull(env, nullptr, 0);
  SCOPED_TRACE("QPX_STRESS_SEED=" + std::to_string(seed));
  // Blocks really go to "SWAP" below the current directory: a directory of
  // its own keeps tests running side by side from sharing swap files.
  qpx::test::TempDir dir;
  core::ResetForTests(kHeap);
  {
    Stress stress(seed);
    for (int done = 0; done < kOperations; done += kBatch) {
      SCOPED_TRACE("after operation " + std::to_string(done + kBatch));
      for (int i = 0; i < kBatch; ++i) stress.Step();
      std::string why;
      ASSERT_TRUE(core::HeapSelfCheck(&why)) << why;
      stress.Verify();
      if (HasFatalFailure()) return;
    }
    // The default run meets real pressure: volatile blocks go, and hooks run.
    if (seed == kDefaultSeed) {
      EXPECT_GT(stress.discarded(), 0);
      EXPECT_GT(stress.hook_calls(), 0);
    }
  }
  std::string why;
  EXPECT_TRUE(core::HeapSelfCheck(&why)) << why;
  EXPECT_EQ(core::VolatileCount(), 0u);
}

}  // namespace

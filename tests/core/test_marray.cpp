// MArray: one movable, swapable block behind a handle, resized in steps.
#include <gtest/gtest.h>

#include <vector>

#include "internal.h"

namespace {

class MArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { qpx::core::ResetForTests(1u << 20); }
  template <class A> static bool Swapable(const A& a) {
    return QPXMem::IsSwapable(HAny<void>(a.handle())) != 0;
  }
  template <class A> static std::vector<int> Items(const A& a) {
    std::vector<int> v;
    for (dword i = 0; i < a.count(); ++i) v.push_back(int(a[i]));
    return v;
  }
};

TEST_F(MArrayTest, GrowsAndShrinksInStepsAndFreesAtZero) {
  MArray<int, 16> a;
  EXPECT_EQ(a.data(), nullptr);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(a.add(i));
  EXPECT_EQ(a.count(), 40u);
  EXPECT_EQ(a.capacity(), 48u);
  EXPECT_TRUE(Swapable(a));  // again after each reallocation
  for (int i = 0; i < 40; ++i) ASSERT_EQ(a[i], i);

  for (int i = 0; i < 8; ++i) a.removeAt(0);
  EXPECT_EQ(a.capacity(), 32u);
  EXPECT_TRUE(Swapable(a));
  EXPECT_EQ(a[0], 8);

  const word h = a.handle();
  while (a.count()) a.removeAt(a.count() - 1);
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(a.handle(), QPX_NULL_HANDLE);
  EXPECT_FALSE(QPXMemHandles::IsValid(h) && QPXMemHandles::GetPtr(h));
  EXPECT_FALSE(a.removeAt(0));
}

TEST_F(MArrayTest, InsertRemoveAndFind) {
  MArray<int, 4> a;
  for (int v : {1, 2, 3}) a.add(v);
  a.insert(0, 0);
  a.insert(2, 9);
  a.insert(1000, 4);  // past the end appends
  EXPECT_EQ(Items(a), (std::vector<int>{0, 1, 9, 2, 3, 4}));
  EXPECT_EQ(a.find(9), 2);
  EXPECT_EQ(a.find(7), -1);
  a.add(9);
  EXPECT_TRUE(a.remove(9));  // the first one
  EXPECT_EQ(Items(a), (std::vector<int>{0, 1, 2, 3, 4, 9}));
  EXPECT_FALSE(a.remove(7));
  EXPECT_FALSE(a.removeAt(6));
}

// The element handed in may live in the block that the growth moves.
TEST_F(MArrayTest, AddingOwnElementWhileGrowing) {
  MArray<int, 16> a;
  for (int i = 0; i < 16; ++i) a.add(100 + i);
  void* spacer = QPXMEMTmp::Malloc(16);  // the block cannot grow in place
  ASSERT_EQ(a.count(), a.capacity());
  a.add(a[0]);
  a.insert(0, a[16]);
  EXPECT_EQ(a[17], 100);
  EXPECT_EQ(a[0], 100);
  QPXMEMTmp::Free(spacer);
}

TEST_F(MArrayTest, ByteStepsAndMove) {
  MArray<byte, 512> bytes;
  bytes.add(7);
  EXPECT_EQ(bytes.capacity(), 512u);
  EXPECT_GE(QPXMem::GetPtrSize(bytes.data()), 512u);

  MArray<byte, 512> moved(std::move(bytes));
  EXPECT_EQ(bytes.handle(), QPX_NULL_HANDLE);
  EXPECT_EQ(bytes.count(), 0u);
  EXPECT_EQ(moved.count(), 1u);
  EXPECT_EQ(moved[0], 7);
}

TEST_F(MArrayTest, ForEachRunsUnderASwapGuardAndSurvivesChanges) {
  MArray<int, 4> a;
  for (int v : {1, 2, 3}) a.add(v);
  std::vector<int> seen;
  a.forEach([&](int v) {
    EXPECT_FALSE(Swapable(a));
    seen.push_back(v);
    if (v == 1) a.add(4);      // allocates: the block may move
    if (v == 2) a.removeAt(0);  // the walk goes on by index
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(Swapable(a));
  EXPECT_EQ(Items(a), (std::vector<int>{2, 3, 4}));

  a.forEach([&](int) { a.clear(); });  // released during the walk
  EXPECT_EQ(a.handle(), QPX_NULL_HANDLE);
  EXPECT_EQ(QPXMemHandles::Check(), 1);
}

}  // namespace

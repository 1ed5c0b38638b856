/*
 * Allocates and frees 16 bytes through mem_qv9m.h without resetting the heap.
 */
#include <gtest/gtest.h>
#include "mem_qv9m.h"

TEST(Smoke, HeaderCompilesAndLinks) {
  void* p = QPXMEMTmp::Malloc(16);
  EXPECT_NE(p, nullptr);
  QPXMEMTmp::Free(p);
}

/*
 * Walks one budget of 100 bytes through charges, refusals and releases, checking that a refused
 * charge takes nothing.
 */
#include "internal/receiver/server/buffer_budget.hpp"

#include <gtest/gtest.h>

namespace tarnwick::server {
namespace {

TEST(BufferBudgetTest, ChargesUpToTheLimitAndTakesBackReleases) {
  BufferBudget b(100);
  EXPECT_TRUE(b.TryCharge(60));
  // 40 bytes are left, so 41 is refused whole and the count stays at 60.
  EXPECT_FALSE(b.TryCharge(41));
  EXPECT_EQ(b.InUse(), 60u);
  EXPECT_TRUE(b.TryCharge(40));
  EXPECT_FALSE(b.TryCharge(1));
  b.Release(30);
  EXPECT_TRUE(b.TryCharge(30));
  EXPECT_EQ(b.InUse(), 100u);
  b.Release(100);
  EXPECT_EQ(b.InUse(), 0u);
  b.NoteFreed(BufferBudget::kTrimAfter);  // hands memory back; the budget is untouched
  EXPECT_EQ(b.InUse(), 0u);
}

}  // namespace
}  // namespace tarnwick::server

// The process budget's bookkeeping: holds all or nothing, given back once, sockets
// counted against what holds may take, and the reserve a descriptor limit leaves.
#include "platform/http/resource_budget.h"

#include <gtest/gtest.h>

#include <utility>

namespace platform::http {
namespace {

TEST(ResourceBudget, TakesAllOrNothingAndHoldsGiveBack) {
  ResourceBudget budget({.descriptors = 3, .reply_bytes = 100});
  {
    ResourceBudget::Hold a = budget.Take(2, 60);
    ASSERT_TRUE(a);
    // The descriptor fits, the bytes do not: neither is taken.
    EXPECT_FALSE(budget.Take(1, 41));
    EXPECT_EQ(budget.DescriptorsInUse(), 2u);
    EXPECT_EQ(budget.ReplyBytesInUse(), 60u);
    EXPECT_FALSE(budget.Take(2));
    ResourceBudget::Hold b = budget.Take(1, 40);
    ASSERT_TRUE(b);
    EXPECT_TRUE(budget.DescriptorsSpent());
    // A moved hold gives back once, from where it went.
    ResourceBudget::Hold moved = std::move(b);
    EXPECT_FALSE(b);
    b.Reset();
    EXPECT_EQ(budget.DescriptorsInUse(), 3u);
    moved.Reset();
    EXPECT_EQ(budget.DescriptorsInUse(), 2u);
    EXPECT_EQ(budget.ReplyBytesInUse(), 60u);
  }
  EXPECT_EQ(budget.DescriptorsInUse(), 0u);
  EXPECT_EQ(budget.ReplyBytesInUse(), 0u);
}

TEST(ResourceBudget, SocketsCountAgainstTheDescriptorsLeftForHolds) {
  ResourceBudget budget({.descriptors = 2, .reply_bytes = 0});
  budget.AddSocket();
  ResourceBudget::Hold file = budget.Take(1);
  ASSERT_TRUE(file);
  EXPECT_TRUE(budget.DescriptorsSpent());
  // A socket accepted past the budget is counted (it is refused), and no
  // hold fits until it is gone.
  budget.AddSocket();
  file.Reset();
  EXPECT_FALSE(budget.Take(1));
  budget.RemoveSocket();
  EXPECT_TRUE(budget.Take(1));
  EXPECT_FALSE(budget.Take(0, 1));  // no reply bytes at all
}

TEST(ResourceBudget, RefusalsHaveDescriptorsOfTheirOwn) {
  ResourceBudget budget({.descriptors = 4, .reply_bytes = 0, .refusals = 2});
  ResourceBudget::Hold held = budget.Take(2);
  ASSERT_TRUE(held);
  EXPECT_TRUE(budget.DescriptorsSpent());
  EXPECT_FALSE(budget.Take(1));
  // Two connections refused at the cap fit; a third closes at once.
  budget.AddSocket();
  EXPECT_FALSE(budget.RefusalsSpent());
  budget.AddSocket();
  EXPECT_TRUE(budget.RefusalsSpent());
  budget.RemoveSocket();
  budget.RemoveSocket();
}

TEST(ResourceBudget, ReserveOfADescriptorLimit) {
  struct Case {
    std::size_t limit, reserve;
  } cases[] = {
      {100, 50}, {160, 80}, {256, 96}, {1024, 96}, {2048, 128}, {65536, 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResourceBudget::DescriptorReserve(c.limit), c.reserve) << "limit " << c.limit;
  }
}

}  // namespace
}  // namespace platform::http

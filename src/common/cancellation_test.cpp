#include "common/cancellation.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zelkctl {
namespace {

TEST(Cancellation, wakes_sleepers_and_is_hidden_from_a_shielded_undo) {
  cancellation::resetForTesting();
  EXPECT_TRUE(cancellation::sleepFor(std::chrono::milliseconds(1)));
  cancellation::request();
  EXPECT_TRUE(cancellation::requested());
  EXPECT_FALSE(cancellation::sleepFor(std::chrono::hours(1)));
  {
    const cancellation::Shield shield;
    EXPECT_FALSE(cancellation::requested());
    EXPECT_EQ(cancellation::wakeDescriptor(), -1);
    EXPECT_TRUE(cancellation::sleepFor(std::chrono::milliseconds(1)));
  }
  EXPECT_TRUE(cancellation::requested());
  EXPECT_TRUE(cancellation::everRequested());
  cancellation::resetForTesting();
  EXPECT_FALSE(cancellation::everRequested());
}

}  // namespace
}  // namespace zelkctl

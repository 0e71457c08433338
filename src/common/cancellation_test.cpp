/*
 * Checks that a request ends sleeps early and that a `Shield` hides it from its own thread. The
 * request is shared by the whole process, so each test resets it first and last.
 */
#include "common/cancellation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zelkctl {
namespace {

TEST(Cancellation, wakes_sleepers_and_is_hidden_from_a_shielded_undo) {
  cancellation::resetForTesting();
  EXPECT_TRUE(cancellation::sleepFor(std::chrono::milliseconds(1)));
  cancellation::request();
  EXPECT_TRUE(cancellation::requested());
  // The request is already set, so this returns at once instead of after an hour.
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

// What lets a test interrupt a pause once it has begun, and not before.
TEST(Cancellation, a_test_can_wait_until_a_sleep_has_begun) {
  using namespace std::chrono_literals;
  cancellation::resetForTesting();
  EXPECT_FALSE(cancellation::waitForSleeperForTesting(20ms)) << "nobody sleeps";

  bool slept = true;
  std::thread sleeper([&slept] { slept = cancellation::sleepFor(1h); });
  // Must come before the request; otherwise `sleepFor` could return false without ever having
  // waited.
  EXPECT_TRUE(cancellation::waitForSleeperForTesting(20s));
  cancellation::request();
  sleeper.join();
  // Read only after the join, since the other thread writes it.
  EXPECT_FALSE(slept);
  cancellation::resetForTesting();
}

}  // namespace
}  // namespace zelkctl

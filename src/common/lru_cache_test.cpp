#include "common/lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/fake_clock.hpp"

namespace zelkctl {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

TEST(ExpiringLruCache, a_full_cache_evicts_the_least_recently_used_entry) {
  testsupport::FakeClock clock;
  ExpiringLruCache<std::string, int> cache(3, 1h, clock);
  EXPECT_FALSE(cache.add("a", 1));
  EXPECT_FALSE(cache.add("b", 2));
  EXPECT_FALSE(cache.add("c", 3));
  EXPECT_EQ(cache.get("a"), 1);      // "b" is now the least recently used
  EXPECT_FALSE(cache.add("c", 30));  // replacing counts as a use and evicts nothing
  EXPECT_EQ(cache.keys(), (Keys{"b", "a", "c"}));

  EXPECT_TRUE(cache.add("d", 4));
  EXPECT_EQ(cache.keys(), (Keys{"a", "c", "d"}));
  EXPECT_EQ(cache.peek("b"), std::nullopt);
  EXPECT_EQ(cache.peek("a"), 1);  // a peek is not a use
  EXPECT_TRUE(cache.add("e", 5));
  EXPECT_EQ(cache.keys(), (Keys{"c", "d", "e"}));
  EXPECT_EQ(cache.get("c"), 30);
  EXPECT_TRUE(cache.remove("c"));
  EXPECT_FALSE(cache.remove("c"));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ExpiringLruCache, reaping_removes_entries_unused_for_longer_than_the_maximum_age_from_the_old_end) {
  testsupport::FakeClock clock;
  ExpiringLruCache<std::string, int> cache(10, 5min, clock);
  cache.add("old", 1);
  clock.advance(2min);
  cache.add("middle", 2);
  clock.advance(2min);
  cache.add("young", 3);

  clock.advance(1min);  // "old" is exactly 5 minutes unused: not older than the maximum age
  EXPECT_EQ(cache.reap(), 0u);
  clock.advance(1ns);
  EXPECT_EQ(cache.reap(), 1u);
  EXPECT_EQ(cache.keys(), (Keys{"middle", "young"}));

  EXPECT_EQ(cache.get("middle"), 2);  // a use makes it young again
  clock.advance(4min);
  EXPECT_EQ(cache.reap(), 1u);  // "young" went, "middle" was used 4 minutes ago
  EXPECT_EQ(cache.keys(), (Keys{"middle"}));
}

TEST(ExpiringLruCache, an_expired_entry_is_never_returned_even_before_it_is_reaped) {
  testsupport::FakeClock clock;
  ExpiringLruCache<std::string, int> cache(10, 1min, clock);
  cache.add("a", 1);
  cache.add("b", 2);
  clock.advance(61s);
  EXPECT_EQ(cache.peek("a"), std::nullopt);
  EXPECT_EQ(cache.get("b"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ExpiringLruCache, the_reaping_task_removes_expired_entries_on_its_own) {
  testsupport::FakeClock clock;
  ExpiringLruCache<std::string, int> cache(10, 1min, clock);
  cache.add("a", 1);
  clock.advance(2min);
  cache.startReaping(5ms);
  // Waits for the task, bounded by the test's time limit; how long it takes is not the point.
  while (cache.size() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cache.keys(), Keys{});
}  // the destructor stops the task

TEST(ExpiringLruCache, the_reaping_task_waits_for_the_first_entry) {
  testsupport::FakeClock clock;
  ExpiringLruCache<std::string, int> cache(10, 1min, clock);
  cache.startReaping(5ms);
  EXPECT_FALSE(cache.reaping());
  cache.add("a", 1);
  EXPECT_TRUE(cache.reaping());
  clock.advance(2min);
  while (cache.size() != 0) std::this_thread::sleep_for(1ms);
  cache.add("b", 2);  // still the one task
  EXPECT_TRUE(cache.reaping());
}

}  // namespace
}  // namespace zelkctl

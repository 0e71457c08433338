/*
 * Checks the fixed bucket numbering, and that shutdown closes the shared database once, drops it
 * and logs a single line even when the close fails.
 */
#include "pkg/store/store.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/runtime/startup.hpp"
#include "tests/support/log_capture.hpp"

namespace zelkctl::store {
namespace {

class CountingDatabase final : public Database {
 public:
  // The count lives in the test, since shutdown destroys this object before the count is read.
  explicit CountingDatabase(int& closes) : closes_(closes) {}
  Status Close() override {
    ++closes_;
    return fail("close failed");  // a failure to close does not matter at shutdown
  }

 private:
  int& closes_;
};

TEST(BucketIndexes, map_models_to_0_and_reports_to_1_and_nothing_else) {
  runtime::startSharedRuntime();
  EXPECT_EQ(bucketIndexes(), (std::map<std::string, int, std::less<>>{{"models", 0}, {"reports", 1}}));
}

TEST(StoreShutdown, closes_an_open_database_once_and_logs_only_then) {
  runtime::startSharedRuntime();
  testsupport::LogCapture logged;
  shutdown();  // nothing open: nothing to say
  EXPECT_EQ(logged.text(), "");

  int closes = 0;
  {
    // The block frees the lock before shutdown runs on this same thread.
    const std::unique_lock lock(storeLock());
    storeDatabase() = std::make_unique<CountingDatabase>(closes);
  }
  shutdown();
  // A repeated call must neither close nor log again.
  shutdown();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(storeDatabase(), nullptr);
  EXPECT_EQ(logged.text(), "info Shutting down key-value store...\n");
}

}  // namespace
}  // namespace zelkctl::store

/*
 * Checks that threads asking for a pattern together all get the same compiled object, and that a
 * text that does not compile throws on each use.
 */
#include "common/lazy_pattern.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace zelkctl {
namespace {

TEST(LazyPattern, compiles_once_on_first_use_whichever_task_asks) {
  const LazyPattern pattern("^[a-z]{3,255}$");
  std::vector<const RE2*> seen(4);
  {
    // Leaving this scope joins the threads, so every slot is written before it is read. The vector
    // already has its full size, which keeps the slot references valid.
    std::vector<std::jthread> tasks;
    for (auto& slot : seen) tasks.emplace_back([&pattern, &slot] { slot = &pattern.get(); });
  }
  for (const RE2* compiled : seen) EXPECT_EQ(compiled, &pattern.get());
  EXPECT_TRUE(RE2::FullMatch("abc", pattern.get()));
  EXPECT_FALSE(RE2::FullMatch("ab", pattern.get()));
  EXPECT_EQ(pattern.text(), "^[a-z]{3,255}$");
}

TEST(LazyPattern, a_text_that_does_not_compile_is_a_defect_reported_on_every_use) {
  const LazyPattern broken("(unclosed");
  // Two attempts, because a failed compile stores nothing: the second get() compiles again and
  // throws again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      static_cast<void>(broken.get());
      FAIL() << "compiled";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), "pattern (unclosed does not compile: missing ): (unclosed");
    }
  }
}

}  // namespace
}  // namespace zelkctl

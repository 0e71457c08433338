/*
 * Compiles a pattern on first use with double-checked locking: once the pointer is published,
 * callers skip the mutex, and the release and acquire pair guarantees that they see the finished
 * RE2.
 */
#include "common/lazy_pattern.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace zelkctl {

const RE2& LazyPattern::get() const {
  if (const RE2* compiled = ready_.load(std::memory_order_acquire)) return *compiled;
  const std::lock_guard lock(mutex_);
  // Another task may have compiled it while this one waited for the mutex.
  if (!compiled_) {
    auto compiled = std::make_unique<RE2>(text_, RE2::Quiet);
    if (!compiled->ok()) {
      throw std::logic_error(fmt::format("pattern {} does not compile: {}", text_, compiled->error()));
    }
    compiled_ = std::move(compiled);
    ready_.store(compiled_.get(), std::memory_order_release);
  }
  return *compiled_;
}

}  // namespace zelkctl

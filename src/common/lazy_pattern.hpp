#pragma once

// A regular expression (RE2 syntax) whose text is fixed when it is made and which is compiled on first use.
// Compiling is what costs: a counted repetition such as {3,255} compiles into hundreds of instructions and
// takes milliseconds, too much to spend in every process for patterns that most runs never use. The first
// get() compiles the pattern, once, whichever task asks first; every later one returns the same compiled
// pattern. A pattern text that does not compile is a defect of this program: get() throws std::logic_error.

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include <re2/re2.h>

namespace zelkctl {

class LazyPattern {
 public:
  // `text` must outlive the pattern (a literal, in practice).
  explicit LazyPattern(std::string_view text) : text_(text) {}
  LazyPattern(const LazyPattern&) = delete;
  LazyPattern& operator=(const LazyPattern&) = delete;

  std::string_view text() const { return text_; }

  // The compiled pattern.
  const RE2& get() const;

 private:
  std::string_view text_;
  mutable std::mutex mutex_;                        // held while compiling
  mutable std::unique_ptr<RE2> compiled_;           // set once, under mutex_
  mutable std::atomic<const RE2*> ready_{nullptr};  // compiled_, once it is there
};

}  // namespace zelkctl

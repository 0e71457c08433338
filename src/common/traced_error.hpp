#pragma once

// Errors that remember where they were made: the error value plus the call stack at that moment, for
// diagnostics that need more than the text.

#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zelkctl {

// An error that also records the call stack (return addresses, innermost first) at the moment it
// was made.
struct TracedError {
  Error error;
  std::vector<void*> stack;

  const std::string& text() const { return error.text(); }
};

using TracedStatus = std::expected<void, TracedError>;

// `error` with the caller's call stack.
TracedError traced(Error error);

}  // namespace zelkctl

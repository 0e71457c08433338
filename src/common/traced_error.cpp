/*
 * Pairs an error with the current call stack, cut to at most 32 return addresses.
 */
#include "common/traced_error.hpp"

#include <execinfo.h>

namespace zelkctl {

TracedError traced(Error error) {
  std::vector<void*> stack(32);
  stack.resize(static_cast<std::size_t>(::backtrace(stack.data(), static_cast<int>(stack.size()))));
  return TracedError{std::move(error), std::move(stack)};
}

}  // namespace zelkctl

#pragma once

// What a restore of the previous installation could not do once its tree and unit file were back. Apart
// from backup.hpp, so that the operations' interface can name it without the backup operations, one of
// which shares its name with the cleanup registry's namespace.

#include <optional>

#include "common/error.hpp"

namespace zelkctl {

struct Restored {
  // Enabling the service that was enabled before failed: the agent is back and can be started, but does
  // not start at boot.
  std::optional<Error> notEnabled;
};

}  // namespace zelkctl

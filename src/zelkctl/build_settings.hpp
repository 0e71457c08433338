#pragma once

namespace zelkctl {

// Hands the values fixed when the tool was built (build_config.hpp) to the shared packages that use them:
// the User-Agent of every HTTP request ("zelkctl/<version>") and the built-in key of the stored broker
// password. Every run does this as it starts, before any request or encryption. Safe to call again.
void applyBuildSettings();

}  // namespace zelkctl

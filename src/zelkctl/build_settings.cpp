/*
 * Copies two values compiled into the tool into settings held by the HTTP and crypto packages,
 * replacing earlier ones.
 */
#include "zelkctl/build_settings.hpp"

#include <fmt/format.h>

#include "build_config.hpp"
#include "pkg/crypto/crypto.hpp"
#include "pkg/httphelper/httphelper.hpp"

namespace zelkctl {

void applyBuildSettings() {
  httphelper::setUserAgent(fmt::format("zelkctl/{}", build::kVersion));
  crypto::setBuiltInConfigEncryptionKey(build::kDefaultConfigEncryptionKey);
}

}  // namespace zelkctl

/*
 * Builds the three platform environments from host names fixed at build time, each on first use,
 * and hands out references that stay valid until the program ends.
 */
#include "zelkctl/environments.hpp"

#include "build_config.hpp"

namespace zelkctl {

namespace {

// `apiHost` must be a bare host name, since the scheme and the path are added around it.
ZelkEnv makeEnv(const char* name, const char* brokerHost, const char* apiHost) {
  return ZelkEnv{name, "ssl", brokerHost, 443, std::string("https://") + apiHost + "/api/v1/platform"};
}

}  // namespace

const ZelkEnv& prodEnv() {
  static const ZelkEnv env = makeEnv("prod", build::kProdBrokerHost, build::kProdApiHost);
  return env;
}

const ZelkEnv& stageEnv() {
  static const ZelkEnv env = makeEnv("stage", build::kStageBrokerHost, build::kStageApiHost);
  return env;
}

const ZelkEnv& integrationEnv() {
  static const ZelkEnv env = makeEnv("integration", build::kIntegrationBrokerHost, build::kIntegrationApiHost);
  return env;
}

}  // namespace zelkctl

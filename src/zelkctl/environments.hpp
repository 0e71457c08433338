#pragma once

// The platform environments the tool can install for.

#include <cstdint>
#include <string>

namespace zelkctl {

struct ZelkEnv {
  std::string Env;
  std::string MqttProtocol;
  std::string MqttHost;
  std::int32_t MqttPort = 0;
  std::string PlatformURL;

  bool operator==(const ZelkEnv&) const = default;
};

const ZelkEnv& prodEnv();
const ZelkEnv& stageEnv();
const ZelkEnv& integrationEnv();

}  // namespace zelkctl

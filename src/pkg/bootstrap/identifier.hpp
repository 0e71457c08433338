#pragma once

// The device's unique identifier: a cellular modem's IMEI, a network interface's MAC address, the system
// serial number or the host id, tried in that order. Never prints; what it has to report goes to the
// logging facade.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/sleeper.hpp"
#include "pkg/shell/command_runner.hpp"

namespace zelkctl::bootstrap {

// One entry of the system's network interface list.
struct NetInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<std::uint8_t> HardwareAddr;
};

using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

// The system's interface list, in the system's order, with hardware addresses.
Result<std::vector<NetInterface>> systemInterfaces();

// Where the identifier search looks.
struct IdentitySources {
  shell::CommandRunner& runner;
  Sleeper& sleeper;
  InterfaceLister interfaces = systemInterfaces;
};

inline constexpr std::chrono::seconds kRouterTestLimit{3};
inline constexpr std::chrono::seconds kImeiAttemptWait{3};
inline constexpr int kImeiAttempts = 5;
inline constexpr std::chrono::seconds kIfconfigLimit{10};

// The device's unique identifier, or empty text when no source gave one.
std::string GetOSUniqueID(IdentitySources& sources);

// The steps of the search, exposed for tests.
Result<std::string> execBashCmd(shell::CommandRunner& runner, const std::string& command,
                                std::chrono::milliseconds limit);
Result<std::string> getImei(shell::CommandRunner& runner);
Result<std::string> getIfconfigMacAddr(shell::CommandRunner& runner, const std::string& name);
Result<std::string> getActiveMacAddr(const InterfaceLister& interfaces);
Result<std::string> getDmidecodeSerialNumber(shell::CommandRunner& runner);
Result<std::string> getBusyboxHostid(shell::CommandRunner& runner);
std::string formatId(const std::string& id);

}  // namespace zelkctl::bootstrap

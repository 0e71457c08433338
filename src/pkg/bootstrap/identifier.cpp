/*
 * Finds one text that identifies the device by trying a chain of sources and taking the first
 * usable answer. GetOSUniqueID drives the chain: a probe returns text or an error, and an error
 * only sends the search on to the next source. Commands run through the CommandRunner and waits go
 * through the Sleeper, both handed in by the caller, while systemInterfaces asks the system
 * directly. Several probes return their output with its line break, which formatId removes at the
 * end.
 */
#include "pkg/bootstrap/identifier.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/text.hpp"
#include "pkg/log/log.hpp"

namespace zelkctl::bootstrap {

namespace {

// Used for the log line only; getImei passes the same words to the runner as separate arguments,
// so the two must be kept alike.
constexpr const char* kImeiCommand = "rdb get wwan.0.imei";

// Bytes 02 42 0b become "02:42:0b". An interface without an address gives empty text, which
// GetOSUniqueID takes as no answer.
std::string hardwareAddress(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02x}", i == 0 ? "" : ":", bytes[i]);
  return out;
}

// Runs `command` through `sh -c` with no time limit and returns its standard output exactly as printed.
shell::CommandOutput shellOutput(shell::CommandRunner& runner, const std::string& command) {
  return runner.run("sh", {"-c", command}, std::nullopt, shell::Capture::stdoutOnly, shell::Trim::none);
}

}  // namespace

Result<std::vector<NetInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(Error::wrap("getifaddrs", Error::fromErrno(errno)));
  // getifaddrs lists an interface once per address; keep the first appearance of each name in order and
  // take the hardware address from its link-layer entry.
  std::vector<NetInterface> interfaces;
  // Holds indexes and not pointers, because push_back may move the elements.
  std::map<std::string, std::size_t> position;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name;
    // For a new name the stored index is the slot that push_back fills next; for a known name
    // emplace changes nothing and returns the earlier entry.
    auto [it, inserted] = position.emplace(name, interfaces.size());
    if (inserted) {
      interfaces.push_back(
          NetInterface{name, (entry->ifa_flags & IFF_UP) != 0, (entry->ifa_flags & IFF_LOOPBACK) != 0, {}});
    }
    // ifa_addr is null for an entry that carries no address.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET) {
      // Copied out: on 32-bit ARM a sockaddr need not be aligned as a sockaddr_ll.
      sockaddr_ll link{};
      std::memcpy(&link, entry->ifa_addr, sizeof link);
      NetInterface& item = interfaces[it->second];
      item.HardwareAddr.assign(link.sll_addr, link.sll_addr + link.sll_halen);
    }
  }
  freeifaddrs(list);
  return interfaces;
}

Result<std::string> execBashCmd(shell::CommandRunner& runner, const std::string& command,
                                std::chrono::milliseconds limit) {
  const shell::CommandOutput result = runner.run("sh", {"-c", command}, limit, shell::Capture::stdoutOnly);
  if (result.ok()) return result.output;
  if (result.error->kind() == Error::Kind::timeout) return fail(Error("Timeout executing command: " + command));
  // A failed start is recognized by how its message begins, so other wording in the runner would
  // send it to the last return.
  if (result.error->text().starts_with("Issue starting command")) {
    return fail(Error("Could not start bash command: " + command));
  }
  return fail(*result.error);
}

Result<std::string> getImei(shell::CommandRunner& runner) {
  const shell::CommandOutput result =
      runner.run("rdb", {"get", "wwan.0.imei"}, std::nullopt, shell::Capture::stdoutOnly, shell::Trim::none);
  if (!result.ok()) {
    log::Info(fmt::format("Could not execute 'rdb' command: {}", kImeiCommand));
    return fail(*result.error);
  }
  // This text can arrive with a successful run, so the output is checked too. The empty result
  // makes GetOSUniqueID try again, just as an error does.
  if (text::contains(result.output, "not found")) {
    log::Info("Command 'rdb' not found");
    return std::string();
  }
  log::Info("IMEI found via RDB: ", result.output);
  return text::trimNewlines(result.output);
}

Result<std::string> getIfconfigMacAddr(shell::CommandRunner& runner, const std::string& name) {
  const std::string command = "ifconfig " + name + " | grep -o -E '([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}'";
  const shell::CommandOutput result =
      runner.run("sh", {"-c", command}, kIfconfigLimit, shell::Capture::stdoutOnly, shell::Trim::none);
  // A pipeline ends with the status of its last command. When grep matches nothing it exits with
  // 1, so an interface without a MAC address normally ends up here and not at the check for empty
  // output.
  if (!result.ok()) {
    if (result.error->kind() == Error::Kind::timeout) {
      // The timer killed the shell: that is a failed run, reported as such after the timer's log line.
      log::Error("Timeout executing command: " + command);
      return fail(Error::wrap("command error", Error("signal: killed")));
    }
    return fail(Error::wrap("command error", *result.error));
  }
  if (result.output.empty()) return fail(Error("interface does not exist"));
  return text::toLower(text::trimNewlines(result.output));
}

Result<std::string> getActiveMacAddr(const InterfaceLister& interfaces) {
  const auto list = interfaces();
  if (!list) return fail(Error::wrap("error retrieving network interfaces", list.error()));
  // The names form the outer loop, so their order beats the order of the list. Up is not looked
  // at: an eth0 that is down still wins, and one without an address ends the search with empty
  // text.
  for (const char* wanted : {"eth0", "eth1", "wlan0"}) {
    for (const NetInterface& item : *list) {
      if (item.Name == wanted) return hardwareAddress(item.HardwareAddr);
    }
  }
  for (const NetInterface& item : *list) {
    if (item.Up && !item.Loopback) return hardwareAddress(item.HardwareAddr);
  }
  return std::string();
}

Result<std::string> getDmidecodeSerialNumber(shell::CommandRunner& runner) {
  const shell::CommandOutput result = shellOutput(runner, "dmidecode -s system-serial-number");
  if (!result.ok()) return fail(Error::wrap("Error executing dmidecode command", *result.error));
  // The line break counts, as the output is untrimmed: "abc\n" has 4 characters and passes, "ab\n"
  // has 3 and does not.
  if (result.output.size() > 3) return result.output;
  return fail(Error(fmt::format("dmidecode value too short: {}", result.output.size())));
}

Result<std::string> getBusyboxHostid(shell::CommandRunner& runner) {
  const shell::CommandOutput result = shellOutput(runner, "hostid");
  if (!result.ok()) return fail(Error::wrap("Error executing hostid command", *result.error));
  // hostid prints the id as hexadecimal digits and a line break.
  const std::string digits = text::trimNewlines(result.output);
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, 16);
  // from_chars stops at the first character that is no hexadecimal digit and still reports
  // success, so "12g" would pass as 0x12 without the comparison of end.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    const char* reason = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return fail(Error::wrap("Error parsing hostid output",
                            Error(fmt::format("strconv.ParseUint: parsing \"{}\": {}", digits, reason))));
  }
  if (id == 0) {
    log::Info("Busybox hostid returned 0");
    return fail(Error("Busybox hostid returned 0"));
  }
  // The printed text is returned and not the number, which keeps leading zeros as in "007f0101".
  return result.output;
}

// Spaces are replaced before trimming, so an outer space survives as an underscore while tabs and
// line breaks at the ends go: " ABC 123\n" becomes "_ABC_123".
std::string formatId(const std::string& id) {
  std::string replaced = id;
  for (char& c : replaced) {
    if (c == ' ') c = '_';
  }
  const auto first = replaced.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return replaced.substr(first, replaced.find_last_not_of(" \t\r\n") - first + 1);
}

std::string GetOSUniqueID(IdentitySources& sources) {
  const auto router = execBashCmd(sources.runner, "uname -a | grep ntc", kRouterTestLimit);
  if (router && !router->empty()) {
    for (int attempt = 0; attempt < kImeiAttempts; ++attempt) {
      // The wait comes before each attempt, the first included, so a router that gives no IMEI
      // spends 5 times 3 seconds here before the other sources are tried.
      sources.sleeper.sleep(kImeiAttemptWait);
      const auto imei = getImei(sources.runner);
      // The IMEI skips formatId, so spaces inside it stay.
      if (imei && !imei->empty()) return *imei;
    }
  }
  for (const char* name : {"eth0", "wlan0", "wwan0"}) {
    if (const auto mac = getIfconfigMacAddr(sources.runner, name)) return formatId(*mac);
  }
  // Success with empty text means that no interface qualified, hence the second test.
  if (const auto mac = getActiveMacAddr(sources.interfaces); mac && !mac->empty()) return formatId(*mac);
  if (const auto serial = getDmidecodeSerialNumber(sources.runner)) return formatId(*serial);
  if (const auto hostid = getBusyboxHostid(sources.runner)) return formatId(*hostid);
  log::Error("Error: Unable to read linux unique identifier");
  return std::string();
}

}  // namespace zelkctl::bootstrap

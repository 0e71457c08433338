#pragma once

// A Context for unit tests: the run's state, captured output, a fake command runner, a sleeper that only
// records, a catalogue answered from lists, a scripted terminal, no network interfaces, and the unit file in a
// temp dir.

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_command_runner.hpp"
#include "tests/support/fake_terminal.hpp"
#include "tests/support/temp_dir.hpp"
#include "zelkctl/context.hpp"

namespace zelkctl::testsupport {

class RecordingSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override { slept.push_back(duration); }
  std::vector<std::chrono::milliseconds> slept;
};

class ListCatalogue final : public ReleaseCatalogue {
 public:
  std::vector<std::string> getZelkVersions() override { return record("versions", versions); }
  std::vector<std::string> getZelkPlatforms() override { return record("platforms", platforms); }
  std::vector<std::string> getZelkNetworkConfigurers() override { return record("configurers", configurers); }

  std::vector<std::string> versions, platforms, configurers;
  std::vector<std::string> asked;

 private:
  std::vector<std::string> record(const char* what, const std::vector<std::string>& list) {
    asked.emplace_back(what);
    return list;
  }
};

struct TestContext {
  TestContext() { ctx.unitFilePath = dir / "etc/zelk.service"; }

  TempDir dir;
  Session session;
  std::ostringstream out;
  FakeCommandRunner runner;
  RecordingSleeper sleeper;
  ListCatalogue catalogue;
  FakeTerminal terminal;
  Context ctx{session, out, runner, sleeper, catalogue, terminal, [] {
                return Result<std::vector<bootstrap::NetInterface>>(std::vector<bootstrap::NetInterface>{});
              }};
};

}  // namespace zelkctl::testsupport

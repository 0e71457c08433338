#include "zelkctl/service_commands.hpp"

#include "zelkctl/print_failure.hpp"

namespace zelkctl {

namespace {
constexpr const char* kSuccess = "Success.\n";
}

int uninstallCommand(std::ostream& out, Operations& ops) {
  ops.stopZelk();
  ops.deleteZelk();
  out << kSuccess;
  return 0;
}

int startCommand(std::ostream& out, Operations& ops) {
  if (const Status started = ops.startZelk(); !started) {
    printFailure(out, "Issue starting Zelk", started.error());
    return 1;
  }
  out << kSuccess;
  return 0;
}

int stopCommand(std::ostream& out, Operations& ops) {
  ops.stopZelk();
  out << kSuccess;
  return 0;
}

}  // namespace zelkctl

/*
 * Each command calls its operations in order and prints the outcome; a refused start prints its
 * report and returns 1, while stop and uninstall return 0 once their steps are done.
 */
#include "zelkctl/service_commands.hpp"

#include "zelkctl/print_failure.hpp"

namespace zelkctl {

int uninstallCommand(std::ostream& out, Operations& ops) {
  ops.stopZelk();
  ops.deleteZelk();
  printSuccess(out);
  return 0;
}

int startCommand(std::ostream& out, Operations& ops) {
  if (const Status started = ops.startZelk(); !started) {
    printFailure(out, "Issue starting Zelk", started.error());
    return 1;
  }
  printSuccess(out);
  return 0;
}

int stopCommand(std::ostream& out, Operations& ops) {
  ops.stopZelk();
  printSuccess(out);
  return 0;
}

}  // namespace zelkctl

#include "zelkctl/service_commands.hpp"

#include "zelkctl/initsystem.hpp"
#include "zelkctl/print_failure.hpp"

namespace zelkctl {

namespace {
constexpr const char* kSuccess = "Success.\n";
}

int uninstallCommand(Context& ctx) {
  stopZelk(ctx);
  deleteZelk(ctx);
  ctx.out << kSuccess;
  return 0;
}

int startCommand(Context& ctx) {
  if (const Status started = startZelk(ctx); !started) {
    printFailure(ctx.out, "Issue starting Zelk", started.error());
    return 1;
  }
  ctx.out << kSuccess;
  return 0;
}

int stopCommand(Context& ctx) {
  stopZelk(ctx);
  ctx.out << kSuccess;
  return 0;
}

}  // namespace zelkctl

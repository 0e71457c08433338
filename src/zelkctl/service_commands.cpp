#include "zelkctl/service_commands.hpp"

#include <fmt/format.h>

#include "zelkctl/initsystem.hpp"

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
    ctx.out << fmt::format("Issue starting Zelk: {}\n", started.error().text());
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

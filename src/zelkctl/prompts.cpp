#include "zelkctl/prompts.hpp"

#include <fmt/format.h>

#include "zelkctl/exit.hpp"

namespace zelkctl {

namespace {

[[noreturn]] void noTerminal(Context& ctx) {
  ctx.out << fmt::format("Invalid input: {}\n",
                         "interactive setup is not available in this build; give the settings as options");
  exitRun(1);
}

}  // namespace

void bootstrapPrompts(Context& ctx) { noTerminal(ctx); }
std::string promptForPassword(Context& ctx, bool) { noTerminal(ctx); }
std::pair<std::string, std::string> changePasswordPrompts(Context& ctx) { noTerminal(ctx); }

}  // namespace zelkctl

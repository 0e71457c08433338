/*
 * Loads the bootstrap settings into the session and moves the agent's identifier between the
 * session and its file. Unusable bootstrap settings, or an install directory that cannot be
 * created, end the run with status 1 after printing the reason; identifier read and write errors
 * go back to the caller.
 */
#include "zelkctl/bootstrap_files.hpp"

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "pkg/bootstrap/bootstrap.hpp"
#include "pkg/filesystemhelper/filesystemhelper.hpp"
#include "zelkctl/exit.hpp"
#include "zelkctl/print_failure.hpp"

namespace zelkctl {

void readBootstrapFile(Context& ctx, const std::string& path) {
  const auto content = readFile(path);
  // Read and decode failures are folded into one status, so both get the same message heading.
  const Status decoded = content ? bootstrap::decodeBootstrapInto(ctx.session.currentBootstrap, *content)
                                 : Status(std::unexpected(content.error()));
  if (!decoded) {
    printFailure(ctx.out, fmt::format("Issue reading bootstrap file '{}'", path), decoded.error(), FailureEnd::line);
    // The check below relies on exitRun not returning.
    exitRun(1);
  }
  const auto& settings = ctx.session.currentBootstrap;
  // Either setting is enough; only when both are empty is the file rejected.
  if (settings.CompanyID.empty() && settings.IdentifierFilepath.empty()) {
    printFailure(ctx.out,
                 Error("Invalid bootstrap file data: 'company' is required if 'identifier_filepath' is not set"),
                 FailureEnd::bare);
    exitRun(1);
  }
}

// Creates InstallDir when needed, then writes the encoded identifier to path, which is used as
// given.
Status writeIdentifierFile(Context& ctx, const std::string& path) {
  const std::string& installDir = ctx.session.currentBootstrap.InstallDir;
  // A directory that cannot be examined is created like a missing one; creating it reports what is wrong.
  if (!filesystemhelper::Exists(installDir).value_or(false)) {
    ctx.out << fmt::format("Creating install dir: {}\n", installDir);
    if (const Status made = filesystemhelper::mkdirAll(installDir, 0755); !made) {
      printFailure(ctx.out, fmt::format("Issue creating install directory '{}'", installDir), made.error(),
                   FailureEnd::line);
      exitRun(1);
    }
  }
  return writeFileAtomic(path, bootstrap::encodeIdentifier(ctx.session.currentIdentifier), 0644);
}

// Decoding happens only after a successful read.
Status readIdentifierFile(Context& ctx, const std::string& path) {
  ZELK_TRY_ASSIGN(const std::string content, readFile(path));
  ZELK_TRY_ASSIGN(ctx.session.currentIdentifier, bootstrap::decodeIdentifier(content));
  return {};
}

}  // namespace zelkctl

/*
 * Asks the install and change-password questions one after the other and stores or returns what
 * was typed. The questions go through choose, ask or askMasked, which run a widget on the terminal
 * and hand its result to answered; that either unwraps the value or ends the run. A refused answer
 * stays inside the widget, which asks again until its check passes. bootstrapPrompts writes
 * straight into the session, and its later steps read what earlier ones stored: the identifier
 * file's path needs the installation directory, and the method list needs the unique ID.
 */
#include "zelkctl/prompts.hpp"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/bootstrap/identifier.hpp"
#include "zelkctl/bootstrap_files.hpp"
#include "zelkctl/exit.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/layout.hpp"
#include "zelkctl/print_failure.hpp"
#include "zelkctl/widgets.hpp"

namespace zelkctl {

namespace {

// The questions' labels and messages.
constexpr const char* kSelectVersion = "Select version";
constexpr const char* kSelectPlatform = "Select platform";
constexpr const char* kCustomPlatform = "Custom platform";
constexpr const char* kSelectNetworkConfigurer = "Select network configurer";
constexpr const char* kSelectIdentifierMethod = "Select identifier method";
// The placeholder takes the unique ID that was found, so the user sees it before choosing; with
// none found the item reads "auto ()".
constexpr const char* kAutoMethod = "auto ({})";
constexpr const char* kIdentifierFileMethod = "identifier file";
constexpr const char* kCustomMethod = "custom";
constexpr const char* kCompanyId = "Company ID";
constexpr const char* kCompanyIdRequired = "Company ID required";
constexpr const char* kIdentifierFileLocation = "Identifier file location";
constexpr const char* kUniqueId = "Unique ID";
constexpr const char* kInstallLocation = "Install location ({})";
constexpr const char* kDetectedInstallLocation = "Install location (detected: {})";
constexpr const char* kNewPassword = "New password";
constexpr const char* kNewPasswordOrBlank = "New password (leave blank to reuse existing password)";
constexpr const char* kRepeatPassword = "Repeat password";
constexpr const char* kRepeatPasswordOrBlank = "Repeat password (leave blank to reuse existing password)";
constexpr const char* kDefaultPasswordRefused = "Password cannot be the default unsafe password.";
constexpr const char* kPasswordsDiffer = "Passwords do not match.";

constexpr const char* kLatest = "latest";
// Both the last item of the platform list and the value bootstrapPrompts compares with to decide
// whether to ask for a platform by name.
constexpr const char* kCustomPlatformItem = "custom";
constexpr const char* kNoConfigurer = "none";

// The answer, or the end of the run after "Invalid input: <error>".
template <class T>
T answered(Context& ctx, Result<T> answer) {
  // The value is unwrapped below without another check, so this relies on exitRun not returning.
  if (!answer) {
    printFailure(ctx.out, "Invalid input", answer.error(), FailureEnd::line);
    exitRun(1);
  }
  // A void result has nothing to move out. The branch is dropped at compile time, which lets the
  // check for a terminal use this function too.
  if constexpr (!std::is_void_v<T>) return std::move(*answer);
}

// The selection carries both the item's text, which is stored as a setting, and its index, which
// the identifier method switches on.
Selection choose(Context& ctx, const char* label, std::vector<std::string> items) {
  return answered(ctx, SelectList{.label = label, .items = std::move(items)}.run(ctx.terminal));
}

// Without a check an empty answer is accepted as well, as for the custom platform and the unique
// ID.
std::string ask(Context& ctx, std::string label, AnswerCheck check = {}) {
  return answered(ctx, TextPrompt{.label = std::move(label), .check = std::move(check)}.run(ctx.terminal));
}

std::string askMasked(Context& ctx, const char* label, AnswerCheck check) {
  return answered(ctx, TextPrompt{.label = label, .check = std::move(check), .mask = '*'}.run(ctx.terminal));
}

// Puts a fixed item ahead of the catalogue's: "latest" with {"4.1.38", "4.1.37"} gives latest,
// 4.1.38, 4.1.37. An empty catalogue still leaves one item to choose.
std::vector<std::string> withFirst(std::string first, std::vector<std::string> rest) {
  std::vector<std::string> items;
  items.reserve(rest.size() + 1);
  items.push_back(std::move(first));
  std::move(rest.begin(), rest.end(), std::back_inserter(items));
  return items;
}

// Refuses only the empty string. Spaces count as an answer and are kept, so " ACME " is stored
// with them.
Status companyIdGiven(const std::string& answer) {
  if (answer.empty()) return fail(kCompanyIdRequired);
  return {};
}

}  // namespace

void bootstrapPrompts(Context& ctx) {
  bootstrap::BootstrapFile& settings = ctx.session.currentBootstrap;
  bootstrap::Identifier& identifier = ctx.session.currentIdentifier;
  // Without a terminal no question can be answered: end before asking the catalogue for anything.
  if (!ctx.terminal.isTerminal()) answered<void>(ctx, fail(kNoTerminal));

  settings.Version = choose(ctx, kSelectVersion, withFirst(kLatest, ctx.catalogue.getZelkVersions())).text;
  // Asked before the identifier method, because the custom method derives its file's path from
  // this directory.
  settings.InstallDir = promptForInstallDir(ctx);

  std::vector<std::string> platforms = ctx.catalogue.getZelkPlatforms();
  platforms.emplace_back(kCustomPlatformItem);
  settings.Platform = choose(ctx, kSelectPlatform, std::move(platforms)).text;
  if (settings.Platform == kCustomPlatformItem) settings.Platform = ask(ctx, kCustomPlatform);

  // Drops any value the session already held before the question is put, so a run that ends at
  // this list leaves "none" behind.
  settings.NetworkConfigurer = kNoConfigurer;
  settings.NetworkConfigurer =
      choose(ctx, kSelectNetworkConfigurer, withFirst(kNoConfigurer, ctx.catalogue.getZelkNetworkConfigurers())).text;

  auto sources = ctx.identitySources();
  // Searched before the method is chosen, since the first item displays it. It is already stored
  // at this point, so the auto method has only the company ID left to ask.
  identifier.UniqueID = bootstrap::GetOSUniqueID(sources);

  const Selection method =
      choose(ctx, kSelectIdentifierMethod,
             {fmt::format(kAutoMethod, identifier.UniqueID), kIdentifierFileMethod, kCustomMethod});
  // The cases follow the order of the items above: 0 is auto, 1 the identifier file, and the rest
  // is custom. Reordering the list means reordering the cases.
  switch (method.index) {
    case 0:
      identifier.CompanyID = ask(ctx, kCompanyId, companyIdGiven);
      break;
    case 1:
      settings.IdentifierFilepath = ask(ctx, kIdentifierFileLocation);
      // Reading the file fills the session's identifier, replacing the unique ID found above. A
      // file that holds only a company ID leaves the unique ID empty.
      if (const Status read = readIdentifierFile(ctx, settings.IdentifierFilepath); !read) {
        printFailure(ctx.out, "Issue reading identifier file", read.error(), FailureEnd::line);
        exitRun(1);
      }
      break;
    default:
      identifier.CompanyID = ask(ctx, kCompanyId, companyIdGiven);
      identifier.UniqueID = ask(ctx, kUniqueId);
      // The writer is given just the context and the path, so both IDs must be in the session
      // before it is called.
      settings.IdentifierFilepath = identifierPath(settings.InstallDir);
      if (const Status written = writeIdentifierFile(ctx, settings.IdentifierFilepath); !written) {
        printFailure(ctx.out, "Issue saving identifier file", written.error(), FailureEnd::line);
        exitRun(1);
      }
      break;
  }
  // Copied after the switch because the file method learns the company ID from the file and not
  // from a question.
  settings.CompanyID = identifier.CompanyID;
}

std::string promptForPassword(Context& ctx, BlankPassword blank) {
  const bool allowBlank = blank == BlankPassword::allowed;
  std::string password =
      askMasked(ctx, allowBlank ? kNewPasswordOrBlank : kNewPassword, [allowBlank](const std::string& answer) {
        // The default is refused whether or not a blank is allowed; the comparison is exact,
        // letter case included.
        if (answer == defaultUnsafePassword) return Status(fail(kDefaultPasswordRefused));
        if (answer.empty() && !allowBlank) return Status(fail(kEmptyPasswordRefused));
        return Status();
      });
  // The result can be dropped, because the check lets through only a repetition equal to the first
  // answer. After a mismatch just the repetition is asked again; the first password stands.
  askMasked(ctx, allowBlank ? kRepeatPasswordOrBlank : kRepeatPassword, [&password](const std::string& answer) {
    return answer == password ? Status() : Status(fail(kPasswordsDiffer));
  });
  return password;
}

std::string promptForInstallDir(Context& ctx) {
  const std::string& detected = ctx.session.detectedInstallDir;
  const std::string fallback = detected.empty() ? bootstrap::defaultInstallDir : detected;
  const std::string label =
      detected.empty() ? fmt::format(kInstallLocation, fallback) : fmt::format(kDetectedInstallLocation, fallback);
  // The check judges the directory that would be used: a blank answer is validated as the
  // fallback. The widget still returns the blank, so the same substitution is made again on
  // return.
  const std::string answer =
      ask(ctx, label, [&fallback](const std::string& dir) { return validateInstallDir(dir.empty() ? fallback : dir); });
  return answer.empty() ? fallback : answer;
}

// The location is asked first but returned second. Both are strings, so the compiler would not
// notice a caller that swaps them.
std::pair<std::string, std::string> changePasswordPrompts(Context& ctx) {
  std::string installDir = promptForInstallDir(ctx);
  std::string password = promptForPassword(ctx, BlankPassword::refused);
  return {std::move(password), std::move(installDir)};
}

}  // namespace zelkctl

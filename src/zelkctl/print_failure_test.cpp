/*
 * Pins down the exact characters printFailure writes, by running one table through both of its
 * overloads. A row holds an error, an optional message to put before it, the way the text ends and
 * the full expected output. Rows that name no end use FailureEnd::step, where the error itself
 * decides between one line break and two. The other ends ignore which error it is.
 */
#include "zelkctl/print_failure.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "common/cancellation.hpp"
#include "zelkctl/initsystem.hpp"

namespace zelkctl {
namespace {

TEST(PrintFailure, a_step_report_is_followed_by_an_empty_line_and_a_refused_step_is_one_line) {
  // Used both as the error itself and as the cause inside a wrapped one. By itself it equals
  // cancelledError() and ends with one line break. Wrapped as "Issue restoring backup Zelk:
  // interrupted" it is a different error, so it counts as a step's report and ends with two.
  const Error interrupted = cancellation::cancelledError();
  const struct {
    const char* name;
    // Without a value the row calls the overload that takes only the error. A message does not
    // affect the choice of ending, since the comparison is made on the error alone.
    std::optional<std::string> message;
    Error error;
    std::string printed;
    // Must stay the same as the default argument of printFailure, so that rows without an end
    // describe what a plain call prints.
    FailureEnd end = FailureEnd::step;
  } cases[] = {
      {"report", std::nullopt, Error("Issue backing up current Zelk: disk full"),
       "Issue backing up current Zelk: disk full\n\n"},
      {"report with a program's output", std::nullopt, Error("Issue starting zelk.service: Failed\n\nexit status 1"),
       "Issue starting zelk.service: Failed\n\nexit status 1\n\n"},
      {"connection error", std::nullopt,
       Error("Unable to connect to Nimbry, ensure you have the representative device data created in Nimbry for:\n"
             "Company: 'ACME'\nUnique ID: 'aa:bb'"),
       "Unable to connect to Nimbry, ensure you have the representative device data created in Nimbry for:\n"
       "Company: 'ACME'\nUnique ID: 'aa:bb'\n\n"},
      {"interrupt", std::nullopt, interrupted, "interrupted\n"},
      {"no systemd", std::nullopt, unsupportedInitSystem(), "Unsupported init system\n"},
      {"report of a step the interrupt cut short", std::nullopt,
       Error::wrap("Issue restoring backup Zelk", interrupted), "Issue restoring backup Zelk: interrupted\n\n"},
      {"message and report", "Issue installing Zelk", Error("Issue downloading zelk assets: 404 Not Found"),
       "Issue installing Zelk: Issue downloading zelk assets: 404 Not Found\n\n"},
      {"message and interrupt", "Issue installing Zelk", interrupted, "Issue installing Zelk: interrupted\n"},
      {"message and no systemd", "Issue starting Zelk", unsupportedInitSystem(),
       "Issue starting Zelk: Unsupported init system\n"},
      {"message and a program's output", "Issue starting Zelk", Error("Issue starting zelk.service: \nexit status 1"),
       "Issue starting Zelk: Issue starting zelk.service: \nexit status 1\n\n"},
      // A refusal before anything was done is one line, whatever its cause; one line is left open.
      {"refusal", std::nullopt, Error("Password cannot be empty."), "Password cannot be empty.\n", FailureEnd::line},
      {"message and refusal", "Invalid input", Error("value required"), "Invalid input: value required\n",
       FailureEnd::line},
      {"left open", std::nullopt, Error("Invalid bootstrap file data"), "Invalid bootstrap file data",
       FailureEnd::bare},
      {"message, left open", "Issue", interrupted, "Issue: interrupted", FailureEnd::bare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    if (c.message) {
      printFailure(out, *c.message, c.error, c.end);
    } else {
      printFailure(out, c.error, c.end);
    }
    // Compares the whole string, so one line break too many or too few fails the row.
    EXPECT_EQ(out.str(), c.printed);
  }
}

}  // namespace
}  // namespace zelkctl

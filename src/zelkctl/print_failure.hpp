#pragma once

// How a failure reaches the user: on standard output, as its error's text followed by a line break. The
// report of a step that failed ("Issue ...", the connection error) is followed by an empty line as well,
// which sets it apart from the progress lines around it. The two failures that stop a step before it
// does anything, an interrupt's and a start without systemd, take their one line, as do the refusals that
// end a run before it changes anything (a rejected setting, a run lock held by another run). A command that
// did what it was asked ends with "Success." instead.

#include <ostream>
#include <string_view>

#include "common/error.hpp"

namespace zelkctl {

// How a failure's text ends.
enum class FailureEnd {
  step,  // a failed step's report: a line break and an empty line (one line for the two refusals above)
  line,  // a refusal before anything was done: one line break
  bare,  // nothing: a line that the bootstrap file reader has always left open
};

void printFailure(std::ostream& out, const Error& error, FailureEnd end = FailureEnd::step);
// "<message>: <error's text>", followed as `end` says.
void printFailure(std::ostream& out, std::string_view message, const Error& error, FailureEnd end = FailureEnd::step);

// The line that ends a command that did what it was asked.
void printSuccess(std::ostream& out);

}  // namespace zelkctl

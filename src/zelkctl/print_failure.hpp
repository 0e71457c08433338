#pragma once

// How a failure reaches the user: on standard output, as its error's text followed by a line break. The
// report of a step that failed ("Issue ...", the connection error) is followed by an empty line as well,
// which sets it apart from the progress lines around it. The two failures that stop a step before it
// does anything, an interrupt's and a start without systemd, take their one line.

#include <ostream>
#include <string_view>

#include "common/error.hpp"

namespace zelkctl {

void printFailure(std::ostream& out, const Error& error);
// "<message>: <error's text>", followed as `error` would be.
void printFailure(std::ostream& out, std::string_view message, const Error& error);

}  // namespace zelkctl

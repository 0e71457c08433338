#pragma once

// The command line of zelkctl: parsing the arguments against the command table (commands.hpp) and the
// usage texts.

#include <string>
#include <utility>
#include <vector>

#include "zelkctl/options.hpp"

namespace zelkctl::cli {

inline constexpr const char* kProgramName = "zelkctl";
inline constexpr const char* kDescription = "Zelk Control CLI Tool";

struct ParseOutcome {
  enum class Kind { run, exit };
  Kind kind = Kind::run;
  CommandLine commandLine;  // when `kind` is run
  // Where secrets (the password) stood in the arguments: index and offset of the value, so that the caller
  // can blank them out of the process's visible command line.
  std::vector<std::pair<std::size_t, std::size_t>> secretPositions;
  std::string output;  // when `kind` is exit: what to print, as it stands
  int status = 0;      // when `kind` is exit
};

// Parses the arguments after the program name. Help ends with status 0 and parse errors with status 1,
// both with the text to print.
ParseOutcome parse(const std::vector<std::string>& args);

// The program's usage text headed by `message`.
std::string programUsage(const std::string& message);

}  // namespace zelkctl::cli

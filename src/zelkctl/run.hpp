#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zelkctl {

// The whole tool: parses `args` (the arguments after the program name), runs one command and returns
// the process's exit status. Everything the tool prints goes to `out`.
int run(const std::vector<std::string>& args, std::ostream& out);

// The entry point of the program.
int run(int argc, char** argv);

}  // namespace zelkctl

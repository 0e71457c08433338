#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zelkctl {

// The whole tool: parses `args` (the arguments after the program name), runs one command and returns
// the process's exit status. Everything the tool prints goes to `out`; a run that changes the device leaves
// its outcome record at `outcomeRecordPath`.
int run(const std::vector<std::string>& args, std::ostream& out, const std::string& outcomeRecordPath);

// The entry point of the program.
int run(int argc, char** argv);

}  // namespace zelkctl

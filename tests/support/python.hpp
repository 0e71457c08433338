#pragma once

// Runs Debian's /usr/bin/python3 on a script for tests that check our output with an independent
// implementation.

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zelkctl::testsupport {

// `s` quoted for /bin/sh.
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct PythonRun {
  int status = -1;     // the exit status of the interpreter, -1 when it could not run
  std::string output;  // its standard output and standard error, byte for byte
};

// Runs `script` with `args` as sys.argv[1:].
inline PythonRun runPython(const std::string& script, const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 -c " + shellQuote(script);
  for (const std::string& a : args) command += " " + shellQuote(a);
  command += " 2>&1";
  PythonRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

}  // namespace zelkctl::testsupport

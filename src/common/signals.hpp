#pragma once

// What the process was told to do with a signal.

#include <signal.h>

namespace zelkctl {

// Whether `signal` is ignored (SIG_IGN), as nohup leaves SIGHUP for the program it starts, or a shell
// SIGINT for a script's background job. Exec keeps it so, and so does a child the process starts.
inline bool signalIgnored(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

}  // namespace zelkctl

#pragma once

// Ending a run from inside an operation. Only the prompt and bootstrap-file operations do this, after
// printing their message; `run` catches the request and returns its status.

namespace zelkctl {

struct ExitRequest {
  int status;
};

[[noreturn]] inline void exitRun(int status) { throw ExitRequest{status}; }

}  // namespace zelkctl

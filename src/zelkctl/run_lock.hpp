#pragma once

// One run at a time: the commands that change the device hold an exclusive lock on a file for the whole
// run, and a second run ends at once, naming the holder.

#include <sys/types.h>

#include <string>

#include "common/fd.hpp"

namespace zelkctl {

// "/run/lock/zelkctl.lock", or `tempDir()` joined with "zelkctl.lock" when /run/lock does not exist.
std::string runLockPath();

struct RunLock {
  UniqueFd fd;        // held while open; closed (and so released) when the run ends
  bool busy = false;  // another run holds the lock
  pid_t holder = 0;   // when busy: the holder's pid (0 when it has not written it yet)
};

// Takes the lock at `path` without waiting and writes this process's pid into the file. The file is
// opened without following a symbolic link and without passing it to started programs; a file there that
// is not this user's (planted in a directory others can write to) is replaced by a new one. When the file
// cannot be opened at all, nothing is taken and `busy` stays false: the run goes on unguarded rather than
// leave the device without a tool.
RunLock takeRunLock(const std::string& path);

}  // namespace zelkctl

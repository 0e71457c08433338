#pragma once

// One run at a time: the commands that change the device hold an exclusive lock on a file for the whole
// run, and a second run ends at once, naming the holder. A run that cannot take the lock anywhere does not
// go on without it.

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace zelkctl {

// Where the lock is taken, in this order: "/run/lock/zelkctl.lock", then `tempDir()` joined with
// "zelkctl.lock", for when /run/lock cannot be used (missing, not a directory, read-only).
std::vector<std::string> runLockPaths();

struct RunLock {
  UniqueFd fd;        // held while open; closed (and so released) when the run ends
  bool busy = false;  // another run holds the lock
  pid_t holder = 0;   // when busy: the holder's pid (0 when it has not written it yet)
  std::string path;   // the lock file taken, or found held
};

// Takes the lock at the first of `paths` where it can be taken, without waiting, and writes this
// process's pid into the file; a lock held by another run there ends the search (`busy`). Each file is
// opened without following a symbolic link and without passing it to started programs, and is truncated
// and written only once it proved a regular file of this user with no other name: anything else at the name
// (a directory, a link, a FIFO, a hard link to another file, another user's file, planted in a directory
// others can write to) is removed, without following a link inside it, and a new file made in its place.
// Fails when no path can be used, with each path's reason ("open /run/lock/zelkctl.lock: read-only file
// system; open /tmp/zelkctl.lock: ...").
Result<RunLock> takeRunLock(const std::vector<std::string>& paths);

}  // namespace zelkctl

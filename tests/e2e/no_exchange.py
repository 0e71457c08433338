#!/usr/bin/python3
"""Runs a program as on a file system that cannot exchange two names: renameat2 with RENAME_EXCHANGE fails
with EINVAL, as on file systems whose driver lacks the operation (the call stays possible otherwise). A seccomp
filter (Debian's python3-seccomp) is loaded, then the program is executed in place of this script; the
filter goes with the program and every process it starts.

    no_exchange.py PROGRAM [ARGUMENT...]
"""

import errno
import os
import sys

import seccomp

RENAME_EXCHANGE = 2


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: no_exchange.py PROGRAM [ARGUMENT...]")
    rules = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    rules.add_rule(seccomp.ERRNO(errno.EINVAL), "renameat2",
                   seccomp.Arg(4, seccomp.MASKED_EQ, RENAME_EXCHANGE, RENAME_EXCHANGE))
    rules.load()
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()

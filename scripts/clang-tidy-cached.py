#!/usr/bin/python3
"""Runs clang-tidy on the sources of a compilation database, in parallel, skipping a source whose exact
input was found clean before. scripts/lint.sh runs it:

    scripts/clang-tidy-cached.py BUILD-DIR FILE-REGEX JOBS CACHE-DIR|"" [EXTRA-ARG...]

Each source whose absolute path matches FILE-REGEX (a search, as run-clang-tidy does) is checked with
`clang-tidy-16 -p BUILD-DIR -quiet --extra-arg=EXTRA-ARG... SOURCE`, JOBS at a time. Most of clang-tidy's
time goes into matching its checks over every system header, so a clean result is remembered in
CACHE-DIR (no cache when it is ""), as a one-line file named by the SHA-256 of everything the result
depends on:
  - clang-tidy-16's and clang++-16's versions, the .clang-tidy files that apply, the extra arguments;
  - every compile command of the source (directory and arguments);
  - the source preprocessed by clang++-16 with those arguments and the extra arguments (the program name
    stays the command's own, from which clang takes its driver mode and target, as clang-tidy does): the
    tokens of every header it reads, system headers included, and the macros that chose them;
  - the bytes of every file the preprocessor entered that is not a system header, since clang-tidy also
    reads their comments (NOLINT) and the preprocessed text drops them.
The checkout's own path is left out of all of these (written as "@ROOT@", as ccache's base directory does),
so a clone elsewhere, CI's among them, finds the results of the same sources checked in another clone: every
file of ours lies below the checkout, where the header filter of .clang-tidy takes it wherever that is.
A source with findings is checked again every time, and its findings are printed. A source that cannot be
preprocessed is checked every time too. Entries not used for 30 days are removed.

Prints "lint: clang-tidy clean (N files, M from the cache)" and exits 0, or prints the findings and exits 1.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CLANG_TIDY = "clang-tidy-16"
CLANG = "clang++-16"
# Raise it when what goes into the key changes.
KEY_VERSION = b"zelkctl clang-tidy cache 2\n"
PRUNE_AFTER = 30 * 24 * 3600
# `# LINE "FILE" FLAGS`: flag 3 marks a system header.
LINE_MARKER = re.compile(rb'^# \d+ "((?:[^"\\]|\\.)*)"((?: \d)*)$', re.MULTILINE)
# Arguments that name outputs (the object, dependency files): left out when preprocessing.
DROP_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ", "-MJ"}
DROP = {"-c", "-MD", "-MMD", "-M", "-MM", "-MP"}


# The checkout: this script's directory's parent.
ROOT = str(Path(__file__).resolve().parents[1]).encode()


def without_root(data: bytes) -> bytes:
    """`data` with the checkout's path written as "@ROOT@" wherever it stands whole ("-I/x/checkout",
    "/x/checkout/src/a.hpp"), not where it begins a longer name ("/x/checkout2")."""
    return re.sub(re.escape(ROOT) + rb"(?![\w.-])", b"@ROOT@", data)


def output_of(args: list[str]) -> bytes:
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, check=True).stdout


def arguments(entry: dict) -> list[str]:
    return list(entry["arguments"]) if "arguments" in entry else shlex.split(entry["command"])


def tidy_configs(source: Path) -> bytes:
    """The .clang-tidy files clang-tidy may read for the source: in its directory and every one above."""
    found = b""
    for directory in source.parents:
        config = directory / ".clang-tidy"
        if config.is_file():
            found += without_root(str(config).encode()) + b"\0" + config.read_bytes() + b"\0"
    return found


class Cache:
    def __init__(self, directory: str):
        self.directory = Path(directory) if directory else None
        self.note = ""
        if self.directory is None:
            return
        try:
            self.directory.mkdir(mode=0o755, parents=True, exist_ok=True)
            st = self.directory.lstat()
        except OSError as e:
            self.note, self.directory = f"no clang-tidy cache ({e})", None
            return
        # Only a directory no one else could have planted an entry in.
        if (not self.directory.is_dir() or self.directory.is_symlink() or st.st_uid not in (0, os.geteuid())
                or st.st_mode & 0o022 or not os.access(self.directory, os.W_OK)):
            self.note, self.directory = f"no clang-tidy cache ({directory} is not ours alone to write)", None

    def path(self, key: str) -> Path:
        return self.directory / key[:2] / key

    def clean(self, key: str) -> bool:
        if self.directory is None:
            return False
        entry = self.path(key)
        try:
            os.utime(entry)
            return True
        except OSError:
            return False

    def remember(self, key: str, source: str) -> None:
        if self.directory is None:
            return
        entry = self.path(key)
        entry.parent.mkdir(mode=0o755, exist_ok=True)
        fd, name = tempfile.mkstemp(dir=entry.parent, prefix=".new-")
        with os.fdopen(fd, "w") as f:
            f.write(f"clean: {source}\n")
        os.chmod(name, 0o644)
        os.replace(name, entry)

    def prune(self) -> None:
        if self.directory is None:
            return
        old = time.time() - PRUNE_AFTER
        for entry in self.directory.glob("??/*"):
            try:
                if entry.lstat().st_mtime < old:
                    entry.unlink()
            except OSError:
                pass


class Checker:
    def __init__(self, build: Path, extra: list[str], cache: Cache):
        self.build = build
        self.extra = extra
        self.cache = cache
        self.common = (KEY_VERSION + output_of([CLANG_TIDY, "--version"]) + output_of([CLANG, "--version"])
                       + b"\0".join(a.encode() for a in extra) + b"\n")

    @staticmethod
    def file_digest(name: str) -> bytes:
        try:
            return hashlib.sha256(Path(name).read_bytes()).digest()
        except OSError:
            return b"missing"

    def preprocessed(self, entry: dict) -> bytes | None:
        args = arguments(entry)
        kept, skip = [], False
        for a in args[1:]:
            if skip:
                skip = False
            elif a in DROP_WITH_VALUE:
                skip = True
            elif a not in DROP:
                kept.append(a)
        done = subprocess.run([args[0], *kept, *self.extra, "-E", "-o", "-"], executable=CLANG,
                              cwd=entry["directory"], stdin=subprocess.DEVNULL, capture_output=True)
        return done.stdout if done.returncode == 0 else None

    def key(self, source: str, entries: list[dict]) -> str | None:
        h = hashlib.sha256(self.common)
        h.update(tidy_configs(Path(source)))
        for entry in entries:
            h.update(without_root(entry["directory"].encode()) + b"\0"
                     + b"\0".join(without_root(a.encode()) for a in arguments(entry)) + b"\n")
            text = self.preprocessed(entry)
            if text is None:
                return None
            h.update(hashlib.sha256(without_root(text)).digest())
            entered = {}
            for name, flags in LINE_MARKER.findall(text):
                if not name.startswith(b"<") and b"3" not in flags.split():
                    entered[name.decode().replace('\\"', '"').replace("\\\\", "\\")] = True
            for name in sorted(entered):
                h.update(without_root(name.encode()) + b"\0"
                         + self.file_digest(os.path.join(entry["directory"], name)))
        return h.hexdigest()

    def check(self, source: str, entries: list[dict]) -> tuple[str, str]:
        """("cached" | "clean" | "uncached" | "findings", clang-tidy's output)."""
        key = self.key(source, entries)
        if key is not None and self.cache.clean(key):
            return "cached", ""
        done = subprocess.run([CLANG_TIDY, f"-p={self.build}", "-quiet", *(f"--extra-arg={a}" for a in self.extra),
                               source], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace")
        if done.returncode != 0 or re.search(r"(warning|error):", done.stdout):
            return "findings", done.stdout
        if key is None:
            return "uncached", ""
        # Remembered only when the input did not change while clang-tidy read it.
        if self.key(source, entries) == key:
            self.cache.remember(key, source)
        return "clean", ""


def main(argv: list[str]) -> int:
    if len(argv) < 5:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    build, pattern, jobs, cache_dir, extra = Path(argv[1]).resolve(), re.compile(argv[2]), int(argv[3]), argv[4], \
        argv[5:]
    database = json.loads((build / "compile_commands.json").read_text())
    sources: dict[str, list[dict]] = {}
    for entry in database:
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if pattern.search(source):
            sources.setdefault(source, []).append(entry)
    cache = Cache(cache_dir)
    if cache.note:
        print(f"lint: {cache.note}: checking every file", file=sys.stderr)
    checker = Checker(build, extra, cache)
    results: dict[str, list[str]] = {"cached": [], "clean": [], "uncached": [], "findings": []}
    outputs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = {pool.submit(checker.check, s, e): s for s, e in sorted(sources.items())}
        for future in concurrent.futures.as_completed(futures):
            result, output = future.result()
            results[result].append(futures[future])
            if output:
                outputs.append(output)
    cache.prune()
    if results["findings"]:
        lines = sorted({line for o in outputs for line in o.splitlines() if re.search(r"(warning|error):", line)})
        print("\n".join(lines) if lines else "\n".join(outputs))
        print(f"lint: clang-tidy reports the findings above (in {len(results['findings'])} of {len(sources)} files)",
              file=sys.stderr)
        return 1
    uncached = f", {len(results['uncached'])} not cacheable (clang++-16 could not preprocess them)" \
        if results["uncached"] else ""
    print(f"lint: clang-tidy clean ({len(sources)} files, {len(results['cached'])} from the cache{uncached})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

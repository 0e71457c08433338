#!/bin/bash
# The tree's habits, checked: clang-format on every C++ file we own; shellcheck on every shell script we own;
# no include cycle among the tool's modules, and ARCHITECTURE.md's map of their layers the include graph's
# (scripts/check-includes.py); and clang-tidy-16 (the checks in
# .clang-tidy) on every source of a build's compile commands, generated code left out. Every check runs, and
# the step fails when one of them does.
#
#   scripts/lint.sh [build-dir]        (default: build-test; configure it first, as scripts/test.sh does)
#
# clang-tidy parses with clang 16, which reads libstdc++ 12's <expected> only when told that it implements
# the concepts that header asks for (see cmake/Fuzzing.cmake); GCC-only warning options are ignored.
# A source found clean is not checked again until something it is made of changes: the results are cached
# under $ZELKCTL_CACHE/clang-tidy (default /var/cache/zelkctl/clang-tidy; LINT_CACHE=off checks everything),
# keyed by the versions, the configuration, the compile command and the preprocessed source (see
# scripts/clang-tidy-cached.py). JOBS sets how many sources are checked at once (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
jobs=${JOBS:-$(nproc)}
failed=()

# The files we own: those git tracks, or, in a copy without git, those below our own directories.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h')
  mapfile -t tracked < <(git ls-files)
else
  mapfile -t sources < <(find src tests fuzz bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)
  mapfile -t tracked < <(find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||' | sort)
fi
if clang-format --dry-run -Werror "${sources[@]}"; then
  echo "lint: clang-format clean (${#sources[@]} files)"
else
  failed+=(clang-format)
fi

# Shell scripts: *.sh and the files without a suffix whose first line runs sh or bash (.ci/run), each checked
# as its first line (or a shellcheck shell= line) says; the bash completion, which bash sources, as bash.
scripts=() completions=()
for f in "${tracked[@]}"; do
  case ${f##*/} in
    *.sh) scripts+=("$f") ;;
    *.bash-completion) completions+=("$f") ;;
    *.*) ;;
    *) [[ -f $f ]] && head -n1 "$f" | grep -Eq '^#! *(/usr)?/bin/(env +)?(ba)?sh( |$)' && scripts+=("$f") ;;
  esac
done
command -v shellcheck >/dev/null || { echo "lint: shellcheck is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
if shellcheck -x "${scripts[@]}" && { ((${#completions[@]} == 0)) || shellcheck --shell=bash "${completions[@]}"; }; then
  echo "lint: shellcheck clean ($((${#scripts[@]} + ${#completions[@]})) scripts)"
else
  failed+=(shellcheck)
fi

if /usr/bin/python3 scripts/check-includes.py src/zelkctl; then :; else failed+=("include cycles"); fi
# ARCHITECTURE.md's map of the layers is the include graph's, module by module.
if diff <(/usr/bin/python3 scripts/check-includes.py --layers src/zelkctl) \
  <(awk '/^```layers/{f=1; next} /^```/{f=0} f {print $1, $2}' ARCHITECTURE.md); then
  echo "lint: ARCHITECTURE.md's layers match the include graph"
else
  echo "lint: ARCHITECTURE.md's layers differ from the include graph (scripts/check-includes.py --layers)" >&2
  failed+=("architecture layers")
fi

[[ -f $build/compile_commands.json ]] || { echo "lint: no $build/compile_commands.json (configure $build first)" >&2; exit 1; }
command -v clang-tidy-16 >/dev/null || { echo "lint: clang-tidy-16 is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
command -v clang++-16 >/dev/null || { echo "lint: clang++-16 is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
cache=${ZELKCTL_CACHE:-/var/cache/zelkctl}/clang-tidy
[[ ${LINT_CACHE:-} == off ]] && cache=""
# Every source of ours in the compile commands: not the generated message code.
files_re="^$PWD/(src|tests|bench|fuzz)/.*\\.cpp\$"
if /usr/bin/python3 scripts/clang-tidy-cached.py "$build" "$files_re" "$jobs" "$cache" \
  -Wno-unknown-warning-option -std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L; then
  :
else
  failed+=(clang-tidy)
fi

if ((${#failed[@]})); then
  printf -v list '%s, ' "${failed[@]}"
  echo "lint: failed: ${list%, }" >&2
  exit 1
fi

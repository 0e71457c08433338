# shellcheck shell=bash
# The job control of scripts/test.sh, sourced by it: steps run in the foreground or in the background, each
# one timed, and a table of them printed at the end.
#
#   step NAME COMMAND...        runs COMMAND in the foreground; prints "=== test: NAME: N s"
#   background NAME COMMAND...  starts COMMAND in a session of its own; its output goes to $logs until joined
#   join NAME                   waits for a background step, prints its output and duration; ends the run with
#                               status 1 when the step failed
#   steps_passed                prints "=== test: all passed in N s" and the table
#
# A step may leave one line in the file $STEP_SUMMARY (the end-to-end suite writes its counts of cases and
# the names of the failed ones there); the table shows it in the step's row. $logs is a directory for the
# run's own logs, removed at the end. When the run fails, the background steps still running are stopped
# whole, what they printed so far is shown, and the table of the steps done before.

logs=$(mktemp -d /tmp/zelkctl-test.XXXXXX)
declare -gA pids=() names=()
t0=$(date +%s)
summary=""
# A step's files in $logs are named by its name with everything but lower-case letters and digits made "-".
step_id() { printf '%s' "${1//[^a-z0-9]/-}"; }
record() {
  local line=""
  [[ -s $logs/$(step_id "$1").summary ]] && line="  $(head -n1 "$logs/$(step_id "$1").summary")"
  summary+=$(printf '%-34s %5s s%s%s' "$1" "$2" "${3:-}" "$line")$'\n'
}

step() {
  local name=$1 t
  shift
  t=$(date +%s)
  echo "=== test: $name"
  STEP_SUMMARY="$logs/$(step_id "$name").summary" "$@" </dev/null
  echo "=== test: $name: $(($(date +%s) - t)) s"
  record "$name" $(($(date +%s) - t))
}

background() {
  local name=$1 id
  id=$(step_id "$1")
  shift
  echo "=== test: $name: started in the background"
  # shellcheck disable=SC2016
  STEP_SUMMARY="$logs/$id.summary" setsid bash -c \
    't=$(date +%s); rc=0; "${@:2}" || rc=$?; echo $(($(date +%s) - t)) >"$1"; exit $rc' \
    background "$logs/$id.seconds" "$@" </dev/null >"$logs/$id.log" 2>&1 &
  pids[$id]=$!
  names[$id]=$name
}

join() {
  local name=$1 id rc=0 t
  id=$(step_id "$1")
  t=$(date +%s)
  wait "${pids[$id]}" || rc=$?
  unset "pids[$id]"
  echo "=== test: $name (background) output:"
  cat "$logs/$id.log"
  echo "=== test: $name: $(cat "$logs/$id.seconds") s in the background, $(($(date +%s) - t)) s waited for"
  record "$name" "$(cat "$logs/$id.seconds")" "  (background; waited for $(($(date +%s) - t)) s)"
  if ((rc != 0)); then
    echo "test: $name failed (status $rc)" >&2
    exit 1
  fi
}

steps_passed() {
  echo "=== test: all passed in $(($(date +%s) - t0)) s"
  printf '%s' "$summary"
}

steps_cleanup() {
  local rc=$? id
  for id in "${!pids[@]}"; do
    kill -TERM -- -"${pids[$id]}" 2>/dev/null || :
    wait "${pids[$id]}" 2>/dev/null || :
    echo "=== test: ${names[$id]} (background, stopped) output so far:"
    cat "$logs/$id.log" 2>/dev/null || :
  done
  rm -rf "$logs"
  if ((rc != 0)); then
    echo "=== test: FAILED after $(($(date +%s) - t0)) s; the steps done before:"
    printf '%s' "$summary"
  fi
  exit $rc
}
trap steps_cleanup EXIT

#!/usr/bin/env bash
# Runs the node:test files given (or every *.test.* file of the folders given), each in a test runner
# of its own under two bounds, so a file that never ends cannot hold the stage:
#   --test-timeout  NODE_TEST_TIMEOUT ms (default 120000). Node 20 applies it to each test and to the
#                   file as a whole, so it is the bound of the slowest honest file, with margin;
#   a deadline      NODE_FILE_DEADLINE s (default: the test timeout and 30 s), after which the runner
#                   and everything it started are killed (timeout --kill-after), for a file whose
#                   child process outlives its runner's own time-out.
# Files run NODE_TEST_JOBS at a time (default: the cores less one). Each file's output goes to
# NODE_TEST_LOGS/<file>.log (default build/node-tests); a failed file prints its name, its verdict
# (failed, or over its deadline) and the last lines of its log. Exit status 0 only when all passed.
#   node-tests.sh [--extra-arg ARG]... FILE_OR_DIR...
set -uo pipefail
per_test=${NODE_TEST_TIMEOUT:-120000}
deadline=${NODE_FILE_DEADLINE:-$((per_test / 1000 + 30))}
jobs=${NODE_TEST_JOBS:-$(($(nproc) > 1 ? $(nproc) - 1 : 1))}
logs=${NODE_TEST_LOGS:-build/node-tests}
extra=()
while [ "${1:-}" = --extra-arg ]; do extra+=("$2"); shift 2; done
files=()
for a in "$@"; do
  if [ -d "$a" ]; then
    while IFS= read -r f; do files+=("$f"); done < <(find "$a" -maxdepth 1 -name '*.test.*' -type f | sort)
  else
    files+=("$a")
  fi
done
((${#files[@]})) || { echo "node-tests: no test files in $*" >&2; exit 1; }
mkdir -p "$logs"

one() {
  local f=$1 log start rc secs verdict
  log="$logs/$(echo "$f" | tr / _).log"
  start=$SECONDS
  timeout --kill-after=10 "$deadline" node --test --test-timeout="$per_test" "${extra[@]}" "$f" >"$log" 2>&1
  rc=$?
  secs=$((SECONDS - start))
  case $rc in
    0) verdict=passed ;;
    124 | 137) verdict="over its ${deadline}s deadline" ;;
    *) verdict="failed ($rc)" ;;
  esac
  if [ $rc -eq 0 ]; then
    printf '  %-44s %4ss  %s\n' "$f" "$secs" "$verdict"
  else
    # One block per failed file, written at once so parallel files do not interleave.
    local block
    block=$(printf '  %-44s %4ss  %s; the end of %s:\n' "$f" "$secs" "$verdict" "$log"
      tail -n 40 "$log" | sed 's/^/    | /')
    printf '%s\n' "$block"
  fi
  return $((rc != 0))
}
fail=0
pids=()
running=0
for f in "${files[@]}"; do
  one "$f" &
  pids+=($!)
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || fail=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || fail=1
  running=$((running - 1))
done
exit $fail

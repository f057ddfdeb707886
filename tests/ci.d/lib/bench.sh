# Sourced by the bench suites (68-bench-smoke, 69-bench-rtc): `bench NAME LIMIT COMMAND...` runs
# one benchmark with its output in $out, `expect NAME COUNT [PATTERN]` checks what it printed; a
# failure of either sets failed=1, which the suite exits with.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
# expect NAME COUNT [PATTERN]: the run printed at least COUNT lines matching PATTERN (default: the
# ratio line of a comparison).
expect() {
  local n
  n=$(grep -c -- "${3:-^  ratio ours / peer [0-9]}" "$out")
  if [ "$n" -lt "$2" ]; then
    echo "$1: $n lines matching '${3:-^  ratio ours / peer [0-9]}' printed, expected $2" >&2
    failed=1
  fi
}
# bench NAME LIMIT COMMAND...: runs one bench into $out (its stack's log lines left out of the copy
# shown); answers its exit status.
bench() {
  local name=$1 limit=$2
  shift 2
  echo "== $name"
  if timeout --kill-after=10 "$limit" "$@" 2>&1 | tee "$out" | grep -v '^\[20'; then return 0; fi
  echo "$name failed" >&2
  failed=1
  return 1
}

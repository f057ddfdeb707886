#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the native trees, each configuration built once and reused by every stage after it: build/test
#      (AddressSanitizer and UBSan, the unit and component tests), build/app (the release app and the
#      shell's tests), build/tsan (ThreadSanitizer) and build/fuzz (libFuzzer targets, clang);
#   2. the unit and component tests (GoogleTest under CTest) and the shell's tests;
#   3. the page tests and the local service's tests (Node's test runner, scripts/node-tests.sh);
#   4. each suite under tests/ci.d/ (end-to-end on the real app, real peers, fuzzers), in name order.
# Every stage runs under a time limit of its own (timeout --kill-after) with its output in
# build/ci-logs/<stage>.log; a failed stage prints its name and the end of its log, and the run ends
# with one table of stage, seconds and result. A tests/ci.d suite states its limit in a line
# "# time-limit: N" (seconds on 8 cores); limits grow in proportion on fewer cores (at most 4 times).
# QUILLAMAR_CI_STAGES (a space-separated list of stage names, e.g. "unit 20-tsan") runs only those
# stages and the builds they need; QUILLAMAR_CI_VERBOSE=1 copies every stage's output to the terminal.
# Services a suite needs (Xvfb, PulseAudio, coturn, the local service in test mode) are started by that suite
# on loopback and stopped when it ends; an X display is started here when there is none.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh || exit 1

cores=$(nproc)
# QUILLAMAR_CI_JOBS caps the parallel jobs of the builds and test runners (a shared machine).
jobs=${QUILLAMAR_CI_JOBS:-$cores}
# Compiler cache hits across clones of the tree (CI builds a fresh clone in another folder).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export QUILLAMAR_ROOT="$root"
export QUILLAMAR_TEST_BUILD="$root/build/test"
export QUILLAMAR_APP_BUILD="$root/build/app"
export QUILLAMAR_TSAN_BUILD="$root/build/tsan"
export QUILLAMAR_FUZZ_BUILD="$root/build/fuzz"
# The trees are built here: the stages use them as they are.
export QUILLAMAR_CI_PREBUILT=1
# No test looks up or contacts a STUN server outside this machine.
export QUILLAMAR_FALLBACK_STUN_HOSTS=""
logs="$root/build/ci-logs"
rm -rf "$logs"
mkdir -p "$logs"

# Limits are written for 8 cores.
scale=$(( cores >= 8 ? 1 : (8 + cores - 1) / cores ))
((scale > 4)) && scale=4

only=" ${QUILLAMAR_CI_STAGES:-} "
wanted() { [ "$only" = "  " ] || [[ "$only" == *" $1 "* ]]; }

names=() secs=() results=()
failed=()
# stage NAME LIMIT_SECONDS COMMAND...: runs COMMAND under the limit (scaled), logs, records.
stage() {
  local name=$1 limit=$(( $2 * scale )) log="$logs/$1.log" start rc took result
  shift 2
  echo "== $name (limit ${limit}s)"
  start=$SECONDS
  if [ "${QUILLAMAR_CI_VERBOSE:-}" = 1 ]; then
    timeout --kill-after=30 "$limit" "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
  else
    timeout --kill-after=30 "$limit" "$@" >"$log" 2>&1
    rc=$?
  fi
  took=$((SECONDS - start))
  case $rc in
    0) result=passed ;;
    # The stage's own inner limits answer these codes too; only the stage's limit is a time-out here.
    124 | 137) if ((took >= limit)); then result="timed out after ${limit}s"; else result="failed ($rc)"; fi ;;
    *) result="failed ($rc)" ;;
  esac
  [ -n "${unguarded:-}" ] && result+=" (unguarded)"
  if [ "$rc" -ne 0 ]; then
    failed+=("$name")
    echo "-- $name: $result; the last lines of $log:"
    tail -n "${QUILLAMAR_CI_TAIL:-60}" "$log" | sed 's/^/   | /'
  fi
  echo "== $name: $result in ${took}s"
  names+=("$name") secs+=("$took") results+=("$result")
  return "$rc"
}
skip() {
  echo "== $1: skipped ($2)"
  failed+=("$1")
  names+=("$1") secs+=("-") results+=("skipped: $2")
}

table() {
  local i
  echo
  printf '%-26s %8s  %s\n' stage seconds result
  for i in "${!names[@]}"; do printf '%-26s %8s  %s\n' "${names[$i]}" "${secs[$i]}" "${results[$i]}"; done
  printf '%-26s %8s\n' total "$SECONDS"
}

# What each stage needs built, by name (the rest needs no native tree or builds nothing).
needs() {
  case $1 in
    unit | 31-* | 33-* | 34-glacis-* | 40-*) echo test ;;
    66-*) echo "" ;;  # headless Chromium and the service only
    shell | 50-* | 6*) echo app ;;
    20-tsan) echo tsan ;;
    30-* | 32-* | 34-p2p-*) echo fuzz ;;
    *) echo "" ;;
  esac
}
suites=()
for s in tests/ci.d/*.sh; do [ -e "$s" ] && suites+=("$s"); done
declare -A need=()
for n in unit shell page service $(for s in "${suites[@]}"; do basename "$s" .sh; done); do
  if wanted "$n"; then t=$(needs "$n"); [ -n "$t" ] && need[$t]=1; fi
done
declare -A built=()

build_test() {
  # Each test program links most of the tree, so full debug info in every one of them came to 16 GB
  # and filled the disk of a CI machine. Line tables (compressed) are all a sanitizer's report needs,
  # and a position-dependent link drops the run-time relocations of the sanitizers' own data: 5 GB.
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -gz" "-DCMAKE_C_FLAGS_DEBUG=-g1 -gz" -DCMAKE_EXE_LINKER_FLAGS=-no-pie \
    -DQUILLAMAR_SANITIZE=ON -DQUILLAMAR_BUILD_SHELL=OFF -DQUILLAMAR_BUILD_TESTS=ON &&
    cmake --build build/test -j "$jobs"
}
build_app() {
  # The app itself (end-to-end suites run it), the shell's own tests (they need Qt), the drag
  # source the servers suite drops an image with, and the native parts of the benchmarks the bench
  # suite runs (a bare Qt WebEngine window needs Qt, which the test tree leaves out).
  cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLAMAR_BUILD_SHELL=ON -DQUILLAMAR_BUILD_TESTS=ON &&
    cmake --build build/app -j "$jobs" --target quillamar shell_logic_test shell_assets_test shell_qt_test \
      bare_webengine_window rtc_bench \
      quillamar_drag_source
}
build_tsan() { bash tests/ci.d/lib/tsan-build.sh; }
build_fuzz() { bash tests/ci.d/lib/fuzz-build.sh; }
# The limit runs a child shell: it must see the functions.
export -f build_test build_app build_tsan build_fuzz
export jobs

# Every stage, the builds included, runs cut off from every network but loopback
# (tests/ci.d/lib/offline.sh): one that looks up a name or sends a packet beyond this machine fails.
# The suites that build networks of their own (lib/netns.sh) nest their namespaces inside the
# guard's. QUILLAMAR_CI_OFFLINE=0 runs the stages without it, for a machine that forbids
# unprivileged user namespaces (where the guard cannot start at all); each stage's result then
# says so, and the netns suites still fail there.
guard=() unguarded=""
if [ "${QUILLAMAR_CI_OFFLINE:-1}" = 0 ]; then
  echo "== the stages run without the offline guard (QUILLAMAR_CI_OFFLINE=0)"
  unguarded=1
else
  guard=(bash "$root/tests/ci.d/lib/offline.sh")
fi

for t in test app tsan fuzz; do
  [ -n "${need[$t]:-}" ] || continue
  # A cold ThreadSanitizer build takes about 22 CPU minutes, the test tree about as long; a cold
  # build on a loaded machine took over 30 minutes.
  stage "build-$t" 2700 "${guard[@]}" bash -c "build_$t" && built[$t]=1
done

# The stages run in network namespaces of their own: their X clients miss the display's abstract
# socket (it belongs to this namespace) and connect through /tmp/.X11-unix, a path.
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    break
  done
fi

# run NAME LIMIT COMMAND...: a stage, unless it was not asked for or its tree did not build.
run() {
  local name=$1 limit=$2 t
  wanted "$name" || return 0
  t=$(needs "$name")
  if [ -n "$t" ] && [ -z "${built[$t]:-}" ]; then skip "$name" "build-$t failed"; return 0; fi
  shift 2
  # A suite not yet clean under the guard says so in a header line "# offline-guard: off (why)".
  local g=("${guard[@]}") why
  why=$(sed -n 's/^# offline-guard: off *//p' "tests/ci.d/$name.sh" 2>/dev/null | head -n1)
  if [ -n "$why" ] && ((${#g[@]})); then
    echo "== $name runs without the offline guard: $why"
    g=()
  fi
  stage "$name" "$limit" "${g[@]}" "$@" || true
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
unit_tests() {
  ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300
  local rc=$?
  # ctest can exit non-zero with every test passed (an error of its own): say so, with its last log.
  if [ "$rc" -ne 0 ]; then
    echo "ctest exited with $rc"
    tail -n 40 build/test/Testing/Temporary/LastTest.log 2>/dev/null
  fi
  return "$rc"
}
export -f unit_tests
run unit 1200 bash -c unit_tests
run shell 600 ctest --test-dir build/app -L shell --output-on-failure -j "$jobs" --timeout 300

# Node's runner (scripts/node-tests.sh): Node 20 holds each file as well as each test to
# --test-timeout, so it is a file's bound. The slowest honest page files took 250 s and the service
# files 100 s on an 8-core machine loaded five times over; the bounds leave two to three times that.
if compgen -G "tests/page/*.test.*" >/dev/null; then
  run page 1500 env NODE_TEST_JOBS=$((jobs > 1 ? jobs - 1 : 1)) NODE_TEST_TIMEOUT=600000 NODE_TEST_LOGS="$logs/page" bash scripts/node-tests.sh tests/page
fi
if compgen -G "tests/service/*.test.*" >/dev/null; then
  run service 900 env NODE_TEST_JOBS=$((jobs > 1 ? jobs - 1 : 1)) NODE_TEST_TIMEOUT=300000 NODE_TEST_LOGS="$logs/service" bash scripts/node-tests.sh tests/service
fi

for suite in "${suites[@]}"; do
  name=$(basename "$suite" .sh)
  limit=$(sed -n 's/^# time-limit: *\([0-9][0-9]*\).*/\1/p' "$suite" | head -n1)
  run "$name" "${limit:-900}" bash "$suite"
done

table
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test stages passed"

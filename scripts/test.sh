#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the unit and component tests (GoogleTest under CTest), built with AddressSanitizer and UBSan;
#   2. the page tests and the local service's tests (Node's test runner);
#   3. each suite under tests/ci.d/ (end-to-end on the real app, real peers, fuzzers), in name order.
# Services a suite needs (Xvfb, PulseAudio, coturn, the local service in test mode) are started by that suite
# on loopback and stopped when it ends; an X display is started here when there is none.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh || exit 1

jobs=$(nproc)
# Compiler cache hits across clones of the tree (CI builds a fresh clone in another folder).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export QUILLAMAR_ROOT="$root"
export QUILLAMAR_TEST_BUILD="$root/build/test"
export QUILLAMAR_APP_BUILD="$root/build/app"

# Each test program links most of the tree, so full debug info in every one of them came to 16 GB
# and filled the disk of a CI machine. Line tables (compressed) are all a sanitizer's report needs,
# and a position-dependent link drops the run-time relocations of the sanitizers' own data: 5 GB.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -gz" "-DCMAKE_C_FLAGS_DEBUG=-g1 -gz" -DCMAKE_EXE_LINKER_FLAGS=-no-pie \
  -DQUILLAMAR_SANITIZE=ON -DQUILLAMAR_BUILD_SHELL=OFF -DQUILLAMAR_BUILD_TESTS=ON >/dev/null || exit 1
cmake --build build/test -j "$jobs" || exit 1
# The app itself (end-to-end suites run it) and the shell's own tests, which need Qt.
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLAMAR_BUILD_SHELL=ON -DQUILLAMAR_BUILD_TESTS=ON >/dev/null || exit 1
cmake --build build/app -j "$jobs" --target quillamar shell_logic_test shell_assets_test shell_qt_test || exit 1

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

failed=()
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
echo "== unit and component tests"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300
rc=$?
# ctest can exit non-zero with every test passed (an error of its own): say so, with its last log.
if [ "$rc" -ne 0 ]; then
  echo "ctest exited with $rc"
  tail -n 40 build/test/Testing/Temporary/LastTest.log 2>/dev/null
  failed+=("ctest")
fi
echo "== shell tests"
ctest --test-dir build/app -L shell --output-on-failure -j "$jobs" --timeout 300 || failed+=("shell")

echo "== page tests"
if compgen -G "tests/page/*.test.*" >/dev/null; then
  node --test tests/page/ || failed+=("page")
fi

echo "== service tests"
if compgen -G "tests/service/*.test.*" >/dev/null; then
  node --test tests/service/ || failed+=("service")
fi

for suite in tests/ci.d/*.sh; do
  [ -e "$suite" ] || continue
  echo "== $(basename "$suite" .sh)"
  bash "$suite" || failed+=("$(basename "$suite" .sh)")
done

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test stages passed"

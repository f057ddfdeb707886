#!/usr/bin/env bash
# glacis builds and tests on its own, as a project of its own would use it: configured from glacis/
# alone in a fresh build folder (no top-level targets, its own find_package calls), then its ctest.
# ccache keeps the second and later runs quick.
set -euo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))

echo "20-glacis-standalone: configuring glacis alone"
cmake -S "$root/glacis" -B "$work/b" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
echo "20-glacis-standalone: building"
cmake --build "$work/b" -j "$jobs" >"$work/build.log" 2>&1 || { tail -n 80 "$work/build.log" >&2; exit 1; }
# The interop peer is what the browser suite drives; it must come out of the standalone build too.
[ -x "$work/b/glacis_interop_peer" ] || { echo "20-glacis-standalone: no glacis_interop_peer" >&2; exit 1; }
echo "20-glacis-standalone: ctest"
ctest --test-dir "$work/b" -j "$jobs" --output-on-failure --timeout 300

#!/usr/bin/env bash
# Installs what is missing, builds the app and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLAMAR_BUILD_SHELL=ON -DQUILLAMAR_BUILD_TESTS=OFF
cmake --build build/app -j "$(nproc)"
exec build/app/shell/quillamar "$@"

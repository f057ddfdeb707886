#!/usr/bin/env bash
# Installs what is missing, builds the app and starts it with the local service behind it
# (scripts/with-service.sh): when the page's configured auth URL is on this machine and nothing
# answers there, the service starts as a process of its own and lives while any app uses it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLAMAR_BUILD_SHELL=ON -DQUILLAMAR_BUILD_TESTS=OFF
cmake --build build/app -j "$(nproc)"

exec bash scripts/with-service.sh build/app/shell/quillamar "$@"

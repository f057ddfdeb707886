#!/usr/bin/env bash
# Installs what is missing, builds the app and starts it. When the page's configured auth URL is
# the loopback default and nothing answers there, the local service (service/server.mjs) is
# started for the app's lifetime, with its data in the user's data folder, and its signaling
# websocket on the default signaling port 8766 when that port is free.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLAMAR_BUILD_SHELL=ON -DQUILLAMAR_BUILD_TESTS=OFF
cmake --build build/app -j "$(nproc)"

# The auth URL the page will use: the local configuration's (QUILLAMAR_PAGE_CONFIG_LOCAL) when it
# names one, else dist/config.js's.
auth_url=$(node -e '
  const fs = require("fs");
  const pick = (f) => { try { const all = [...fs.readFileSync(f, "utf8").matchAll(/\bauthUrl["\x27]?\s*[:=]\s*(["\x27])([^"\x27]*)\1/g)]; return all.length ? all[all.length - 1][2] : null; } catch { return null; } };
  const local = process.env.QUILLAMAR_PAGE_CONFIG_LOCAL;
  process.stdout.write((local && pick(local)) || pick("dist/config.js") || "");
')
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
case "${auth_url%/}" in
  http://127.0.0.1:8767|http://localhost:8767)
    if ! answers 8767; then
      # The service reads its stdin and stops when it closes: when this script ends, however it
      # ends, the service goes with it. The app does not inherit the pipe.
      signaling_port=8766
      answers 8766 && { echo "port 8766 is taken: the local service's signaling listens elsewhere" >&2; signaling_port=0; }
      exec {service_in}> >(exec node service/server.mjs --port 8767 --signaling-port "$signaling_port" --watch-stdin >/dev/null)
      service_pid=$!
      for _ in $(seq 100); do answers 8767 && break; sleep 0.05; done
      answers 8767 || { echo "the local service did not start on port 8767" >&2; exit 1; }
      echo "local service on http://127.0.0.1:8767 (data in ${XDG_DATA_HOME:-$HOME/.local/share}/quillamar/service)"
      status=0
      build/app/shell/quillamar "$@" {service_in}>&- || status=$?
      exec {service_in}>&-
      wait "$service_pid" 2>/dev/null || true
      exit "$status"
    fi
    ;;
esac
exec build/app/shell/quillamar "$@"

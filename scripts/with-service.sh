#!/usr/bin/env bash
# Starts an app binary (first argument; the rest are its arguments) with the local service behind
# it. When the page's configured auth URL is a loopback address (http://127.0.0.1:N or
# http://localhost:N) and nothing answers on port N, the local service (service/server.mjs) is
# started there as a process of its own, with its data in the user's data folder and its signaling
# websocket on the configured signaling port (8766 by default) when that port is free. Every app
# started here holds a lease on the service while it runs; the service stops 10 s after its last
# lease and its last websocket are gone, so a second app keeps the service the first one started,
# and two apps starting at once never start two services.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=$1
shift

# The page's configured value of a key: the local configuration's (QUILLAMAR_PAGE_CONFIG_LOCAL)
# when it names one, else dist/config.js's.
page_config() {
  node -e '
    const fs = require("fs");
    const key = process.argv[1];
    const re = new RegExp("\\b" + key + "[\"\x27]?\\s*[:=]\\s*([\"\x27])([^\"\x27]*)\\1", "g");
    const pick = (f) => { try { const all = [...fs.readFileSync(f, "utf8").matchAll(re)]; return all.length ? all[all.length - 1][2] : null; } catch { return null; } };
    const local = process.env.QUILLAMAR_PAGE_CONFIG_LOCAL;
    process.stdout.write((local && pick(local)) || pick(process.argv[2]) || "");
  ' "$1" "$root/dist/config.js"
}
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
loopback_port() {
  case "${1%/}" in
    http://127.0.0.1:*|http://localhost:*|ws://127.0.0.1:*|ws://localhost:*)
      local p=${1%/}; p=${p##*:}; [[ $p =~ ^[0-9]+$ ]] && echo "$p" ;;
  esac
}

port=$(loopback_port "$(page_config authUrl)" || true)
if [ -z "$port" ]; then
  exec "$app" "$@"
fi
signaling_port=$(loopback_port "$(page_config signalingUrl)" || true)
signaling_port=${signaling_port:-8766}
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
mkdir -p "$data_home/quillamar"

# One start at a time on this port, whoever starts it: a second app waits here until the first
# one's service answers.
lock_file="${TMPDIR:-/tmp}/quillamar-service-$port.lock"
[ -e "$lock_file" ] || (umask 022; : >>"$lock_file")
exec {lock}<"$lock_file"
flock "$lock"
if ! answers "$port"; then
  answers "$signaling_port" && { echo "port $signaling_port is taken: the local service's signaling listens elsewhere" >&2; signaling_port=0; }
  setsid -f node "$root/service/server.mjs" --port "$port" --signaling-port "$signaling_port" --idle-exit-ms 10000 \
    </dev/null >/dev/null 2>>"$data_home/quillamar/service.log"
  for _ in $(seq 200); do answers "$port" && break; sleep 0.05; done
  answers "$port" || { echo "the local service did not start on port $port (see $data_home/quillamar/service.log)" >&2; exit 1; }
  echo "local service on http://127.0.0.1:$port (data in $data_home/quillamar/service)"
fi
# The lease: held by this script while the app runs, let go when the script ends, however it ends.
exec {lease}<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /__lease HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n' >&"$lease"
flock -u "$lock"
exec {lock}>&-
status=0
"$app" "$@" {lease}>&- || status=$?
exit "$status"

#!/usr/bin/env bash
# TURN benchmarks against a TURN server (Debian coturn's turnserver) on this machine, each figure of
# ours beside a reference from the same run, as a ratio:
#   gathering (host + server-reflexive + relayed over UDP; relayed over TCP; over TLS) beside
#     Chromium's gathering with the same server (TLS beside our own TCP figure);
#   dial to connected through the relay, two relay-only agents of ours beside two relay-only
#     Chromium peers in one page;
#   a voice stream through the relay (160-byte packets, 50 per second each way): our CPU time beside
#     the TURN server's own in the same window and beside a bare UDP socket loop at the same rate.
# Chromium gathers only on the interface of a default route, so the run sits in network namespaces
# of its own (tests/ci.d/lib/netns.sh): the server, Chromium and our agents all on 10.99.0.1.
#   glacis/bench/relay/run.sh [build dir] [runs] [stream seconds]
set -euo pipefail
glacis=$(cd "$(dirname "$0")/../.." && pwd)
root=$(cd "$glacis/.." && pwd)
build="${1:-$glacis/build/bench}"
runs="${2:-10}"
seconds="${3:-20}"
if [ ! -x "$build/glacis_relay_bench" ] || [ ! -x "$build/glacis_interop_peer" ] || [ ! -x "$build/glacis_framing_relay" ]; then
  cmake -S "$glacis" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target glacis_relay_bench glacis_interop_peer glacis_framing_relay -j3 >/dev/null
fi
set +e
. "$root/tests/ci.d/lib/netns.sh"
. "$root/tests/ci.d/lib/turnserver.sh"
netns_isolate glacis-relay-bench "$0" "$@"
set -e
netns_two_sides side
work=$(mktemp -d /tmp/glacis-relay-bench.XXXXXX)
pids=()
stop_all() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  netns_cleanup
  rm -rf "$work"
}
trap stop_all EXIT
# Quiet: verbose log lines would cost the server CPU time that is not relaying.
turnserver_start "$work" 10.99.0.1 quiet
pids+=("$turnserver_pid")
(
  cd "$work"
  printf 'subjectAltName=IP:10.99.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=bench CA'
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr -subj '/CN=10.99.0.1'
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf
) >/dev/null 2>&1
"$build/glacis_framing_relay" 10.99.0.1 4478 10.99.0.1 3478 >"$work/tcp.out" 2>/dev/null &
pids+=($!)
"$build/glacis_framing_relay" 10.99.0.1 5349 10.99.0.1 3478 "$work/srv.pem" "$work/srv.key" >"$work/tls.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/tcp.out" && grep -q listening "$work/tls.out" && break; sleep 0.05; done

ours=$(SSL_CERT_FILE="$work/ca.pem" SSL_CERT_DIR=/nonexistent GLACIS_BENCH_TURN_PASSWORD="$turnserver_password" \
  "$build/glacis_relay_bench" --turn 10.99.0.1:3478 --tcp 10.99.0.1:4478 --tls 10.99.0.1:5349 --runs "$runs" \
  --seconds "$seconds" --server-pid "$turnserver_pid")
theirs=$(GLACIS_INTEROP_TURN=10.99.0.1:3478 GLACIS_INTEROP_TURN_PASSWORD="$turnserver_password" \
  node "$glacis/tests/interop/chromium_interop.mjs" "$build/glacis_interop_peer" --bench-relay "$runs" | grep chromium_relay_pair_median_ms)
echo "$ours"
echo "$theirs"
node -e '
const a = JSON.parse(process.argv[1]), b = JSON.parse(process.argv[2]);
const f = (x) => x.toFixed(2);
console.log(`gathering host+srflx+relay over UDP: glacis ${f(a.gather_udp_median_ms)} ms (${a.gather_udp_candidates}), chromium ${f(b.chromium_gather_udp_median_ms)} ms (${b.chromium_gather_udp_candidates}), ratio ${(a.gather_udp_median_ms / b.chromium_gather_udp_median_ms).toFixed(3)}`);
console.log(`gathering relay over TCP: glacis ${f(a.gather_tcp_median_ms)} ms (through the framing relay), chromium ${f(b.chromium_gather_tcp_median_ms)} ms (straight to the server), ratio ${(a.gather_tcp_median_ms / b.chromium_gather_tcp_median_ms).toFixed(3)}`);
console.log(`gathering relay over TLS: glacis ${f(a.gather_tls_median_ms)} ms, ratio to our TCP ${(a.gather_tls_median_ms / a.gather_tcp_median_ms).toFixed(3)}`);
console.log(`dial to connected through the relay: glacis ${f(a.relay_dial_median_ms)} ms, chromium ${f(b.chromium_relay_pair_median_ms)} ms, ratio ${(a.relay_dial_median_ms / b.chromium_relay_pair_median_ms).toFixed(3)}`);
console.log(`  glacis with the relay acceptance wait at 0 (default 2 s): ${f(a.relay_dial_no_wait_median_ms)} ms, ratio to chromium ${(a.relay_dial_no_wait_median_ms / b.chromium_relay_pair_median_ms).toFixed(3)}`);
const sent = 2 * a.stream_sent_each_way, got = a.stream_received[0] + a.stream_received[1];
console.log(`voice stream through the relay (${f(a.stream_seconds)} s, 50 pkt/s each way): ${got}/${sent} packets arrived, ${f(a.stream_rx_pps)} pkt/s received, glacis CPU ${f(a.stream_cpu_ms)} ms (${f(100 * a.stream_cpu_ms / (a.stream_seconds * 1000))} % of a core)`);
console.log(`  beside the TURN server: ${f(a.server_cpu_ms)} ms, ratio glacis/server ${(a.stream_cpu_ms / a.server_cpu_ms).toFixed(3)}`);
console.log(`  beside a bare UDP socket loop at the same rate: ${f(a.bare_cpu_ms)} ms (${f(a.bare_rx_pps)} pkt/s), ratio glacis/bare ${(a.stream_cpu_ms / a.bare_cpu_ms).toFixed(3)}`);
' "$ours" "$theirs"

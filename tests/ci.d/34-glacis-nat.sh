#!/usr/bin/env bash
# Two of our agents behind NAT routers (nftables) in network namespaces, with a TURN server
# (turnserver, long-term credentials) on the public side, one cell per kind of network:
#   endpoint-independent mapping on both sides   → a direct pair over server-reflexive addresses
#   the same with 10 % of UDP dropped on receipt → still direct (the relay where a peer lost both server answers)
#   random ports per flow on both sides          → only through the relay
#   UDP towards the TURN server dropped          → the relay over TURN over TCP, then over TLS
#   relay-only policy where a direct path exists → the relay all the same
# Each cell records the selected pair's candidate types on both agents, checks them and passes
# packets over the connection; the table is printed at the end.
#
#   peer A 10.1.0.2 ── 10.1.0.1 [nat-a] 198.51.100.2 ─┐
#                                                      ├─ public 198.51.100.1/.5, TURN at 192.0.2.1
#   peer B 10.2.0.2 ── 10.2.0.1 [nat-b] 198.51.100.6 ─┘
# The suite's own namespace is the public side. Each NAT router drops what arrives unasked on its
# public side at once, before conntrack keeps it, as home routers do: an entry kept for an unasked
# packet would take the mapping that the outgoing check needs (port-restricted filtering).
# Where namespaces cannot be made the suite says so and fails: it never passes by skipping.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${QUILLAMAR_TEST_BUILD:-$root/build/test}"
peer="$build/glacis/glacis_interop_peer"
relay="$build/glacis/glacis_framing_relay"
for bin in "$peer" "$relay"; do
  if [ ! -x "$bin" ]; then
    echo "34-glacis-nat: $bin is not built" >&2
    exit 1
  fi
done
for tool in nft turnserver openssl node; do
  if ! command -v "$tool" >/dev/null; then
    echo "34-glacis-nat: $tool is missing (scripts/deps/glacis.apt)" >&2
    exit 1
  fi
done

. "$root/tests/ci.d/lib/netns.sh"
. "$root/tests/ci.d/lib/turnserver.sh"
netns_isolate 34-glacis-nat "$0" "$@"

work=$(mktemp -d /tmp/glacis-nat.XXXXXX)
services=()
stop_all() {
  set +e
  local p
  for p in "${services[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${services[@]}"; do wait "$p" 2>/dev/null; done
  netns_cleanup
  rm -rf "$work"
}
trap stop_all EXIT

set -e
netns_spawn nat_a
netns_spawn nat_b
netns_spawn peer_a
netns_spawn peer_b
sysctl -qw net.ipv4.ip_forward=1
ip addr add 192.0.2.1/32 dev lo
# The rest of the "internet" swallows what nobody routes (the peers' private addresses, which the
# agents offer as host candidates): a sender on the public side sees its datagram leave, as it
# would out there, rather than a local "network unreachable" (which makes the TURN server end the
# allocation that tried).
# (A veth whose far end drops everything at ingress; no ARP, so nothing waits on a neighbour.)
ip link add sink0 type veth peer name sink1
ip link set sink0 arp off up
ip link set sink1 up
nft -f - <<'NFT'
table netdev sink {
  chain in { type filter hook ingress device "sink1" priority 0; policy drop; }
}
NFT
ip route add default dev sink0
netns_veth self pa0 198.51.100.1/30 "$nat_a" wan 198.51.100.2/30
netns_veth self pb0 198.51.100.5/30 "$nat_b" wan 198.51.100.6/30
netns_veth "$nat_a" lan 10.1.0.1/24 "$peer_a" eth0 10.1.0.2/24
netns_veth "$nat_b" lan 10.2.0.1/24 "$peer_b" eth0 10.2.0.2/24
for n in "$nat_a" "$nat_b"; do
  netns_in "$n" sysctl -qw net.ipv4.ip_forward=1
done
netns_in "$nat_a" ip route add default via 198.51.100.1
netns_in "$nat_b" ip route add default via 198.51.100.5
netns_in "$peer_a" ip route add default via 10.1.0.1
netns_in "$peer_b" ip route add default via 10.2.0.1

# The TURN server on the public side; TCP and TLS reach it through framing relays (our agents
# frame every message with a 2-byte length, RFC 4571, which the server does not).
turnserver_start "$work" 192.0.2.1 || { kill "$turnserver_pid" 2>/dev/null; exit 1; }
services+=("$turnserver_pid")
(
  cd "$work"
  printf 'subjectAltName=DNS:turn.quillamar.test,IP:192.0.2.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj '/CN=Quillamar NAT Test CA'
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr \
    -subj '/CN=turn.quillamar.test'
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf
) >/dev/null 2>&1
"$relay" 192.0.2.1 4478 192.0.2.1 3478 >"$work/relay-tcp.out" 2>"$work/relay-tcp.err" &
services+=($!)
"$relay" 192.0.2.1 5349 192.0.2.1 3478 "$work/srv.pem" "$work/srv.key" >"$work/relay-tls.out" 2>"$work/relay-tls.err" &
services+=($!)
set +e
for _ in $(seq 100); do
  grep -q listening "$work/relay-tcp.out" && grep -q listening "$work/relay-tls.out" && break
  sleep 0.05
done
if ! grep -q listening "$work/relay-tls.out"; then
  echo "34-glacis-nat: the framing relays did not start" >&2
  cat "$work"/relay-*.err >&2
  exit 1
fi

cd "$root"
GLACIS_NAT_A="$nat_a" GLACIS_NAT_B="$nat_b" GLACIS_PEER_A="$peer_a" GLACIS_PEER_B="$peer_b" \
  GLACIS_NAT_CA="$work/ca.pem" \
  timeout 240 node glacis/tests/nat/nat_matrix.mjs "$peer"
rc=$?
[ $rc -eq 0 ] || tail -n 30 "$work/turn.log" >&2
[ -n "${GLACIS_NAT_KEEP_LOG:-}" ] && cp "$work/turn.log" "$GLACIS_NAT_KEEP_LOG"
exit $rc

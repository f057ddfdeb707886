#!/usr/bin/env bash
# Runs a command cut off from every network but this machine's loopback, and fails it when anything
# it started tried to reach further (a name lookup sent to the resolver, a STUN request to a server
# out there, any connection outside loopback and the command's own namespaces):
#   offline.sh COMMAND...
# The command runs in a user and network namespace of its own with loopback and one link, out0
# (10.253.0.1/24, the default route for IPv4 and IPv6): the apps and browsers gather their
# host candidates on it and reach each other over it, since its address is local, while whatever is
# sent towards any other address leaves through out0, where nothing answers. An nftables rule on
# the way out records each such destination (multicast aside: mDNS stays on the link). At the end
# the recorded addresses are printed and the run fails, whatever the command's own status.
# Stages that make namespaces of their own (tests/ci.d/lib/netns.sh) nest inside this one.
set -uo pipefail
label=offline
if [ "${QUILLAMAR_OFFLINE_INSIDE:-}" != 1 ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "$label: cannot create a user and network namespace (unshare -rn)" >&2
    exit 1
  fi
  exec unshare -rn env QUILLAMAR_OFFLINE_INSIDE=1 bash "$0" "$@"
fi
# Not passed on: a guard that the command starts (a stage that checks this one) makes its own.
unset QUILLAMAR_OFFLINE_INSIDE

ip link set lo up || exit 1
# A veth pair whose far end (out1, no address) swallows what arrives; no ARP, so a send to any
# address leaves at once rather than waiting on a neighbour.
ip link add out0 type veth peer name out1 && ip link set out0 arp off && ip addr add 10.253.0.1/24 dev out0 &&
  ip link set out1 up && ip link set out0 up &&
  ip route add default dev out0 && ip -6 route add default dev out0 || {
  echo "$label: the namespace's link did not come up" >&2
  exit 1
}
nft -f - <<'NFT' || { echo "$label: nftables refused the guard's rules" >&2; exit 1; }
table inet offline_guard {
  set out4 { type ipv4_addr; flags dynamic; size 1024; }
  set out6 { type ipv6_addr; flags dynamic; size 1024; }
  chain out {
    type filter hook output priority 0; policy accept;
    oifname "out0" ip daddr != { 10.253.0.1, 224.0.0.0/4, 255.255.255.255 } add @out4 { ip daddr } counter
    oifname "out0" ip6 daddr != ff00::/8 add @out6 { ip6 daddr } counter
  }
}
NFT

# The names asked of a resolver, for the report: a listener on out1 decodes each DNS query.
names=$(mktemp)
python3 - "$names" <<'PY' &
import socket, struct, sys
out = open(sys.argv[1], "a", buffering=1)
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
s.bind(("out1", 0))
open(sys.argv[1] + ".ready", "w").close()
while True:
    p = s.recv(4096)
    if p[12:14] == b"\x08\x00":
        ip, proto = p[14:], p[23]
        ip = ip[(ip[0] & 15) * 4:]
    elif p[12:14] == b"\x86\xdd":
        ip, proto = p[54:], p[20]
    else:
        continue
    if proto != 17 or len(ip) < 20 or struct.unpack("!H", ip[2:4])[0] != 53:
        continue
    q, i, labels = ip[20:], 0, []
    while i < len(q) and q[i] and len(labels) < 64:
        labels.append(q[i + 1:i + 1 + q[i]].decode(errors="replace"))
        i += q[i] + 1
    out.write(".".join(labels) + "\n")
PY
sniffer=$!
for _ in $(seq 200); do [ -e "$names.ready" ] && break; sleep 0.05; done

"$@"
rc=$?
kill "$sniffer" 2>/dev/null
wait "$sniffer" 2>/dev/null
looked_up=$(sort -u "$names" | xargs)
rm -f "$names" "$names.ready"

reached=$({ nft list set inet offline_guard out4; nft list set inet offline_guard out6; } 2>/dev/null | tr '\n\t' '  ')
addresses=$(printf '%s\n' "$reached" | grep -o 'elements = {[^}]*}' | sed 's/elements = {//; s/}//' | tr -d ' ' | tr ',' ' ' | xargs)
if [ -n "$addresses" ]; then
  echo "$label: the run sent packets beyond this machine, to: $addresses" >&2
  [ -n "$looked_up" ] && echo "$label: names looked up: $looked_up" >&2
  echo "$label: (a name lookup goes to the resolver in /etc/resolv.conf; an app's fallback STUN servers are named by QUILLAMAR_FALLBACK_STUN_HOSTS)" >&2
  exit 1
fi
exit "$rc"

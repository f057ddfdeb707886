#!/usr/bin/env bash
# The guard the test stages run under (lib/offline.sh) catches what it is there for: a name looked up
# through the machine's resolver and a datagram to an outside address each fail the run and are
# named; traffic on loopback and on the namespace's own address passes; the command's own failure
# is kept.
# time-limit: 120
set -uo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
guard="$root/tests/ci.d/lib/offline.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
# expect NAME WANT_RC WANT_TEXT COMMAND...: the guard's status and a text its output must hold.
expect() {
  local name=$1 want=$2 text=$3 rc
  shift 3
  bash "$guard" "$@" >"$out" 2>&1
  rc=$?
  if [ "$rc" != "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" "$out"; }; then
    echo "15-offline-guard: $name: status $rc (wanted $want), output:" >&2
    sed 's/^/  | /' "$out" >&2
    status=1
  else
    echo "15-offline-guard: $name: ok"
  fi
}
resolver=$(awk '$1 == "nameserver" { print $2; exit }' /etc/resolv.conf)
if [ -n "$resolver" ] && [[ "$resolver" != 127.* ]]; then
  # The lookup's first query leaves at once; the resolver never answers, so it is cut short.
  expect "a name lookup" 1 "to: $resolver" bash -c 'timeout 2 getent ahosts stun.example.net; true'
  expect "the name looked up, named" 1 "names looked up: stun.example.net" bash -c 'timeout 2 getent ahosts stun.example.net; true'
fi
expect "a datagram out" 1 "to: 192.0.2.7" python3 -c '
import socket
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", ("192.0.2.7", 3478))'
expect "loopback, own address, mDNS" 0 "local" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.253.0.1", 0))
s.sendto(b"x", s.getsockname()); s.recv(9)
s.sendto(b"y", ("127.0.0.1", 9))
s.sendto(b"z", ("224.0.0.251", 5353))
print("local")'
expect "the command's own status" 3 "" bash -c 'exit 3'
exit $status

# Network namespaces for the suites that need a network of their own. Sourced by a stage (it is not
# a stage itself: the runner takes only tests/ci.d/*.sh). Nothing here leans on the machine's own
# network or on root: the suite re-runs itself in a user and network namespace, and every further
# namespace is held open by a sleeping child process and entered by its pid.
#
#   netns_isolate LABEL "$0" "$@"      re-run the calling script in a namespace of its own (once)
#   netns_spawn VAR                     a new namespace (loopback up); its holder's pid into VAR
#   netns_in PID cmd…                   run cmd in that namespace ("self": the suite's own)
#   netns_veth PID IF CIDR PID IF CIDR  a veth pair between two namespaces, addressed and up
#   netns_two_sides VAR                 the browser suites' layout: the suite's namespace 10.99.0.1,
#                                       a second one (pid into VAR) 10.99.0.2, default routes over it
# Where namespaces cannot be made the suite says so and fails: it never passes by skipping.

netns_holders=()

netns_isolate() {
  local label=$1 script=$2
  shift 2
  if [ "${QUILLAMAR_NETNS_SUITE:-}" = "$label" ]; then
    trap netns_cleanup EXIT
    ip link set lo up || exit 1
    return 0
  fi
  if ! unshare -rn true 2>/dev/null; then
    echo "$label: cannot create a user and network namespace (unshare -rn)" >&2
    exit 1
  fi
  exec unshare -rn env QUILLAMAR_NETNS_SUITE="$label" bash "$script" "$@"
}

netns_cleanup() {
  local p
  for p in "${netns_holders[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${netns_holders[@]}"; do wait "$p" 2>/dev/null; done
  netns_holders=()
}

netns_spawn() {
  local _ns_var=$1 _ns_pid _ns_own _ns_id=""
  unshare -n sleep 100000 &
  _ns_pid=$!
  netns_holders+=("$_ns_pid")
  _ns_own=$(readlink /proc/self/ns/net)
  for _ in $(seq 100); do
    _ns_id=$(readlink "/proc/$_ns_pid/ns/net" 2>/dev/null) || _ns_id=""
    [ -n "$_ns_id" ] && [ "$_ns_id" != "$_ns_own" ] && break
    sleep 0.02
  done
  if [ "$_ns_id" = "$_ns_own" ] || [ -z "$_ns_id" ]; then
    echo "${QUILLAMAR_NETNS_SUITE:-netns}: a network namespace did not come up" >&2
    return 1
  fi
  nsenter -t "$_ns_pid" -n -- ip link set lo up || return 1
  printf -v "$_ns_var" %s "$_ns_pid"
}

netns_in() {
  local pid=$1
  shift
  if [ "$pid" = self ]; then "$@"; else nsenter -t "$pid" -n -- "$@"; fi
}

netns_wait_up() {
  for _ in $(seq 50); do
    netns_in "$1" ip -br link show "$2" | grep -qw UP && return 0
    sleep 0.1
  done
  echo "${QUILLAMAR_NETNS_SUITE:-netns}: link $2 did not come up" >&2
  return 1
}

netns_veth() {
  local a=$1 a_if=$2 a_cidr=$3 b=$4 b_if=$5 b_cidr=$6 side pid ifn cidr
  ip link add "$a_if" type veth peer name "$b_if" || return 1
  for side in "$a $a_if $a_cidr" "$b $b_if $b_cidr"; do
    read -r pid ifn cidr <<<"$side"
    if [ "$pid" != self ]; then ip link set "$ifn" netns "$pid" || return 1; fi
    netns_in "$pid" ip addr add "$cidr" dev "$ifn" || return 1
    netns_in "$pid" ip link set "$ifn" up || return 1
  done
  netns_wait_up "$a" "$a_if" && netns_wait_up "$b" "$b_if"
}

netns_two_sides() {
  local _ns_var2=$1 _ns_side
  netns_spawn _ns_side || return 1
  netns_veth self gx0 10.99.0.1/24 "$_ns_side" gx1 10.99.0.2/24 || return 1
  # Chromium gathers only on the interface of its default route (it finds it by routing towards a
  # public address), and mDNS goes to 224.0.0.251: both sides route everything over the veth.
  ip route add default dev gx0 || return 1
  netns_in "$_ns_side" ip route add default dev gx1 || return 1
  printf -v "$_ns_var2" %s "$_ns_side"
}

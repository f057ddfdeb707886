# A TURN server (Debian coturn's turnserver) for a suite, with long-term credentials, on one address
# of the suite's own network namespace. Sourced by a stage (not a stage itself).
#
#   turnserver_start DIR ADDRESS [quiet]
#       writes DIR/turnserver.conf, starts the server (pid in turnserver_pid, log in DIR/turn.log,
#       verbose unless "quiet") and waits for its UDP listener
# Credentials: user "quill", password "$turnserver_password", realm "quillamar.test"; port 3478,
# relayed ports 49152-49451.
turnserver_password=nat-secret
turnserver_pid=""

turnserver_start() {
  local dir=$1 addr=$2 verbose=verbose
  [ "${3:-}" = quiet ] && verbose=""
  cat >"$dir/turnserver.conf" <<CONF
listening-ip=$addr
relay-ip=$addr
listening-port=3478
min-port=49152
max-port=49451
lt-cred-mech
user=quill:$turnserver_password
realm=quillamar.test
no-cli
no-tls
no-dtls
no-multicast-peers
userdb=$dir/turndb
pidfile=$dir/turnserver.pid
log-file=$dir/turn.log
simple-log
no-stdout-log
$verbose
CONF
  turnserver -c "$dir/turnserver.conf" >/dev/null 2>&1 &
  turnserver_pid=$!
  # A quiet server does not log its listeners; its database connection comes after them.
  local ready="UDP listener opened on"
  [ -z "$verbose" ] && ready="DB connection success"
  for _ in $(seq 100); do
    grep -qs "$ready" "$dir/turn.log" && return 0
    sleep 0.05
  done
  echo "turnserver did not open its UDP listener on $addr:3478" >&2
  tail -n 20 "$dir/turn.log" >&2
  return 1
}

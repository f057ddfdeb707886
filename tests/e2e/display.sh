# Sourced by the shell's end-to-end suites and benchmark: when DISPLAY is unset, starts an Xvfb
# with a 1920x1080 screen and stops it when the script exits. Xvfb itself picks a free display
# number (-displayfd), so runs started at the same moment never share or fight over one.
ensure_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local numfile n
  numfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
  _xvfb_pid=$!
  trap 'kill "$_xvfb_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    n=$(tr -dc 0-9 <"$numfile")
    [ -n "$n" ] && break
    kill -0 "$_xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$numfile"
  if [ -z "$n" ]; then
    echo "Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$n"
}

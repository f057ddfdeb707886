# Sourced by the shell's end-to-end suite and benchmark: when DISPLAY is unset, starts Xvfb with a
# 1920x1080 screen on the first free display number from $1 and stops it when the script exits.
ensure_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local n
  for n in $(seq "${1:-130}" $(( ${1:-130} + 30 ))); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    _xvfb_pid=$!
    trap 'kill "$_xvfb_pid" 2>/dev/null || true' EXIT
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    return 0
  done
  echo "no free X display number" >&2
  return 1
}

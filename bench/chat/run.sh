#!/usr/bin/env bash
# Prints the chat figures of the app beside Debian's Chromium with the stub bridge, and their ratio:
#   run.sh [messages] [openings]   direct chats (bench/chat/chat.mjs): a message from one window to
#                                  the other, opening a 2,000-message chat; then the channel figures
#   run.sh dm [messages] [openings]          direct chats only
#   run.sh channel [openings] [drops]        channels only (bench/chat/channel.mjs): opening and
#                                  scrolling a 5,000-message channel, a 10 MiB image from drop to shown
#   run.sh paged [openings] [frames]         long direct chats in headless Chromium (bench/chat/paged.mjs):
#                                  opening and scrolling 2,000 and 200,000 messages, paged against
#                                  the whole history at once (no app build or display needed)
# Uses the app build ($QUILLAMAR_APP_BUILD, default build/app; the app and the drag source are built
# here) and an Xvfb display of 1920x1080 started here when DISPLAY is unset.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" = paged ]; then shift; cd "$root"; exec node bench/chat/paged.mjs "$@"; fi
export QUILLAMAR_APP_BUILD=${QUILLAMAR_APP_BUILD:-$root/build/app}
cmake --build "$QUILLAMAR_APP_BUILD" -j3 --target quillamar quillamar_drag_source
. "$root/tests/e2e/display.sh"
ensure_display
cd "$root"
case "${1:-}" in
  dm) shift; node bench/chat/chat.mjs "$@" ;;
  channel) shift; node bench/chat/channel.mjs "$@" ;;
  *) node bench/chat/chat.mjs "$@"; node bench/chat/channel.mjs ;;
esac

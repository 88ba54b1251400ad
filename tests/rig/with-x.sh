#!/usr/bin/env bash
# Usage: with-x.sh COMMAND [ARG...]
#
# Runs COMMAND on a private X display (Xvfb) with a window manager (openbox), so that close
# requests and minimizing mean what they mean on a desktop. Both are stopped on exit, also when
# COMMAND or the start-up fails.
#
# COMMAND sees DISPLAY, and DBUS_SESSION_BUS_ADDRESS=disabled: so that no stray session bus is
# started on its behalf.
set -euo pipefail

source "$(dirname "$0")/rig.sh"
rig_begin with-x.sh "$@"

# Xvfb picks a free display and writes its number to the pipe once it accepts clients. No reset
# when the last client leaves: a wmctrl probe that left before openbox came made the server
# reset under openbox's first connection, which then failed (one start in six on a busy
# two-core machine).
mkfifo "$rig/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$rig/displayfd" >"$rig/xvfb.log" 2>&1 &
pids+=("$!")
display=""
read -r -t 20 display <"$rig/displayfd" || true
if [ -z "$display" ]; then
    echo "with-x.sh: Xvfb did not start:" >&2
    cat "$rig/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$display"
export DBUS_SESSION_BUS_ADDRESS="disabled:"

openbox --sm-disable >"$rig/openbox.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
    wmctrl -m >/dev/null 2>&1 && break
    sleep 0.05
done
if ! wmctrl -m >/dev/null 2>&1; then
    echo "with-x.sh: openbox did not start:" >&2
    cat "$rig/openbox.log" >&2
    exit 1
fi

rig_run "$@"

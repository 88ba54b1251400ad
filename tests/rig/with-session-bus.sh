#!/usr/bin/env bash
# Usage: with-session-bus.sh COMMAND [ARG...]
#
# Runs COMMAND on a private session bus whose services start on demand as on a desktop (the
# accessibility bus among them), but with no notification service (rig_bus_config); stops the
# bus and what it started on exit.
#
# COMMAND sees DBUS_SESSION_BUS_ADDRESS.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/rig/rig.sh
source "$here/rig.sh"
rig_begin with-session-bus.sh "$@"
rig_bus_config

dbus-daemon --config-file="$rig/bus.conf" --nofork --nopidfile \
    --address="unix:path=$rig/session" >"$rig/session.log" 2>&1 &
pids+=("$!")
rig_log=session.log
rig_until 10 "the session bus" test -S "$rig/session"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$rig/session"
rig_run "$@"

#!/usr/bin/env bash
# Usage: with-dbus.sh COMMAND [ARG...]
#
# Runs COMMAND with a private system bus on which python3-dbusmock plays logind, and a private
# session bus on which it plays the desktop portal's Inhibit (portal_inhibit.py), a
# notification service (dbusmock's notification_daemon) and the screen saver's
# SimulateUserActivity (screensaver.py). Buses and mocks are stopped on exit, also when COMMAND
# or the start-up fails. Put it inside with-x.sh, which turns the session bus off.
#
# COMMAND sees DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS; `gdbus call --system` and
# `gdbus call --session` reach the mocks (logind's ListInhibitors, the portal's Held on the
# org.freedesktop.DBus.Mock interface). VEXMORN_PORTAL_LOG names the portal's log: each call,
# and each request granted and released, a line in the order they came. VEXMORN_SESSION_BUS is
# a command: "stop" ends the session bus daemon and the services on it, as a crash of the
# session's bus would; "start" starts them again at the same address, with fresh mocks, and
# returns once they own their names.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/rig.sh"

# The Debian Python, which has dbusmock, whatever else is first on the PATH.
python=/usr/bin/python3
# The session bus and its services run as daemons of the rig (rig_daemon), which the command
# can end and start again.
session_daemons=(mock-screensaver mock-notify mock-portal session-bus)

# start_bus NAME: a bus daemon listening on $rig/NAME, whose address goes into $address. Not
# through $(...): the daemon's PID must reach `pids` in this shell.
start_bus() {
    local socket="$rig/$1"
    dbus-daemon --config-file="$rig/bus.conf" --nofork --nopidfile \
        --address="unix:path=$socket" >"$rig/$1.log" 2>&1 &
    pids+=("$!")
    for _ in $(seq 100); do
        [ -S "$socket" ] && break
        sleep 0.05
    done
    if [ ! -S "$socket" ]; then
        echo "with-dbus.sh: the $1 bus did not start:" >&2
        cat "$rig/$1.log" >&2
        exit 1
    fi
    address="unix:path=$socket"
}

# wait_for_name BUS NAME: until NAME has an owner on the bus (--system or --session).
wait_for_name() {
    for _ in $(seq 200); do
        gdbus call "$1" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.NameHasOwner "$2" 2>/dev/null | grep -q true && return
        sleep 0.05
    done
    echo "with-dbus.sh: nobody took $2:" >&2
    cat "$rig"/mock-*.log >&2
    exit 1
}

start_session() {
    local socket="$rig/session"
    rm -f "$socket"
    rig_daemon session-bus dbus-daemon --config-file="$rig/bus.conf" --nofork --nopidfile \
        --address="unix:path=$socket"
    rig_wait_for 5 session-bus test -S "$socket" || exit 1
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$socket"
    rig_daemon mock-portal "$python" -m dbusmock --session \
        --template "$here/portal_inhibit.py" --logfile "$VEXMORN_PORTAL_LOG"
    rig_daemon mock-notify "$python" -m dbusmock --session --template notification_daemon
    rig_daemon mock-screensaver "$python" -m dbusmock --session \
        --template "$here/screensaver.py"
    wait_for_name --session org.freedesktop.portal.Desktop
    wait_for_name --session org.freedesktop.Notifications
    wait_for_name --session org.freedesktop.ScreenSaver
}

# with-dbus.sh --session DIR start|stop: VEXMORN_SESSION_BUS, on the rig in DIR.
if [ "${1:-}" = --session ]; then
    rig=$2
    export VEXMORN_PORTAL_LOG="$rig/portal-calls.log"
    case "${3:-}" in
    start) start_session ;;
    stop) rig_daemon_end TERM "${session_daemons[@]}" ;;
    *)
        echo "usage: $0 --session DIR start|stop" >&2
        exit 2
        ;;
    esac
    exit 0
fi

rig_begin with-dbus.sh "$@"
rig_bus_config
# Before the rest of the rig goes, which takes the folder of their process ids with it.
trap 'rig_daemon_end TERM "${session_daemons[@]}"; rig_stop' EXIT

export VEXMORN_PORTAL_LOG="$rig/portal-calls.log"
start_bus system
export DBUS_SYSTEM_BUS_ADDRESS=$address
"$python" -m dbusmock --system --template logind >"$rig/mock-logind.log" 2>&1 &
pids+=("$!")
wait_for_name --system org.freedesktop.login1

start_session
export VEXMORN_SESSION_BUS="$rig/session-bus-command"
printf '#!/usr/bin/env bash\nexec %q --session %q "$@"\n' "$here/with-dbus.sh" "$rig" \
    >"$VEXMORN_SESSION_BUS"
chmod +x "$VEXMORN_SESSION_BUS"

rig_run "$@"

#!/usr/bin/env bash
# Usage: with-kwin.sh COMMAND [ARG...]
#
# Runs COMMAND in a headless KWin (--virtual: no GPU, no screen) with Xwayland on a 1280x800
# output, on private session and system buses (logind played by python3-dbusmock) and in
# private folders; stops all of it on exit, also when COMMAND or the start-up fails.
#
# - Debian's kwin_wayland carries a file capability that a container may refuse to run: a copy
#   without it runs.
# - KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 offers KWin's fake input (keys) to any client, and
#   QT_LOGGING_RULES=kwin_scripting=true puts what a KWin script prints in KWin's log: that is
#   how kwin-lib.sh reads the windows.
#
# With VEXMORN_KWIN_PLASMA=1 KDE Plasma's shell runs beside KWin, as in a Plasma session:
# kactivitymanagerd first (plasmashell ends at once without it), then plasmashell, whose
# notification service owns org.freedesktop.Notifications; its popups are read through the
# accessibility tree (plasma-lib.sh). Without it there is no notification service, as on a
# bare KWin: the session bus starts none by itself (rig_bus_config).
#
# COMMAND sees WAYLAND_DISPLAY, DISPLAY, XDG_RUNTIME_DIR, XDG_SESSION_TYPE=wayland,
# XDG_CURRENT_DESKTOP=KDE, DBUS_SESSION_BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS and
# VEXMORN_DESKTOP_LIB, a file to source for the helpers (kwin-lib.sh, plasma-lib.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/rig/rig.sh
source "$here/rig.sh"
rig_begin with-kwin.sh "$@"
rig_bus_config
mkdir -m 0700 "$rig/xdg" "$rig/home"

# The log shown when something is not ready in time.
rig_log=kwin.log
start_bus() {
    dbus-daemon --config-file="$rig/bus.conf" --nofork --nopidfile \
        --address="unix:path=$rig/$1" >"$rig/$1.log" 2>&1 &
    pids+=("$!")
    rig_until 10 "the $1 bus" test -S "$rig/$1"
}

# KWin's Xwayland needs the X socket folder, which only an X server that ran before makes.
[ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix
cp /usr/bin/kwin_wayland "$rig/kwin_wayland"
wayland-scanner client-header /usr/share/plasma-wayland-protocols/fake-input.xml "$rig/fake-input-client.h"
wayland-scanner private-code /usr/share/plasma-wayland-protocols/fake-input.xml "$rig/fake-input.c"
cc -O1 -I"$rig" -o "$rig/kwin-keys" "$here/kwin-keys.c" "$rig/fake-input.c" -lwayland-client

start_bus system
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$rig/system"
/usr/bin/python3 -m dbusmock --system --template logind >"$rig/mock-logind.log" 2>&1 &
pids+=("$!")
rig_until 10 "the logind mock" gdbus call --system --dest org.freedesktop.login1 \
    --object-path /org/freedesktop/login1 --method org.freedesktop.DBus.Peer.Ping

export HOME="$rig/home" XDG_RUNTIME_DIR="$rig/xdg" XDG_SESSION_TYPE=wayland \
    XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true
unset DISPLAY WAYLAND_DISPLAY KDE_SESSION_VERSION
start_bus session
export DBUS_SESSION_BUS_ADDRESS="unix:path=$rig/session"
# KWin 6 crashes at start when KDE_SESSION_VERSION is set (Plasma's session sets it only for
# what KWin starts); the command gets it as a Plasma session has it.
kde_version=$("$rig/kwin_wayland" --version 2>/dev/null | grep -oE '[0-9]+' | head -n 1)
KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 QT_LOGGING_RULES='kwin_scripting=true' \
    "$rig/kwin_wayland" --virtual --xwayland --width 1280 --height 800 --socket wayland-kwin \
    --no-lockscreen >"$rig/kwin.log" 2>&1 &
kwin=$!
pids+=("$kwin")
# KWin 6 listens on the X socket itself and starts Xwayland for the first X client: its display
# is the one whose lock file holds KWin's process id. KWin 5 starts Xwayland at once.
xwayland_display() {
    local lock number
    for lock in /tmp/.X*-lock; do
        if [ "$({ tr -d ' ' <"$lock"; } 2>/dev/null)" = "$kwin" ]; then
            number=${lock#/tmp/.X}
            echo ":${number%-lock}"
            return
        fi
    done
    ps --ppid "$kwin" -o args= | awk '$1 ~ /Xwayland$/ {print $2}'
}
kwin_ready() {
    kill -0 "$kwin" || exit 1
    [ -n "$(xwayland_display)" ] && DISPLAY=$(xwayland_display) xdpyinfo &&
        gdbus call --session --dest org.kde.KWin --object-path /KWin --method org.kde.KWin.currentDesktop
}
rig_until 60 kwin_wayland kwin_ready
DISPLAY=$(xwayland_display)
export WAYLAND_DISPLAY=wayland-kwin DISPLAY KDE_SESSION_VERSION="$kde_version"
export VEXMORN_DESKTOP_LIB="$here/kwin-lib.sh" VEXMORN_KWIN_LOG="$rig/kwin.log" \
    VEXMORN_KWIN_KEYS="$rig/kwin-keys"

owned() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}
if [ "${VEXMORN_KWIN_PLASMA:-}" = 1 ]; then
    # The accessibility bus before the shell, which joins it only when it is there at its start.
    gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
        --method org.a11y.Bus.GetAddress >/dev/null
    # Where Debian installs it (Plasma 5 and 6 alike), as its bus service names it.
    activity_manager=$(sed -n 's/^Exec=//p' "$rig/bus-services/org.kde.ActivityManager.service")
    "$activity_manager" >"$rig/kactivitymanagerd.log" 2>&1 &
    pids+=("$!")
    rig_log=kactivitymanagerd.log
    rig_until 20 kactivitymanagerd owned org.kde.ActivityManager
    QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 plasmashell >"$rig/plasmashell.log" 2>&1 &
    pids+=("$!")
    rig_log=plasmashell.log
    rig_until 60 "plasmashell's notifications" owned org.freedesktop.Notifications
    export VEXMORN_DESKTOP_LIB="$here/plasma-lib.sh"
fi
rig_run "$@"

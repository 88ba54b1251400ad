#!/usr/bin/env bash
# Usage: with-gnome.sh COMMAND [ARG...]
#
# Runs COMMAND in a headless GNOME Shell (--headless --wayland --virtual-monitor: no GPU, no
# screen) with Xwayland, on private session and system buses and in private folders; stops all
# of it on exit, also when COMMAND or the start-up fails.
#
# - The system bus carries python3-dbusmock's logind, without which GNOME Shell ends at start
#   where /run/systemd/seats exists, and a display manager (GDM's Manager, Version 43.0),
#   without which it has no lock screen.
# - --unsafe-mode opens org.gnome.Shell.Eval to any caller: that is how tests read the windows
#   and press keys (gnome-lib.sh).
#
# COMMAND sees WAYLAND_DISPLAY, DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, XDG_SESSION_TYPE=wayland,
# XDG_CURRENT_DESKTOP=GNOME, DBUS_SESSION_BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS and
# VEXMORN_DESKTOP_LIB, a file to source for the helpers.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/rig/rig.sh
source "$here/rig.sh"
rig_begin with-gnome.sh "$@"
rig_bus_config
python=/usr/bin/python3

# Services the private session bus started on demand (the notification service, portals,
# dconf) are not children of this script: they are found by the rig folder in their
# environment. Mutter's Xwayland, when killed with the shell, leaves its lock file behind.
stop_strays() {
    local p
    for p in /proc/[0-9]*; do
        [ "${p#/proc/}" = $$ ] && continue
        { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qF -- "$rig/" && kill "${p#/proc/}" 2>/dev/null
    done
    return 0
}
gnome_stop() {
    stop_strays
    # GNOME Shell may hang on its way out; it gets 5 s.
    if [ -n "${shell:-}" ]; then
        kill "$shell" 2>/dev/null || true
        for _ in $(seq 50); do
            rig_alive "$shell" || break
            sleep 0.1
        done
        kill -KILL "$shell" 2>/dev/null || true
    fi
    rig_stop
    if [ -n "${x_number:-}" ] && [ -n "${shell:-}" ] && [ "$({ tr -d ' ' <"/tmp/.X$x_number-lock"; } 2>/dev/null)" = "$shell" ]; then
        rm -f "/tmp/.X$x_number-lock" "/tmp/.X11-unix/X$x_number"
    fi
}
trap gnome_stop EXIT

# start_bus NAME: a bus daemon listening on $rig/NAME, whose address goes into $address.
start_bus() {
    dbus-daemon --config-file="$rig/bus.conf" --nofork --nopidfile \
        --address="unix:path=$rig/$1" >"$rig/$1.log" 2>&1 &
    pids+=("$!")
    address="unix:path=$rig/$1"
    for _ in $(seq 100); do
        [ -S "$rig/$1" ] && return
        sleep 0.05
    done
    echo "with-gnome.sh: the $1 bus did not start:" >&2
    cat "$rig/$1.log" >&2
    exit 1
}
# The log shown when something is not ready in time.
rig_log=gnome-shell.log

mkdir -m 0700 "$rig/xdg" "$rig/home"
# Mutter's Xwayland needs the X socket folder; a folder it makes itself on a fresh /tmp (mode
# 1755) mutter 48 then refuses.
[ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix
start_bus system
export DBUS_SYSTEM_BUS_ADDRESS=$address
"$python" -m dbusmock --system --template logind >"$rig/mock-logind.log" 2>&1 &
pids+=("$!")
"$python" -m dbusmock --system org.gnome.DisplayManager /org/gnome/DisplayManager/Manager \
    org.gnome.DisplayManager.Manager >"$rig/mock-gdm.log" 2>&1 &
pids+=("$!")
gdm() {
    gdbus call --system --dest org.gnome.DisplayManager \
        --object-path /org/gnome/DisplayManager/Manager "$@"
}
rig_until 10 "the logind mock" gdbus call --system --dest org.freedesktop.login1 \
    --object-path /org/freedesktop/login1 --method org.freedesktop.DBus.Peer.Ping
rig_until 10 "the display manager mock" gdm --method org.freedesktop.DBus.Peer.Ping
gdm --method org.freedesktop.DBus.Mock.AddProperty org.gnome.DisplayManager.Manager \
    Version "<'43.0'>" >/dev/null
gdm --method org.freedesktop.DBus.Mock.AddMethod org.gnome.DisplayManager.Manager \
    RegisterSession 'a{sv}' '' '' >/dev/null

export HOME="$rig/home" XDG_RUNTIME_DIR="$rig/xdg" XDG_SESSION_TYPE=wayland \
    XDG_CURRENT_DESKTOP=GNOME XDG_CONFIG_HOME="$rig/home/.config"
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY
start_bus session
export DBUS_SESSION_BUS_ADDRESS=$address
gnome-shell --headless --wayland --unsafe-mode --virtual-monitor 1280x800 \
    >"$rig/gnome-shell.log" 2>&1 &
shell=$!
pids+=("$shell")
export VEXMORN_DESKTOP_LIB="$here/gnome-lib.sh"
# shellcheck source=tests/rig/gnome-lib.sh
source "$VEXMORN_DESKTOP_LIB"
started() {
    kill -0 "$shell" || exit 1
    [ "$(geval 'String(Main.layoutManager._startingUp === false && GLib.getenv("DISPLAY") !== null)')" = true ]
}
rig_until 120 "gnome-shell" started
WAYLAND_DISPLAY=$(sed -n "s/.*Using Wayland display name '\(.*\)'.*/\1/p" "$rig/gnome-shell.log" | head -n 1)
DISPLAY=$(geval 'GLib.getenv("DISPLAY")')
XAUTHORITY=$(geval 'GLib.getenv("XAUTHORITY")')
export WAYLAND_DISPLAY DISPLAY XAUTHORITY
x_number=${DISPLAY#:}
# As gnome-session would: services started on demand learn the displays.
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.UpdateActivationEnvironment \
    "{'WAYLAND_DISPLAY': '$WAYLAND_DISPLAY', 'DISPLAY': '$DISPLAY', 'XAUTHORITY': '$XAUTHORITY', 'XDG_CURRENT_DESKTOP': 'GNOME', 'XDG_SESSION_TYPE': 'wayland'}" >/dev/null
# The overview GNOME opens at start, and its welcome notifications, out of the way; the virtual
# keyboard's very first key can be lost, so one goes first.
geval 'Main.overview.hide(); Main.messageTray.getSources().forEach(s => s.destroy()); true' >/dev/null
sleep 1
gkey Shift_L

rig_run "$@"

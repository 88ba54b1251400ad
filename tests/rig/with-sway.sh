#!/usr/bin/env bash
# Usage: with-sway.sh COMMAND [ARG...]
#
# Runs COMMAND in a headless sway (wlroots' headless backend with the pixman renderer: no GPU,
# no input devices) with Xwayland, one 1280x800 output, sway's defaults otherwise, on a private
# session bus; stops all of it on exit, also when COMMAND or the start-up fails.
#
# - sway refuses to run as root: started by root it runs as the user nobody, in a runtime
#   folder of its own. Its Xwayland admits only that user; sway itself lets root's clients in
#   (xhost).
#
# With VEXMORN_SWAY_XWAYLAND=disable sway runs without Xwayland, as some set it up: there is
# no X server and no DISPLAY.
#
# COMMAND sees WAYLAND_DISPLAY (a path), SWAYSOCK, DISPLAY, XDG_SESSION_TYPE=wayland,
# XDG_CURRENT_DESKTOP=sway, DBUS_SESSION_BUS_ADDRESS and VEXMORN_DESKTOP_LIB, a file to source
# for the helpers.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/rig/rig.sh
source "$here/rig.sh"
rig_begin with-sway.sh "$@"
rig_bus_config
chmod 755 "$rig"
mkdir -m 0700 "$rig/sway-xdg" "$rig/sway-home" "$rig/xdg" "$rig/home"
sway_user=$(id -un)
as_sway_user=()
if [ "$(id -u)" -eq 0 ]; then
    sway_user=nobody
    as_sway_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    chown nobody:nogroup "$rig/sway-xdg" "$rig/sway-home"
fi
# Xwayland from the start and for good ("force"): started lazily, with its first client,
# wlroots 0.18 ends it once its last client leaves, and the one started anew for the next has
# forgotten the xhost below (a native second start then read "Authorization required").
xwayland=${VEXMORN_SWAY_XWAYLAND:-force}
printf 'output HEADLESS-1 resolution 1280x800 position 0,0\nxwayland %s\n' "$xwayland" >"$rig/sway.config"

# The log shown when something is not ready in time.
rig_log=sway.log

env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$rig/sway-home" XDG_RUNTIME_DIR="$rig/sway-xdg" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 \
    "${as_sway_user[@]}" sway -c "$rig/sway.config" \
    >"$rig/sway.log" 2>&1 &
pids+=("$!")
sway_ready() {
    SWAYSOCK=$(ls "$rig"/sway-xdg/sway-ipc.*.sock 2>/dev/null | head -n 1)
    WAYLAND_DISPLAY=$(ls -d "$rig"/sway-xdg/wayland-[0-9] 2>/dev/null | head -n 1)
    [ -n "$SWAYSOCK" ] && [ -n "$WAYLAND_DISPLAY" ] && SWAYSOCK=$SWAYSOCK swaymsg -t get_outputs
}
rig_until 30 sway sway_ready
sway_ready >/dev/null
export SWAYSOCK WAYLAND_DISPLAY
unset DISPLAY
if [ "$xwayland" != disable ]; then
    # A client of sway's own lets root in and tells Xwayland's display (two commands: sway
    # splits a command at ";").
    swaymsg exec "echo \$DISPLAY >$rig/sway-home/display" >/dev/null
    swaymsg exec "xhost +si:localuser:$(id -un)" >/dev/null
    x_ready() { [ -s "$rig/sway-home/display" ] && DISPLAY=$(cat "$rig/sway-home/display") xdpyinfo; }
    rig_until 30 Xwayland x_ready
    DISPLAY=$(cat "$rig/sway-home/display")
    export DISPLAY
    # Started by sway through a double fork: not a child of this script, so found by its display.
    while read -r xwayland; do pids+=("$xwayland"); done < <(pgrep -u "$sway_user" -f "^Xwayland $DISPLAY( |\$)" || true)
fi

export XDG_RUNTIME_DIR="$rig/xdg" HOME="$rig/home" XDG_SESSION_TYPE=wayland \
    XDG_CURRENT_DESKTOP=sway
dbus-daemon --config-file="$rig/bus.conf" --nofork --nopidfile \
    --address="unix:path=$rig/session" >"$rig/bus.log" 2>&1 &
pids+=("$!")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$rig/session"
rig_until 10 "the session bus" test -S "$rig/session"
export VEXMORN_DESKTOP_LIB="$here/sway-lib.sh"
rig_run "$@"

#!/usr/bin/env bash
# Usage: with-pulse.sh with-x.sh with-session-bus.sh window-e2e.sh PROGRAM
#
# The real program's window at a ring and on a machine without sound, seen from outside: the
# window manager's view of the windows (xprop, xdotool) and their texts through the
# accessibility tree (window-texts.py on the session bus).
set -euo pipefail

program=$(realpath "$1")
sounds="$(dirname "$program")/Beep"
sink=${VEXMORN_PULSE_SINK:?run me under with-pulse.sh}
: "${DISPLAY:?run me under with-x.sh}"
case "${DBUS_SESSION_BUS_ADDRESS:-disabled:}" in
disabled:*) echo "run me under with-session-bus.sh"; exit 1 ;;
esac
here=$(dirname "$(realpath "$0")")
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

window_state() { xprop -id "$1" _NET_WM_STATE; }
# The client window at the top of the window manager's stacking order.
top_window() { xprop -root _NET_CLIENT_LIST_STACKING | awk '{print $NF}'; }
hex_id() { printf '0x%x' "$1"; }
# The program's visible windows titled like its main window: the window and its error boxes.
own_windows() { xdotool search --all --onlyvisible --pid "$app_pid" --name '^Vexmorn Alarm$' 2>/dev/null || true; }
window_texts() { /usr/bin/python3 "$here/window-texts.py" "$app_pid"; }

echo "== with sound: no report, and the ring brings a minimized window to the front"
folder=$(prepare front '07\r\n00')
pactl set-sink-volume "$sink" 30000
# The ring takes the keyboard from a person away: nobody types on this display, and the ring
# comes more than 15 s after it started.
start_app "$folder" 06:59:40
window=$(find_window '^Vexmorn Alarm$')
[ -n "$window" ] || fail "the window did not map"
sleep 1.5
[ "$(own_windows | wc -l)" -eq 1 ] || fail "a window beside the main one: $(own_windows | wc -l)"
ok "no report when sound can be played"

# Another window over it, then minimized: out of sight twice over. A failure leaves the other
# window to the end of the X display.
xmessage -title vexmorn-cover 'in front' 2>/dev/null &
cover_pid=$!
# xmessage does not tell the window manager its process: found by its title.
cover=$(timeout 10 xdotool search --sync --onlyvisible --name '^vexmorn-cover$' 2>/dev/null | head -n 1 || true)
[ -n "$cover" ] || fail "the covering window did not map"
xdotool windowminimize --sync "$window"
# The window is unmapped first; the window manager marks it hidden a moment later.
for _ in $(seq 50); do
    window_state "$window" | grep -q _NET_WM_STATE_HIDDEN && break
    sleep 0.1
done
window_state "$window" | grep -q _NET_WM_STATE_HIDDEN || fail "not minimized: $(window_state "$window")"
[ "$(top_window)" != "$(hex_id "$window")" ] || fail "the window is on top before the ring"
[ "$(sink_volume)" = 30000 ] || fail "the ring began before the window was minimized"
ok "minimized under another window before 07:00"

volume=30000
while [ "$volume" = 30000 ] && before 28; do
    sleep 0.05
    volume=$(sink_volume)
done
[ "$volume" != 30000 ] || fail "no ring"
for _ in $(seq 60); do
    ! window_state "$window" | grep -q _NET_WM_STATE_HIDDEN && [ "$(top_window)" = "$(hex_id "$window")" ] && break
    sleep 0.05
done
window_state "$window" | grep -q _NET_WM_STATE_HIDDEN && fail "still minimized at the ring: $(window_state "$window")"
[ "$(top_window)" = "$(hex_id "$window")" ] || fail "not on top at the ring: top is $(top_window)"
xwininfo -id "$window" | grep -q 'Map State: IsViewable' || fail "not viewable at the ring"
ok "the ring restores the window and puts it on top"
kill "$cover_pid"
wait "$cover_pid" 2>/dev/null || true
stop_app

echo "== without sound: one report at start, none again at the ring"
folder=$(prepare silent '07\r\n00')
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 PULSE_SERVER="unix:$work/no-server" \
    ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$here/../audio/no-device.conf" \
    start_app "$folder" 06:59:56
window=$(find_window '^Vexmorn Alarm$')
[ -n "$window" ] || fail "the window did not map"
for _ in $(seq 100); do
    [ "$(own_windows | wc -l)" -ge 2 ] && break
    sleep 0.1
done
[ "$(own_windows | wc -l)" -eq 2 ] || fail "expected the window and one report, found $(own_windows | wc -l) windows"
texts=$(window_texts)
alerts=$(grep -c '^alert' <<<"$texts" || true)
[ "$alerts" -eq 1 ] || fail "expected one report, the tree shows: $texts"
grep '^alert' <<<"$texts" | grep -qi 'sound' || fail "the report does not mention sound: $texts"
ok "one report at start, saying: $(grep '^alert' <<<"$texts" | cut -f2)"

# The ring starts under the open report (by 07:00:04 plus start-up) and reports nothing more.
while before 10; do sleep 0.2; done
texts=$(window_texts)
grep -q $'\t\\[Snooze\\]\\($\\|\t\\)' <<<"$texts" || fail "no ring under the report: $texts"
[ "$(grep -c '^alert' <<<"$texts" || true)" -eq 1 ] || fail "another report at the ring: $texts"
[ "$(own_windows | wc -l)" -eq 2 ] || fail "$(own_windows | wc -l) windows at the ring"
ok "the ring under the report adds none"
stop_app

echo "$passed passed, 0 failed"

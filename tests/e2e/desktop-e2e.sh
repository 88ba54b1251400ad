#!/usr/bin/env bash
# Usage: with-pulse.sh with-gnome.sh desktop-e2e.sh PROGRAM   (or with-kwin.sh, with-sway.sh)
#
# The program on a real Wayland desktop, started as its package starts it (Qt's choice of
# platform, no Wayland plugin installed) while the person works in another window, watched
# through the desktop's own view of the windows (the desktop_* helpers of the rig).
set -euo pipefail

program=$(realpath "$1")
sounds="$(dirname "$program")/Beep"
sink=${VEXMORN_PULSE_SINK:?run me under with-pulse.sh}
# shellcheck source=tests/rig/gnome-lib.sh
source "${VEXMORN_DESKTOP_LIB:?run me under a desktop rig}"
here=$(dirname "$(realpath "$0")")
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

other_log="$work/other.log"
GDK_BACKEND=wayland /usr/bin/python3 -u "$here/other-window.py" >"$other_log" 2>&1 &
helpers+=("$!")
keys_in_other() { grep -c "^key $1\$" "$other_log" || true; }
state() { desktop_state '^Vexmorn Alarm$'; }
# wait_state PATTERN SECONDS: until the window's state matches.
wait_state() {
    for _ in $(seq $(($2 * 10))); do
        state | grep -qE "$1" && return 0
        sleep 0.1
    done
    return 1
}
# wait_ring WHERE: until the ring's first step takes the volume from 30000, at most 5 s.
wait_ring() {
    for _ in $(seq 100); do
        [ "$(sink_volume)" != 30000 ] && return 0
        sleep 0.05
    done
    fail "no ring$1"
}
# The person goes back to the other window and types a line there.
work_in_other() {
    desktop_activate '^Other$'
    sleep 0.4
    desktop_keys e c h o Return
    sleep 0.4
}

# As the package runs it where qt6-wayland is not installed: Qt's plugins without Wayland's.
folder=$(prepare package '07\r\n00')
plugins=$(dirname "$(dirname "$(find /usr/lib -path '*/qt6/plugins/platforms/libqxcb.so' | head -n 1)")")
mkdir -p "$folder/plugins/platforms"
for d in "$plugins"/*; do
    case ${d##*/} in wayland-* | platforms) ;; *) ln -s "$d" "$folder/plugins/" ;; esac
done
for f in "$plugins"/platforms/*.so; do
    case ${f##*/} in *wayland*) ;; *) ln -s "$f" "$folder/plugins/platforms/" ;; esac
done
printf '[Paths]\nPlugins=%s\n' "$folder/plugins" >"$folder/qt.conf"

echo "== start: no platform warning"
pactl set-sink-volume "$sink" 30000
start_movable_app "$folder" 06:59:00
wait_state 'minimized=false' 20 || fail "no window: $(desktop_windows)"
sleep 1
if grep -i 'qt.qpa\|platform plugin' "$work/output.log"; then fail "a platform warning at start"; fi
ok "no platform warning at start"

echo "== ring while the person types in another window, the alarm window minimized"
desktop_minimize '^Vexmorn Alarm$'
work_in_other
returns=$(keys_in_other Return)
set_clock 06:59:58
wait_ring ""
# Keys already on their way: the person did not see the ring yet.
desktop_keys Return space
sleep 1.5
[ "$(sink_volume)" != 0 ] || fail "a key typed for the other window snoozed the ring"
ok "keys typed for the other window do not snooze ($(state))"
if [ "$(keys_in_other Return)" -gt "$returns" ]; then
    ok "the desktop kept the focus on the other window; the keys went there"
fi
state | grep -qE 'attention=true|focused=true' || fail "the ring's window is neither focused nor marked: $(state)"
sleep 3
state | grep -qE 'attention=true|focused=true' || fail "the mark went away by itself: $(state)"
ok "the window has the focus or the attention mark, and keeps it ($(state))"

# wait_volume VOLUME: until the sink's volume is that, at most 3 s.
wait_volume() {
    for _ in $(seq 60); do
        [ "$(sink_volume)" = "$1" ] && return 0
        sleep 0.05
    done
    return 1
}
# Where the desktop shows notifications (GNOME here), the ring's is the way to answer it.
notifications=no
if declare -F desktop_notification >/dev/null; then notifications=yes; fi

if [ $notifications = yes ]; then
    echo "== the ring's notification: shown with Snooze, which snoozes"
    shown=$(desktop_notification '^Alarm 07:00$') || fail "no notification at the ring"
    grep -q 'actions=Snooze' <<<"$shown" || fail "the notification has no Snooze: $shown"
    ok "the notification shows: $shown"
    desktop_notification_click '^Alarm 07:00$' Snooze
    wait_volume 0 || fail "the notification's Snooze did not snooze: $(sink_volume)"
    ok "its Snooze snoozes"
    if desktop_notification '^Alarm' >/dev/null 2>&1; then fail "the notification stays after the snooze"; fi
    ok "the snooze withdraws it"
else
    echo "== the person comes to the window and answers"
    desktop_activate '^Vexmorn Alarm$'
    wait_state 'focused=true' 5 || fail "the window does not take the focus: $(state)"
    # sway keeps showing the mark for half a second after the focus came.
    sleep 1.1
    state | grep -q 'attention=false' || fail "the mark stays on a focused window: $(state)"
    desktop_keys Return
    wait_volume 0 || fail "Enter in the focused window did not snooze: $(sink_volume)"
    ok "Enter snoozes once the person is at the window"
fi

if [ $notifications = yes ]; then
    echo "== the next ring: a click on the notification brings the window up, and Enter snoozes"
    desktop_minimize '^Vexmorn Alarm$'
    work_in_other
    pactl set-sink-volume "$sink" 30000
    set_clock 07:07:58
    for _ in $(seq 100); do
        [ "$(sink_volume)" != 30000 ] && break
        sleep 0.05
    done
    desktop_notification '^Alarm 07:08$' >/dev/null || fail "no notification at the second ring"
    # The person sees it and clicks: the focus then is theirs, and takes Enter at once.
    sleep 1.1
    desktop_notification_click '^Alarm 07:08$'
    wait_state 'focused=true front=true attention=false' 5 || fail "the click left the window: $(state)"
    ok "a click on the notification brings the window up, focused ($(state))"
    desktop_keys Return
    wait_volume 0 || fail "Enter in the window did not snooze: $(sink_volume)"
    ok "Enter snoozes then"
fi

echo "== second start while the window is minimized"
desktop_minimize '^Vexmorn Alarm$'
work_in_other
(cd "$folder" && ./vexmorn-alarm) >"$work/second.log" 2>&1 || fail "the second start failed: $(cat "$work/second.log")"
sleep 1
state | grep -qE 'attention=true|focused=true' || fail "a second start left the window unseen: $(state)"
# What the second start says is what happened.
said=$(cat "$work/second.log")
if state | grep -q 'focused=true'; then
    [ "$said" = "vexmorn-alarm: already running; its window was brought to the front" ] ||
        fail "the window came to the front, but the second start said: $said"
else
    case "$said" in *"marked for attention"*) ;; *) fail "the window is not in front, yet the second start said: $said" ;; esac
fi
ok "a second start brings the window up or marks it ($(state)); it said: $said"

if declare -F desktop_lock >/dev/null; then
    echo "== the next ring on a locked, dark screen"
    desktop_lock
    for _ in $(seq 50); do
        [ "$(desktop_brightness)" = 0 ] && break
        sleep 0.1
    done
    [ "$(desktop_brightness)" = 0 ] || fail "the locked screen is not dark"
    pactl set-sink-volume "$sink" 30000
    set_clock 07:13:58
    wait_ring " on the locked screen"
    for _ in $(seq 30); do
        desktop_lock_notifications | grep -q 'Alarm 07:14' && break
        sleep 0.1
    done
    listed=$(desktop_lock_notifications)
    grep -q 'Alarm 07:14' <<<"$listed" || fail "the lock screen does not list the ring: '$listed'"
    lit=$(desktop_brightness)
    [ "$lit" != 0 ] || fail "the screen stays dark at the ring"
    ok "the ring lights the locked screen (brightness $lit) and lists its notification ($listed)"
    desktop_unlock
fi
stop_app

if declare -F desktop_parent >/dev/null; then
    echo "== natively on Wayland: the code dialog belongs to the window, in front of it"
    native=$(prepare native '07\r\n00')
    pactl set-sink-volume "$sink" 30000
    QT_QPA_PLATFORM=wayland start_movable_app "$native" 06:59:57
    wait_state 'minimized=false' 20 || fail "no native window: $(desktop_windows)"
    for _ in $(seq 100); do
        [ "$(sink_volume)" != 30000 ] && break
        sleep 0.05
    done
    desktop_activate '^Vexmorn Alarm$'
    sleep 1.1
    desktop_keys Return
    wait_volume 0 || fail "Enter did not snooze the native window: $(sink_volume)"
    desktop_close '^Vexmorn Alarm$'
    for _ in $(seq 50); do
        desktop_state '^Check$' >/dev/null 2>&1 && break
        sleep 0.1
    done
    [ "$(desktop_parent '^Check$')" = "Vexmorn Alarm" ] ||
        fail "the code dialog is not the window's: $(desktop_parent '^Check$')"
    desktop_state '^Check$' | grep -q 'focused=true front=true' ||
        fail "the code dialog is not in front: $(desktop_state '^Check$')"
    ok "the code dialog is the window's, focused and in front"
    stop_app
fi
echo "passed: $passed"

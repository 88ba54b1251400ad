#!/usr/bin/env bash
# Usage: with-pulse.sh with-x.sh alarm-e2e.sh PROGRAM
#
# The real program, seen only from outside: the sound server's sink volume (pactl), what the
# sink plays (parec on its monitor), the windows (xdotool, wmctrl, xwininfo) and the process.
# The program's wall clock is faked with libfaketime; its timers run at real speed.
set -euo pipefail

program=$(realpath "$1")
sounds="$(dirname "$program")/Beep"
sink=${VEXMORN_PULSE_SINK:?run me under with-pulse.sh}
: "${DISPLAY:?run me under with-x.sh}"
source "$(dirname "$0")/lib.sh"

echo "== ring, ramp, snooze and a close after the ring"
check_ring_run

wmctrl -i -c "$window"
check=$(find_window '^Check')
[ -n "$check" ] || fail "no window titled Check after a close request"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended on a close request after the ring"
ok "a close after the ring asks for the code and keeps running"
stop_app

echo "== an alarm minute skipped by the spring-forward change rings at the change"
# Berlin, 2027-03-28: 02:00 CET is followed by 03:00 CEST, so 02:15 never shows. The change
# comes 10 s after the start; the first tick after it must ring, none before it.
folder=$(prepare spring '02\r\n15')
pactl set-sink-volume "$sink" 30000
TZ=Europe/Berlin start_app "$folder" "2027-03-28 01:59:50"
volume=$(volume_leaves 30000 15)
rang_at=$(elapsed)
[ "$(echo "$rang_at >= 10" | bc)" -eq 1 ] || fail "the ring began before the change, $rang_at s after 01:59:50"
case "$volume" in
500 | 1500) ok "02:15 rings $(printf '%.1f' "$(echo "$rang_at - 10" | bc)") s after 02:00 CET became 03:00 CEST" ;;
*) fail "no ring within a tick of the change (volume $volume)" ;;
esac
stop_app

echo "== asleep across the change: 02:15 woken at 03:25 is 25 minutes late, counted from 03:00"
folder=$(prepare spring-asleep '02\r\n15')
pactl set-sink-volume "$sink" 30000
TZ=Europe/Berlin start_movable_app "$folder" "2027-03-28 01:50:00"
[ -n "$(find_window '^Vexmorn Alarm$')" ] || fail "the window did not map"
# Past the first watcher tick, so that the next one sees the jump, as after a resume.
sleep 4.5
TZ=Europe/Berlin set_clock "2027-03-28 03:25:00"
volume=$(volume_leaves 30000 "$(echo "$(elapsed) + 6" | bc)")
case "$volume" in
500 | 1500) ok "02:15 rings when woken at 03:25 CEST" ;;
*) fail "no ring after waking at 03:25 (volume $volume)" ;;
esac
stop_app

echo "== a close before any ring"
folder=$(prepare early '07\r\n00')
cp "$folder/vexmorn-alarm.ini" "$work/early.ini"
start_app "$folder" 06:00:00
window=$(find_window '^Vexmorn Alarm$')
[ -n "$window" ] || fail "the window did not map"
wmctrl -i -c "$window"
status=0
timeout 10 tail --pid="$app_pid" -f /dev/null || fail "the program did not end on a close request"
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "the program ended with status $status"
cmp -s "$folder/vexmorn-alarm.ini" "$work/early.ini" || fail "the settings file changed"
ok "a close before any ring ends with status 0 and leaves the settings file as it was"

echo "== a settings file that is not a number"
folder=$(prepare bad 'x7\r\n00')
start_app "$folder" 06:00:00
report=$(find_window 'Vexmorn Alarm')
[ -n "$report" ] || fail "no error window at start"
[ "$(window_size "$report")" != "248x200" ] || fail "the main window showed instead of the error"
sleep 1
kill -0 "$app_pid" 2>/dev/null || fail "the program ended after the error"
xdotool windowactivate --sync "$report" 2>/dev/null || true
xdotool key Return
for _ in $(seq 100); do
    window=$(xdotool search --all --onlyvisible --pid "$app_pid" --name '^Vexmorn Alarm$' 2>/dev/null | head -n 1)
    [ -n "$window" ] && [ "$(window_size "$window")" = "248x200" ] && break
    sleep 0.1
done
[ "$(window_size "$window")" = "248x200" ] || fail "the window did not show after the error"
ok "a bad settings file shows an error window and the program carries on"
stop_app

echo "$passed passed, 0 failed"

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
folder=$(prepare ring '07\r\n00')
pactl set-sink-volume "$sink" 30000
start_app "$folder" 06:59:50
window=$(find_window '^Vexmorn Alarm$')
[ -n "$window" ] || fail "the window did not map"
[ "$(window_size "$window")" = "248x200" ] || fail "window size $(window_size "$window")"
ok "the window maps at 248x200"

# Until 06:59:59 (less a margin for start-up) nothing may change.
while before 9.3; do
    [ "$(sink_volume)" = 30000 ] || fail "volume changed before 07:00: $(sink_volume)"
    sleep 0.2
done
ok "no ring at 06:59:5x"

# The first tick of 07:00 sets 500, then the same tick's first ramp step.
volume=30000
while [ "$volume" = 30000 ] && before 16; do
    sleep 0.05
    volume=$(sink_volume)
done
case "$volume" in
500 | 1500) ok "the first tick of 07:00 lowers the volume ($volume)" ;;
*) fail "after the alarm minute began the volume is $volume" ;;
esac
first_step_at=$(elapsed)
rms=$(sink_rms 1.5)
audible "$rms" || fail "the alarm sound is not heard (RMS $rms)"
ok "the alarm sound plays at the low volume (RMS $rms)"

# Every later tick adds 1000.
expected=2500
for _ in 1 2; do
    volume=$(sink_volume)
    while [ "$volume" != "$expected" ] && before "$(echo "$first_step_at + 10" | bc)"; do
        sleep 0.05
        volume=$(sink_volume)
    done
    [ "$volume" = "$expected" ] || fail "expected the ramp at $expected, found $volume"
    expected=$((expected + 1000))
done
ok "each later tick raises the volume by 1000"

xdotool windowactivate --sync "$window" 2>/dev/null || true
xdotool key Return
for _ in $(seq 60); do
    [ "$(sink_volume)" = 0 ] && break
    sleep 0.05
done
[ "$(sink_volume)" = 0 ] || fail "Enter did not snooze: volume $(sink_volume)"
rms=$(sink_rms 1)
audible "$rms" && fail "the sound goes on after the snooze (RMS $rms)"
ok "Enter snoozes: volume 0 and silence"

wmctrl -i -c "$window"
check=$(find_window '^Check')
[ -n "$check" ] || fail "no window titled Check after a close request"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended on a close request after the ring"
ok "a close after the ring asks for the code and keeps running"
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

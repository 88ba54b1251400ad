#!/usr/bin/env bash
# Usage: with-pulse.sh with-x.sh with-dbus.sh sleep-e2e.sh PROGRAM
#
# The real program against logind, the desktop portal and a notification service as
# python3-dbusmock plays them: the suspend locks it holds and their reasons, the screen kept on
# and the notification shown from the ring to the snooze, their release at the end, a run
# without any bus, and the ring of an alarm missed while the machine slept, on logind's resume
# signal and from the wall clock's jump alone; the session bus restarted mid-ring. The program's
# wall clock is faked with libfaketime; the sleep is a jump of that clock.
set -euo pipefail

program=$(realpath "$1")
sounds="$(dirname "$program")/Beep"
sink=${VEXMORN_PULSE_SINK:?run me under with-pulse.sh}
: "${DISPLAY:?run me under with-x.sh}"
: "${VEXMORN_PORTAL_LOG:?run me under with-dbus.sh}"
: "${VEXMORN_SESSION_BUS:?run me under with-dbus.sh}"
source "$(dirname "$0")/lib.sh"

# Our sleep locks as logind lists them, one "what|who|why|mode" a line (the lid's is
# wake-e2e.sh's).
logind_locks() {
    logind org.freedesktop.login1.Manager.ListInhibitors |
        grep -o "('sleep', 'Vexmorn Alarm', '[^']*', '[^']*'" |
        sed "s/^('//; s/', '/|/g; s/'$//" || true
}
# What the portal holds now, as it prints it: ([(uint32 4, 'Alarm at 07:00')],)
portal_held() {
    gdbus call --session --dest org.freedesktop.portal.Desktop \
        --object-path /org/freedesktop/portal/desktop --method org.freedesktop.DBus.Mock.Held
}
portal_holds() { [ "$(portal_held)" = "([(uint32 4, '$1')],)" ]; }
# Whether the portal holds a lock with flags $1 and reason $2, among others.
portal_has() { portal_held | grep -qE "[ (]$1, '$2'\)"; }
# The arguments of the notification service's calls of method $1, as gdbus prints them.
notification_calls() {
    gdbus call --session --dest org.freedesktop.Notifications \
        --object-path /org/freedesktop/Notifications \
        --method org.freedesktop.DBus.Mock.GetMethodCalls "$1"
}

now() { date +%s.%N; }
sleep_until() {
    local left
    left=$(echo "$1 - $(now)" | bc)
    [ "$(echo "$left > 0" | bc)" -eq 0 ] || sleep "$left"
}
later_than() { [ "$(echo "$1 > $2" | bc)" -eq 1 ]; }

snooze() {
    xdotool windowactivate --sync "$1" 2>/dev/null || true
    # Keys in the first second after the ring took the focus are taken as meant for another
    # program; the person answers after it.
    sleep 1.1
    xdotool key Return
    wait_until '[ "$(sink_volume)" = 0 ]' 3 || fail "Enter did not snooze: volume $(sink_volume)"
}

# The program's clock runs at real speed from an offset kept in a file, which the test moves
# (start_movable_app and set_clock).

# A program in folder $1 with an alarm at 07:00 and its clock at today's $2, the sink at
# 30000; returns once its window has mapped, its id in $window.
start_waiting() {
    local folder
    folder=$(prepare "$1" '07\r\n00')
    pactl set-sink-volume "$sink" 30000
    start_movable_app "$folder" "$2"
    window=$(find_window '^Vexmorn Alarm$')
    [ -n "$window" ] || fail "the window did not map"
}
ringing() { local v; v=$(sink_volume); [ "$v" = 500 ] || [ "$v" = 1500 ]; }

echo "== suspend held off while it runs, with the alarm time and then the snooze time as reason"
folder=$(prepare held '07\r\n00')
pactl set-sink-volume "$sink" 30000
start_app "$folder" 06:59:52
window=$(find_window '^Vexmorn Alarm$')
[ -n "$window" ] || fail "the window did not map"
wait_until '[ "$(logind_locks)" = "sleep|Vexmorn Alarm|Alarm at 07:00|block" ]' 5 ||
    fail "logind lists $(logind_locks)"
ok "logind holds a sleep lock in block mode, reason \"Alarm at 07:00\""
wait_until 'portal_holds "Alarm at 07:00"' 5 || fail "the portal holds $(portal_held)"
ok "the portal holds a suspend lock (flag 4), reason \"Alarm at 07:00\""
grep -q 'suspend is not held off' "$work/output.log" && fail "the program says suspend is not held off"

wait_until '[ "$(sink_volume)" != 30000 ]' 15 || fail "no ring at 07:00"
wait_until 'portal_has 8 "Alarm 07:00 is ringing"' 5 ||
    fail "the screen is not kept on while ringing: the portal holds $(portal_held)"
wait_until 'notification_calls Notify | grep -qF "<'"'"'Alarm 07:00'"'"'>"' 5 ||
    fail "no notification at the ring: $(notification_calls Notify)"
ok "at the ring: the notification \"Alarm 07:00\", and the screen kept on (flag 8)"
snooze "$window"
wait_until 'notification_calls CloseNotification | grep -q "\[<1>\]"' 5 ||
    fail "the notification was not withdrawn at the snooze: $(notification_calls CloseNotification)"
wait_until '[ "$(logind_locks)" = "sleep|Vexmorn Alarm|Alarm at 07:08|block" ]' 5 ||
    fail "after the snooze logind lists $(logind_locks)"
wait_until 'portal_holds "Alarm at 07:08"' 5 || fail "after the snooze the portal holds $(portal_held)"
ok "after the snooze both give the snooze time, the locks of 07:00 and the screen's are gone"
# The portal's suspend lock (flag 4) of 07:00 went only once the one of 07:08 had been granted.
log=$VEXMORN_PORTAL_LOG
old_lock=$(awk '$2 == "granted" && $4 == 4 {print $3; exit}' "$log")
new_granted=$(awk '$2 == "granted" && $4 == 4 {n++} n == 2 {print NR; exit}' "$log")
old_released=$(awk -v lock="$old_lock" '$2 == "released" && $3 == lock {print NR; exit}' "$log")
[ -n "$new_granted" ] && [ -n "$old_released" ] && [ "$new_granted" -lt "$old_released" ] ||
    fail "the old lock was not released after the new one was granted: $(cat "$log")"
ok "the old portal lock was released after the new one was taken"
stop_app

echo "== both released when the program ends"
folder=$(prepare ends '07\r\n00')
start_app "$folder" 06:00:00
window=$(find_window '^Vexmorn Alarm$')
[ -n "$window" ] || fail "the window did not map"
wait_until '[ -n "$(logind_locks)" ] && portal_holds "Alarm at 07:00"' 5 ||
    fail "not held: logind $(logind_locks), portal $(portal_held)"
wmctrl -i -c "$window"
timeout 10 tail --pid="$app_pid" -f /dev/null || fail "the program did not end on a close request"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "the program ended with status $status"
[ -z "$(logind_locks)" ] || fail "logind still lists $(logind_locks)"
[ "$(portal_held)" = "(@a(us) [],)" ] || fail "the portal still holds $(portal_held)"
# Released by the program itself, not by the portal noticing that it left the bus.
grep -v ' Held$' "$VEXMORN_PORTAL_LOG" | tail -n 2 | awk 'NR == 1 && $2 != "Close" {exit 1} NR == 2 && $2 != "released" {exit 1}' ||
    fail "the program did not close its portal request: $(tail -n 3 "$VEXMORN_PORTAL_LOG")"
ok "a close before any ring releases both locks"

echo "== the session bus restarted mid-ring: its services reached again"
folder=$(prepare restart '07\r\n00')
pactl set-sink-volume "$sink" 30000
start_app "$folder" 06:59:57
window=$(find_window '^Vexmorn Alarm$')
[ -n "$window" ] || fail "the window did not map"
wait_until ringing 10 || fail "no ring (volume $(sink_volume))"
wait_until 'notification_calls Notify | grep -qF "<'"'"'Alarm 07:00'"'"'>" &&
    portal_has 8 "Alarm 07:00 is ringing"' 5 ||
    fail "no notification or screen lock at the ring: $(notification_calls Notify), $(portal_held)"
"$VEXMORN_SESSION_BUS" stop
sleep 1
"$VEXMORN_SESSION_BUS" start
# New services, which know nothing of the program until it reaches the bus again.
wait_until 'notification_calls Notify | grep -qF "<'"'"'Alarm 07:00'"'"'>"' 15 ||
    fail "the notification was not shown again: $(notification_calls Notify)"
wait_until 'portal_has 4 "Alarm at 07:00" && portal_has 8 "Alarm 07:00 is ringing"' 5 ||
    fail "the portal's locks were not taken again: $(portal_held)"
[ "$(logind_locks)" = "sleep|Vexmorn Alarm|Alarm at 07:00|block" ] ||
    fail "logind lists $(logind_locks)"
ok "after the restart: the notification shown again, the portal's locks taken again, one logind lock"
snooze "$window"
wait_until 'notification_calls CloseNotification | grep -q "\[<1>\]"' 5 ||
    fail "the notification was not withdrawn at the snooze: $(notification_calls CloseNotification)"
wait_until 'portal_holds "Alarm at 07:08"' 5 || fail "after the snooze the portal holds $(portal_held)"
ok "the snooze withdraws the new notification and lets the screen blank"
kill -0 "$app_pid" || fail "the program ended"
stop_app

echo "== no bus at all: one line, no delay, and the alarm rings"
folder=$(prepare nobus '07\r\n00')
pactl set-sink-volume "$sink" 30000
DBUS_SESSION_BUS_ADDRESS=disabled: DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
    start_app "$folder" 06:59:57
window=$(find_window '^Vexmorn Alarm$')
[ -n "$window" ] || fail "the window did not map"
wait_until 'grep -q "suspend is not held off" "$work/output.log"' 3 ||
    fail "no line on standard error: $(cat "$work/output.log")"
[ "$(grep -c . "$work/output.log")" -eq 1 ] || fail "more than one line: $(cat "$work/output.log")"
ok "one line on standard error: $(cat "$work/output.log")"
wait_until ringing 10 || fail "no ring without a bus (volume $(sink_volume))"
ok "the alarm rings without a bus"
stop_app

echo "== resume: an alarm missed 10 minutes ago rings at once on PrepareForSleep(false)"
# The watcher ticks every 4 s: its phase, learnt from a first ring, lets the resume signal
# come a second after one tick and 3 s before the next, so that only the signal can start
# the ring in time.
start_waiting resume 06:59:57
wait_until '[ "$(sink_volume)" != 30000 ]' 15 || fail "no ring at 07:00"
wait_until '[ "$(sink_volume)" = 2500 ]' 6 || fail "no ramp step: volume $(sink_volume)"
tick=$(now)
snooze "$window" # the snooze reads the clock at once: back at 07:08
sleep_until "$(echo "$tick + 5" | bc)"
set_clock 07:18:00
resumed_at=$(now)
emit_resume
wait_until ringing 1.5 || fail "no ring after the resume signal (volume $(sink_volume))"
rang_at=$(now)
later_than "$resumed_at + 1" "$rang_at" || fail "the ring came $(echo "$rang_at - $resumed_at" | bc) s after the signal"
later_than "$tick + 7.5" "$rang_at" || fail "the ring came with the watcher's own tick"
ok "the ring starts $(echo "$rang_at - $resumed_at" | bc | cut -c1-4) s after the signal"
rms=$(sink_rms 1)
audible "$rms" || fail "the ring is not heard (RMS $rms)"
wait_until '[ "$(sink_volume)" = 2500 ]' 5 || fail "no ramp after the missed ring: $(sink_volume)"
ok "the usual ring: heard (RMS $rms), and the ramp goes on"
stop_app

echo "== resume: an alarm missed 45 minutes ago stays silent"
start_waiting late 06:59:30
# Past the first watcher tick, which comes at most 4 s after the window was built, so that
# the next one sees the jump.
sleep 4.5
set_clock 07:45:00
emit_resume
sleep 5
[ "$(sink_volume)" = 30000 ] || fail "a ring 45 minutes late: volume $(sink_volume)"
told=$(grep -c '^vexmorn-alarm: missed the alarm of 07:00: the machine was asleep from 06:59 to 07:45$' \
    "$work/output.log" || true)
[ "$told" = 1 ] || fail "the missed alarm was told $told times: $(cat "$work/output.log")"
ok "no ring 45 minutes late, and one line says why"
stop_app

echo "== no signal: a jump of the clock by 10 minutes past the alarm rings at the next tick"
start_waiting jump 06:59:30
sleep 4.5
set_clock 07:10:00
wait_until ringing 5 || fail "no ring after the jump (volume $(sink_volume))"
rms=$(sink_rms 1)
audible "$rms" || fail "the ring is not heard (RMS $rms)"
ok "the missed alarm rings at the next tick (RMS $rms)"
stop_app

echo "$passed passed, 0 failed"

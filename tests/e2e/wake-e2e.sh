#!/usr/bin/env bash
# Usage: with-pulse.sh with-x.sh with-dbus.sh wake-e2e.sh PROGRAM
#
# The real program waking the machine for its alarm: the wake-up timer its helper holds (read
# from /proc/PID/fdinfo), armed two minutes before the due ring, moved when the hour is
# clicked, re-armed at a snooze, gone when the program ends or is killed; the lid lock from
# the wake-up to the snooze against logind as python3-dbusmock plays it; KDE's power manager,
# played by python3-dbusmock, where the helper is missing, heard only from the power manager
# itself; the end within a second behind a frozen session bus; and the one line on standard
# error where nothing can arm.
#
# The program's wall clock is faked with libfaketime; its helper runs on the real one. So the
# timer's expiry is checked as the time left, which both clocks agree on: the lead before the
# due ring by the program's clock.
set -euo pipefail

program=$(realpath "$1")
sounds="$(dirname "$program")/Beep"
sink=${VEXMORN_PULSE_SINK:?run me under with-pulse.sh}
: "${DISPLAY:?run me under with-x.sh}"
: "${VEXMORN_PORTAL_LOG:?run me under with-dbus.sh}"
source "$(dirname "$0")/lib.sh"

lead=120

# Our lid locks as logind lists them, one "why|mode" a line.
lid_locks() {
    logind org.freedesktop.login1.Manager.ListInhibitors |
        grep -o "('handle-lid-switch', 'Vexmorn Alarm', '[^']*', '[^']*'" |
        sed "s/^('handle-lid-switch', 'Vexmorn Alarm', '//; s/', '/|/; s/'$//" || true
}

# The program's helper, its timer descriptor, and the seconds left on it.
helper_pid() { pgrep -P "$app_pid" -f 'vexmorn-alarm-wake$' || true; }
seconds_left() {
    local pid fd
    pid=$(helper_pid)
    [ -n "$pid" ] || return 1
    fd=$(find "/proc/$pid/fd" -lname 'anon_inode:\[timerfd\]' -printf '%f\n')
    [ "$(sed -n 's/^clockid: *//p' "/proc/$pid/fdinfo/$fd")" = 8 ] || return 1
    sed -n 's/^it_value: *(\([0-9]*\), .*/\1/p' "/proc/$pid/fdinfo/$fd"
}
# Whether the timer expires $1 seconds after the program's clock started (give or take 2 s):
# the time left now is that minus the seconds elapsed.
expires_at() {
    local left expected
    left=$(seconds_left) || return 1
    expected=$(echo "$1 - $(elapsed)" | bc | cut -d. -f1)
    [ $((left - expected)) -ge -2 ] && [ $((left - expected)) -le 2 ]
}
gone() {
    local pid=$1
    timeout 3 tail --pid="$pid" -f /dev/null
}
snooze() {
    xdotool windowactivate --sync "$1" 2>/dev/null || true
    # Keys in the first second after the ring took the focus do not snooze.
    sleep 1.1
    xdotool key Return
    wait_until '[ "$(sink_volume)" = 0 ]' 3 || fail "Enter did not snooze: volume $(sink_volume)"
}
start_at() {
    folder=$(prepare "$1" '07\r\n00')
    start_app "$folder" "$2"
    window=$(find_window '^Vexmorn Alarm$')
    [ -n "$window" ] || fail "the window did not map"
}

echo "== armed two minutes before the alarm, moved by the hour field, gone at the end"
start_at armed 06:00:00
wait_until 'expires_at $((3600 - lead))' 5 ||
    fail "not armed for 06:58:00: $(seconds_left || echo no timer) s left"
ok "the helper's alarm-clock timer expires at 06:58:00 by the program's clock ($(seconds_left) s left)"
# The hour field (8,25 in the panel at 8,64): a left click steps it up.
xdotool mousemove --window "$window" 32 105 click 1
wait_until 'expires_at $((7200 - lead))' 5 ||
    fail "not moved to 07:58:00: $(seconds_left || echo no timer) s left"
ok "a click on the hour moves it to 07:58:00 ($(seconds_left) s left)"
[ -z "$(lid_locks)" ] || fail "a lid lock while waiting: $(lid_locks)"
helper=$(helper_pid)
wmctrl -i -c "$window"
timeout 10 tail --pid="$app_pid" -f /dev/null || fail "the program did not end"
app_pid=""
gone "$helper" || fail "the helper outlived the program"
ok "at the end the helper, and with it the timer, is gone"
[ ! -s "$work/output.log" ] || fail "it wrote: $(cat "$work/output.log")"

echo "== a ring nearer than the lead: woken at once, the lid held to the snooze, re-armed"
pactl set-sink-volume "$sink" 30000
start_at lid 06:59:50
wait_until '[ "$(lid_locks)" = "Alarm 07:00 is about to ring|block" ]' 5 ||
    fail "logind lists lid locks: $(lid_locks)"
ok "logind holds handle-lid-switch, \"Alarm 07:00 is about to ring\", block"
wait_until '[ "$(sink_volume)" != 30000 ]' 15 || fail "no ring at 07:00"
[ -n "$(lid_locks)" ] || fail "the lid lock went with the ring"
snooze "$window"
wait_until '[ -z "$(lid_locks)" ]' 5 || fail "the lid lock stays after the snooze: $(lid_locks)"
ok "released at the snooze"
# The snooze is 07:08, woken for at 07:06:00: 370 s after 06:59:50.
wait_until 'expires_at $((370))' 5 || fail "not re-armed for 07:06:00: $(seconds_left) s left"
ok "re-armed for the snooze's lead, 07:06:00 ($(seconds_left) s left)"
helper=$(helper_pid)
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
gone "$helper" || fail "the helper outlived the killed program"
stop_app
ok "the program killed: its helper and timer are gone"

echo "== a resume with the alarm within the lead holds the lid"
folder=$(prepare resume '07\r\n00')
start_movable_app "$folder" 06:00:00
[ -n "$(find_window '^Vexmorn Alarm$')" ] || fail "the window did not map"
wait_until 'seconds_left >/dev/null' 5 || fail "not armed"
set_clock 06:59:00
emit_resume
wait_until '[ "$(lid_locks)" = "Alarm 07:00 is about to ring|block" ]' 5 ||
    fail "no lid lock after the resume: $(lid_locks)"
ok "after a resume a minute before the alarm logind holds the lid"
# Suspended again by hand, resumed long after the alarm: the ring is missed, the lid let go.
set_clock 07:45:00
emit_resume
wait_until '[ -z "$(lid_locks)" ]' 5 || fail "the lid lock outlived the missed ring: $(lid_locks)"
ok "resumed at 07:45, the alarm missed: the lid lock is let go"
stop_app

echo "== no helper and no desktop wake-up: one line on standard error"
no_wake_helper=1 start_at nowhere 06:00:00
wait_until 'grep -q "will not be woken" "$work/output.log"' 8 || fail "nothing said"
sleep 1
[ "$(grep -c . "$work/output.log")" -eq 1 ] || fail "more than one line: $(cat "$work/output.log")"
grep -q "there is no wake-up helper (vexmorn-alarm-wake is neither in $work/nowhere nor in $work/libexec/vexmorn-alarm), .*; install the package, which brings it$" \
    "$work/output.log" || fail "the line does not say how: $(cat "$work/output.log")"
! grep -q setcap "$work/output.log" || fail "setcap on a helper that is not there: $(cat "$work/output.log")"
ok "one line: $(cat "$work/output.log")"
stop_app

echo "== a helper without the capability, run by a plain user: its reason in the line"
# Root may set alarm timers without it: this runs as nobody, on no display.
plain=$(mktemp -d)
chmod 755 "$plain"
cp "$program" "$(dirname "$program")/vexmorn-alarm-wake" "$plain/"
cp -r "$sounds" "$plain/Beep"
install -d -o nobody -m 700 "$plain/config" "$plain/runtime"
runuser -u nobody -- env QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$plain/config" \
    XDG_RUNTIME_DIR="$plain/runtime" DBUS_SESSION_BUS_ADDRESS=disabled: \
    "$plain/vexmorn-alarm" >"$work/plain.log" 2>&1 &
helpers+=("$!")
wait_until 'grep -q "will not be woken" "$work/plain.log"' 8 || fail "nothing said: $(cat "$work/plain.log")"
grep -qF "no permission to set a wake-up timer (the helper lacks the capability cap_wake_alarm)" \
    "$work/plain.log" || fail "the helper's reason is not given: $(cat "$work/plain.log")"
grep -qF "sudo setcap cap_wake_alarm+ep $plain/vexmorn-alarm-wake" "$work/plain.log" ||
    fail "the line does not name the helper beside the program: $(cat "$work/plain.log")"
ok "$(grep "will not be woken" "$work/plain.log")"
end_helpers
rm -rf "$plain"

echo "== no helper: KDE's power manager wakes the machine"
kde() {
    gdbus call --session --dest org.kde.Solid.PowerManagement \
        --object-path /org/kde/Solid/PowerManagement --method "$@"
}
/usr/bin/python3 -m dbusmock --session org.kde.Solid.PowerManagement \
    /org/kde/Solid/PowerManagement org.kde.Solid.PowerManagement >"$work/kde.log" 2>&1 &
helpers+=("$!")
wait_until 'kde org.freedesktop.DBus.Mock.GetCalls >/dev/null 2>&1' 10 || fail "no KDE mock"
# Cookies 41, 42, ...
kde org.freedesktop.DBus.Mock.AddMethod org.kde.Solid.PowerManagement scheduleWakeup sot u \
    'self.cookie = getattr(self, "cookie", 40) + 1; self.caller = args[:2]; ret = dbus.UInt32(self.cookie)' >/dev/null
kde org.freedesktop.DBus.Mock.AddMethod org.kde.Solid.PowerManagement clearWakeup i '' '' >/dev/null
# The power manager's own call back, from its own connection, as KDE's makes it.
kde org.freedesktop.DBus.Mock.AddMethod org.kde.Solid.PowerManagement CallBack i '' \
    'self.connection.call_async(self.caller[0], self.caller[1], "org.kde.PowerManagement", "wakeupCallback", "i", (args[0],), None, None)' >/dev/null
calls() { kde org.freedesktop.DBus.Mock.GetMethodCalls "$1"; }
# Woken for 06:58:00, half a minute ahead.
no_wake_helper=1 start_at kde 06:57:30
at_0658=$(date -d "today 06:58:00" +%s)
wait_until 'calls scheduleWakeup | grep -q "uint64 $at_0658"' 8 ||
    fail "scheduleWakeup not asked for 06:58:00 ($at_0658): $(calls scheduleWakeup)"
ok "scheduleWakeup asked for 06:58:00 by the program's clock: $(calls scheduleWakeup)"
service=$(calls scheduleWakeup | grep -o "':[0-9.]*'" | head -n 1 | tr -d "'")
path=$(calls scheduleWakeup | grep -o "objectpath '[^']*'" | head -n 1 | cut -d"'" -f2)
# Another client of the session bus, with the cookie: not the power manager.
gdbus call --session --dest "$service" --object-path "$path" \
    --method org.kde.PowerManagement.wakeupCallback 41 >/dev/null ||
    fail "the program has no wakeupCallback at $service $path"
sleep 1
[ -z "$(lid_locks)" ] || fail "another client's callback took the lid lock: $(lid_locks)"
ok "a callback from another client of the session bus takes no lid lock"
kde org.kde.Solid.PowerManagement.CallBack 41 >/dev/null
wait_until '[ "$(lid_locks)" = "Alarm 07:00 is about to ring|block" ]' 5 ||
    fail "no lid lock after KDE's callback: $(lid_locks)"
ok "the power manager's callback on $path takes the lid lock"
xdotool mousemove --window "$window" 32 105 click 1
at_0758=$(date -d "today 07:58:00" +%s)
wait_until 'calls scheduleWakeup | grep -q "uint64 $at_0758"' 5 ||
    fail "not moved to 07:58:00: $(calls scheduleWakeup)"
[ -z "$(lid_locks)" ] || fail "the lid lock stays for an alarm an hour away"
ok "a click on the hour asks for 07:58:00 (cookie 42), and the lid is let go"
# A right click steps the hour back down: cookie 42 is cleared, 43 asked for 06:58:00.
xdotool mousemove --window "$window" 32 105 click 3
wait_until '[[ $(calls clearWakeup) == *"[<42>]"* ]]' 5 || fail "cookie 42 not cleared: $(calls clearWakeup)"
[ "$(calls scheduleWakeup | grep -o "uint64 $at_0658" | wc -l)" -eq 2 ] ||
    fail "not asked for 06:58:00 again: $(calls scheduleWakeup)"
ok "moved back, the old wake-up is cleared first"
wmctrl -i -c "$window"
timeout 10 tail --pid="$app_pid" -f /dev/null || fail "the program did not end"
app_pid=""
[[ $(calls clearWakeup) == *"[<43>]"* ]] || fail "cookie 43 not cleared at the end: $(calls clearWakeup)"
ok "cookie 43 cleared at the end: $(calls clearWakeup)"
[ ! -s "$work/output.log" ] || fail "it wrote: $(cat "$work/output.log")"

echo "== the end behind a frozen session bus, KDE's wake-up in use: one second in all"
asked=$(calls scheduleWakeup | grep -o "uint64 $at_0658" | wc -l)
no_wake_helper=1 start_at frozen 06:00:00
wait_until '[ "$(calls scheduleWakeup | grep -o "uint64 $at_0658" | wc -l)" -gt "$asked" ]' 8 ||
    fail "scheduleWakeup not asked: $(calls scheduleWakeup)"
sleep 1
session_bus=$(pgrep -f -- "--address=$DBUS_SESSION_BUS_ADDRESS\$") || fail "no session bus daemon"
kill -STOP "$session_bus"
start=$(date +%s.%N)
wmctrl -i -c "$window"
# Looked at every 20 ms: tail's own second would be measured too.
timeout 10 tail -s 0.02 --pid="$app_pid" -f /dev/null ||
    { kill -CONT "$session_bus"; fail "the program did not end"; }
took=$(echo "$(date +%s.%N) - $start" | bc)
kill -CONT "$session_bus"
app_pid=""
[ "$(echo "$took < 1.5" | bc)" -eq 1 ] || fail "the end took $took s"
ok "the end behind a frozen session bus took $took s"

echo "$passed passed, 0 failed"

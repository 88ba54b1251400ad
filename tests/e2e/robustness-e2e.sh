#!/usr/bin/env bash
# Usage: with-pulse.sh with-x.sh robustness-e2e.sh PROGRAM
#
# The real program against what a desktop or a careless user does to it, seen from outside:
# ended by a signal during a ring and during a snooze, started twice, a settings file that is
# no small regular file, a custom media file that is gone by the time it should ring.
set -euo pipefail

program=$(realpath "$1")
sounds="$(dirname "$program")/Beep"
sink=${VEXMORN_PULSE_SINK:?run me under with-pulse.sh}
: "${DISPLAY:?run me under with-x.sh}"
source "$(dirname "$0")/lib.sh"

sink_muted() { pactl get-sink-mute "$sink" | awk '{print $2}'; }

# Waits up to $2 seconds from now for the sink volume to leave $1, and prints the new one.
volume_leaving() { volume_leaves "$1" "$(echo "$(elapsed) + $2" | bc)"; }

# Waits for a ring to start from volume $1 (at most $2 seconds): 500, and the same tick's step.
expect_ring() {
    local volume
    volume=$(volume_leaving "$1" "$2")
    case "$volume" in
    500 | 1500) ;;
    *) fail "no ring: the volume went from $1 to $volume" ;;
    esac
}

snooze() {
    xdotool windowactivate --sync "$1" 2>/dev/null || true
    # Keys in the first second after the ring took the focus are taken as meant for another
    # program; the person answers after it.
    sleep 1.1
    xdotool key Return
    [ "$(volume_leaving "$(sink_volume)" 3)" = 0 ] || fail "Enter did not snooze: $(sink_volume)"
}

# Sends signal $1 and expects the program to end within seconds with status 0.
end_by() {
    kill -"$1" "$app_pid"
    timeout 10 tail --pid="$app_pid" -f /dev/null || fail "the program did not end on SIG$1"
    local status=0
    wait "$app_pid" || status=$?
    rm -f "/dev/shm/faketime_shm_$app_pid" "/dev/shm/sem.faketime_sem_$app_pid"
    app_pid=""
    [ "$status" -eq 0 ] || fail "the program ended on SIG$1 with status $status"
}

echo "== ring, snooze, ring again, SIGTERM: the volume and mute from before the first ring"
folder=$(prepare series '07\r\n00')
pactl set-sink-volume "$sink" 30000
pactl set-sink-mute "$sink" 1
start_movable_app "$folder" 06:59:58
window=$(find_window '^Vexmorn Alarm$')
[ -n "$window" ] || fail "the window did not map"
expect_ring 30000 12
[ "$(sink_muted)" = no ] || fail "the ring left the output muted"
snooze "$window"
set_clock 07:08:00
expect_ring 0 6
end_by TERM
[ "$(sink_volume)" = 30000 ] || fail "after SIGTERM in the second ring the volume is $(sink_volume)"
[ "$(sink_muted)" = yes ] || fail "after SIGTERM the output is not muted again"
ok "SIGTERM in the second ring ends with status 0, volume 30000 and the output muted again"

echo "== a second start while the first rings; SIGTERM during the snooze"
folder=$(prepare first '07\r\n00')
other=$(prepare second '07\r\n00')
pactl set-sink-volume "$sink" 20000
pactl set-sink-mute "$sink" 0
start_app "$folder" 06:59:58
window=$(find_window '^Vexmorn Alarm$')
[ -n "$window" ] || fail "the window did not map"
xdotool windowminimize --sync "$window"
expect_ring 20000 12
# Started beside the ringing copy, which it would join in ringing; its wall clock is already
# in the alarm minute.
(
    cd "$other"
    export LD_PRELOAD="$faketime_lib" FAKETIME="@$(date +%F) 07:00:10" FAKETIME_DONT_FAKE_MONOTONIC=1
    exec timeout 20 ./vexmorn-alarm
) >"$work/second.out" 2>"$work/second.err" &
second_pid=$!
volume=$(sink_volume)
for _ in 1 2; do
    next=$(volume_leaving "$volume" 6)
    [ "$next" = $((volume + 1000)) ] || fail "the ramp went from $volume to $next"
    volume=$next
done
ok "the first copy rings alone: +1000 a tick"
status=0
wait "$second_pid" || status=$?
rm -f "/dev/shm/faketime_shm_$second_pid" "/dev/shm/sem.faketime_sem_$second_pid"
[ "$status" -eq 0 ] || fail "the second start ended with status $status"
[ "$(wc -l <"$work/second.err")" -eq 1 ] && grep -q 'already running' "$work/second.err" ||
    fail "the second start said: $(cat "$work/second.err")"
ok "a second start ends with status 0 and says why: $(cat "$work/second.err")"
for _ in $(seq 50); do
    xwininfo -id "$window" | grep -q 'IsViewable' && break
    sleep 0.1
done
xwininfo -id "$window" | grep -q 'IsViewable' || fail "the minimized window was not restored"
ok "the running copy's window comes back from the taskbar"
snooze "$window"
end_by TERM
[ "$(sink_volume)" = 20000 ] || fail "after SIGTERM in the snooze the volume is $(sink_volume)"
[ "$(sink_muted)" = no ] || fail "after SIGTERM in the snooze the output is muted"
ok "SIGTERM in the snooze ends with status 0 and puts the volume back"

echo "== settings files that are no small regular file"
for kind in fifo zero directory large; do
    folder=$(prepare "odd-$kind" '')
    settings="$folder/vexmorn-alarm.ini"
    rm "$settings"
    case "$kind" in
    fifo) mkfifo "$settings" ;;
    zero) ln -s /dev/zero "$settings" ;;
    directory) mkdir "$settings" ;;
    large) truncate -s 200M "$settings" ;;
    esac
    pactl set-sink-volume "$sink" 30000
    start_app "$folder" 06:59:57
    report=$(find_window 'Vexmorn Alarm')
    [ -n "$report" ] || fail "$kind: no window"
    before 5 || fail "$kind: the first window took $(elapsed) s"
    [ "$(window_size "$report")" != "248x200" ] || fail "$kind: no error report"
    xdotool windowactivate --sync "$report" 2>/dev/null || true
    xdotool key Return
    window=""
    for _ in $(seq 50); do
        window=$(xdotool search --all --onlyvisible --pid "$app_pid" --name '^Vexmorn Alarm$' 2>/dev/null | head -n 1)
        [ -n "$window" ] && [ "$(window_size "$window")" = "248x200" ] && break
        sleep 0.1
    done
    [ "$(window_size "$window")" = "248x200" ] || fail "$kind: the window did not show after the report"
    # Only an alarm at 07:00 rings now.
    expect_ring 30000 12
    end_by TERM
    [ "$(sink_volume)" = 30000 ] || fail "$kind: after SIGTERM the volume is $(sink_volume)"
    ok "$kind: an error report within seconds, then the window, ringing at 07:00"
done

echo "== a custom media file that is gone at the ring"
folder=$(prepare custom '07\r\n00')
media="$folder/wake up.mp3"
: >"$media"
pactl set-sink-volume "$sink" 30000
start_app "$folder" 06:59:48
window=$(find_window '^Vexmorn Alarm$')
[ -n "$window" ] || fail "the window did not map"
xdotool windowactivate --sync "$window" 2>/dev/null || true
# The sound list, at 152,84 (73 x 21): open it, take its last entry.
xdotool mousemove --window "$window" 188 94 click 1
sleep 0.5
xdotool key End Return
chooser=""
for _ in $(seq 50); do
    chooser=$(xdotool search --all --onlyvisible --pid "$app_pid" --name '.' 2>/dev/null |
        grep -vx "$window" | head -n 1 || true)
    [ -n "$chooser" ] && break
    sleep 0.1
done
[ -n "$chooser" ] || fail "no file chooser after choosing Custom MP3"
xdotool windowactivate --sync "$chooser" 2>/dev/null || true
xdotool type --delay 5 "$media"
xdotool key Return
for _ in $(seq 50); do
    xwininfo -id "$chooser" 2>/dev/null | grep -q IsViewable || break
    sleep 0.1
done
before 11 || fail "choosing the file took until $(elapsed) s"
rm "$media"
expect_ring 30000 20
rms=$(sink_rms 1.5)
audible "$rms" || fail "the ring is silent (RMS $rms)"
grep -q 'ringing with Buzz' "$work/output.log" || fail "nothing said why: $(cat "$work/output.log")"
ok "a custom file that is gone rings with Buzz (RMS $rms) and says why"
end_by TERM

echo "$passed passed, 0 failed"

#!/usr/bin/env bash
# Usage: with-pulse.sh with-x.sh robustness-e2e.sh PROGRAM
#
# The real program against what a desktop or a careless user does to it, seen from outside:
# ended by a signal during a ring and during a snooze, started twice, a settings file that is
# no small regular file, a custom media file that is gone by the time it should ring; a bus
# daemon that never answers, nohup and a hangup, output into a pipe nobody reads, the X server
# going away mid-ring.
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

# Starts the copy of the program in folder $1 with its wall clock at today's $2, in the
# environment given after that (VAR=value ...) and with the command prefix in $launcher; its
# output goes to $work/output.log unless $output names another place.
launcher=()
output=""
start_with() {
    local folder=$1 start=$2
    shift 2
    (
        cd "$folder"
        export LD_PRELOAD="$faketime_lib" FAKETIME="@$(date +%F) $start" FAKETIME_DONT_FAKE_MONOTONIC=1
        exec env "$@" "${launcher[@]}" ./vexmorn-alarm
    ) >"${output:-$work/output.log}" 2>&1 &
    app_pid=$!
    started_at=$(date +%s.%N)
}

echo "== a bus daemon that accepts and never answers, on both buses"
/usr/bin/python3 -c '
import socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(64)
held = []
while True:
    held.append(server.accept()[0])
' "$work/bus.socket" &
helpers+=("$!")
for _ in $(seq 100); do
    [ -S "$work/bus.socket" ] && break
    sleep 0.05
done
folder=$(prepare silent-bus '07\r\n00')
pactl set-sink-volume "$sink" 30000
start_with "$folder" 06:59:56 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus.socket" \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus.socket"
window=$(find_window '^Vexmorn Alarm$')
[ -n "$window" ] || fail "the window did not map"
expect_ring 30000 12
end_by TERM
[ "$(sink_volume)" = 30000 ] || fail "after SIGTERM the volume is $(sink_volume)"
ok "the alarm 4 s after start rings, and SIGTERM ends the program and puts the volume back"

echo "== started with nohup, the terminal hangs up; output into a pipe whose reader is gone"
folder=$(prepare nohup '07\r\n00')
pactl set-sink-volume "$sink" 30000
launcher=(nohup)
# The reader ends at once; the program writes at least that suspend is not held off.
output=/dev/stdout
start_with "$folder" 06:59:56 > >(true)
launcher=()
output=""
sleep 1
kill -HUP "$app_pid"
expect_ring 30000 12
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
end_by TERM
[ "$(sink_volume)" = 30000 ] || fail "after SIGTERM the volume is $(sink_volume)"
ok "a hangup under nohup and writes into a broken pipe leave it ringing"

echo "== other signals mid-ring: SIGPIPE is ignored, the others end in order"
for signal in PIPE USR1 ALRM; do
    folder=$(prepare "signal-$signal" '07\r\n00')
    pactl set-sink-volume "$sink" 30000
    pactl set-sink-mute "$sink" 1
    start_app "$folder" 06:59:57
    window=$(find_window '^Vexmorn Alarm$')
    [ -n "$window" ] || fail "the window did not map"
    expect_ring 30000 12
    if [ "$signal" = PIPE ]; then
        kill -PIPE "$app_pid"
        volume=$(sink_volume)
        [ "$(volume_leaving "$volume" 6)" = $((volume + 1000)) ] || fail "no ramp after SIGPIPE"
        ok "SIGPIPE mid-ring: the ramp goes on"
    fi
    ending=$signal
    [ "$signal" != PIPE ] || ending=TERM
    end_by "$ending"
    [ "$(sink_volume)" = 30000 ] || fail "after SIG$ending the volume is $(sink_volume)"
    [ "$(sink_muted)" = yes ] || fail "after SIG$ending the output is not muted again"
    ok "SIG$ending mid-ring ends with status 0, volume 30000 and the output muted again"
    pactl set-sink-mute "$sink" 0
done

echo "== the X server goes away mid-ring"
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xvfb=$!
helpers+=("$xvfb")
read -r -t 20 own_display <"$work/displayfd" || fail "no second X server"
folder=$(prepare display-gone '07\r\n00')
pactl set-sink-volume "$sink" 30000
pactl set-sink-mute "$sink" 1
start_with "$folder" 06:59:57 DISPLAY=":$own_display"
expect_ring 30000 12
kill "$xvfb"
timeout 10 tail --pid="$app_pid" -f /dev/null || fail "the program outlived its display"
wait "$app_pid" || true
rm -f "/dev/shm/faketime_shm_$app_pid" "/dev/shm/sem.faketime_sem_$app_pid"
app_pid=""
[ "$(sink_volume)" = 30000 ] || fail "after the display went the volume is $(sink_volume)"
[ "$(sink_muted)" = yes ] || fail "after the display went the output is not muted again"
ok "the display gone mid-ring: the program ends with volume 30000 and the output muted again"

echo "$passed passed, 0 failed"

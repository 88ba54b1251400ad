#!/usr/bin/env bash
# Usage: with-pulse.sh with-x.sh robustness-e2e.sh PROGRAM
#
# The real program against what a desktop or a careless user does to it, seen from outside:
# ended by a signal during a ring and during a snooze, killed mid-ring and started again,
# started twice, a settings file that is no small regular file, a custom media file that is
# gone by the time it should ring, that no program on the desktop opens, or that the program
# opening it does not play (and one that it plays, which is left to it); a bus daemon that
# never answers, nohup and a hangup, output into a pipe nobody reads, the X server going away
# mid-ring.
set -euo pipefail

program=$(realpath "$1")
sounds="$(dirname "$program")/Beep"
sink=${VEXMORN_PULSE_SINK:?run me under with-pulse.sh}
: "${DISPLAY:?run me under with-x.sh}"
source "$(dirname "$0")/lib.sh"

sink_muted() { pactl get-sink-mute "$sink" | awk '{print $2}'; }
# Every channel's volume of the sink, left to right: "30000 80000".
sink_levels() { pactl get-sink-volume "$sink" | head -n 1 | grep -oE '[0-9]+ /' | tr -d ' /' | paste -sd ' '; }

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
# A left/right balance, the right channel above 100%.
pactl set-sink-volume "$sink" 30000 80000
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
[ "$(sink_levels)" = "30000 80000" ] || fail "after SIGTERM in the second ring the volume is $(sink_levels)"
[ "$(sink_muted)" = yes ] || fail "after SIGTERM the output is not muted again"
ok "SIGTERM in the second ring ends with status 0, volume 30000 80000 and the output muted again"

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

echo "== SIGKILL mid-ring: the next start puts the volume back, unless it was changed by hand"
# The record of the held volume lives here.
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
record="$XDG_RUNTIME_DIR/vexmorn-alarm-volume"
for by_hand in no yes; do
    folder=$(prepare "killed-$by_hand" '07\r\n00')
    pactl set-sink-volume "$sink" 30000 80000
    pactl set-sink-mute "$sink" 1
    start_app "$folder" 06:59:58
    [ -n "$(find_window '^Vexmorn Alarm$')" ] || fail "the window did not map"
    expect_ring 30000 12
    for _ in 1 2; do
        [ "$(sink_volume)" = 2500 ] || volume_leaving "$(sink_volume)" 6 >/dev/null
    done
    [ "$(sink_volume)" = 2500 ] || fail "no ramp step to 2500: $(sink_volume)"
    [ -f "$record" ] || fail "no record of the held volume while ringing"
    kill -KILL "$app_pid"
    wait "$app_pid" 2>/dev/null || true
    rm -f "/dev/shm/faketime_shm_$app_pid" "/dev/shm/sem.faketime_sem_$app_pid"
    app_pid=""
    [ "$(sink_volume)" = 2500 ] || fail "the killed ring left $(sink_volume), not its level"
    expected="30000 80000" muted=yes
    if [ "$by_hand" = yes ]; then
        pactl set-sink-volume "$sink" 40000
        expected="40000 40000" muted=no
    fi
    # Long after the alarm minute: this start rings nothing.
    start_app "$folder" 09:00:00
    [ -n "$(find_window '^Vexmorn Alarm$')" ] || fail "the window did not map after the kill"
    [ "$(sink_levels)" = "$expected" ] || fail "after the new start the volume is $(sink_levels)"
    [ "$(sink_muted)" = "$muted" ] || fail "after the new start the output's mute is $(sink_muted)"
    [ ! -e "$record" ] || fail "the record stays after the new start"
    end_by TERM
    ok "SIGKILL mid-ring, volume changed by hand: $by_hand; the next start leaves it at" \
        "$expected, mute $muted"
done

echo "== a second start while the running copy cannot answer"
folder=$(prepare stopped '07\r\n00')
start_app "$folder" 06:00:00
[ -n "$(find_window '^Vexmorn Alarm$')" ] || fail "the window did not map"
kill -STOP "$app_pid"
status=0
(cd "$other" && exec timeout 20 ./vexmorn-alarm) >"$work/second.out" 2>"$work/second.err" || status=$?
kill -CONT "$app_pid"
[ "$status" -eq 0 ] || fail "the second start ended with status $status"
[ "$(cat "$work/second.err")" = "vexmorn-alarm: already running, but it does not answer" ] ||
    fail "the second start said: $(cat "$work/second.err")"
kill -0 "$app_pid" || fail "the running copy ended"
stop_app
ok "a second start beside a copy that cannot answer says so and ends with status 0"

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

# The programs the desktop's opener finds for a WAV file, as a case chooses: one that opens it
# and plays nothing, and a player that plays it in the background.
export XDG_DATA_HOME="$work/share"
apps="$XDG_DATA_HOME/applications"
mkdir -p "$apps"
printf '[Desktop Entry]\nType=Application\nName=Quiet\nExec=/bin/true %%f\n' >"$apps/vexmorn-quiet.desktop"
printf '#!/bin/sh\npaplay "$1" >/dev/null 2>&1 &\necho $! >%s\n' "$work/player.pid" >"$work/player"
chmod +x "$work/player"
printf '[Desktop Entry]\nType=Application\nName=Player\nExec=%s %%f\n' "$work/player" \
    >"$apps/vexmorn-played.desktop"
# And one that begins playing only 6 s after it was started.
printf '#!/bin/sh\n(sleep 6; exec paplay "$1") >/dev/null 2>&1 &\necho $! >%s\n' "$work/player.pid" \
    >"$work/late-player"
chmod +x "$work/late-player"
printf '[Desktop Entry]\nType=Application\nName=Late\nExec=%s %%f\n' "$work/late-player" \
    >"$apps/vexmorn-late.desktop"
# Another program's chime: 1 s at 3 kHz.
sox -n -r 44100 -c 2 "$work/chime.wav" synth 1 sine 3000 vol 0.5
# The RMS level in dB of the last recording, after the effects given ("sinc -1000").
recording_db() { recording "$@" stats | awk '/^RMS lev dB/ {print ($4 ~ /inf/ ? -999 : $4); exit}'; }

for custom in gone unplayable quiet chimed played late; do
    echo "== a custom media file that is $custom at the ring"
    folder=$(prepare "custom-$custom" '07\r\n00')
    case "$custom" in
    gone | unplayable)
        # No program on this desktop plays a file of this kind; the real xdg-open says so.
        media="$folder/wake up.vexmorn-test"
        : >"$media"
        ;;
    *)
        # An 8 s tone at 3 kHz, which the real xdg-open hands to this case's program.
        media="$folder/wake up.wav"
        sox -n -r 44100 -c 2 "$media" synth 8 sine 3000 vol 0.5
        # A chime from another program is no sign that the file plays: its opener is Quiet.
        printf '[Default Applications]\naudio/x-wav=vexmorn-%s.desktop\n' "${custom/chimed/quiet}" \
            >"$apps/mimeapps.list"
        ;;
    esac
    pactl set-sink-volume "$sink" 30000
    start_movable_app "$folder" 06:59:30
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
    before 25 || fail "choosing the file took until $(elapsed) s"
    [ "$custom" = gone ] && rm "$media"
    set_clock 06:59:59
    expect_ring 30000 4
    # The opener has its few seconds to fail; the output may stay silent for 5 s at most.
    case "$custom" in
    gone | unplayable) sleep 3 ;;
    chimed)
        # Another program's chime 2 s into the ring, then silence: Buzz 5 s after the chime.
        sleep 2
        paplay "$work/chime.wav"
        sleep 6
        ;;
    late)
        # Buzz from 5 s; the player from 6 s, heard in Buzz's next pause, which ends Buzz.
        sleep 11
        ;;
    *) sleep 5.3 ;;
    esac
    rms=$(sink_rms 1.5)
    audible "$rms" || fail "the ring is silent (RMS $rms)"
    if [ "$custom" = played ] || [ "$custom" = late ]; then
        # Buzz is a low buzz; the player's tone has nothing below 1 kHz.
        low=$(recording_db sinc -1000)
        all=$(recording_db)
        [ "$(echo "$low < $all - 30" | bc)" -eq 1 ] ||
            fail "Buzz joins the player: $low dB below 1 kHz of $all dB"
        [ "$(grep -c 'ringing with Buzz' "$work/output.log")" -eq "$([ "$custom" = late ] && echo 1 || echo 0)" ] ||
            fail "Buzz not as expected: $(cat "$work/output.log")"
        ok "a custom file that a program plays ($custom) is left to it (RMS $rms, $low dB below 1 kHz of $all dB)"
    else
        [ "$(grep -c 'ringing with Buzz' "$work/output.log")" -eq 1 ] ||
            fail "not said why, once: $(cat "$work/output.log")"
        case "$custom" in quiet | chimed)
            grep -q 'nothing was heard of .* for 5 s' "$work/output.log" ||
                fail "not said that nothing was heard: $(cat "$work/output.log")"
            low=$(recording_db sinc -1000)
            [ "$(echo "$low > -200" | bc)" -eq 1 ] || fail "no Buzz in the ring: $low dB below 1 kHz"
            ;;
        esac
        ok "a custom file that is $custom rings with Buzz (RMS $rms) and says why, once"
    fi
    end_by TERM
    if [ "$custom" = played ] || [ "$custom" = late ]; then
        kill "$(cat "$work/player.pid")" 2>/dev/null || true
    fi
done
unset XDG_DATA_HOME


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
start_app "$folder" 06:59:56 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus.socket" \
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
start_app "$folder" 06:59:56 > >(true)
launcher=()
output=""
sleep 1
kill -HUP "$app_pid" 2>/dev/null || fail "the program ended before the hangup: $(cat "$work/output.log" 2>/dev/null)"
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
start_app "$folder" 06:59:57 DISPLAY=":$own_display"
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

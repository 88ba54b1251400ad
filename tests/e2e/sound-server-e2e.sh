#!/usr/bin/env bash
# Usage: with-pulse.sh|with-pipewire.sh with-x.sh sound-server-e2e.sh PROGRAM CASE
#
# The real program against a sound server that does what desktops' servers do, seen only from
# outside (pactl, parec, xdotool, the window's pixels). CASE is one of:
#   ring            the ring run of alarm-e2e.sh
#   two-sinks       the default output changes while the program waits: the ring follows it
#   stream-restore  the server remembers the program's stream as muted and at volume 0: the
#                   ring is still heard, at the level the output's volume gives
#   server-restart  the server is killed mid-ring and started again: the window goes on
#                   answering, and the loop is heard again soon after the server is back
#   server-stopped  the server hangs (SIGSTOP) across the alarm minute: the window goes on
#                   answering and rings on time; once the server goes on, sound and ramp follow
set -euo pipefail

program=$(realpath "$1")
case_name=$2
sounds="$(dirname "$program")/Beep"
sink=${VEXMORN_PULSE_SINK:?run me under with-pulse.sh or with-pipewire.sh}
server=${VEXMORN_SOUND_SERVER:?run me under with-pulse.sh or with-pipewire.sh}
: "${DISPLAY:?run me under with-x.sh}"
source "$(dirname "$0")/lib.sh"

# The index of the sink input whose application.name is $1, if one plays.
sink_input_of() {
    pactl list sink-inputs | awk -v name="$1" '
        /^Sink Input #/ {input = substr($3, 2)}
        $1 == "application.name" && $2 == "=" {
            sub(/^[^"]*"/, ""); sub(/"$/, "")
            if ($0 == name) {print input; exit}
        }'
}

# The stream of application $1, waiting up to 3 s for it to appear; empty if none did.
wait_sink_input_of() {
    local input="" _
    for _ in $(seq 60); do
        input=$(sink_input_of "$1")
        [ -n "$input" ] && break
        sleep 0.05
    done
    echo "$input"
}

# Property $2 of sink input $1, empty if it has none.
sink_input_property() {
    pactl list sink-inputs | awk -v input="#$1" -v key="$2" '
        /^Sink Input #/ {here = ($3 == input)}
        here && $1 == key && $2 == "=" {sub(/^[^"]*"/, ""); sub(/"$/, ""); print; exit}'
}

# "MUTE VOLUME" of sink input $1: yes or no, and the front-left (or mono) volume.
sink_input_level() {
    pactl list sink-inputs | awk -v input="#$1" '
        /^Sink Input #/ {here = ($3 == input)}
        here && $1 == "Mute:" {mute = $2}
        here && $1 == "Volume:" {volume = $3}
        END {print mute, volume}'
}

# The RMS amplitude that the sound file $1 gives at sink volume $2: PulseAudio's volume scale
# is cubic, 65536 being full scale, and PipeWire's pulse server follows it.
expected_rms() {
    local file_rms
    file_rms=$(sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ {print $NF}')
    awk -v r="$file_rms" -v v="$2" 'BEGIN {printf "%.3g\n", r * (v / 65536) ^ 3}'
}

# Starts the program with the alarm at 07:00 and its clock at $2, from a folder named $1;
# sets $window once its window has mapped.
start_alarm() {
    start_app "$(prepare "$1" '07\r\n00')" "$2"
    window=$(find_window '^Vexmorn Alarm$')
    [ -n "$window" ] || fail "the window did not map"
}

ring() {
    check_ring_run
}

two_sinks() {
    local first=$sink second=vexmorn_second_sink rms
    pactl set-sink-volume "$first" 30000
    start_alarm two-sinks 06:59:50

    # A second output appears and becomes the default while the program waits, as when a
    # headset is plugged in.
    pactl load-module module-null-sink sink_name="$second" format=float32le rate=44100 \
        channels=2 >/dev/null
    # A null sink renders in long blocks unless something reads it at low latency.
    parec --latency-msec=20 --device="$second.monitor" --raw /dev/null 2>/dev/null &
    helpers+=("$!")
    pactl set-sink-volume "$second" 40000
    pactl set-default-sink "$second"
    before 9.5 || fail "the output changed too late to test ($(elapsed) s after the start)"
    ok "the second output is the default before the alarm minute"

    check_ring_and_ramp "$second" 40000 20
    [ "$(sink_volume "$first")" = 30000 ] || fail "the ring changed the first output's volume"
    rms=$(sink_rms 1 "$first")
    audible "$rms" && fail "the first output plays the alarm too (RMS $rms)"
    ok "the first output is left as it was: volume 30000 and silent"

    check_snooze "$window" "$second"
    [ "$(sink_volume "$first")" = 30000 ] || fail "the snooze changed the first output's volume"
    ok "the snooze leaves the first output's volume as it was"
}

stream_restore() {
    local input="" role id _ step level volume rms expected
    pactl set-sink-volume "$sink" 30000
    start_alarm stream-restore 06:59:47

    # "T" plays the chosen sound once: the program's stream appears with the names the server
    # remembers a level by.
    xdotool mousemove --window "$window" 235 94 click 1
    input=$(wait_sink_input_of "Vexmorn Alarm")
    [ -n "$input" ] || fail "no stream of application \"Vexmorn Alarm\" while T plays"
    role=$(sink_input_property "$input" media.role)
    id=$(sink_input_property "$input" application.id)
    # T puts the volume back once the sound has played.
    for _ in $(seq 100); do
        [ -z "$(sink_input_of "Vexmorn Alarm")" ] && [ "$(sink_volume)" = 30000 ] && break
        sleep 0.05
    done
    [ "$(sink_volume)" = 30000 ] || fail "T did not put the volume back: $(sink_volume)"

    # The program puts its own stream back at full volume as soon as a mixer changes it, so
    # the level to remember is left by another stream with the same names, muted and lowered
    # the way a user would in a mixer; a later stream with those names must show it.
    local -a names=(--property=application.name="Vexmorn Alarm"
        ${role:+--property=media.role="$role"} ${id:+--property=application.id="$id"})
    for step in mute check; do
        pacat --raw "${names[@]}" /dev/zero 2>/dev/null &
        helpers+=("$!")
        input=$(wait_sink_input_of "Vexmorn Alarm")
        [ -n "$input" ] || fail "pacat's stream did not appear"
        if [ "$step" = mute ]; then
            pactl set-sink-input-mute "$input" 1
            pactl set-sink-input-volume "$input" 0
        else
            level=$(sink_input_level "$input")
            [ "$level" = "yes 0" ] ||
                fail "the server did not remember the muted stream (it gives: $level)"
        fi
        sleep 0.3
        end_helpers
        for _ in $(seq 60); do
            [ -z "$(sink_input_of "Vexmorn Alarm")" ] && break
            sleep 0.05
        done
    done
    ok "the server remembers the program's stream as muted at volume 0"

    check_ring_and_ramp "$sink" 30000 18
    # The level heard over a stretch of steady volume is the sound's at that volume.
    for _ in 1 2 3; do
        volume=$(sink_volume)
        rms=$(sink_rms 1.2)
        [ "$(sink_volume)" = "$volume" ] && break
    done
    expected=$(expected_rms "$sounds/Buzz.wav" "$volume")
    awk -v r="$rms" -v e="$expected" 'BEGIN {exit !(r > e / 2 && r < e * 2)}' ||
        fail "at volume $volume the ring plays at RMS $rms, expected about $expected"
    ok "the ring plays at the level its volume gives ($rms at $volume, expected $expected)"
    check_snooze "$window"
}

server_restart() {
    local back_at rms="" heard_after
    pactl set-sink-volume "$sink" 30000
    start_alarm server-restart 06:59:54
    volume_leaves 30000 14 >/dev/null
    rms=$(sink_rms 1)
    audible "$rms" || fail "the alarm sound is not heard before the server goes (RMS $rms)"
    ok "the ring plays"

    "$server" kill
    window_answers "$window" || fail "the window stopped answering when the server went away"
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended when the server went away"
    ok "the window goes on answering while the server is gone"

    "$server" start
    back_at=$(date +%s.%N)
    rms=0
    while ! audible "$rms" && [ "$(echo "$(date +%s.%N) - $back_at < 8" | bc)" -eq 1 ]; do
        rms=$(sink_rms 0.5)
    done
    heard_after=$(echo "$(date +%s.%N) - $back_at" | bc)
    audible "$rms" || fail "the loop is not heard again within 8 s of the server's return"
    ok "the loop is heard again $heard_after s after the server's return (RMS $rms)"
    window_answers "$window" || fail "the window does not answer after the server's return"
    check_snooze "$window"
}

server_stopped() {
    local server_pid waiting_look volume rms next
    pactl set-sink-volume "$sink" 30000
    start_alarm server-stopped 06:59:50
    waiting_look=$(window_look "$window" 217x57+16+136)
    sleep 0.5
    server_pid=$("$server" pid)
    kill -STOP "$server_pid"
    before 9.5 || fail "the server stopped too late to test ($(elapsed) s after the start)"
    ok "the server hangs from before the alarm minute"

    # At 07:00:08, two ticks into the alarm minute, the server still hangs.
    while before 18; do
        sleep 0.2
    done
    window_answers "$window" || fail "the window stopped answering while the server hangs"
    [ "$(window_look "$window" 217x57+16+136)" != "$waiting_look" ] ||
        fail "Snooze is not enabled at 07:00:08 while the server hangs"
    ok "the window answers and rings on time while the server hangs: Snooze is enabled"

    kill -CONT "$server_pid"
    volume=$(volume_leaves 30000 26)
    [ "$volume" -lt 10000 ] || fail "after the server went on, the volume is $volume"
    rms=$(sink_rms 1)
    audible "$rms" || fail "the alarm sound is not heard after the server went on (RMS $rms)"
    ok "after the server goes on, the volume is low ($volume) and the sound plays (RMS $rms)"
    volume=$(sink_volume)
    next=$(volume_leaves "$volume" 38)
    volume=$next
    next=$(volume_leaves "$volume" 38)
    [ "$next" = $((volume + 1000)) ] || fail "the ramp went from $volume to $next"
    ok "the ramp follows: $volume, then $next"
    check_snooze "$window"
}

echo "== $case_name on $(pactl info | sed -n 's/^Server Name: //p')"
case "$case_name" in
ring) ring ;;
two-sinks) two_sinks ;;
stream-restore) stream_restore ;;
server-restart) server_restart ;;
server-stopped) server_stopped ;;
*) fail "unknown case $case_name" ;;
esac
echo "$passed passed, 0 failed"

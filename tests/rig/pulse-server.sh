#!/usr/bin/env bash
# Usage: pulse-server.sh DIR start|kill|stop|pid|pids
#
# A private, headless PulseAudio in the rig folder DIR, as a desktop runs it for its user: it
# remembers the volume and mute of each program's stream (module-stream-restore) and plays
# into a float null sink, the default output. Used by with-pulse.sh; tests reach it through
# the rig's VEXMORN_SOUND_SERVER.
#   start  starts it, again after a kill with the same socket, sink and remembered streams;
#          returns once it answers and the sink delivers to its monitor. Writes the
#          environment of its clients to DIR/sound-server.env.
#   kill   kills it as a crash would, and returns once it has gone
#   stop   ends it and its helpers
#   pid    prints the process id of the server
#   pids   the same (for what the server costs)
set -euo pipefail
source "$(dirname "$0")/rig.sh"
rig=$1

# Private folders, so that the server writes nothing under the real home.
export HOME="$rig/home" PULSE_RUNTIME_PATH="$rig/runtime" PULSE_STATE_PATH="$rig/state" \
    XDG_RUNTIME_DIR="$rig/xdg" PULSE_SERVER="unix:$rig/native"
sink=vexmorn_test_sink

start() {
    mkdir -m 0700 -p "$HOME" "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH" "$XDG_RUNTIME_DIR"
    # Float samples keep the quietest steps of a volume ramp measurable (16 bits round them
    # to zero).
    rig_daemon pulseaudio pulseaudio --daemonize=no -n --use-pid-file=no --exit-idle-time=-1 \
        --realtime=no --high-priority=no --log-target=stderr \
        --load="module-native-protocol-unix socket=$rig/native auth-anonymous=1 auth-cookie-enabled=0" \
        --load="module-null-sink sink_name=$sink format=float32le rate=44100 channels=2" \
        --load=module-stream-restore
    rig_wait_for 10 pulseaudio pactl info
    pactl set-default-sink "$sink"

    # Without a low-latency reader the null sink renders in 2-second blocks: blocking plays
    # return late and recordings miss their start. A benchmark goes without
    # (VEXMORN_RIG_KEEPER=no): the reader wakes the server 50 times a second.
    if [ "${VEXMORN_RIG_KEEPER:-yes}" != no ]; then
        rig_daemon keeper parec --latency-msec=20 --device="$sink.monitor" --raw /dev/null
        # The sink takes the low latency only at the end of the block it is rendering when the
        # reader arrives: ready once a short recording gets data.
        rig_wait_for 8 pulseaudio monitor_delivers
    fi

    cat >"$rig/sound-server.env" <<ENV
export HOME="$HOME" PULSE_RUNTIME_PATH="$PULSE_RUNTIME_PATH" PULSE_STATE_PATH="$PULSE_STATE_PATH"
export XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" PULSE_SERVER="$PULSE_SERVER" VEXMORN_PULSE_SINK="$sink"
ENV
}

monitor_delivers() {
    [ "$(timeout 0.2 parec --latency-msec=20 --device="$sink.monitor" --raw 2>/dev/null |
        head -c 4 | wc -c)" -gt 0 ]
}

case "${2:-}" in
start) start ;;
kill) rig_daemon_end KILL pulseaudio keeper ;;
stop) rig_daemon_end TERM keeper pulseaudio ;;
pid | pids) rig_daemon_pid pulseaudio ;;
*)
    echo "usage: $0 DIR start|kill|stop|pid|pids" >&2
    exit 2
    ;;
esac

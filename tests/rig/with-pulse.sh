#!/usr/bin/env bash
# Usage: with-pulse.sh COMMAND [ARG...]
#
# Runs COMMAND against a private, headless PulseAudio that plays into a float null sink, with
# ALSA's "default" PCM and mixer routed to it. Everything lives in a temporary folder and is
# stopped and removed on exit, also when COMMAND or the start-up fails.
#
# COMMAND sees:
#   PULSE_SERVER         the private server (for pactl, parec, parecord)
#   VEXMORN_PULSE_SINK   the null sink's name; its monitor is "$VEXMORN_PULSE_SINK.monitor"
#   ALSA_CONFIG_PATH     ALSA's own configuration plus the routing to that server
set -euo pipefail

source "$(dirname "$0")/rig.sh"
rig_begin with-pulse.sh "$@"

# Private folders, so the server writes nothing under the real home.
export HOME="$rig/home" PULSE_RUNTIME_PATH="$rig/runtime" PULSE_STATE_PATH="$rig/state" \
    XDG_RUNTIME_DIR="$rig/xdg"
mkdir -m 0700 -p "$HOME" "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH" "$XDG_RUNTIME_DIR"

sink=vexmorn_test_sink
socket="$rig/native"

# Float samples keep the quietest steps of a volume ramp measurable (16 bits round them to zero).
pulseaudio --daemonize=no -n --use-pid-file=no --exit-idle-time=-1 --realtime=no \
    --high-priority=no --log-target=stderr \
    --load="module-native-protocol-unix socket=$socket auth-anonymous=1 auth-cookie-enabled=0" \
    --load="module-null-sink sink_name=$sink format=float32le rate=44100 channels=2" \
    >"$rig/pulse.log" 2>&1 &
pulse_pid=$!
pids+=("$pulse_pid")

export PULSE_SERVER="unix:$socket"
for _ in $(seq 200); do
    pactl info >/dev/null 2>&1 && break
    if ! kill -0 "$pulse_pid" 2>/dev/null; then
        echo "with-pulse.sh: PulseAudio did not start:" >&2
        cat "$rig/pulse.log" >&2
        exit 1
    fi
    sleep 0.05
done
if ! pactl info >/dev/null 2>&1; then
    echo "with-pulse.sh: PulseAudio does not answer:" >&2
    cat "$rig/pulse.log" >&2
    exit 1
fi
pactl set-default-sink "$sink"

# Without a low-latency reader the null sink renders in 2-second blocks: blocking plays return
# late and recordings miss their start.
parec --latency-msec=20 --device="$sink.monitor" --raw >/dev/null 2>&1 &
pids+=("$!")
# The sink takes the low latency only at the end of the block it is rendering when the reader
# arrives: ready once a short recording gets data.
ready=""
for _ in $(seq 40); do
    if [ "$(timeout 0.2 parec --latency-msec=20 --device="$sink.monitor" --raw 2>/dev/null |
        head -c 4 | wc -c)" -gt 0 ]; then
        ready=yes
        break
    fi
done
if [ -z "$ready" ]; then
    echo "with-pulse.sh: the null sink never delivered audio to its monitor" >&2
    exit 1
fi

cat >"$rig/asound.conf" <<CONF
pcm.!default { type pulse server "$PULSE_SERVER" }
ctl.!default { type pulse server "$PULSE_SERVER" }
CONF
export ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$rig/asound.conf"
export VEXMORN_PULSE_SINK="$sink"

rig_run "$@"

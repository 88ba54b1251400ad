#!/usr/bin/env bash
# Usage: pipewire-server.sh DIR start|kill|stop|pid|pids
#
# A private, headless PipeWire in the rig folder DIR, as a Debian desktop runs it: pipewire,
# the WirePlumber session manager (which remembers the default output and each program's
# stream volume and mute) and pipewire-pulse, the PulseAudio server on PipeWire, with a float
# null sink as the default output. They run on a private session bus, without the X display.
# Used by with-pipewire.sh; tests reach it through the rig's VEXMORN_SOUND_SERVER.
#   start  starts the three daemons (the bus once); again after a kill with the same socket,
#          sink and WirePlumber state. Returns once the sink is the default output. Writes the
#          environment of its clients to DIR/sound-server.env.
#   kill   kills the three daemons as a crash or an update would, and returns once they have
#          gone
#   stop   ends them and the bus
#   pid    prints the process id of pipewire-pulse, the server that clients talk to
#   pids   prints the process ids of the three daemons, one a line (for what the server costs)
set -euo pipefail
source "$(dirname "$0")/rig.sh"
rig=$1

# Private folders, so that nothing is written under the real home, and an empty WirePlumber
# state at the first start. Without the display pipewire loads no X11 bell.
unset DISPLAY WAYLAND_DISPLAY
export HOME="$rig/home" XDG_RUNTIME_DIR="$rig/xdg" XDG_CONFIG_HOME="$rig/config" \
    XDG_STATE_HOME="$rig/state" DBUS_SESSION_BUS_ADDRESS="unix:path=$rig/bus" \
    PULSE_SERVER="unix:$rig/xdg/pulse/native"
sink=vexmorn_test_sink

start() {
    mkdir -m 0700 -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"
    # WirePlumber exits at once without a session bus.
    if ! rig_daemon_pid dbus >/dev/null; then
        rig_daemon dbus dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS"
        rig_wait_for 10 dbus test -S "$rig/bus"
    fi
    rig_daemon pipewire pipewire
    # WirePlumber exits at once if pipewire does not answer yet.
    rig_wait_for 10 pipewire timeout 2 pw-cli info 0
    rig_daemon wireplumber wireplumber
    rig_daemon pipewire-pulse pipewire-pulse
    rig_wait_for 10 pipewire-pulse pactl info
    # Until a sink exists there is only a dummy output; the null sink is gone with the
    # pipewire-pulse that made it. Just after the start a request may be refused ("Not
    # supported"): asked again until it is done.
    sink_loaded=""
    rig_wait_for 10 pipewire-pulse sink_exists
    # PipeWire 1.4's null sink keeps no volume or mute set on it until something has played
    # into it: a tenth of a second of silence, before it is the output clients follow.
    [ -f "$rig/silence.wav" ] || sox -q -n -r 48000 -c 2 "$rig/silence.wav" trim 0 0.1
    rig_wait_for 10 pipewire-pulse paplay --device="$sink" "$rig/silence.wav"
    rig_wait_for 10 wireplumber make_default

    cat >"$rig/sound-server.env" <<ENV
export HOME="$HOME" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" XDG_CONFIG_HOME="$XDG_CONFIG_HOME"
export XDG_STATE_HOME="$XDG_STATE_HOME" PULSE_SERVER="$PULSE_SERVER" VEXMORN_PULSE_SINK="$sink"
ENV
}

# Whether the null sink exists; loads it once the first time it is asked, and again only after
# a refusal.
sink_exists() {
    pactl list short sinks | cut -f 2 | grep -qx "$sink" && return 0
    if [ -z "$sink_loaded" ]; then
        pactl load-module module-null-sink sink_name="$sink" format=float32le rate=48000 \
            channels=2 && sink_loaded=yes
    fi
    return 1
}

make_default() {
    [ "$(pactl get-default-sink)" = "$sink" ] && return 0
    pactl set-default-sink "$sink"
    return 1
}

case "${2:-}" in
start) start ;;
kill) rig_daemon_end KILL pipewire-pulse wireplumber pipewire ;;
stop) rig_daemon_end TERM pipewire-pulse wireplumber pipewire dbus ;;
pid) rig_daemon_pid pipewire-pulse ;;
pids) for name in pipewire wireplumber pipewire-pulse; do rig_daemon_pid "$name"; done ;;
*)
    echo "usage: $0 DIR start|kill|stop|pid|pids" >&2
    exit 2
    ;;
esac

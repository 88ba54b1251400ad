#!/usr/bin/env bash
# Usage: with-pipewire.sh COMMAND [ARG...]
#
# Runs COMMAND against a private, headless PipeWire (pipewire, WirePlumber and pipewire-pulse:
# pipewire-server.sh) that plays into a float null sink, with ALSA's "default" PCM and mixer
# routed to it through pipewire-pulse. Everything lives in a temporary folder and is stopped
# and removed on exit, also when COMMAND or the start-up fails.
#
# COMMAND sees what with-pulse.sh gives:
#   PULSE_SERVER          pipewire-pulse's socket (for pactl, parec, parecord)
#   VEXMORN_PULSE_SINK    the null sink's name; its monitor is "$VEXMORN_PULSE_SINK.monitor"
#   ALSA_CONFIG_PATH      ALSA's own configuration plus the routing to that server
#   VEXMORN_SOUND_SERVER  a command: "pid" prints pipewire-pulse's process id, "pids" those
#                         of all three daemons, "kill" kills them, "start" starts them again
#                         on the same socket and sink
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/rig.sh"
rig_begin with-pipewire.sh "$@"
rig_sound_server "$here/pipewire-server.sh"
rig_run "$@"

#!/usr/bin/env bash
# Usage: with-pulse.sh COMMAND [ARG...]
#
# Runs COMMAND against a private, headless PulseAudio (pulse-server.sh) that plays into a float
# null sink, with ALSA's "default" PCM and mixer routed to it. Everything lives in a temporary
# folder and is stopped and removed on exit, also when COMMAND or the start-up fails.
#
# COMMAND sees:
#   PULSE_SERVER          the private server (for pactl, parec, parecord)
#   VEXMORN_PULSE_SINK    the null sink's name; its monitor is "$VEXMORN_PULSE_SINK.monitor"
#   ALSA_CONFIG_PATH      ALSA's own configuration plus the routing to that server
#   VEXMORN_SOUND_SERVER  a command: "pid" (and "pids") prints the server's process id,
#                         "kill" kills it, "start" starts it again on the same socket and sink
#
# With VEXMORN_RIG_KEEPER=no nothing reads the sink at low latency, as for a benchmark: the sink
# then renders in 2-second blocks, so recordings of it miss their start.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/rig.sh"
rig_begin with-pulse.sh "$@"
rig_sound_server "$here/pulse-server.sh"
rig_run "$@"

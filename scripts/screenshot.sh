#!/usr/bin/env bash
# Takes the README's picture of the real window: the built program on a private X display and
# sound server, saved as docs/window.png. Run after a build (bash scripts/test.sh or run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/vexmorn-alarm}
[ -x "$program" ] || { echo "build the program first: $program not found" >&2; exit 1; }

if [ -z "${VEXMORN_IN_RIG:-}" ]; then
    export VEXMORN_IN_RIG=1
    exec tests/rig/with-pulse.sh tests/rig/with-x.sh "$0" "$program"
fi

pactl set-sink-volume "$VEXMORN_PULSE_SINK" 32768
"$program" >/dev/null 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
window=$(timeout 10 xdotool search --sync --all --onlyvisible --pid "$pid" --name '^Vexmorn Alarm$' | head -n 1)
sleep 1.5 # the clock shows from its first tick on
geometry=$(xwininfo -id "$window" -frame | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
read -r x y w h <<<"$geometry"
import -window root -crop "${w}x${h}+${x}+${y}" +repage docs/window.png
echo "saved docs/window.png (${w}x${h})"

#!/usr/bin/env bash
# Usage: with-pulse.sh with-x.sh install-e2e.sh BUILD_DIR
#
# Installs the build into a temporary prefix as a desktop program, checks what lands where,
# then starts the installed program the way a desktop menu does (from the home folder) and
# checks that its alarm plays its own sound, not the tone that stands in for a missing file.
set -euo pipefail

build=$(realpath "$1")
sink=${VEXMORN_PULSE_SINK:?run me under with-pulse.sh}
: "${DISPLAY:?run me under with-x.sh}"
source "$(dirname "$0")/lib.sh"

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/vexmorn-alarm share/applications/vexmorn-alarm.desktop \
    share/icons/hicolor/scalable/apps/vexmorn-alarm.svg; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ -x "$prefix/bin/vexmorn-alarm" ] || fail "the program is not executable"
for sound in Buzz Fastidio1 Fastidio2 Fastidio3 Discreet beep1 beep2; do
    [ -f "$prefix/share/vexmorn-alarm/Beep/$sound.wav" ] || fail "sound not installed: $sound"
done
ok "program, sounds, desktop entry and icon are installed"

entry="$prefix/share/applications/vexmorn-alarm.desktop"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
for line in 'Exec=vexmorn-alarm' 'Icon=vexmorn-alarm' 'Categories=Utility;Clock;'; do
    grep -qx "$line" "$entry" || fail "the desktop entry lacks $line"
done
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/vexmorn-alarm.svg" || fail "the icon is no SVG"
ok "the desktop entry validates and names the program, its icon and its menu categories"

# Started from the menu: the working folder is the home folder, which holds no sounds.
home="$work/home"
mkdir -p "$home"
printf '07\r\n00' >"$prefix/bin/vexmorn-alarm.ini"
pactl set-sink-volume "$sink" 30000
HOME="$home" start_app "$home" 06:59:57 "$prefix/bin/vexmorn-alarm"
[ -n "$(find_window '^Vexmorn Alarm$')" ] || fail "the installed program shows no window"
for _ in $(seq 200); do
    [ "$(sink_volume)" != 30000 ] && break
    sleep 0.05
done
[ "$(sink_volume)" != 30000 ] || fail "the installed program did not ring"
# Buzz is a low buzz; the stand-in tone for a missing file is an 880 Hz beep.
frequency=$(sink_stat 1.5 '^Rough +frequency')
[ -n "$frequency" ] && [ "$frequency" -gt 0 ] && [ "$frequency" -lt 450 ] ||
    fail "the ring is not Buzz (rough frequency ${frequency:-none})"
ok "started from the home folder, the installed program rings with its own Buzz ($frequency Hz)"
stop_app

echo "$passed passed, 0 failed"

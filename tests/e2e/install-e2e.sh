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
    share/icons/hicolor/scalable/apps/vexmorn-alarm.svg \
    share/metainfo/io.github.vexmorn.Alarm.metainfo.xml share/man/man1/vexmorn-alarm.1.gz; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ -x "$prefix/bin/vexmorn-alarm" ] || fail "the program is not executable"
for sound in Buzz Fastidio1 Fastidio2 Fastidio3 Discreet beep1 beep2; do
    [ -f "$prefix/share/vexmorn-alarm/Beep/$sound.wav" ] || fail "sound not installed: $sound"
done
ok "program, sounds, desktop entry, icon, metadata and manual page are installed"

# Installed by root, the wake-up helper is given its one capability.
helper="$prefix/libexec/vexmorn-alarm/vexmorn-alarm-wake"
[ -x "$helper" ] || fail "the wake-up helper is not installed"
[ "$(id -u)" -ne 0 ] || [[ $(getcap "$helper") == *cap_wake_alarm=ep ]] ||
    fail "the wake-up helper lacks cap_wake_alarm: $(getcap "$helper")"
ok "the wake-up helper is installed in libexec/vexmorn-alarm, with cap_wake_alarm when root installs"

entry="$prefix/share/applications/vexmorn-alarm.desktop"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
for line in 'Exec=vexmorn-alarm' 'Icon=vexmorn-alarm' 'Categories=Utility;Clock;'; do
    grep -qx "$line" "$entry" || fail "the desktop entry lacks $line"
done
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/vexmorn-alarm.svg" || fail "the icon is no SVG"
ok "the desktop entry validates and names the program, its icon and its menu categories"

# Started from the menu: the working folder is the home folder, which here holds a Beep folder
# of silent sounds that are not the program's. The installed program keeps its settings there
# too, though it could write beside itself: an alarm time other than the default shows that it
# reads them.
home="$work/home"
mkdir -p "$home/.config/vexmorn-alarm" "$home/Beep"
for sound in Buzz Fastidio1 Fastidio2 Fastidio3 Discreet beep1 beep2; do
    sox -n -r 44100 -c 1 -b 16 "$home/Beep/$sound.wav" trim 0 2
done
printf '06\r\n30' >"$home/.config/vexmorn-alarm/vexmorn-alarm.ini"
unset XDG_CONFIG_HOME
pactl set-sink-volume "$sink" 30000
HOME="$home" executable="$prefix/bin/vexmorn-alarm" start_app "$home" 06:29:57
[ -n "$(find_window '^Vexmorn Alarm$')" ] || fail "the installed program shows no window"
expect_own_buzz 30000
ok "started from a home folder holding a silent Beep, the installed program rings at the time" \
    "in its config folder with its own Buzz ($ring_frequency Hz)"
stop_app

echo "$passed passed, 0 failed"

#!/usr/bin/env bash
# Usage: with-pulse.sh with-x.sh package-e2e.sh BUILD_DIR VERSION
#
# The Debian package as a user meets it: built with CPack, checked by lintian and dpkg-deb,
# installed with apt into the real /usr, its metadata, manual page and options checked, the
# installed program started from an empty home folder and heard ringing with its own sound,
# then removed with apt, leaving nothing under /usr. A package left installed by an earlier
# run is removed first; this run's package is removed on any exit.
set -euo pipefail

build=$(realpath "$1")
version=$2
sink=${VEXMORN_PULSE_SINK:?run me under with-pulse.sh}
: "${DISPLAY:?run me under with-x.sh}"
here=$(dirname "$(realpath "$0")")
source "$here/../e2e/lib.sh"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
export DEBIAN_FRONTEND=noninteractive
apt_get() { as_root apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"; }
state() { dpkg-query -W -f='${db:Status-Status}' vexmorn-alarm 2>/dev/null || true; }
installed() { [ "$(state)" = installed ]; }
# Also a package that an interrupted run left half installed or half removed.
purge() {
    case "$(state)" in
    '' | not-installed) ;;
    *) as_root dpkg --purge vexmorn-alarm >/dev/null ;;
    esac
}
trap 'stop_app; purge; rm -rf "$work"' EXIT
purge

# quietly WHAT COMMAND...: runs the command with its output kept aside, shown if it fails.
quietly() {
    local what=$1
    shift
    "$@" >"$work/command.log" 2>&1 || { cat "$work/command.log"; fail "$what"; }
}

# Every path under /usr named after us, a package's or not (a settings file beside the program).
strays() { find /usr -name '*vexmorn*' 2>/dev/null | sort; }
strays >"$work/strays-before"

# --- the package file ---
quietly "cpack failed" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package"
deb="$work/package/vexmorn-alarm_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $(basename "$deb") made"
ok "cpack makes $(basename "$deb")"

quietly "lintian finds errors" lintian --fail-on error "$deb"
grep -E '^[EW]:' "$work/command.log" || true
ok "lintian finds no errors ($(grep -c '^W:' "$work/command.log" || true) warnings)"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = vexmorn-alarm ] && [ "$(field Version)" = "$version" ] ||
    fail "package $(field Package) $(field Version)"
for name in Section Priority Maintainer Description; do
    [ -n "$(field "$name")" ] || fail "no $name field"
done
depends=$(field Depends)
# One dependency a line, without versions.
sed -e 's/ ([^)]*)//g' -e 's/, /\n/g' <<<"$depends" >"$work/depends"
# Found by dpkg-shlibdeps from the links, and named by us for what no link shows. Debian 13's
# move to a 64-bit time_t renamed some libraries with a "t64" ending.
for package in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libasound2 libsndfile1 \
    libpulse0 fonts-liberation qt6-qpa-plugins qt6-wayland libcap2-bin; do
    grep -qxE "${package//+/\\+}(t64)?" "$work/depends" || fail "Depends lacks $package: $depends"
done
ok "the control fields name the package, its section, priority and maintainer; Depends: $depends"

dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for file in /usr/bin/vexmorn-alarm /usr/libexec/vexmorn-alarm/vexmorn-alarm-wake \
    /usr/share/applications/vexmorn-alarm.desktop \
    /usr/share/icons/hicolor/scalable/apps/vexmorn-alarm.svg \
    /usr/share/metainfo/io.github.vexmorn.Alarm.metainfo.xml \
    /usr/share/man/man1/vexmorn-alarm.1.gz /usr/share/doc/vexmorn-alarm/copyright \
    /usr/share/doc/vexmorn-alarm/changelog.gz \
    /usr/share/vexmorn-alarm/Beep/{Buzz,Fastidio1,Fastidio2,Fastidio3,Discreet,beep1,beep2}.wav; do
    grep -qx "$file" "$work/contents" || fail "the package lacks $file"
done
! grep -v '^/usr/' "$work/contents" | grep -q . || fail "the package holds files outside /usr"
ok "the package holds the program, sounds, desktop entry, icon, metadata, manual page and" \
    "documents, all under /usr"

# --- installed with apt ---
# apt reads the file as its unprivileged user.
chmod 0755 "$work" "$work/package"
quietly "apt-get install failed" apt_get install "$deb"
installed || fail "apt-get install left the package uninstalled"
dpkg-query -L vexmorn-alarm >"$work/files"
ok "apt-get install installs the package"

# The wake-up helper, given its capability by the postinst, arms a timer on the alarm clock
# for a plain user's installed program: two minutes before the next 07:00 (no settings yet).
helper=/usr/libexec/vexmorn-alarm/vexmorn-alarm-wake
[[ $(getcap "$helper") == *cap_wake_alarm=ep ]] || fail "the helper's capability: $(getcap "$helper")"
user_dir=$(mktemp -d)
chmod 755 "$user_dir"
install -d -o nobody -m 700 "$user_dir/config" "$user_dir/runtime"
runuser -u nobody -- env QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$user_dir/config" \
    XDG_RUNTIME_DIR="$user_dir/runtime" DBUS_SESSION_BUS_ADDRESS=disabled: \
    /usr/bin/vexmorn-alarm >"$work/nobody.log" 2>&1 &
runuser_pid=$!
left=""
helper_user=""
for _ in $(seq 100); do
    user_program=$(pgrep -P "$runuser_pid" -x vexmorn-alarm || true)
    wake_pid=$([ -z "$user_program" ] || pgrep -P "$user_program" || true)
    timer_fd=$([ -z "$wake_pid" ] || find "/proc/$wake_pid/fd" -lname 'anon_inode:\[timerfd\]' -printf '%f\n')
    if [ -n "$timer_fd" ] && grep -q '^clockid: *8$' "/proc/$wake_pid/fdinfo/$timer_fd"; then
        left=$(sed -n 's/^it_value: *(\([0-9]*\), .*/\1/p' "/proc/$wake_pid/fdinfo/$timer_fd")
        helper_user=$(stat -c %U "/proc/$wake_pid")
        [ "$left" != 0 ] && break
    fi
    sleep 0.1
done
now=$(date +%s)
due=$(date -d "today 07:00" +%s)
[ "$due" -gt "$now" ] || due=$(date -d "tomorrow 07:00" +%s)
expected=$((due - 120 - now))
kill "$user_program" 2>/dev/null || true
wait "$runuser_pid" || true
rm -rf "$user_dir"
[ "$helper_user" = nobody ] || fail "the helper ran as ${helper_user:-nobody known}"
[ -n "$left" ] && [ $((left - expected)) -ge -3 ] && [ $((left - expected)) -le 3 ] ||
    fail "no wake-up timer for 06:58 ($expected s away): ${left:-none} s left; $(cat "$work/nobody.log")"
ok "the helper has cap_wake_alarm, and a plain user's program arms it for 06:58 ($left s left)"

metainfo=/usr/share/metainfo/io.github.vexmorn.Alarm.metainfo.xml
quietly "the metadata does not validate" appstreamcli validate --no-net "$metainfo"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metadata's release is not $version"
quietly "the desktop entry does not validate" \
    desktop-file-validate /usr/share/applications/vexmorn-alarm.desktop
ok "the installed metadata (release $version) and desktop entry validate"

manual=/usr/share/man/man1/vexmorn-alarm.1.gz
[ "$(man -w vexmorn-alarm)" = "$manual" ] || fail "man does not find the page"
warnings=$(MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
# Lines joined and justified spaces squeezed: a phrase may be broken or spread anywhere.
page=$(MANWIDTH=80 man -l "$manual" 2>/dev/null | tr -s '[:space:]' ' ')
for text in '--help' '--version' 'vexmorn-alarm.ini' 'Beep' 'five-letter code'; do
    grep -qF -- "$text" <<<"$page" || fail "the manual page does not mention $text"
done
ok "man vexmorn-alarm renders without warnings and tells the options, files and the way out"

quietly "the installed program's options" \
    bash "$here/../e2e/command-line-e2e.sh" /usr/bin/vexmorn-alarm "$version"
ok "the installed program's --help, --version and unknown options behave"

# Started from the menu with an empty home folder: its settings file in the config folder, never
# beside the program, although root could write there.
home="$work/home"
mkdir -p "$home/.config/vexmorn-alarm"
printf '06\r\n30' >"$home/.config/vexmorn-alarm/vexmorn-alarm.ini"
unset XDG_CONFIG_HOME
pactl set-sink-volume "$sink" 30000
HOME="$home" executable=/usr/bin/vexmorn-alarm start_app "$home" 06:29:57
[ -n "$(find_window '^Vexmorn Alarm$')" ] || fail "the installed program shows no window"
expect_own_buzz 30000
ok "the installed program rings at the time in the config folder with its own Buzz" \
    "($ring_frequency Hz)"
stop_app

# --- removed with apt ---
quietly "apt-get remove failed" apt_get remove vexmorn-alarm
! installed || fail "apt-get remove left the package installed"
while read -r path; do
    [ -d "$path" ] && [ ! -L "$path" ] && continue
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "left after removal: $path"
done <"$work/files"
strays >"$work/strays-after"
left=$(comm -13 "$work/strays-before" "$work/strays-after")
[ -z "$left" ] || fail "left under /usr after removal: $left"
ok "apt-get remove leaves nothing of it under /usr"

echo "$passed passed, 0 failed"

#!/usr/bin/env bash
# Usage: suspend-e2e.sh PROGRAM WORK-FOLDER
#
# The wake-up on a real kernel's suspend. Two QEMU guests (TCG, no KVM needed) boot Debian's own
# kernel, the one this release's linux-image-amd64 depends on, into an initramfs that holds this
# machine's own binaries and libraries: the program and its helper as built here, Xvfb,
# PulseAudio with a null sink, a system bus. In each, a plain user's session runs the program
# with its alarm at 07:00, the guest's own clock set to 06:56:40, and the guest suspends to RAM
# (S3, "echo mem > /sys/power/state"); the initramfs stays in memory through it.
#   arm:     the helper has cap_wake_alarm, as the package gives it. The guest must wake at
#            06:58:00, the lead before the ring, by the real-time clock's alarm and nothing else
#            (the reason QEMU gives for the wake-up request), the program must ask
#            logind for the lid lock after the wake-up, and ring at 07:00: the sink volume drops
#            to the ramp's start and climbs by 1000 every few seconds.
#   control: the helper lacks the capability. The guest must still be asleep at 07:00:20; then
#            QEMU's own wake-up call ends its sleep.
# The kernel's package comes from scripts/setup.sh (the user's cache), or from apt-get download.
set -euo pipefail
umask 022

program=$(realpath "$1")
build=$(dirname "$program")
out=$2
here=$(cd "$(dirname "$0")" && pwd)
start=$(date +%s.%N)
now() { printf '%.0f' "$(echo "$(date +%s.%N) - $start" | bc)"; }
say() { echo "[+$(now)s] $*"; }
fail() {
    echo "FAIL: $*"
    exit 1
}

for tool in qemu-system-x86_64 cpio dpkg-deb setpriv setcap Xvfb pulseaudio dbus-monitor strace; do
    command -v "$tool" >/dev/null || fail "$tool is missing (bash scripts/setup.sh installs it)"
done
mkdir -p "$out"
work=$(mktemp -d "$out/run.XXXXXX")
qemus=()
# On the way out, also at a timeout's signal: the guests, the checks and the readers go.
stop_guests() {
    local pid
    for pid in "${qemus[@]}" $(jobs -p); do
        kill "$pid" 2>/dev/null || true
    done
    wait
    rm -rf "$work"
}
trap stop_guests EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# --- the kernel: Debian's own, unpacked here, never installed ---
cache=${XDG_CACHE_HOME:-$HOME/.cache}/vexmorn-alarm/guest-kernel
deb=$(ls -t "$cache"/linux-image-*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
    package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
    mkdir -p "$cache"
    (cd "$cache" && apt-get download -qq "$package" 2>/dev/null) ||
        fail "cannot download $package (run bash scripts/setup.sh while online)"
    deb=$(ls -t "$cache"/linux-image-*.deb | head -n 1)
fi
kernel_dir="$out/kernel/$(basename "$deb" .deb)"
if [ ! -f "$kernel_dir/vmlinuz" ]; then
    rm -rf "$out/kernel" && mkdir -p "$kernel_dir/x"
    # Only the kernel itself: the modules are not needed.
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kernel_dir/x" --wildcards './boot/vmlinuz-*'
    mv "$kernel_dir"/x/boot/vmlinuz-* "$kernel_dir/vmlinuz"
    rm -rf "$kernel_dir/x"
fi
say "kernel: $(basename "$deb")"

# --- the guest's root: this machine's files at their own paths ---
root=$work/root
mkdir -p "$root"/{etc/vexmorn,home/alarm/app,proc,sys,dev,run,tmp,var/lib}
# A merged /usr keeps its top-level links.
for d in bin sbin lib lib64; do
    if [ -L "/$d" ]; then
        ln -s "$(readlink "/$d")" "$root/$d"
        mkdir -p "$root/$(readlink -f "/$d")"
    fi
done
# The programs the guest runs, the modules and plugins they load, and the libraries of all.
binaries=()
for tool in bash sh env mount mkdir chown chmod date sleep cat sed grep readlink tr uname \
    setpriv setcap getcap dbus-daemon dbus-monitor Xvfb xkbcomp pulseaudio pactl strace; do
    binaries+=("$(command -v "$tool")") || fail "$tool is missing"
done
modules=$(pulseaudio --dump-conf 2>/dev/null | sed -n 's/^dl-search-path = //p')
qt_plugins="$(dirname "$(ldd "$program" | sed -n 's/.*=> \(\/[^ ]*libQt6Core[^ ]*\) .*/\1/p')")/qt6/plugins"
binaries+=("$modules/module-null-sink.so" "$modules/module-native-protocol-unix.so"
    "$qt_plugins/platforms/libqxcb.so")
libraries=$(ldd "${binaries[@]}" "$program" "$build/vexmorn-alarm-wake") || fail "ldd: $libraries"
! grep -q 'not found' <<<"$libraries" || fail "libraries missing: $(grep 'not found' <<<"$libraries")"
mapfile -t files < <(sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (0x.*/\1/p' \
    <<<"$libraries" | sort -u)
files+=("${binaries[@]}")
for font in sans-serif sans-serif:bold; do
    file=$(fc-match -f '%{file}' "$font" 2>/dev/null || true)
    [ -z "$file" ] || files+=("$file")
done
# Keyboard layouts for Xvfb, fontconfig's setup and the C.UTF-8 locale, where they exist.
for tree in /usr/share/X11/xkb /etc/fonts /usr/share/fontconfig /usr/lib/locale/C.utf8; do
    [ ! -e "$tree" ] || files+=("$tree")
done
# Each at its own path, with what a link among them points to; one tar for speed.
{
    printf '%s\n' "${files[@]}"
    readlink -f "${files[@]}"
} | sed 's|^/||' | sort -u | tar -C / -cf - -T - | tar -C "$root" -xf -
app=$root/home/alarm/app
cp "$program" "$build/vexmorn-alarm-wake" "$app/"
cp -r "$build/Beep" "$app/"
printf '07\r\n00\r\n' >"$app/vexmorn-alarm.ini"
printf 'root:x:0:0:root:/root:/bin/bash\nalarm:x:1000:1000:alarm:/home/alarm:/bin/bash\n' >"$root/etc/passwd"
printf 'root:x:0:\nalarm:x:1000:\n' >"$root/etc/group"
echo 0123456789abcdef0123456789abcdef >"$root/etc/machine-id"
cp "$here/system-bus.conf" "$root/etc/vexmorn/system-bus.conf"
install -m 755 "$here/guest-init.sh" "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/root.cpio"
say "guest root: $(du -sh "$root" | cut -f1) in an uncompressed initramfs"
image_done=$(now)

# --- the guests ---
# boot MODE: starts QEMU for one guest, its console in $work/MODE.serial, its monitor on the
# pipes $work/MODE.monitor.{in,out}, QEMU's wake-up requests in $work/MODE.qemu.log.
boot() {
    local mode=$1 d=$work/$1
    mkfifo "$d.monitor.in" "$d.monitor.out"
    cat "$d.monitor.out" >"$d.monitor.log" &
    qemu-system-x86_64 -machine pc -m 1024 -smp 1 -nic none -display none -no-reboot \
        -kernel "$kernel_dir/vmlinuz" -initrd "$work/root.cpio" \
        -append "console=ttyS0 quiet no_console_suspend panic=1 no_timer_check vexmorn.mode=$mode" \
        -global PIIX4_PM.disable_s3=0 -serial "file:$d.serial" \
        -chardev "pipe,id=monitor,path=$d.monitor" -mon chardev=monitor,mode=readline \
        -D "$d.qemu.log" -msg timestamp=on -trace system_wakeup_request \
        >"$d.qemu.out" 2>&1 &
    qemus+=("$!")
}
# monitor MODE COMMAND: the answer of QEMU's monitor.
monitor() {
    local d=$work/$1 before
    before=$(wc -c <"$d.monitor.log")
    echo "$2" >"$d.monitor.in"
    sleep 1
    # Only the answer: the monitor echoes the command with terminal escapes.
    tail -c +"$((before + 1))" "$d.monitor.log" | tr -d '\r' | grep -av -e $'\e' -e '^(qemu)' || true
}
# line MODE PATTERN SECONDS: waits for the guest's console line matching PATTERN, prints it.
line() {
    local d=$work/$1 i found
    for ((i = 0; i < $3 * 5; i++)); do
        found=$(tr -d '\r' <"$d.serial" | grep -a -m 1 "^GUEST [0-9:]* $2" || true)
        if [ -n "$found" ]; then
            echo "$found"
            return 0
        fi
        if grep -aq -e '^GUEST [0-9:]* FAIL' -e 'Kernel panic' "$d.serial"; then
            tr -d '\r' <"$d.serial" | grep -a -e '^GUEST' -e 'Kernel panic' >&2
            return 1
        fi
        sleep 0.2
    done
    echo "$1: no \"$2\" within $3 s; the console said:" >&2
    tr -d '\r' <"$d.serial" | tail -n 30 >&2
    return 1
}
at() { cut -d' ' -f2 <<<"$1"; }
# mark MODE WHAT: when, in the test's seconds, for the summary.
mark() { echo "$2 at $(now) s" >>"$work/$1.times"; }
secs() { date -u -d "1970-01-01 $1" +%s; }
# Wake-up requests QEMU saw, "reason=N" each: 1 is the RTC, 3 a monitor's system_wakeup.
wakeups() {
    sed -n 's/.*system_wakeup_request reason=\([0-9]*\).*/\1/p' "$work/$1.qemu.log" | sort | uniq -c |
        sed 's/^ *\([0-9]*\) \([0-9]*\)$/\1 x reason \2/' | paste -sd, | sed 's/,/, /g'
}

for mode in arm control; do
    touch "$work/$mode.serial"
    boot "$mode"
done
say "both guests started"

# arm: woken by the RTC at the lead, the lid lock, the ring.
check_arm() {
    local up armed suspending asleep resumed lid first
    up=$(line arm 'up after' 240) || return 1
    say "arm: $(cut -d' ' -f3- <<<"$up")"
    mark arm "booted"
    armed=$(line arm 'armed:' 240) || return 1
    say "arm: up and armed at $(now) s: $armed"
    mark arm "up and armed"
    # The guest reads the time left in whole seconds: a second early at most.
    [[ $armed =~ on\ clock\ 8,\ expires\ at\ 06:5(7:59|8:00)$ ]] ||
        fail "arm: not armed on the alarm clock (8) for 06:58:00: $armed"
    suspending=$(line arm 'suspending' 60) || return 1
    say "arm: suspending at $(at "$suspending") guest time, $(now) s"
    mark arm "suspended"
    (($(secs "$(at "$suspending")") < $(secs 06:57:55))) || fail "arm: suspended too late to tell"
    sleep 5
    asleep=$(monitor arm "info status")
    [[ $asleep == *"paused (suspended)"* ]] || fail "arm: 5 s after the suspend QEMU says: $asleep"
    say "arm: QEMU: $asleep"
    resumed=$(line arm 'resumed' 200) || return 1
    say "arm: $resumed (at $(now) s)"
    mark arm "resumed at $(at "$resumed") after $(sed 's/.*resumed after \([0-9]*\) s.*/\1/' <<<"$resumed") s asleep"
    [[ $(wakeups arm) =~ ^[0-9]+\ x\ reason\ 1$ ]] ||
        fail "arm: QEMU's wake-up requests, by reason (1 the RTC): $(wakeups arm)"
    # When QEMU's real-time clock asked for the wake-up, by the guest's clock: QEMU's time of
    # the request plus the guest's offset from its RTC, which keeps the host's time.
    local offset request woke
    offset=$(sed -n 's/.*wall clock minus RTC: \(-*[0-9]*\) s.*/\1/p' <<<"$suspending")
    request=$(sed -n 's/^[0-9]*@\([0-9]*\)\.[0-9]*:system_wakeup_request reason=1.*/\1/p' \
        "$work/arm.qemu.log" | head -n 1)
    woke=$(date -u -d "@$((request + offset))" +%T)
    (($(secs "$woke") >= $(secs 06:57:59) && $(secs "$woke") <= $(secs 06:58:02))) ||
        fail "arm: the RTC woke the guest at $woke, not at the lead 06:58:00"
    say "ok arm: the RTC alone woke the guest, at $woke (QEMU's wake-up requests: $(wakeups arm), 1 the RTC); it ran again at $(at "$resumed")"
    grep -aq 'lid lock calls before the suspend: 0' "$work/arm.serial" ||
        fail "arm: the lid lock was asked before the suspend"
    lid=$(line arm 'lid lock asked' 40) || return 1
    [[ $lid == *"handle-lid-switch|Vexmorn Alarm|Alarm 07:00 is about to ring|block|"* ]] ||
        fail "arm: the lid lock asked is not the alarm's: $lid"
    (($(secs "$(at "$lid")") < $(secs 07:00:00))) || fail "arm: the lid lock came late: $lid"
    say "ok arm: after the wake-up the program asks logind for the lid lock ($(at "$lid")): $(cut -d' ' -f6- <<<"$lid")"
    first=$(line arm 'volume' 200) || return 1
    say "arm: $first (at $(now) s)"
    mark arm "rang at $(at "$first")"
    # The guest reads the volume with pactl, which takes a few seconds under a loaded host's
    # TCG; a change before 07:00 would have been read before it.
    [[ $(at "$first") == 07:00:0[0-9] ]] && [[ $first =~ volume\ (500|1500)$ ]] ||
        fail "arm: the ring did not begin at 07:00 with the ramp's first step: $first"
    line arm 'volume 2500' 10 >/dev/null && line arm 'volume 3500' 10 >/dev/null ||
        fail "arm: the volume did not climb: $(grep -a 'volume' "$work/arm.serial" | tr -d '\r' | tr '\n' '|')"
    say "ok arm: the ring at $(at "$first"): the sink volume $(grep -a '^GUEST [0-9:]* volume' "$work/arm.serial" |
        tr -d '\r' | sed 's/.* volume //' | head -n 5 | tr '\n' ' ')"
    say "arm: $(line arm 'helper since the suspend' 60)"
    line arm 'end' 60 >/dev/null || return 1
    mark arm "ended"
    echo "ok" >"$work/arm.result"
}

# control: without the capability the guest sleeps past the alarm.
check_control() {
    local up why suspending asleep resumed wait_until
    up=$(line control 'up after' 240) || return 1
    say "control: $(cut -d' ' -f3- <<<"$up")"
    mark control "booted"
    why=$(line control 'not armed' 240) || return 1
    [[ $why == *"no permission to set a wake-up timer (the helper lacks the capability cap_wake_alarm)"* ]] ||
        fail "control: not the helper's reason: $why"
    say "control: up at $(now) s, the program says: $(cut -d' ' -f5- <<<"$why")"
    mark control "up, not armed"
    suspending=$(line control 'suspending' 60) || return 1
    say "control: suspending at $(at "$suspending") guest time, $(now) s"
    mark control "suspended"
    (($(secs "$(at "$suspending")") < $(secs 06:57:55))) || fail "control: suspended too late to tell"
    # The host's time when the guest's clock, stopped in the suspend, would show 07:00:20.
    wait_until=$(($(date +%s) + $(secs 07:00:20) - $(secs "$(at "$suspending")")))
    while (($(date +%s) < wait_until)); do sleep 1; done
    asleep=$(monitor control "info status")
    [[ $asleep == *"paused (suspended)"* ]] || fail "control: at 07:00:20 QEMU says: $asleep"
    ! grep -aq '^GUEST [0-9:]* resumed' "$work/control.serial" || fail "control: the guest woke"
    [ -z "$(wakeups control)" ] || fail "control: QEMU saw wake-up requests: $(wakeups control)"
    say "ok control: still asleep at 07:00:20 (QEMU: $asleep), no wake-up request"
    mark control "still asleep at 07:00:20"
    monitor control system_wakeup >/dev/null
    resumed=$(line control 'resumed' 60) || return 1
    (($(secs "$(at "$resumed")") >= $(secs 07:00:20))) || fail "control: $resumed"
    say "control: woken by QEMU's system_wakeup (wake-up requests: $(wakeups control), 3 the monitor): $resumed"
    line control 'end' 60 >/dev/null || return 1
    mark control "ended"
    echo "ok" >"$work/control.result"
}

check_arm >"$work/arm.report" 2>&1 &
arm_check=$!
check_control >"$work/control.report" 2>&1 &
control_check=$!
tail -f -q "$work/arm.report" "$work/control.report" &
follower=$!
wait "$arm_check" || true
wait "$control_check" || true
sleep 0.5
kill "$follower"
echo "== where the time went (seconds since the test began; the guests ran side by side)"
echo "kernel and guest image ready at $image_done s"
for mode in arm control; do
    echo "$mode: $(paste -sd'|' "$work/$mode.times" 2>/dev/null | sed 's/|/; /g')"
done
echo "whole test: $(now) s"
for mode in arm control; do
    [ -f "$work/$mode.result" ] || fail "$mode run failed (console above); QEMU: $(cat "$work/$mode.qemu.out")"
done
echo "ok: the real-time clock woke the suspended guest for the alarm, and only with the capability"

#!/bin/bash
# The first process of the guest that suspend-e2e.sh boots: everything lives in the initramfs,
# which stays in memory through the suspend. It starts a user's session (Xvfb, PulseAudio with a
# null sink, a system bus watched by dbus-monitor), sets the guest's clock to 06:56:40, starts
# the program with its alarm at 07:00 as that user, waits until the program's helper has armed
# its wake-up (or, in the control, until the program says it cannot), suspends the machine to
# RAM and reports what follows on the serial console, one "GUEST hh:mm:ss what" line each.
# vexmorn.mode=arm on the kernel's command line gives the helper cap_wake_alarm, as the package
# does; vexmorn.mode=control leaves it without.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 shm /dev/shm

say() { echo "GUEST $(date +%T) $*"; }
end() {
    say "end"
    echo o >/proc/sysrq-trigger
    sleep 60
}
mode=$(sed -n 's/.*vexmorn\.mode=\([a-z]*\).*/\1/p' /proc/cmdline)
read -r uptime _ </proc/uptime
say "up after ${uptime%.*} s: kernel $(uname -r), sleep states \"$(cat /sys/power/state)\"," \
    "mem_sleep \"$(cat /sys/power/mem_sleep)\", rtc \"$(cat /sys/class/rtc/rtc0/name 2>/dev/null)\""

uid=1000
app=/home/alarm/app
runtime=/run/user/$uid
bus=/run/dbus/system_bus_socket
chown -R "$uid:$uid" /home/alarm
mkdir -p "$runtime" /run/dbus /var/lib/xkb
chown "$uid:$uid" "$runtime"
chmod 700 "$runtime"
chmod 1777 /tmp /var/lib/xkb
as_user() {
    setpriv --reuid="$uid" --regid="$uid" --clear-groups -- env -i PATH="$PATH" LANG=C.UTF-8 \
        HOME=/home/alarm XDG_RUNTIME_DIR="$runtime" DISPLAY=:7 \
        PULSE_SERVER="unix:$runtime/pulse/native" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus" \
        DBUS_SESSION_BUS_ADDRESS=disabled: "$@"
}
# Waits up to $1 tenths of a second until `$2` succeeds.
wait_for() {
    local i
    for ((i = 0; i < $1; i++)); do
        eval "$2" && return 0
        sleep 0.1
    done
    return 1
}

# A system bus without logind: the program's calls to logind are seen by dbus-monitor.
dbus-daemon --config-file=/etc/vexmorn/system-bus.conf --nofork --nopidfile >/tmp/bus.log 2>&1 &
wait_for 100 '[ -S $bus ]' || { say "FAIL no system bus: $(cat /tmp/bus.log)"; end; }
dbus-monitor --address "unix:path=$bus" "type='method_call',interface='org.freedesktop.login1.Manager'" \
    >/tmp/logind-calls.log 2>&1 &
as_user Xvfb :7 -nolisten tcp -ac >/tmp/x.log 2>&1 &
as_user pulseaudio --daemonize=no -n --use-pid-file=no --exit-idle-time=-1 --realtime=no \
    --high-priority=no --log-target=stderr --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=out" >/tmp/pulse.log 2>&1 &
wait_for 600 'as_user pactl info >/dev/null 2>&1' || { say "FAIL no sound server: $(tail -5 /tmp/pulse.log)"; end; }
wait_for 600 '[ -S /tmp/.X11-unix/X7 ]' || { say "FAIL no X server: $(tail -5 /tmp/x.log)"; end; }
as_user pactl set-default-sink out
as_user pactl set-sink-volume out 30000
volume() { as_user pactl get-sink-volume out | sed -n 's/.*front-left: *\([0-9]*\) .*/\1/p'; }
say "session up: Xvfb, PulseAudio (sink volume $(volume)), system bus"

if [ "$mode" = arm ]; then
    setcap cap_wake_alarm+ep "$app/vexmorn-alarm-wake"
fi
say "helper's capabilities: \"$(getcap "$app/vexmorn-alarm-wake")\""

date -s "$(date +%F) 06:56:40" >/dev/null
say "clock set; alarm $(tr '\r\n' ':' <"$app/vexmorn-alarm.ini" | sed 's/::*/:/g; s/:$//')"
(cd "$app" && as_user ./vexmorn-alarm >/tmp/app.out 2>/tmp/app.err) &

# The helper's timer: "clockid seconds-left" from its fdinfo.
helper_timer() {
    local p fd
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" = "$app/vexmorn-alarm-wake" ] || continue
        for fd in "$p"/fd/*; do
            [ "$(readlink "$fd" 2>/dev/null)" = "anon_inode:[timerfd]" ] || continue
            echo "$(sed -n 's/^clockid: *//p' "$p/fdinfo/${fd##*/}")" \
                "$(sed -n 's/^it_value: *(\([0-9]*\), .*/\1/p' "$p/fdinfo/${fd##*/}")"
            return 0
        done
    done
    return 1
}
if [ "$mode" = arm ]; then
    timer=""
    armed() {
        timer=$(helper_timer) && [ "${timer#* }" -gt 0 ]
    }
    wait_for 900 armed || { say "FAIL the helper did not arm: $(tr '\n' '|' </tmp/app.err)"; end; }
    now=$(date +%s)
    say "armed: timer on clock ${timer% *}, expires at $(date -d "@$((now + ${timer#* }))" +%T)"
    # What the program and its helper tell each other from here on, for the report.
    helper=$(for p in /proc/[0-9]*; do [ "$(readlink "$p/exe" 2>/dev/null)" = "$app/vexmorn-alarm-wake" ] && echo "${p#/proc/}"; done)
    strace -q -p "$helper" -e trace=read,write -e signal=none -o /tmp/helper.trace &
    wait_for 100 'grep -q "^TracerPid:[[:space:]]*[1-9]" /proc/$helper/status' ||
        { say "FAIL strace did not attach to the helper"; end; }
else
    wait_for 900 'grep -q "will not be woken" /tmp/app.err' ||
        { say "FAIL the program did not say it cannot wake: $(tr '\n' '|' </tmp/app.err)"; end; }
    say "not armed: $(grep "will not be woken" /tmp/app.err)"
fi
lid_calls() { grep -c '"handle-lid-switch"' /tmp/logind-calls.log; }
say "lid lock calls before the suspend: $(lid_calls)"

t0=$(date +%s)
# The real-time clock keeps the host's time: the host tells the guest's time of its wake-up
# request by this offset.
say "suspending to RAM; wall clock minus RTC: $((t0 - $(cat /sys/class/rtc/rtc0/since_epoch))) s"
if ! echo mem >/sys/power/state; then
    say "FAIL the suspend was refused"
    end
fi
t1=$(date +%s)
say "resumed after $((t1 - t0)) s"

if [ "$mode" = arm ]; then
    # The lid lock from the wake-up to the ring, then the ring: the sink volume's steps.
    wait_for 300 '[ "$(lid_calls)" -gt 0 ]' && say "lid lock asked: $(grep -A3 '"handle-lid-switch"' \
        /tmp/logind-calls.log | sed -n 's/^ *string "\(.*\)"$/\1/p' | tr '\n' '|')"
    last=$(volume)
    while ((10#$(date +%H%M%S) < 70014)); do
        v=$(volume)
        [ "$v" = "$last" ] || say "volume $v"
        last=$v
        sleep 0.2
    done
fi
if [ "$mode" = arm ]; then
    # Orders read from the program ("<") and answers ("> "), from the suspend to the ring.
    say "helper since the suspend: $(sed -n 's/^read(0, "\(.*\)\\n".*/< \1/p; s/^write(1, "\(.*\)\\n".*/> \1/p' \
        /tmp/helper.trace | tr '\n' '|')"
fi
say "program's standard error: $(tr '\n' '|' </tmp/app.err)"
end

#!/usr/bin/env bash
# Helpers for tests that watch the real program from outside, sourced by them. They need
# with-pulse.sh (VEXMORN_PULSE_SINK) and with-x.sh (DISPLAY) around the test.

faketime_lib=$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime.so.1$' | head -n 1)
[ -n "$faketime_lib" ] || { echo "libfaketime is not installed"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vexmorn-e2e.XXXXXX")
app_pid=""
started_at=0
passed=0

stop_app() {
    [ -n "$app_pid" ] || return 0
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    # A faked process ended by a signal leaves its shared memory behind.
    rm -f "/dev/shm/faketime_shm_$app_pid" "/dev/shm/sem.faketime_sem_$app_pid"
    app_pid=""
}
# Helper processes of a test (recorders, extra streams), ended on exit.
helpers=()
end_helpers() {
    local pid
    for pid in "${helpers[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    helpers=()
}
trap 'stop_app; end_helpers; rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}
ok() {
    echo "ok: $*"
    passed=$((passed + 1))
}

# A folder holding a copy of the program, its sounds and a settings file with exactly $2.
prepare() {
    local folder="$work/$1"
    mkdir -p "$folder"
    cp "$program" "$folder/vexmorn-alarm"
    # The wake-up helper beside it, as in the build folder (run by root, it can arm), unless
    # $no_wake_helper is set.
    [ -n "${no_wake_helper:-}" ] || cp "$(dirname "$program")/vexmorn-alarm-wake" "$folder/"
    cp -r "$sounds" "$folder/Beep"
    printf '%b' "$2" >"$folder/vexmorn-alarm.ini"
    echo "$folder"
}

# Starts the program from folder $1 with its wall clock starting at $2, a time today or a local
# "YYYY-MM-DD hh:mm:ss", in the environment given after that (VAR=value ...). The program is
# $executable, by default the copy in that folder, run under the command prefix in $launcher if
# any; its output goes to $work/output.log unless $output names another place.
start_app() {
    local folder=$1 start=$2
    shift 2
    [[ $start == *' '* ]] || start="$(date +%F) $start"
    (
        cd "$folder"
        export LD_PRELOAD="$faketime_lib" FAKETIME="@$start" FAKETIME_DONT_FAKE_MONOTONIC=1
        exec env "$@" ${launcher[@]+"${launcher[@]}"} "${executable:-./vexmorn-alarm}"
    ) >"${output:-$work/output.log}" 2>&1 &
    app_pid=$!
    started_at=$(date +%s.%N)
}

# Seconds since the program started, which its faked clock has also advanced.
elapsed() { echo "$(date +%s.%N) - $started_at" | bc; }
before() { [ "$(echo "$(elapsed) < $1" | bc)" -eq 1 ]; }

# The id of the program's visible window whose title matches $1, waiting up to 10 s.
find_window() {
    timeout 10 xdotool search --sync --all --onlyvisible --pid "$app_pid" --name "$1" 2>/dev/null |
        head -n 1
}
window_size() { xwininfo -id "$1" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }

# The front-left volume of sink $1, by default the rig's.
sink_volume() {
    pactl get-sink-volume "${1:-$sink}" | sed -n 's/.*front-left: *\([0-9]*\) .*/\1/p'
}

# Records what sink $2 (by default the rig's) plays over $1 seconds, as 44.1 kHz stereo floats
# in $work/monitor.raw.
record_sink() {
    parec --device="${2:-$sink}.monitor" --raw --format=float32le --channels=2 --rate=44100 \
        --latency-msec=20 >"$work/monitor.raw" &
    local recorder=$!
    sleep "$1"
    kill "$recorder"
    wait "$recorder" 2>/dev/null || true
}
recording() { sox -t raw -r 44100 -e floating-point -b 32 -c 2 "$work/monitor.raw" -n "$@" 2>&1; }

# sox's figure matching $2 ("^Rough +frequency") of what sink $3 (by default the rig's) plays
# over $1 seconds.
sink_stat() {
    record_sink "$1" "${3:-}"
    recording stat | awk -v figure="$2" '$0 ~ figure {print $NF}'
}

# The RMS amplitude of what sink $2 (by default the rig's) plays over $1 seconds, from sox's
# level in dB, which keeps the quietest steps of a ramp (sox's plain figure has six decimals).
# The sink's samples are floats, so it is 0 only for silence.
sink_rms() {
    record_sink "$1" "${2:-}"
    recording stats | awk '/^RMS lev dB/ {
        if ($4 ~ /inf/) print 0; else printf "%.3g\n", 10 ^ ($4 / 20)
        exit
    }'
}
audible() { [ "$(echo "$1" | awk '{print ($1 > 1e-9)}')" -eq 1 ]; }

# Waits up to 10 s for the program's ring to move the sink volume away from $1, then checks
# that it plays our Buzz, a low buzz, and not the 880 Hz tone that stands in for a missing
# file. Leaves the sound's rough frequency in $ring_frequency.
expect_own_buzz() {
    for _ in $(seq 200); do
        [ "$(sink_volume)" != "$1" ] && break
        sleep 0.05
    done
    [ "$(sink_volume)" != "$1" ] || fail "the program did not ring"
    ring_frequency=$(sink_stat 1.5 '^Rough +frequency')
    [ -n "$ring_frequency" ] && [ "$ring_frequency" -gt 0 ] && [ "$ring_frequency" -lt 450 ] ||
        fail "the ring is not Buzz (rough frequency ${ring_frequency:-none})"
}

# As start_app, but the clock's offset lives in a file, so that set_clock can move it on while
# the program runs.
start_movable_app() {
    local folder=$1
    set_clock "$2"
    (
        cd "$folder"
        unset FAKETIME
        export LD_PRELOAD="$faketime_lib" FAKETIME_TIMESTAMP_FILE="$work/clock" FAKETIME_NO_CACHE=1 \
            FAKETIME_DONT_FAKE_MONOTONIC=1
        exec ./vexmorn-alarm
    ) >"$work/output.log" 2>&1 &
    app_pid=$!
    started_at=$(date +%s.%N)
}

# Sets the clock of a program started by start_movable_app to $1 from now on: a time today or
# a local "YYYY-MM-DD hh:mm:ss".
set_clock() {
    local when=$1
    [[ $when == *' '* ]] || when="today $when"
    printf '%+d\n' $(($(date -d "$when" +%s) - $(date +%s))) >"$work/clock"
}

# Waits until the volume of sink $3 (by default the rig's) is no longer $1, at most until $2 s
# after the program's start; prints the volume then.
volume_leaves() {
    local from=$1 limit=$2 on=${3:-$sink} volume
    volume=$(sink_volume "$on")
    while [ "$volume" = "$from" ] && before "$limit"; do
        sleep 0.05
        volume=$(sink_volume "$on")
    done
    echo "$volume"
}

# The ring on sink $1 (by default the rig's), whose volume was $2 (30000) when the alarm minute
# began: the first tick lowers the volume to 500 and takes the first ramp step, the sound plays
# there, and each later tick raises the volume by 1000. $3: the latest time after the
# program's start for the first tick (16 s).
check_ring_and_ramp() {
    local on=${1:-$sink} from=${2:-30000} limit=${3:-16} volume rms expected first_step_at _
    volume=$(volume_leaves "$from" "$limit" "$on")
    case "$volume" in
    500 | 1500) ok "the first tick of the alarm minute lowers the volume ($volume)" ;;
    *) fail "after the alarm minute began the volume is $volume" ;;
    esac
    first_step_at=$(elapsed)
    rms=$(sink_rms 1.5 "$on")
    audible "$rms" || fail "the alarm sound is not heard (RMS $rms)"
    ok "the alarm sound plays at the low volume (RMS $rms)"

    expected=2500
    for _ in 1 2; do
        volume=$(sink_volume "$on")
        while [ "$volume" != "$expected" ] && before "$(echo "$first_step_at + 10" | bc)"; do
            sleep 0.05
            volume=$(sink_volume "$on")
        done
        [ "$volume" = "$expected" ] || fail "expected the ramp at $expected, found $volume"
        expected=$((expected + 1000))
    done
    ok "each later tick raises the volume by 1000"
}

# Enter in window $1 snoozes the ring: the volume of sink $2 (by default the rig's) goes to 0
# and the sound stops.
check_snooze() {
    local on=${2:-$sink} rms _
    xdotool windowactivate --sync "$1" 2>/dev/null || true
    # Keys in the first second after the ring took the focus are taken as meant for another
    # program; the person answers after it.
    sleep 1.1
    xdotool key Return
    for _ in $(seq 60); do
        [ "$(sink_volume "$on")" = 0 ] && break
        sleep 0.05
    done
    [ "$(sink_volume "$on")" = 0 ] || fail "Enter did not snooze: volume $(sink_volume "$on")"
    rms=$(sink_rms 1 "$on")
    audible "$rms" && fail "the sound goes on after the snooze (RMS $rms)"
    ok "Enter snoozes: volume 0 and silence"
}

# The ring run of an alarm at 07:00 with the program started at 06:59:50: the window maps, nothing
# changes before the alarm minute, the ring lowers, plays and ramps, Enter snoozes. Leaves the
# program running and its window's id in $window.
check_ring_run() {
    local folder
    folder=$(prepare ring '07\r\n00')
    pactl set-sink-volume "$sink" 30000
    start_app "$folder" 06:59:50
    window=$(find_window '^Vexmorn Alarm$')
    [ -n "$window" ] || fail "the window did not map"
    [ "$(window_size "$window")" = "248x200" ] || fail "window size $(window_size "$window")"
    ok "the window maps at 248x200"

    # Until 06:59:59 (less a margin for start-up) nothing may change.
    while before 9.3; do
        [ "$(sink_volume)" = 30000 ] || fail "volume changed before 07:00: $(sink_volume)"
        sleep 0.2
    done
    ok "no ring at 06:59:5x"

    check_ring_and_ramp
    check_snooze "$window"
}

# A fingerprint of what window $1 shows now; $2, a geometry such as 217x57+16+136, takes a
# part of it.
window_look() {
    import -window "$1" ${2:+-crop "$2"} rgb:- 2>/dev/null | md5sum | cut -d' ' -f1
}

# Whether window $1 still answers: the clock it shows changes within 3 s, which needs its
# program's event loop to run.
window_answers() {
    local first _
    first=$(window_look "$1")
    for _ in $(seq 12); do
        sleep 0.25
        [ "$(window_look "$1")" != "$first" ] && return 0
    done
    return 1
}

# Waits up to $2 seconds until `$1` succeeds.
wait_until() {
    local deadline
    deadline=$(echo "$(date +%s.%N) + $2" | bc)
    until eval "$1"; do
        [ "$(echo "$(date +%s.%N) < $deadline" | bc)" -eq 1 ] || return 1
        sleep 0.05
    done
}

# logind, as the mock on the system bus plays it: a method call, and the resume signal.
logind() {
    gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 \
        --method "$@"
}
emit_resume() {
    logind org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager PrepareForSleep \
        b '[<false>]' >/dev/null
}

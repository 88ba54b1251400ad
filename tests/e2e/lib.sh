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
trap 'stop_app; rm -rf "$work"' EXIT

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
    cp -r "$sounds" "$folder/Beep"
    printf '%b' "$2" >"$folder/vexmorn-alarm.ini"
    echo "$folder"
}

# Starts the program from folder $1 with its wall clock starting at today's $2; the program is
# $3, by default the copy in that folder.
start_app() {
    local folder=$1 start=$2 executable=${3:-./vexmorn-alarm}
    (
        cd "$folder"
        export LD_PRELOAD="$faketime_lib" FAKETIME="@$(date +%F) $start" FAKETIME_DONT_FAKE_MONOTONIC=1
        exec "$executable"
    ) >"$work/output.log" 2>&1 &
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

sink_volume() {
    pactl get-sink-volume "$sink" | sed -n 's/.*front-left: *\([0-9]*\) .*/\1/p'
}

# sox's figure matching $2 ("^RMS +amplitude", "^Rough +frequency") of what the sink plays over
# $1 seconds.
# The sink's samples are floats, so the RMS amplitude is 0 only for silence.
sink_stat() {
    local raw="$work/monitor.raw"
    parec --device="$sink.monitor" --raw --format=float32le --channels=2 --rate=44100 \
        --latency-msec=20 >"$raw" &
    local recorder=$!
    sleep "$1"
    kill "$recorder"
    wait "$recorder" 2>/dev/null || true
    sox -t raw -r 44100 -e floating-point -b 32 -c 2 "$raw" -n stat 2>&1 |
        awk -v figure="$2" '$0 ~ figure {print $NF}'
}
sink_rms() { sink_stat "$1" '^RMS +amplitude'; }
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

# Sets the clock of a program started by start_movable_app to today's $1 from now on.
set_clock() {
    printf '%+d\n' $(($(date -d "today $1" +%s) - $(date +%s))) >"$work/clock"
}

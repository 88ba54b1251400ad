#!/usr/bin/env bash
# Usage: with-pulse.sh with-x.sh measure.sh BUILD_DIR
#
# Measures the floor (a bare Qt window with a 1 Hz label clock) and the alarm program side by
# side, with the sound server's own cost, and prints one table. Started by bench/run.sh under
# the rig of the chosen sound server (with-pulse.sh or with-pipewire.sh), which builds
# BUILD_DIR and sets:
#   BENCH_RUNS       start-up runs of each program (median); memory read in the first five
#   BENCH_INSTANCES  instances of each program measured together while idle and ringing (median)
#   BENCH_IDLE       seconds of waiting measured in each round
#   BENCH_ROUNDS     rounds of waiting measured, floors and programs in turn
#   BENCH_RING       seconds of ringing measured
#   BENCH_CYCLES     ring/snooze cycles before the last memory reading
#   BENCH_TICKS      ticks counted under callgrind
set -euo pipefail

build=$(realpath "$1")
runs=${BENCH_RUNS:-7}
instances=${BENCH_INSTANCES:-3}
idle_seconds=${BENCH_IDLE:-120}
rounds=${BENCH_ROUNDS:-3}
ring_seconds=${BENCH_RING:-60}
cycles=${BENCH_CYCLES:-100}
ticks=${BENCH_TICKS:-20}
sink=${VEXMORN_PULSE_SINK:?run me under tests/rig/with-pulse.sh or with-pipewire.sh}
# The processes of the sound server, whose CPU the programs cause.
server_pids=$("${VEXMORN_SOUND_SERVER:?run me under tests/rig/with-pulse.sh or with-pipewire.sh}" pids |
    paste -sd, -)
server_name=$(pactl info | sed -n 's/^Server Name: //p')
: "${DISPLAY:?run me under tests/rig/with-x.sh}"
faketime_lib=$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime.so.1$' | head -n 1)
[ -n "$faketime_lib" ] || { echo "libfaketime is not installed" >&2; exit 1; }
launch="$build/bench-launch"

work=$(mktemp -d "${TMPDIR:-/tmp}/vexmorn-bench.XXXXXX")
started=()

stop_all() {
    local pid
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        # A faked process ended by a signal leaves its shared memory behind.
        rm -f "/dev/shm/faketime_shm_$pid" "/dev/shm/sem.faketime_sem_$pid"
    done
    started=()
}
trap 'stop_all; rm -rf "$work"' EXIT

say() { echo "[bench] $*" >&2; }
die() {
    echo "bench: $*" >&2
    exit 1
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# A folder with a copy of the program, its sounds and a settings file for the alarm $2:$3.
prepare_program() {
    local folder="$work/$1"
    mkdir -p "$folder"
    cp "$build/vexmorn-alarm" "$build/vexmorn-alarm-wake" "$folder/"
    cp -r "$build/Beep" "$folder/Beep"
    printf '%s\r\n%s' "$2" "$3" >"$folder/vexmorn-alarm.ini"
    echo "$folder/vexmorn-alarm"
}

# An alarm twelve hours away, so that the real clock never reaches it during a run.
far_hour=$(printf '%02d' $(((10#$(date +%H) + 12) % 24)))
idle_program=$(prepare_program idle "$far_hour" 00)
floor="$build/vexmorn-floor"

# Starts $2 (and its arguments) with the result of bench-launch in file $1; sets $last_pid.
# Extra environment comes from the array `launch_env`.
launch_env=()
start() {
    local result=$1
    shift
    # Each copy has its own runtime and temporary folder, as programs of different users do,
    # so that copies run side by side whatever keeps a program to one copy per user.
    local private
    private=$(mktemp -d "$work/instance.XXXXXX")
    # The environment reaches the program alone (through env, which execs it in turn): a
    # faked clock preloaded into bench-launch would be shared with the program.
    (
        cd "$(dirname "$1")"
        exec "$launch" "$result" env XDG_RUNTIME_DIR="$private" TMPDIR="$private" \
            "${launch_env[@]}" "$@"
    ) >>"$work/programs.log" 2>&1 &
    last_pid=$!
    started+=("$last_pid")
}

# Milliseconds from exec to the window mapped, waiting for bench-launch's result in $1.
mapped_ms() {
    local _
    for _ in $(seq 400); do
        if [ -s "$1" ]; then
            local value
            value=$(cat "$1")
            [ "$value" != timeout ] || return 1
            echo "$value"
            return
        fi
        sleep 0.1
    done
    return 1
}

# "RSS PSS" in KiB of process $1.
memory_kib() { awk '/^Rss:/ {r = $2} /^Pss:/ {p = $2} END {print r, p}' "/proc/$1/smaps_rollup"; }

# CPU milliseconds and context switches of process $1 (all its threads, also those that end
# meanwhile) over $2 seconds, written as "MS SWITCHES" to file $3.
perf_over() {
    local raw
    raw="$(dirname "$3")/perf.$(basename "$3")"
    perf stat -x, -e task-clock,context-switches -p "$1" -o "$raw" -- sleep "$2" >/dev/null 2>&1
    # perf says "<not counted>" for a process that never ran in the window (the helper).
    awk -F, '{v = $1 ~ /not counted/ ? 0 : $1}
        $3 == "task-clock" {ms = v} $3 == "context-switches" {cs = v} END {print ms, cs}' \
        "$raw" >"$3"
}

# "TID NAME SWITCHES" for each thread of process $1 (voluntary and involuntary context switches
# so far; spaces in names become underscores).
thread_switches() {
    local task
    for task in /proc/"$1"/task/*; do
        printf '%s %s %s\n' "${task##*/}" "$(tr ' ' _ <"$task/comm")" \
            "$(awk '/ctxt_switches/ {s += $2} END {print s}' "$task/status")"
    done 2>/dev/null
}

sink_volume() { pactl get-sink-volume "$sink" | sed -n 's/.*front-left: *\([0-9]*\) .*/\1/p'; }

# --- start-up and memory -------------------------------------------------------------------

# The memory readings wait for the first watcher tick; the other start-ups only time the start, so
# that there are enough of them for a median that repeats.
memory_runs=$((runs < 5 ? runs : 5))
say "start-up: $runs runs of each, memory in the first $memory_runs"
: >"$work/startup.floor"
: >"$work/startup.program"
: >"$work/memory.floor"
: >"$work/memory.program"
for run in $(seq "$runs"); do
    for kind in floor program; do
        [ "$kind" = floor ] && binary=$floor || binary=$idle_program
        launch_env=()
        # A window manager now and then leaves a window unmapped: such a start is done again.
        for attempt in 1 2 3; do
            start "$work/mapped" "$binary"
            pid=$last_pid
            ms=$(mapped_ms "$work/mapped") && break
            say "  $kind: no window mapped in attempt $attempt"
            stop_all
            rm -f "$work/mapped"
        done
        [ -s "$work/mapped" ] || die "$kind: no window mapped (see $work/programs.log)"
        rm -f "$work/mapped"
        echo "$ms" >>"$work/startup.$kind"
        if [ "$run" -le "$memory_runs" ]; then
            # Settled: the first watcher tick has run (4 s), the first repaints are done.
            sleep 5
            memory_kib "$pid" >>"$work/memory.$kind"
        else
            sleep 0.5
        fi
        stop_all
    done
    say "  run $run: floor $(tail -n 1 "$work/startup.floor") ms, program $(tail -n 1 "$work/startup.program") ms"
done

# --- waiting and ringing --------------------------------------------------------------------

# Runs $instances copies of each binary from $3 on (started with extra environment
# $launch_env), all at once, waits until `ready` succeeds, then measures each copy and the sound
# server over $1 seconds into files $2.KIND.N (KIND floor or program) and $2.server; for each
# program also its wake-up helper ($2.helper.N, $2.helper-memory.N) and its threads' wake-ups
# ($2.threads.N).
measure_group() {
    local seconds=$1 name=$2 binary i
    shift 2
    local copies=() kinds=()
    for binary in "$@"; do
        for i in $(seq "$instances"); do
            start "$work/mapped.${#copies[@]}" "$binary"
            copies+=("$last_pid")
            [ "$binary" = "$floor" ] && kinds+=(floor) || kinds+=(program)
        done
    done
    for i in "${!copies[@]}"; do
        mapped_ms "$work/mapped.$i" >/dev/null || die "$name: a window did not map"
    done
    ready
    local measurers=() helper n file
    perf_over "$server_pids" "$seconds" "$work/$name.server" &
    measurers+=("$!")
    for i in "${!copies[@]}"; do
        n=$((i % instances + 1))
        file="$work/$name.${kinds[i]}.$n"
        perf_over "${copies[i]}" "$seconds" "$file" &
        measurers+=("$!")
        [ "${kinds[i]}" = program ] || continue
        # Each program's wake-up helper (run by root here, it can arm), with its memory.
        helper=$(pgrep -P "${copies[i]}" -f 'vexmorn-alarm-wake$') || die "$name: no wake-up helper"
        memory_kib "$helper" >"$work/$name.helper-memory.$n"
        perf_over "$helper" "$seconds" "$work/$name.helper.$n" &
        measurers+=("$!")
        thread_switches "${copies[i]}" >"$work/$name.threads-before.$n"
    done
    wait "${measurers[@]}"
    # Each thread's wake-ups over the window, summed by thread name: "NAME SWITCHES".
    for i in "${!copies[@]}"; do
        [ "${kinds[i]}" = program ] || continue
        n=$((i % instances + 1))
        thread_switches "${copies[i]}" |
            awk 'NR == FNR {before[$1] = $3; next} {by[$2] += $3 - before[$1]}
                END {for (n in by) print n, by[n]}' "$work/$name.threads-before.$n" - \
            >"$work/$name.threads.$n"
    done
    ring_check
    stop_all
    rm -f "$work"/mapped.*
}

# Each round: the floors and the programs waiting together, so that whatever else the machine
# does meanwhile weighs on both alike; then, for the sound server's share, the floors alone and
# the programs alone over a shorter window each.
server_seconds=$(((idle_seconds + 3) / 4))
say "waiting: $rounds rounds of $instances floors and $instances programs together over" \
    "${idle_seconds} s, then each alone over ${server_seconds} s"
ready() { sleep 5; }
ring_check() { :; }
launch_env=()
for round in $(seq "$rounds"); do
    measure_group "$idle_seconds" "idle-r$round" "$floor" "$idle_program"
    measure_group "$server_seconds" "alone-floor-r$round" "$floor"
    measure_group "$server_seconds" "alone-program-r$round" "$idle_program"
done

say "ringing: $instances programs ringing over ${ring_seconds} s"
ring_program=$(prepare_program ring 07 00)
# The clock starts at 06:59:57: the first watcher tick, 4 s later, is inside 07:00 and rings.
launch_env=(LD_PRELOAD="$faketime_lib" FAKETIME="@$(date +%F) 06:59:57" FAKETIME_DONT_FAKE_MONOTONIC=1)
ready() {
    local _
    for _ in $(seq 200); do
        [ "$(pactl list short sink-inputs | wc -l)" -ge "$instances" ] && break
        sleep 0.1
    done
    [ "$(pactl list short sink-inputs | wc -l)" -ge "$instances" ] || die "the programs did not ring"
    sleep 1
}
# Every program must still be ringing at the end, or the figure would be partly idle.
ring_check() {
    [ "$(pactl list short sink-inputs | wc -l)" -ge "$instances" ] ||
        die "a program stopped ringing during the measurement"
}
measure_group "$ring_seconds" ring "$ring_program"
launch_env=()

# --- ring/snooze cycles -----------------------------------------------------------------------

say "memory over $cycles ring/snooze cycles (one more to warm up)"
cycle_program=$(prepare_program cycles 07 00)
clock_file="$work/faketime"
# The program's clock runs at real speed from an offset that the bench moves to the next alarm
# minute after each snooze.
set_fake_time() { printf "%+d\n" $(($1 - $(date +%s))) >"$clock_file"; }
alarm=$(date -d "$(date +%F) 07:00:00" +%s)
set_fake_time $((alarm - 3))
launch_env=(LD_PRELOAD="$faketime_lib" FAKETIME_TIMESTAMP_FILE="$clock_file" FAKETIME_NO_CACHE=1
    FAKETIME_DONT_FAKE_MONOTONIC=1)
pactl set-sink-volume "$sink" 30000
start "$work/mapped.cycles" "$cycle_program"
pid=$last_pid
mapped_ms "$work/mapped.cycles" >/dev/null || die "the program's window did not map"
launch_env=()
window=$(xdotool search --all --onlyvisible --pid "$pid" --name '^Vexmorn Alarm$' | head -n 1)
[ -n "$window" ] || die "the program's window is not found"
xdotool windowactivate --sync "$window" 2>/dev/null || true

# Waits up to $2 seconds until `$1` succeeds.
wait_until() {
    local deadline=$(($(date +%s) + $2))
    until eval "$1"; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}
ringing() { local v; v=$(sink_volume); [ "$v" != 0 ] && [ "$v" != 30000 ]; }
snoozed() { [ "$(sink_volume)" = 0 ]; }

snooze=8
baseline=""
for cycle in $(seq 0 "$cycles"); do
    wait_until ringing 15 ||
        die "cycle $cycle: no ring (volume $(sink_volume), clock offset $(cat "$clock_file"), alarm $(date -d "@$alarm" +%T))"
    xdotool key Return
    if ! wait_until snoozed 2; then
        xdotool windowactivate --sync "$window" 2>/dev/null || true
        xdotool key Return
        wait_until snoozed 5 || die "cycle $cycle: Enter did not snooze"
    fi
    # The volume drops before the snooze reads the clock for the next alarm: give it time to,
    # well within the four seconds to the next watcher tick.
    sleep 1
    alarm=$((alarm + snooze * 60))
    set_fake_time $((alarm + 1))
    [ "$snooze" -ge 4 ] && snooze=$((snooze - 2))
    if [ "$cycle" = 0 ]; then
        baseline=$(memory_kib "$pid")
    elif [ $((cycle % 10)) = 0 ]; then
        say "  cycle $cycle: RSS PSS $(memory_kib "$pid") KiB"
    fi
done
sleep 1
final=$(memory_kib "$pid")
stop_all

# --- instructions per tick ------------------------------------------------------------------

say "instructions per tick under callgrind ($ticks ticks each)"
printf '%s\r\n%s' "$far_hour" 00 >"$work/ticks.ini"
instructions() {
    local out="$work/callgrind.$1"
    (cd "$build" && valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" \
        ./bench-tick-cost "$1" "$ticks" "$work/ticks.ini") >>"$work/callgrind.log" 2>&1 ||
        die "callgrind run $1 failed (see $work/callgrind.log)"
    awk -v n="$ticks" '/^totals:/ {printf "%.0f\n", $2 / n}' "$out"
}
ir_floor_clock=$(instructions floor-clock)
ir_clock=$(instructions clock)
ir_watcher=$(instructions watcher)

# --- the table -------------------------------------------------------------------------------

# column N FILE...: the median of column N over the lines of the files.
column() {
    local c=$1
    shift
    cat "$@" | awk -v c="$c" '{print $c}' | median
}
ratio() { awk -v f="$1" -v p="$2" 'BEGIN {if (f > 0) printf "%.2fx", p / f; else print "-"}'; }
row() { printf '%-44s %14s %14s %8s\n' "$1" "$2" "$3" "${4:-$(ratio "$2" "$3")}"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
per_second() { awk -v n="$1" -v s="$2" 'BEGIN {printf "%.2f", n / s}'; }

startup_floor=$(column 1 "$work/startup.floor")
startup_program=$(column 1 "$work/startup.program")
rss_floor=$(column 1 "$work/memory.floor")
rss_program=$(column 1 "$work/memory.program")
pss_floor=$(column 2 "$work/memory.floor")
pss_program=$(column 2 "$work/memory.program")
# Every round's files whose names end in $1: "idle-r1.floor.1"... for ".floor.[0-9]*".
rounds_of() {
    local r
    for r in $(seq "$rounds"); do
        ls "$work/idle-r$r"$1
    done
}
# What the server spends for one program beyond what it spends beside the floors, in round $1,
# scaled to the waiting window (ms).
caused_in() {
    awk -v f="$(column 1 "$work/alone-floor-r$1.server")" \
        -v p="$(column 1 "$work/alone-program-r$1.server")" \
        -v n="$instances" -v k="$(awk -v i="$idle_seconds" -v s="$server_seconds" 'BEGIN {print i / s}')" \
        'BEGIN {printf "%.2f\n", (p - f) / n * k}'
}
# The medians of the first two columns over every round's files ending in $1.
round_medians() {
    local files
    mapfile -t files < <(rounds_of "$1")
    echo "$(column 1 "${files[@]}") $(column 2 "${files[@]}")"
}
read -r idle_cpu_floor idle_cs_floor < <(round_medians '.floor.[0-9]*')
read -r idle_cpu_program idle_cs_program < <(round_medians '.program.[0-9]*')
server_floor=$(column 1 "$work"/alone-floor-r*.server)
server_program=$(column 1 "$work"/alone-program-r*.server)
caused=$(for r in $(seq "$rounds"); do caused_in "$r"; done | median)
with_server=$(awk -v c="$idle_cpu_program" -v s="$caused" 'BEGIN {printf "%.2f", c + s}')
# The figures of each round, floor and program with the server's share: how far the median
# can be trusted.
round_rows=$(for r in $(seq "$rounds"); do
    awk -v r="$r" -v f="$(column 1 "$work/idle-r$r".floor.[0-9]*)" \
        -v p="$(column 1 "$work/idle-r$r".program.[0-9]*)" -v c="$(caused_in "$r")" \
        'BEGIN {printf "%s %.2f %.2f\n", r, f, p + c}'
done)
# Each thread's wake-ups while waiting, by name: the median over the programs and rounds.
thread_rows=$(for r in $(seq "$rounds"); do cat "$work/idle-r$r".threads.[0-9]*; done |
    awk -v s="$idle_seconds" '{v[$1] = v[$1] " " $2 / s} END {for (n in v) print n v[n]}' |
    sort | while read -r name values; do
        printf '%s %s\n' "$name" "$(tr ' ' '\n' <<<"$values" | median)"
    done)
ring_cpu_program=$(column 1 "$work/ring".program.[0-9]*)
ring_cs_program=$(column 2 "$work/ring".program.[0-9]*)
server_ring=$(column 1 "$work/ring.server")
read -r helper_cpu helper_cs < <(round_medians '.helper.[0-9]*')
read -r helper_rss helper_pss < <(round_medians '.helper-memory.[0-9]*')
read -r base_rss base_pss <<<"$baseline"
read -r final_rss final_pss <<<"$final"
# The floor ringing would be the floor waiting, over the ring's window.
ring_cpu_floor=$(awk -v c="$idle_cpu_floor" -v i="$idle_seconds" -v r="$ring_seconds" \
    'BEGIN {printf "%.2f", c * r / i}')

echo
echo "Vexmorn Alarm against the floor on $server_name (median of $runs start-ups, of the memory"
echo "of $memory_runs; of $instances instances of each, waiting together in $rounds rounds, and of"
echo "$instances ringing), $(date '+%F %T'), $(nproc) cores"
echo
row "figure" "floor" "program" "ratio"
row "exec to window mapped (ms)" "$startup_floor" "$startup_program"
row "RSS after start-up (MiB)" "$(mib "$rss_floor")" "$(mib "$rss_program")"
row "PSS after start-up (MiB)" "$(mib "$pss_floor")" "$(mib "$pss_program")"
row "CPU while waiting, ${idle_seconds} s (ms)" "$idle_cpu_floor" "$idle_cpu_program"
row "  server's CPU, all $instances alone, ${server_seconds} s (ms)" "$server_floor" "$server_program" "-"
row "  CPU while waiting + server CPU caused (ms)" "$idle_cpu_floor" "$with_server"
while read -r r f p; do
    row "    round $r" "$f" "$p"
done <<<"$round_rows"
row "wake-ups while waiting (switches/s)" "$(per_second "$idle_cs_floor" "$idle_seconds")" \
    "$(per_second "$idle_cs_program" "$idle_seconds")"
while read -r name rate; do
    row "  thread $name (switches/s)" "-" "$(printf '%.2f' "$rate")" "-"
done <<<"$thread_rows"
row "wake-up helper: CPU while waiting (ms)" "-" "$helper_cpu" "-"
row "  its wake-ups while waiting (switches/s)" "-" "$(per_second "$helper_cs" "$idle_seconds")" "-"
row "  its RSS and PSS (MiB)" "-" "$(mib "$helper_rss") $(mib "$helper_pss")" "-"
row "CPU while ringing, ${ring_seconds} s (ms; floor waits)" "$ring_cpu_floor" "$ring_cpu_program"
row "  ringing CPU, share of one core" "-" \
    "$(awk -v ms="$ring_cpu_program" -v s="$ring_seconds" 'BEGIN {printf "%.2f%%", ms / s / 10}')" "-"
row "  wake-ups while ringing (switches/s)" "-" "$(per_second "$ring_cs_program" "$ring_seconds")" "-"
row "  sound server's CPU meanwhile, all $instances (ms)" "-" "$server_ring" "-"
row "RSS after warm-up cycle (MiB)" "-" "$(mib "$base_rss")" "-"
row "RSS after $cycles more ring/snooze cycles (MiB)" "-" "$(mib "$final_rss")" "-"
row "  RSS growth over $cycles cycles (KiB)" "-" "$((final_rss - base_rss))" "-"
row "  PSS growth over $cycles cycles (KiB)" "-" "$((final_pss - base_pss))" "-"
row "instructions per clock tick (with repaint)" "$ir_floor_clock" "$ir_clock"
row "instructions per watcher tick (waiting)" "-" "$ir_watcher" "-"
echo
awk -v sf="$startup_floor" -v sp="$startup_program" -v rf="$rss_floor" -v rp="$rss_program" \
    -v cf="$idle_cpu_floor" -v cp="$with_server" -v wf="$idle_cs_floor" -v wp="$idle_cs_program" \
    -v is="$idle_seconds" -v ring="$ring_cpu_program" -v rs="$ring_seconds" \
    -v growth="$((final_rss - base_rss))" -v hcs="$helper_cs" \
    -v bus="$(awk '$1 == "QDBusConnection" {print $2}' <<<"$thread_rows")" 'BEGIN {
    verdict("start-up <= 1.2x floor", sp <= 1.2 * sf)
    verdict("RSS <= 1.2x floor", rp <= 1.2 * rf)
    verdict("CPU while waiting + server CPU caused <= 1.1x floor", cp <= 1.1 * cf)
    verdict("wake-ups while waiting <= floor + 1/s", wp / is <= wf / is + 1)
    verdict("CPU while ringing <= 0.5% of a core", ring / rs / 10 <= 0.5)
    verdict("RSS growth over the cycles < 1 MiB", growth < 1024)
    verdict("no wake-ups of the wake-up helper while waiting", hcs == 0)
    if (bus != "")
        verdict("no wake-ups of the bus thread while waiting", bus == 0)
}
function verdict(what, met) { printf "target %-52s %s\n", what, met ? "met" : "MISSED" }'

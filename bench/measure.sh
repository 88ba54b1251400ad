#!/usr/bin/env bash
# Usage: with-pulse.sh with-x.sh measure.sh BUILD_DIR
#
# Measures the floor (a bare Qt window with a 1 Hz label clock) and the alarm program side by
# side, with the sound server's own cost, and prints one table. Started by bench/run.sh under
# the rig of the chosen sound server (with-pulse.sh or with-pipewire.sh), which builds
# BUILD_DIR and sets:
#   BENCH_RUNS       start-up runs of each program (median)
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

say "start-up and memory: $runs runs of each"
: >"$work/startup.floor"
: >"$work/startup.program"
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
        # Settled: the first watcher tick has run (4 s), the first repaints are done.
        sleep 5
        echo "$ms $(memory_kib "$pid")" >>"$work/startup.$kind"
        stop_all
    done
    say "  run $run: floor $(tail -n 1 "$work/startup.floor"), program $(tail -n 1 "$work/startup.program")"
done

# --- waiting and ringing --------------------------------------------------------------------

# Runs $instances copies of $3 at once (started with extra environment $launch_env), waits
# until `ready` succeeds, then measures each copy and the sound server over $1 seconds into
# files $2.N and $2.server. Floors and programs are measured apart, so that what the server
# spends in each window is what that kind of program costs it.
measure_group() {
    local seconds=$1 name=$2 binary=$3 i
    local copies=()
    for i in $(seq "$instances"); do
        start "$work/mapped.$i" "$binary"
        copies+=("$last_pid")
    done
    for i in $(seq "$instances"); do
        mapped_ms "$work/mapped.$i" >/dev/null || die "$name: a window did not map"
    done
    ready
    local measurers=()
    for i in $(seq "$instances"); do
        perf_over "${copies[i - 1]}" "$seconds" "$work/$name.$i" &
        measurers+=("$!")
    done
    perf_over "$server_pids" "$seconds" "$work/$name.server" &
    measurers+=("$!")
    # Each program's wake-up helper (run by root here, it can arm), with its memory; the floor
    # has none.
    local helper
    [ "$binary" = "$floor" ] || for i in $(seq "$instances"); do
        helper=$(pgrep -P "${copies[i - 1]}" -f 'vexmorn-alarm-wake$') || die "$name: no wake-up helper"
        memory_kib "$helper" >"$work/$name.helper-memory.$i"
        perf_over "$helper" "$seconds" "$work/$name.helper.$i" &
        measurers+=("$!")
        thread_switches "${copies[i - 1]}" >"$work/$name.threads-before.$i"
    done
    wait "${measurers[@]}"
    # Each thread's wake-ups over the window, summed by thread name: "NAME SWITCHES".
    [ "$binary" = "$floor" ] || for i in $(seq "$instances"); do
        thread_switches "${copies[i - 1]}" |
            awk 'NR == FNR {before[$1] = $3; next} {by[$2] += $3 - before[$1]}
                END {for (n in by) print n, by[n]}' "$work/$name.threads-before.$i" - \
            >"$work/$name.threads.$i"
    done
    ring_check
    stop_all
    rm -f "$work"/mapped.*
}

say "waiting: $rounds rounds of $instances floors, then $instances programs, over ${idle_seconds} s each"
ready() { sleep 5; }
ring_check() { :; }
launch_env=()
for round in $(seq "$rounds"); do
    measure_group "$idle_seconds" "idle-floor-r$round" "$floor"
    measure_group "$idle_seconds" "idle-program-r$round" "$idle_program"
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
rss_floor=$(column 2 "$work/startup.floor")
rss_program=$(column 2 "$work/startup.program")
pss_floor=$(column 3 "$work/startup.floor")
pss_program=$(column 3 "$work/startup.program")
# The files of every round of waiting: rounds_of KIND SUFFIX.
rounds_of() {
    local r
    for r in $(seq "$rounds"); do
        printf '%s\n' "$work/$1-r$r"$2
    done
}
# Program CPU plus the server CPU one program causes, in round $1 (ms).
with_server_in() {
    local f p sf sp
    f=$(column 1 "$work/idle-floor-r$1".[0-9]*)
    p=$(column 1 "$work/idle-program-r$1".[0-9]*)
    sf=$(column 1 "$work/idle-floor-r$1.server")
    sp=$(column 1 "$work/idle-program-r$1.server")
    awk -v f="$f" -v p="$p" -v sf="$sf" -v sp="$sp" -v n="$instances" \
        'BEGIN {printf "%.2f %.2f\n", f, p + (sp - sf) / n}'
}
mapfile -t idle_floor_files < <(for r in $(seq "$rounds"); do ls "$work/idle-floor-r$r".[0-9]*; done)
mapfile -t idle_program_files < <(for r in $(seq "$rounds"); do ls "$work/idle-program-r$r".[0-9]*; done)
idle_cpu_floor=$(column 1 "${idle_floor_files[@]}")
idle_cpu_program=$(column 1 "${idle_program_files[@]}")
idle_cs_floor=$(column 2 "${idle_floor_files[@]}")
idle_cs_program=$(column 2 "${idle_program_files[@]}")
mapfile -t files < <(rounds_of idle-floor .server)
server_floor=$(column 1 "${files[@]}")
mapfile -t files < <(rounds_of idle-program .server)
server_program=$(column 1 "${files[@]}")
# The figures of each round, floor and program with the server's share: how far the median
# can be trusted.
round_rows=$(for r in $(seq "$rounds"); do echo "$r $(with_server_in "$r")"; done)
# Each thread's wake-ups while waiting, by name: the median over the programs and rounds.
thread_rows=$(for r in $(seq "$rounds"); do cat "$work/idle-program-r$r".threads.[0-9]*; done |
    awk -v s="$((idle_seconds))" '{v[$1] = v[$1] " " $2 / s} END {for (n in v) print n v[n]}' |
    sort | while read -r name values; do
        printf '%s %s\n' "$name" "$(tr ' ' '\n' <<<"$values" | median)"
    done)
ring_cpu_program=$(column 1 "$work/ring".[0-9]*)
ring_cs_program=$(column 2 "$work/ring".[0-9]*)
server_ring=$(column 1 "$work/ring.server")
mapfile -t files < <(for r in $(seq "$rounds"); do ls "$work/idle-program-r$r".helper.[0-9]*; done)
helper_cpu=$(column 1 "${files[@]}")
helper_cs=$(column 2 "${files[@]}")
mapfile -t files < <(for r in $(seq "$rounds"); do ls "$work/idle-program-r$r".helper-memory.[0-9]*; done)
helper_rss=$(column 1 "${files[@]}")
helper_pss=$(column 2 "${files[@]}")
read -r base_rss base_pss <<<"$baseline"
read -r final_rss final_pss <<<"$final"
# What the server spends for one program beyond what it spends beside the floors.
caused=$(awk -v p="$server_program" -v f="$server_floor" -v n="$instances" \
    'BEGIN {printf "%.2f", (p - f) / n}')
with_server=$(awk -v c="$idle_cpu_program" -v s="$caused" 'BEGIN {printf "%.2f", c + s}')
# The floor ringing would be the floor waiting, over the ring's window.
ring_cpu_floor=$(awk -v c="$idle_cpu_floor" -v i="$idle_seconds" -v r="$ring_seconds" \
    'BEGIN {printf "%.2f", c * r / i}')

echo
echo "Vexmorn Alarm against the floor on $server_name (median of $runs start-ups; of $instances"
echo "instances run together while waiting, in $rounds rounds, and while ringing), $(date '+%F %T'),"
echo "$(nproc) cores"
echo
row "figure" "floor" "program" "ratio"
row "exec to window mapped (ms)" "$startup_floor" "$startup_program"
row "RSS after start-up (MiB)" "$(mib "$rss_floor")" "$(mib "$rss_program")"
row "PSS after start-up (MiB)" "$(mib "$pss_floor")" "$(mib "$pss_program")"
row "CPU while waiting, ${idle_seconds} s (ms)" "$idle_cpu_floor" "$idle_cpu_program"
row "  sound server's CPU meanwhile, all $instances (ms)" "$server_floor" "$server_program" "-"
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

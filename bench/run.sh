#!/usr/bin/env bash
# Usage: bash bench/run.sh [--quick] [--server pulse|pipewire] [--buses] [--runs N]
#                          [--instances N] [--idle S] [--rounds N] [--ring S] [--cycles N]
#                          [--ticks N]
#
# Builds Vexmorn Alarm and the floor in Release (build-bench/), then measures both side by side
# on a private X display and a private sound server's null sink (PulseAudio, or PipeWire with
# --server pipewire), with a session and a system bus with --buses, and prints one table. Takes
# about twenty-five minutes; --quick shortens every window for a first look (its figures are
# rougher). On a shared machine, run it on cores of its own: taskset -c 12-14 bash bench/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

rig=with-pulse.sh
buses=()
export BENCH_RUNS=21 BENCH_INSTANCES=3 BENCH_IDLE=120 BENCH_ROUNDS=3 BENCH_RING=60 BENCH_CYCLES=100
export BENCH_TICKS=20
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) BENCH_RUNS=9 BENCH_IDLE=20 BENCH_ROUNDS=1 BENCH_RING=10 BENCH_CYCLES=5 BENCH_TICKS=5 ;;
    --server)
        case "$2" in
        pulse) rig=with-pulse.sh ;;
        pipewire) rig=with-pipewire.sh ;;
        *) echo "--server takes pulse or pipewire" >&2; exit 2 ;;
        esac
        shift
        ;;
    --buses) buses=("$root/tests/rig/with-dbus.sh") ;;
    --runs) BENCH_RUNS=$2; shift ;;
    --instances) BENCH_INSTANCES=$2; shift ;;
    --idle) BENCH_IDLE=$2; shift ;;
    --rounds) BENCH_ROUNDS=$2; shift ;;
    --ring) BENCH_RING=$2; shift ;;
    --cycles) BENCH_CYCLES=$2; shift ;;
    --ticks) BENCH_TICKS=$2; shift ;;
    *) echo "unknown option $1 (see the top of $0)" >&2; exit 2 ;;
    esac
    shift
done

bash "$root/scripts/setup.sh"
build="$root/build-bench"
cmake -S "$root" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DVEXMORN_BENCH=ON \
    >/dev/null
cmake --build "$build" -j2 --target vexmorn-alarm vexmorn-floor bench-tick-cost bench-launch \
    >/dev/null

# The PulseAudio rig's low-latency reader of the null sink would be most of the server's CPU.
export VEXMORN_RIG_KEEPER=no
exec "$root/tests/rig/$rig" "$root/tests/rig/with-x.sh" "${buses[@]}" "$root/bench/measure.sh" "$build"

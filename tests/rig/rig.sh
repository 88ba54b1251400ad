#!/usr/bin/env bash
# Shared by the rigs, sourced by them: a temporary folder, the processes a rig starts, and
# stopping them all on exit, also when the command or the start-up fails or a signal arrives.

# rig_begin NAME COMMAND...: checks that there is a command and makes the folder $rig.
rig_begin() {
    local name=$1
    shift
    if [ $# -eq 0 ]; then
        echo "usage: $name COMMAND [ARG...]" >&2
        exit 2
    fi
    rig=$(mktemp -d "${TMPDIR:-/tmp}/vexmorn-$name.XXXXXX")
    pids=()
    trap rig_stop EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

rig_stop() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$rig"
}

# rig_run COMMAND...: runs the command and exits with its status. In the background, so that a
# signal stops the rig at once rather than after the command; the command is then stopped
# first. Not exec: the trap must outlive the command.
rig_run() {
    "$@" <&0 &
    local command=$!
    pids=("$command" "${pids[@]}")
    local status=0
    wait "$command" || status=$?
    exit "$status"
}

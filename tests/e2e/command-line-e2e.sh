#!/usr/bin/env bash
# Usage: with-pulse.sh with-x.sh command-line-e2e.sh PROGRAM VERSION
#
# The program's options, seen from outside: --help and --version answer without a display,
# anything unknown is refused with the usage without one, whatever else is given, a window
# system that cannot be reached ends with one line and status 1, and Qt's own options still
# start the program.
set -euo pipefail

program=$1
version=${2//./\\.}
: "${DISPLAY:?run me under with-x.sh}"
out=$(mktemp -d "${TMPDIR:-/tmp}/vexmorn-options.XXXXXX")
trap 'rm -rf "$out"' EXIT
passed=0

fail() {
    echo "FAIL: $*"
    echo "--- stdout:"
    cat "$out/stdout"
    echo "--- stderr:"
    cat "$out/stderr"
    exit 1
}

# run DISPLAY SECONDS ARG...: the program's exit status, its output in $out/stdout and
# $out/stderr. DISPLAY "none" takes every way to a display away. A program that opened its
# window does not end by itself: it is stopped after SECONDS, and the status is 124.
run() {
    local display=$1 seconds=$2
    shift 2
    local status=0 unset=()
    [ "$display" = none ] && unset=(-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
    env "${unset[@]}" timeout "$seconds" "$program" "$@" >"$out/stdout" 2>"$out/stderr" ||
        status=$?
    echo "$status"
}

# arguments | display | exit status | the output that holds | this line (extended regex)
while IFS='|' read -r arguments display status stream pattern; do
    read -r -a args <<<"$arguments"
    got=$(run "$display" 20 "${args[@]}")
    [ "$got" = "$status" ] || fail "'$arguments' ended with $got, not $status"
    grep -Eq -- "$pattern" "$out/$stream" || fail "'$arguments': no line /$pattern/ on $stream"
    if [ "$stream" = stdout ]; then other=stderr; else other=stdout; fi
    [ ! -s "$out/$other" ] || fail "'$arguments' wrote on $other"
    echo "ok: '$arguments' ends with $status and writes /$pattern/ on $stream only"
    passed=$((passed + 1))
done <<TABLE
--help|none|0|stdout|^Usage: .*vexmorn-alarm \[options\]$
-h|none|0|stdout|^  -v, --version +Show the version\.$
--version|none|0|stdout|^vexmorn-alarm $version$
-v|none|0|stdout|^vexmorn-alarm $version$
-reverse --version|none|0|stdout|^vexmorn-alarm $version$
--bogus|none|1|stderr|^vexmorn-alarm: Unknown option 'bogus'\.$
--bogus --help|none|1|stderr|^vexmorn-alarm: Unknown option 'bogus'\.$
--version -x|none|1|stderr|^  -h, --help +Show this help\.$
tomorrow|none|1|stderr|^vexmorn-alarm: Unexpected argument 'tomorrow'\.$
-platform offscreen tomorrow|none|1|stderr|^vexmorn-alarm: Unexpected argument 'tomorrow'\.$
-platform nosuch|x|1|stderr|^vexmorn-alarm: cannot open a window: .*"nosuch"
-display :9731|x|1|stderr|^vexmorn-alarm: cannot open a window: .*:9731$
|none|1|stderr|^vexmorn-alarm: cannot open a window: 
TABLE

# A window system that cannot be reached is told of in that one line, not in Qt's advice.
for arguments in "-platform nosuch" "-display :9731" ""; do
    read -r -a args <<<"$arguments"
    if [ -n "$arguments" ]; then display=x; else display=none; fi
    run "$display" 20 "${args[@]}" >/dev/null
    [ "$(wc -l <"$out/stderr")" -eq 1 ] || fail "'$arguments' wrote more than one line"
    echo "ok: '$arguments' says why in one line"
    passed=$((passed + 1))
done

# Qt's options are Qt's: the program starts with them and runs until it is stopped.
status=$(run x 5 -platform offscreen -reverse)
[ "$status" = 124 ] || fail "with Qt's -platform and -reverse the program ended with $status"
echo "ok: with Qt's -platform and -reverse the program starts"
passed=$((passed + 1))

echo "$passed passed, 0 failed"

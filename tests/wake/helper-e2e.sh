#!/usr/bin/env bash
# Usage: helper-e2e.sh HELPER   (as root)
#
# The wake-up helper alone, run by the plain user "nobody" from a root-owned folder, as an
# installed one is: without the capability it says why in one line and ends; a copy given
# cap_wake_alarm arms a timer on the alarm clock, which /proc/PID/fdinfo shows with its clock
# id (8, CLOCK_REALTIME_ALARM), its flags and the time left, expires, disarms, holds no other
# capability, and ends when its input closes or the program that started it dies.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root to switch to the user nobody and to setcap"; exit 77; }

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 755 "$work"
install -m 755 "$1" "$work/plain"
install -m 755 "$1" "$work/capable"
setcap cap_wake_alarm+ep "$work/capable"
passed=0
fail() {
    echo "FAIL: $*"
    exit 1
}
ok() {
    echo "ok: $*"
    passed=$((passed + 1))
}

echo "== without the capability: one error line, status 1"
status=0
output=$(runuser -u nobody -- "$work/plain" </dev/null) || status=$?
[ "$status" -eq 1 ] || fail "status $status"
[ "$output" = "error no permission to set a wake-up timer (the helper lacks the capability cap_wake_alarm)" ] ||
    fail "it said: $output"
ok "without the capability: \"$output\", status 1"

echo "== with the capability, as nobody"
coproc helper { exec runuser -u nobody -- "$work/capable"; }
# runuser stays the helper's parent.
runuser_pid=$helper_PID
answer() {
    local line
    read -r -t 5 line <&"${helper[0]}" || fail "no answer from the helper"
    echo "$line"
}
order() { echo "$1" >&"${helper[1]}"; }
[ "$(answer)" = ready ] || fail "not ready"
pid=$(pgrep -P "$runuser_pid" -x capable) || fail "no helper process"
[ "$(stat -c %U "/proc/$pid")" = nobody ] || fail "the helper does not run as nobody"

# The descriptor of its timer, and a field of its fdinfo.
timer_fd=$(find "/proc/$pid/fd" -lname 'anon_inode:\[timerfd\]' -printf '%f\n')
[ -n "$timer_fd" ] || fail "no timer descriptor"
timer() { sed -n "s/^$1: *//p" "/proc/$pid/fdinfo/$timer_fd"; }
seconds_left() { timer it_value | sed 's/^(\([0-9]*\), .*/\1/'; }

order "arm 3600"
armed=$(answer)
now=$(date +%s)
[[ $armed =~ ^armed\ ([0-9]+)$ ]] || fail "answer to arm: $armed"
expiry=${BASH_REMATCH[1]}
[ $((expiry - now)) -ge 3599 ] && [ $((expiry - now)) -le 3600 ] ||
    fail "armed for $expiry, $((expiry - now)) s from now"
[ "$(timer clockid)" = 8 ] || fail "clock id $(timer clockid)"
# TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET
[ "$(timer 'settime flags')" = 03 ] || fail "settime flags $(timer 'settime flags')"
left=$(seconds_left)
[ "$left" -ge 3597 ] && [ "$left" -le 3600 ] || fail "$left s left"
ok "armed: clock id 8 (the alarm clock), absolute and cancelled by a clock change, $left s left"

caps=$(grep '^Cap\(Prm\|Eff\)' "/proc/$pid/status" | awk '{print $2}' | tr '\n' ' ')
# CAP_WAKE_ALARM is capability 35: permitted, not effective while waiting.
[ "$caps" = "0000000800000000 0000000000000000 " ] || fail "capabilities permitted, effective: $caps"
ok "while waiting it holds cap_wake_alarm only, and not effective"

order "arm 2"
[[ $(answer) =~ ^armed\ [0-9]+$ ]] || fail "not armed"
start=$(date +%s.%N)
[ "$(answer)" = expired ] || fail "did not expire"
took=$(echo "$(date +%s.%N) - $start" | bc)
[ "$(echo "$took > 1.8 && $took < 3" | bc)" -eq 1 ] || fail "expired after $took s"
ok "armed 2 s ahead, it says expired after $took s"

order "arm 0"
[[ $(answer) =~ ^armed\ [0-9]+$ ]] || fail "not armed"
[ "$(answer)" = expired ] || fail "0 s did not expire at once"
ok "0 s from now expires at once"

# Seconds from 0 to ten years: beyond that, and below 0, refused without arming (no overflow
# of the expiry in the one program with a capability).
for seconds in -5 316224001 9223372036854775807 -9223372036854775808; do
    order "arm $seconds"
    [[ $(answer) == "error seconds out of range (0 to 316224000): $seconds" ]] ||
        fail "arm $seconds was not refused"
done
order "arm 316224000"
[[ $(answer) =~ ^armed\ [0-9]+$ ]] || fail "ten years not armed"
left=$(seconds_left)
[ "$left" -ge 316223990 ] && [ "$left" -le 316224000 ] || fail "$left s left for ten years"
ok "seconds below 0 or beyond ten years are refused; ten years arm"

# An order over 4 KiB is dropped up to its newline: the text after it in that line is no
# order, the next line is.
{ head -c 5000 /dev/zero | tr '\0' x; printf 'arm 1\narm 3600\n'; } >&"${helper[1]}"
[ "$(answer)" = "error an order longer than 4096 bytes, dropped" ] || fail "the long order not told"
[[ $(answer) =~ ^armed\ [0-9]+$ ]] || fail "the next order was not obeyed"
left=$(seconds_left)
[ "$left" -ge 3597 ] && [ "$left" -le 3600 ] || fail "$left s left: the dropped line's tail was obeyed"
! read -r -t 2 line <&"${helper[0]}" || fail "after the long order it said: $line"
ok "an order over 4 KiB is dropped to its newline; the next is obeyed"

# fdinfo cannot show this: an alarm timer's it_value keeps counting down to its old expiry
# after it is disarmed. Its silence does.
order "arm 1"
answer >/dev/null
order "disarm"
[ "$(answer)" = disarmed ] || fail "not disarmed"
! read -r -t 2 line <&"${helper[0]}" || fail "a disarmed timer said: $line"
ok "disarmed: the timer does not go off"

order "arm soon"
[ "$(answer)" = "error not a number of seconds: soon" ] || fail "a bad order was not refused"
ok "a bad order is answered with an error line"

eval "exec ${helper[1]}>&-"
timeout 3 tail --pid="$pid" -f /dev/null || fail "it did not end when its input closed"
ok "it ends when its input closes"

echo "== the program that started it killed while its input stays open"
mkfifo "$work/orders"
runuser -u nobody -- "$work/capable" <"$work/orders" >"$work/answers" &
parent=$!
exec {keep}>"$work/orders"
for _ in $(seq 50); do
    grep -q ready "$work/answers" 2>/dev/null && break
    sleep 0.1
done
pid=$(pgrep -P "$parent" -x capable) || fail "no helper process"
kill -KILL "$parent"
wait "$parent" 2>/dev/null || true
timeout 3 tail --pid="$pid" -f /dev/null || fail "it outlived the program that started it"
exec {keep}>&-
ok "it ends when the program that started it dies"

echo "$passed passed, 0 failed"

#!/usr/bin/env bash
# Usage: with-pulse.sh with-gnome.sh desktop-e2e.sh PROGRAM   (or with-kwin.sh, with-sway.sh)
#
# The program on a real Wayland desktop, started as its package starts it (Qt's choice of
# platform, no Wayland plugin installed) while the person works in another window, watched
# through the desktop's own view of the windows (the desktop_* helpers of the rig).
set -euo pipefail

program=$(realpath "$1")
sounds="$(dirname "$program")/Beep"
sink=${VEXMORN_PULSE_SINK:?run me under with-pulse.sh}
# shellcheck source=tests/rig/gnome-lib.sh
source "${VEXMORN_DESKTOP_LIB:?run me under a desktop rig}"
here=$(dirname "$(realpath "$0")")
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

other_log="$work/other.log"
GDK_BACKEND=wayland /usr/bin/python3 -u "$here/other-window.py" >"$other_log" 2>&1 &
other_pid=$!
helpers+=("$other_pid")
keys_in_other() { grep -c "^key $1\$" "$other_log" || true; }
state() { desktop_state '^Vexmorn Alarm$'; }
# wait_state PATTERN SECONDS: until the window's state matches.
wait_state() {
    for _ in $(seq $(($2 * 10))); do
        state | grep -qE "$1" && return 0
        sleep 0.1
    done
    return 1
}
# wait_ring WHERE: until the ring's first step takes the volume from 30000. The clock is set two
# seconds before the minute, and the watcher ticks every four: at most six seconds, and a margin.
wait_ring() {
    wait_until '[ "$(sink_volume)" != 30000 ]' 8 || fail "no ring$1"
}
# The person goes back to the other window and types a line there.
work_in_other() {
    desktop_activate '^Other$'
    sleep 0.4
    desktop_keys e c h o Return
    sleep 0.4
}

# The person types in the other window, a key every 200 ms, until stop_typing.
typist=""
start_typing() {
    (while :; do
        desktop_keys a
        sleep 0.2
    done) >/dev/null 2>&1 &
    typist=$!
    helpers+=("$typist")
}
stop_typing() {
    kill "$typist" 2>/dev/null || true
    wait "$typist" 2>/dev/null || true
}
# wait_volume VOLUME: until the sink's volume is that, at most 3 s.
wait_volume() {
    for _ in $(seq 60); do
        [ "$(sink_volume)" = "$1" ] && return 0
        sleep 0.05
    done
    return 1
}
# Where the desktop shows notifications (GNOME here), the ring's is the way to answer it.
notifications=no
if declare -F desktop_notification >/dev/null; then notifications=yes; fi
# The ring is seen: the window focused or marked, or the ring's notification shown.
seen() {
    state | grep -qE 'attention=true|focused=true' && return 0
    [ $notifications = yes ] && desktop_notification '^Alarm' >/dev/null 2>&1
}
# What Qt wrote to the program's standard error from line $1 on: its logging categories
# ("qt.qpa.wayland: ...") and its classes' own warnings ("QObject::connect: ...").
qt_said() { tail -n +"$1" "$work/output.log" | grep -E '^qt\.|^Q[A-Za-z]+::|[Pp]latform plugin' || true; }
lines_said() { wc -l <"$work/output.log"; }
# launch_token: the activation token a launcher in the other window (GTK, natively) gets from
# the desktop for a program it starts now, the person having just typed there.
launch_token() {
    local asked
    asked=$(grep -c '^launch ' "$other_log" || true)
    kill -USR1 "$other_pid"
    for _ in $(seq 50); do
        [ "$(grep -c '^launch ' "$other_log")" -gt "$asked" ] && break
        sleep 0.1
    done
    sed -n 's/^launch //p' "$other_log" | tail -n 1
}
# second_start FOLDER [launcher]: a second start while the window is out of sight, without a
# launcher's activation token or from the launcher in the other window, with the token it got;
# what it says must be what the desktop shows.
second_start() {
    desktop_minimize '^Vexmorn Alarm$'
    work_in_other
    local heard_before=0 said shown token=""
    [ ! -f "$work/focus-events.log" ] || heard_before=$(wc -l <"$work/focus-events.log")
    if [ $# -gt 1 ]; then
        token=$(launch_token)
        [ -n "$token" ] || fail "the launcher got no activation token"
    fi
    (cd "$1" && XDG_ACTIVATION_TOKEN=$token ./vexmorn-alarm) >"$work/second.log" 2>&1 || fail "the second start failed: $(cat "$work/second.log")"
    sleep 1
    said=$(cat "$work/second.log")
    shown=$(state)
    case "$shown" in
    *focused=true*) [ "$said" = "vexmorn-alarm: already running; its window was brought to the front" ] ||
        fail "the window came to the front, but the second start said: $said" ;;
    *attention=true*) [ "$said" = "vexmorn-alarm: already running; the desktop kept the focus elsewhere; its window is marked for attention" ] ||
        fail "the window is marked, yet the second start said: $said" ;;
    *) [ "$said" = "vexmorn-alarm: already running; its window could not be brought up: this desktop lets no program ask for that; bring it up yourself" ] ||
        fail "the window is neither focused nor marked ($shown), yet the second start said: $said" ;;
    esac
    if [ -f "$work/focus-events.log" ] && ! grep -q 'focused=true' <<<"$shown"; then
        local told
        told=$(tail -n +$((heard_before + 1)) "$work/focus-events.log")
        [ -z "$told" ] || fail "a screen reader was told of a focus the window does not have: $told"
    fi
    ok "a second start: $shown; it said: $said"
}

# native_cases FOLDER: the program natively on Wayland (QT_QPA_PLATFORM=wayland; the only way
# without an X server) while the person works in another window: a missed alarm told; a ring,
# which shows as the notification where the desktop has a notification service, else as the
# mark the compositor sets when it refuses the window's own activation; a second start.
native_cases() {
    QT_QPA_PLATFORM=wayland start_movable_app "$1" 06:58:00
    wait_state 'minimized=false' 20 || fail "no native window: $(desktop_windows)"
    echo "== natively on Wayland: a ring missed while the machine slept is told"
    set_clock 08:00:00
    for _ in $(seq 50); do
        grep -q 'missed the alarm of 07:00' "$work/output.log" && break
        sleep 0.1
    done
    grep -q 'missed the alarm of 07:00: the machine was asleep from 06:58 to 08:00' "$work/output.log" ||
        fail "the missed alarm is not told: $(cat "$work/output.log")"
    if [ $notifications = yes ]; then
        local missed
        for _ in $(seq 50); do
            desktop_notification '^Missed alarm 07:00$' >/dev/null 2>&1 && break
            sleep 0.1
        done
        sleep 3
        missed=$(desktop_notification '^Missed alarm 07:00$') || fail "no notice of the missed alarm"
        # Told, with no button: it only tells.
        [[ $missed == *"| The machine was asleep from 06:58 to 08:00. |"*"actions=" ]] ||
            fail "the missed alarm's notice reads: $missed"
        ok "the missed alarm's notice is shown, and stays: $missed"
    else
        ok "the missed alarm is told on standard error"
    fi

    echo "== natively on Wayland: a ring while the person works in another window"
    pactl set-sink-volume "$sink" 30000
    desktop_minimize '^Vexmorn Alarm$'
    work_in_other
    set_clock "tomorrow 06:59:58"
    wait_ring " natively"
    sleep 1.5
    state | grep -q 'focused=false' || fail "the native ring took the keyboard: $(state)"
    if [ $notifications = yes ]; then
        listed=$(desktop_notifications)
        [ "$listed" = "Alarm 07:00" ] || fail "the native ring is listed as '$listed', not once"
        ok "the ring's notification is the one entry, in the place of the missed alarm's notice: $listed"
        echo "== natively on Wayland: a click on the notification"
        desktop_notification_click '^Alarm 07:00$'
        # The window comes up, or the notification, which the click took away, comes again.
        local came=""
        for _ in $(seq 30); do
            state | grep -q 'focused=true' && came=window && break
            desktop_notification '^Alarm 07:00$' >/dev/null 2>&1 && came=notification && break
            sleep 0.1
        done
        case $came in
        window) ok "the click brings the window up ($(state))" ;;
        notification)
            sleep 1
            state | grep -q 'focused=false' || fail "the window came up after the notification was shown again: $(state)"
            shown=$(desktop_notification '^Alarm 07:00$') || fail "the notification shown again went away"
            grep -q 'actions=Snooze' <<<"$shown" || fail "the notification shown again has no Snooze: $shown"
            ok "the click left the window down ($(state)): its notification is shown again, with Snooze" ;;
        *) fail "after the click neither the window nor the notification is there: $(state); listed: $(desktop_notifications)" ;;
        esac
        desktop_notification_click '^Alarm 07:00$' Snooze
        wait_volume 0 || fail "the notification's Snooze did not snooze: $(sink_volume)"
        ok "its Snooze snoozes"
    else
        state | grep -q 'attention=true' || fail "the native ring is not marked: $(state)"
        ok "the window is marked ($(state))"
        desktop_activate '^Vexmorn Alarm$'
        wait_state 'focused=true' 5 || fail "the native window does not take the focus: $(state)"
        sleep 1.1
        desktop_keys Return
        wait_volume 0 || fail "Enter in the native window did not snooze: $(sink_volume)"
        ok "Enter snoozes once the person is at the window"
    fi

    echo "== natively on Wayland: a second start without a launcher's token says what happened"
    second_start "$1"

    echo "== natively on Wayland: a second start from a launcher, with its activation token"
    second_start "$1" launcher
    # sway marks a window on a workspace out of sight rather than switch to it.
    if [ "${XDG_CURRENT_DESKTOP:-}" = sway ]; then
        state | grep -q 'attention=true' || fail "the launcher's token left no mark: $(state)"
    else
        state | grep -q 'focused=true front=true' || fail "the launcher's token did not bring the window up: $(state)"
    fi
    ok "the launcher's token is handed to the compositor ($(state))"
    # Where the rig's virtual keyboards come and go (sway), Qt warns of the keyboard's repeated
    # leave, as at the ring without an X server; nothing else.
    said=$(qt_said 1 | grep -v '^qt\.qpa\.wayland: Ignoring unexpected wl_keyboard\.leave event' || true)
    [ -z "$said" ] || fail "Qt natively: $said"
    ok "natively, nothing from Qt"
    stop_app
}

# As the package runs it: the program chooses the platform from what the session offers.
folder=$(prepare package '07\r\n00')

echo "== start: a window, and nothing from Qt"
pactl set-sink-volume "$sink" 30000
# What a screen reader hears of the focus.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
start_movable_app "$folder" 06:59:00
wait_state 'minimized=false' 20 || fail "no window: $(desktop_windows)"
sleep 1
said=$(qt_said 1)
[ -z "$said" ] || fail "Qt at start: $said"
ok "the window opens ($([ -n "${DISPLAY:-}" ] && echo "an X server at $DISPLAY" || echo "no X server: natively")), nothing from Qt"

if [ -z "${DISPLAY:-}" ]; then
    echo "== natively, without an X server: the ring while the person types elsewhere, and what Qt says"
    desktop_minimize '^Vexmorn Alarm$'
    work_in_other
    start_typing
    heard=$(lines_said)
    set_clock 06:59:58
    wait_ring ""
    sleep 2
    stop_typing
    said=$(qt_said $((heard + 1)))
    [ -z "$said" ] || fail "Qt at the ring: $said"
    ok "nothing from Qt at the ring"
    desktop_activate '^Vexmorn Alarm$'
    wait_state 'focused=true' 5 || fail "the window does not take the focus: $(state)"
    sleep 1.1
    desktop_keys Return
    wait_volume 0 || fail "Enter in the focused window did not snooze: $(sink_volume)"
    # Each virtual keyboard of the rig goes as its keys are typed, and with it the seat's only
    # keyboard: sway then tells the focused window of the leave once more for each program
    # bound to the seat after it (the program's own idle watcher is one), and Qt warns of each
    # but the first. Nothing else.
    said=$(qt_said $((heard + 1)) | grep -v '^qt\.qpa\.wayland: Ignoring unexpected wl_keyboard\.leave event' || true)
    [ -z "$said" ] || fail "Qt, as the person answered the ring: $said"
    ok "Enter snoozes; from Qt only its warning of the keyboard's repeated leave ($(qt_said $((heard + 1)) | wc -l) lines)"
    stop_app
    native_cases "$folder"
    echo "passed: $passed"
    exit 0
fi

echo "== ring while the person types in another window, the alarm window minimized"
/usr/bin/python3 -u "$here/focus-events.py" "$app_pid" >"$work/focus-events.log" 2>&1 &
helpers+=("$!")
desktop_minimize '^Vexmorn Alarm$'
work_in_other
start_typing
for _ in $(seq 50); do
    grep -q listening "$work/focus-events.log" && break
    sleep 0.1
done
heard=$(wc -l <"$work/focus-events.log")
said_before_ring=$(lines_said)
set_clock 06:59:58
wait_ring ""
typed=$(keys_in_other a)
sleep 2
[ "$(keys_in_other a)" -gt "$typed" ] || fail "the keys typed after the ring did not reach the other window"
state | grep -q 'focused=false' || fail "the ring took the keyboard from the person typing: $(state)"
desktop_keys Return space
sleep 0.5
[ "$(sink_volume)" != 0 ] || fail "a key typed for the other window snoozed the ring"
seen || fail "the ring's window is neither marked nor notified: $(state)"
sleep 2
seen || fail "the mark went away by itself: $(state)"
stop_typing
ok "the keys stay with the other window; the ring is seen ($(state))"
said=$(qt_said $((said_before_ring + 1)))
[ -z "$said" ] || fail "Qt at the ring: $said"
ok "nothing from Qt at the ring"
told=$(tail -n +$((heard + 1)) "$work/focus-events.log")
[ -z "$told" ] || fail "a screen reader was told of a focus the window does not have: $told"
ok "a screen reader hears of no focus at the ring"

if [ $notifications = yes ]; then
    # One entry per ring: the notification, no second one for a mark.
    listed=$(desktop_notifications)
    [ "$listed" = "Alarm 07:00" ] || fail "the ring is listed as '$listed', not once"
    echo "== the ring's notification: shown with Snooze, which snoozes"
    shown=$(desktop_notification '^Alarm 07:00$') || fail "no notification at the ring"
    grep -q 'actions=Snooze' <<<"$shown" || fail "the notification has no Snooze: $shown"
    ok "the notification shows, the one entry of the ring: $shown"
    desktop_notification_click '^Alarm 07:00$' Snooze
    wait_volume 0 || fail "the notification's Snooze did not snooze: $(sink_volume)"
    ok "its Snooze snoozes"
    sleep 0.5
    listed=$(desktop_notifications)
    [ -z "$listed" ] || fail "after the snooze the desktop still lists '$listed'"
    state | grep -q 'attention=false' || fail "the mark stays after the snooze: $(state)"
    ok "the snooze leaves nothing listed, and no mark"
else
    echo "== the person comes to the window and answers"
    desktop_activate '^Vexmorn Alarm$'
    wait_state 'focused=true' 5 || fail "the window does not take the focus: $(state)"
    # sway keeps showing the mark for half a second after the focus came.
    sleep 1.1
    state | grep -q 'attention=false' || fail "the mark stays on a focused window: $(state)"
    desktop_keys Return
    wait_volume 0 || fail "Enter in the focused window did not snooze: $(sink_volume)"
    ok "Enter snoozes once the person is at the window"
fi

if [ $notifications = yes ]; then
    echo "== the next ring: a click on the notification brings the window up, and Enter snoozes"
    desktop_minimize '^Vexmorn Alarm$'
    work_in_other
    pactl set-sink-volume "$sink" 30000
    set_clock 07:07:58
    wait_ring " at 07:08"
    desktop_notification '^Alarm 07:08$' >/dev/null || fail "no notification at the second ring"
    # The person sees it and clicks: the focus then is theirs, and takes Enter at once.
    sleep 1.1
    desktop_notification_click '^Alarm 07:08$'
    wait_state 'focused=true front=true attention=false' 5 || fail "the click left the window: $(state)"
    ok "a click on the notification brings the window up, focused ($(state); listed: $(desktop_notifications))"
    desktop_keys Return
    wait_volume 0 || fail "Enter in the window did not snooze: $(sink_volume)"
    ok "Enter snoozes then"
    ring_at=07:13:58
else
    ring_at=07:07:58
fi

echo "== a ring when nobody has typed for a while, as at 07:00 for a sleeper"
desktop_minimize '^Vexmorn Alarm$'
work_in_other
# Longer than the program waits before it counts the person as away.
sleep 16
heard=$(wc -l <"$work/focus-events.log")
pactl set-sink-volume "$sink" 30000
set_clock "$ring_at"
wait_ring " for the person away"
sleep 1.5
if [ "${XDG_CURRENT_DESKTOP:-}" = sway ]; then
    # sway gives an X window the focus only when the person goes to it.
    state | grep -q 'attention=true' || fail "the ring left no mark: $(state)"
    ok "sway marks the window urgent ($(state))"
    desktop_activate '^Vexmorn Alarm$'
    sleep 1.1
else
    state | grep -q 'focused=true front=true' || fail "the window did not come up for the person away: $(state)"
    ok "the window comes up with the keyboard ($(state))"
    tail -n +$((heard + 1)) "$work/focus-events.log" | grep -qE "(push )?button 'Snooze'" ||
        fail "a screen reader is not told of the focus on Snooze: $(tail -n +$((heard + 1)) "$work/focus-events.log")"
    ok "a screen reader is told: $(tail -n +$((heard + 1)) "$work/focus-events.log" | tr '\n' ';')"
fi
desktop_keys Return
wait_volume 0 || fail "Enter did not snooze: $(sink_volume)"
ok "Enter snoozes: Snooze has the focus"

echo "== second start while the window is minimized"
second_start "$folder"

if declare -F desktop_lock >/dev/null; then
    echo "== the next ring on a locked, dark screen, the person away since working in another window"
    desktop_minimize '^Vexmorn Alarm$'
    work_in_other
    desktop_lock
    for _ in $(seq 50); do
        [ "$(desktop_brightness)" = 0 ] && break
        sleep 0.1
    done
    [ "$(desktop_brightness)" = 0 ] || fail "the locked screen is not dark"
    sleep 16
    heard=$(wc -l <"$work/focus-events.log")
    pactl set-sink-volume "$sink" 30000
    set_clock 07:17:58
    wait_ring " on the locked screen"
    lock_alarm="Alarm 07:18"
    for _ in $(seq 30); do
        desktop_lock_notifications | grep -q "$lock_alarm" && break
        sleep 0.1
    done
    sleep 1
    listed=$(desktop_lock_notifications)
    # One source, ours, with one entry.
    [[ $listed =~ ^[^\;]*:\ $lock_alarm$ ]] || fail "the lock screen lists '$listed', not the ring once"
    lit=$(desktop_brightness)
    [ "$lit" != 0 ] || fail "the screen stays dark at the ring"
    ok "the ring lights the locked screen (brightness $lit) and lists its notification ($listed)"
    desktop_keys Return
    sleep 0.5
    [ "$(sink_volume)" != 0 ] || fail "Enter on the locked screen snoozed the ring"
    [ "$(desktop_lock_prompt)" = true ] || fail "Enter on the locked screen did not wake the unlock prompt"
    ok "Enter on the locked screen wakes the unlock prompt; the ring goes on"
    desktop_unlock
    sleep 1
    state | grep -q 'focused=false front=false attention=false minimized=true' ||
        fail "after unlocking the window is not as it was: $(state)"
    shown=$(desktop_notification '^Alarm 07:18$') || fail "after unlocking the notification is gone: $(state)"
    grep -q 'actions=Snooze' <<<"$shown" || fail "after unlocking the notification has no Snooze: $shown"
    typed=$(keys_in_other Return)
    desktop_keys Return
    sleep 0.5
    [ "$(keys_in_other Return)" -gt "$typed" ] || fail "after unlocking Enter did not reach the window used before"
    [ "$(sink_volume)" != 0 ] || fail "after unlocking Enter snoozed the ring"
    ok "after unlocking the window is still minimized, Enter goes to the window used before, the notification waits ($shown)"
    told=$(tail -n +$((heard + 1)) "$work/focus-events.log")
    [ -z "$told" ] || fail "a screen reader was told of a focus the window does not have: $told"
    ok "a screen reader hears of no focus"
fi
said=$(qt_said 1)
[ -z "$said" ] || fail "Qt during the rings: $said"
ok "nothing from Qt during the rings"
stop_app

native=$(prepare native '07\r\n00')
native_cases "$native"

if declare -F desktop_parent >/dev/null; then
    echo "== natively on Wayland: the code dialog belongs to the window, in front of it"
    pactl set-sink-volume "$sink" 30000
    QT_QPA_PLATFORM=wayland start_movable_app "$native" 06:59:57
    wait_state 'minimized=false' 20 || fail "no native window: $(desktop_windows)"
    wait_ring " in the native window"
    desktop_activate '^Vexmorn Alarm$'
    sleep 1.1
    desktop_keys Return
    wait_volume 0 || fail "Enter did not snooze the native window: $(sink_volume)"
    desktop_close '^Vexmorn Alarm$'
    for _ in $(seq 50); do
        desktop_state '^Check$' >/dev/null 2>&1 && break
        sleep 0.1
    done
    [ "$(desktop_parent '^Check$')" = "Vexmorn Alarm" ] ||
        fail "the code dialog is not the window's: $(desktop_parent '^Check$')"
    desktop_state '^Check$' | grep -q 'focused=true front=true' ||
        fail "the code dialog is not in front: $(desktop_state '^Check$')"
    ok "the code dialog is the window's, focused and in front"
    said=$(qt_said 1)
    [ -z "$said" ] || fail "Qt natively at the ring: $said"
    ok "natively, nothing from Qt at the ring"
    stop_app
fi
echo "passed: $passed"

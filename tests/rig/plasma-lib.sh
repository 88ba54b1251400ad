#!/usr/bin/env bash
# Helpers for commands run by with-kwin.sh with KDE Plasma's shell (VEXMORN_KWIN_PLASMA=1),
# sourced by them: KWin's, and the notifications, which only the shell shows. TITLE is a
# regular expression for a notification's summary.

# shellcheck source=tests/rig/kwin-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/kwin-lib.sh"

plasma_notifications() { /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/plasma-notifications.py" "$@"; }
# desktop_notification TITLE: "TITLE | BODY | actions=A,B" of the first popup shown whose
# summary matches; fails when there is none.
desktop_notification() { plasma_notifications show "$1"; }
# desktop_notifications: the summaries of the popups shown, "; " between them.
desktop_notifications() { plasma_notifications titles; }
# desktop_notification_click TITLE [ACTION]: the person clicks the popup's body, which is its
# default action, or its button ACTION. A click on the body goes to the one popup shown, which
# must be TITLE's.
desktop_notification_click() {
    if [ $# -eq 2 ]; then
        plasma_notifications press "$1" "$2"
        return
    fi
    local shown geometry
    shown=$(desktop_notifications)
    if ! [[ $shown =~ $1 ]] || [[ $shown == *"; "* ]]; then
        echo "plasma-lib.sh: the popups shown are '$shown', not $1 alone" >&2
        return 1
    fi
    geometry=$(kwin_script "$kwin_windows_js"' windows.filter(function(w) { return w.notification || w.criticalNotification; }).forEach(function(w) { var g = w.frameGeometry; print(g.x + " " + g.y + " " + g.width + " " + g.height); });')
    read -r x y width height <<<"$geometry"
    # Left of the buttons, below the popup's header: the summary and the body.
    "$VEXMORN_KWIN_KEYS" --click $((x + width / 5)) $((y + height / 2))
}

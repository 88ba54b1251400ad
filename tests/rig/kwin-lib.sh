#!/usr/bin/env bash
# Helpers for commands run by with-kwin.sh, sourced by them; the desktop_* functions are the
# same on every desktop rig. TITLE is a JavaScript regular expression.

# kwin_script JS: runs JS as a KWin script; prints what it prints.
kwin_script() {
    local file mark name
    file=$(mktemp "$XDG_RUNTIME_DIR/script.XXXXXX.js")
    printf '%s\n' "$1" >"$file"
    mark=$(wc -l <"$VEXMORN_KWIN_LOG")
    name=test$RANDOM$RANDOM
    gdbus call --session --dest org.kde.KWin --object-path /Scripting \
        --method org.kde.kwin.Scripting.loadScript "$file" "$name" >/dev/null
    gdbus call --session --dest org.kde.KWin --object-path /Scripting \
        --method org.kde.kwin.Scripting.start >/dev/null
    sleep 0.3
    gdbus call --session --dest org.kde.KWin --object-path /Scripting \
        --method org.kde.kwin.Scripting.unloadScript "$name" >/dev/null
    rm -f "$file"
    tail -n +$((mark + 1)) "$VEXMORN_KWIN_LOG" | sed -n 's/^js: //p'
}
# KWin 6 lists its windows with windowList() and names the focused one activeWindow; KWin 5
# said clientList() and activeClient.
kwin_windows_js='var windows = workspace.windowList ? workspace.windowList() : workspace.clientList();'
# kwin_window TITLE JS: JS with `c` the first window whose caption matches.
kwin_window() {
    kwin_script "$kwin_windows_js var c = windows.filter(function(w) { return /$1/.test(w.caption); })[0]; if (c) { $2 } else { print('no window'); }"
}

desktop_windows() {
    kwin_script "$kwin_windows_js"' windows.forEach(function(c) { print(JSON.stringify(c.caption) + " active=" + c.active + " minimized=" + c.minimized + " attention=" + c.demandsAttention); });'
}
# desktop_state TITLE: "focused=B front=B attention=B minimized=B"; front: above every other
# normal or dialog window that is not minimized.
desktop_state() {
    local state
    state=$(kwin_window "$1" "var shown = windows.filter(function(w) { return (w.normalWindow || w.dialog) && !w.minimized; }).sort(function(a, b) { return a.stackingOrder - b.stackingOrder; });
        print('focused=' + c.active + ' front=' + (shown.length > 0 && shown[shown.length - 1] === c) + ' attention=' + c.demandsAttention + ' minimized=' + c.minimized);")
    [ -n "$state" ] && [ "$state" != "no window" ] && echo "$state"
}
desktop_activate() {
    kwin_window "$1" "c.minimized = false; if (workspace.windowList) { workspace.activeWindow = c; } else { workspace.activeClient = c; }" >/dev/null
}
desktop_minimize() { kwin_window "$1" 'c.minimized = true;' >/dev/null; }
desktop_close() { kwin_window "$1" 'c.closeWindow();' >/dev/null; }
desktop_keys() { "$VEXMORN_KWIN_KEYS" "$@"; }

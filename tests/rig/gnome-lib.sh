#!/usr/bin/env bash
# Helpers for commands run by with-gnome.sh, sourced by them. The desktop_* functions are what
# tests use on every desktop rig; TITLE is a JavaScript regular expression.

geval() { /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/gnome-eval.py" "$1"; }

# meta_window TITLE: JavaScript for the first window whose title matches, as `w`.
meta_window() {
    echo "let w = global.get_window_actors().map(a => a.meta_window).find(w => /$1/.test(w.get_title())); if (!w) throw new Error('no window $1');"
}

# gkey KEYVAL...: keys pressed and released on a virtual keyboard of the compositor, reaching
# whatever window has the keyboard focus (Clutter names: Return, space, a, Shift_L...).
gkey() {
    local js='const {Clutter} = imports.gi; if (!global._testKeyboard) global._testKeyboard = Clutter.get_default_backend().get_default_seat().create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE); let t = GLib.get_monotonic_time();' k
    for k in "$@"; do
        js+=" t += 20000; global._testKeyboard.notify_keyval(t, Clutter.KEY_$k, Clutter.KeyState.PRESSED); t += 20000; global._testKeyboard.notify_keyval(t, Clutter.KEY_$k, Clutter.KeyState.RELEASED);"
    done
    geval "$js true" >/dev/null
}

# The windows bottom to top, with focus, minimized and the attention mark.
desktop_windows() {
    geval 'global.get_window_actors().map(a => a.meta_window).map(w => `${JSON.stringify(w.get_title())} focus=${w.has_focus()} minimized=${w.minimized} attention=${w.demands_attention || w.urgent}`).join(String.fromCharCode(10))'
}
# desktop_state TITLE: "focused=B front=B attention=B minimized=B"; front: above every other
# normal or dialog window that is not minimized.
desktop_state() {
    geval "$(meta_window "$1") let shown = global.get_window_actors().map(a => a.meta_window).filter(v => [0, 3, 4].includes(v.get_window_type()) && !v.minimized);
        'focused=' + w.has_focus() + ' front=' + (shown.length > 0 && shown[shown.length - 1] === w) + ' attention=' + (w.demands_attention || w.urgent) + ' minimized=' + w.minimized"
}
# desktop_activate TITLE: the user brings the window up (Alt+Tab, the overview).
desktop_activate() { geval "$(meta_window "$1") w.activate(global.get_current_time()); true" >/dev/null; }
desktop_minimize() { geval "$(meta_window "$1") w.minimize(); true" >/dev/null; }
# desktop_close TITLE: the window's close button.
desktop_close() { geval "$(meta_window "$1") w.delete(global.get_current_time()); true" >/dev/null; }
# desktop_keys KEY...: Clutter key names, as typed on the keyboard.
desktop_keys() { gkey "$@"; }
# desktop_frame TITLE: the window's frame on screen, "X Y WIDTH HEIGHT".
desktop_frame() { geval "$(meta_window "$1") let r = w.get_frame_rect(); [r.x, r.y, r.width, r.height].join(' ')"; }
# desktop_parent TITLE: the title of the window the dialog is transient for, or "none".
desktop_parent() { geval "$(meta_window "$1") let p = w.get_transient_for(); p ? p.get_title() : 'none'"; }
# desktop_launch_id: a startup id as the desktop's launcher gives a program it starts now.
desktop_launch_id() {
    geval "let c = global.create_app_launch_context(global.display.get_current_time_roundtrip(), -1); c.get_startup_notify_id(Gio.DesktopAppInfo.new_from_filename('/usr/share/applications/org.gnome.Shell.Extensions.desktop') || Gio.AppInfo.create_from_commandline('true', 'Launcher', 0), [])"
}

# Notifications, which only this rig has a service for.
notification_js() {
    echo "let n = Main.messageTray.getSources().flatMap(s => s.notifications).find(n => /$1/.test(n.title)); if (!n) throw new Error('no notification $1');"
}
# desktop_notification TITLE: "TITLE | BODY | urgency=N | actions=A,B" of the first notification
# whose title matches; fails when there is none.
desktop_notification() {
    geval "$(notification_js "$1") [n.title, n.body ?? n.bannerBodyText, 'urgency=' + n.urgency, 'actions=' + n.actions.map(a => a.label).join(',')].join(' | ')"
}
# desktop_notifications: the titles of all notifications the desktop lists, "; " between them.
desktop_notifications() {
    geval 'Main.messageTray.getSources().flatMap(s => s.notifications).map(n => n.title).join("; ")'
}
# desktop_notification_click TITLE [ACTION]: the person clicks the notification, or its button.
desktop_notification_click() {
    if [ $# -eq 1 ]; then
        geval "$(notification_js "$1") n.activate(); true" >/dev/null
    else
        # GNOME 48's actions are objects with activate(); GNOME 43's hold a plain callback.
        geval "$(notification_js "$1") let a = n.actions.find(a => a.label === '$2'); a.activate ? a.activate() : a.callback(); true" >/dev/null
    fi
}

# The lock screen, which needs the display manager the rig plays.
desktop_lock() { geval 'Main.screenShield.lock(true); true' >/dev/null; }
# Unlocking as a password would: the unlock prompt goes first, as it would otherwise wait for
# the display manager's verifier (the rig plays none) before the screen may go.
desktop_unlock() {
    geval 'Main.screenShield._dialog?._maybeDestroyAuthPrompt(); Main.screenShield.deactivate(false); true' >/dev/null
}
# desktop_lock_prompt: "true" while the lock screen shows the unlock prompt rather than its clock.
desktop_lock_prompt() { geval 'let d = Main.screenShield._dialog; String(d._activePage === d._promptBox)'; }
# desktop_lock_notifications: what the lock screen lists, "SOURCE: TITLE,...; ...".
desktop_lock_notifications() {
    geval 'let box = Main.screenShield._dialog._notificationsBox; box.visible ? [...box._sources.keys()].map(s => s.title + ": " + s.notifications.map(n => n.title).join(",")).join("; ") : ""'
}
# desktop_brightness: the screen's mean brightness, 0 (black) to 1. The shot is RGBA, and
# ImageMagick 7 counts the (opaque) alpha in its mean where 6 does not, so alpha goes first.
desktop_brightness() {
    gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell/Screenshot \
        --method org.gnome.Shell.Screenshot.Screenshot false false "$XDG_RUNTIME_DIR/screen.png" >/dev/null
    convert "$XDG_RUNTIME_DIR/screen.png" -alpha off -format '%[fx:mean]' info:
}

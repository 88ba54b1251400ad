#!/usr/bin/env python3
# A plain GTK window "Other", standing for the work the person does in another program: it
# logs each key it receives, so a test sees where a key went. On SIGUSR1 it logs "launch TOKEN":
# the activation token (natively on Wayland) or startup id (X11) it would give a program it
# started now, as a launcher does, asked of the desktop by GTK for the window's last input.
import signal

import gi

gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
gi.require_version('Gio', '2.0')
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

window = Gtk.Window(title='Other')
window.set_default_size(700, 450)
window.add(Gtk.TextView())
window.connect('key-press-event', lambda _w, event: print('key', Gdk.keyval_name(event.keyval), flush=True))
window.connect('destroy', Gtk.main_quit)


def launch():
    context = Gdk.Display.get_default().get_app_launch_context()
    program = Gio.AppInfo.create_from_commandline('/bin/true', 'Vexmorn Alarm', Gio.AppInfoCreateFlags.NONE)
    print('launch', context.get_startup_notify_id(program, []), flush=True)
    return GLib.SOURCE_CONTINUE


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, launch)
window.show_all()
Gtk.main()

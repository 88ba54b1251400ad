#!/usr/bin/env python3
# A plain GTK window "Other", standing for the work the person does in another program: it
# logs each key it receives, so a test sees where a key went.
import gi

gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
from gi.repository import Gdk, Gtk  # noqa: E402

window = Gtk.Window(title='Other')
window.set_default_size(700, 450)
window.add(Gtk.TextView())
window.connect('key-press-event', lambda _w, event: print('key', Gdk.keyval_name(event.keyval), flush=True))
window.connect('destroy', Gtk.main_quit)
window.show_all()
Gtk.main()

#!/usr/bin/env python3
# Usage: gnome-eval.py JS
# Runs JS in GNOME Shell (started with --unsafe-mode) through org.gnome.Shell.Eval on the session
# bus and prints its value: a string as it is, anything else as JSON. Fails when the script threw.
import json
import sys

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
ok, value = bus.call_sync('org.gnome.Shell', '/org/gnome/Shell', 'org.gnome.Shell', 'Eval',
                          GLib.Variant('(s)', (sys.argv[1],)), GLib.VariantType('(bs)'),
                          Gio.DBusCallFlags.NONE, 10000, None).unpack()
if not ok:
    print(value, file=sys.stderr)
    sys.exit(1)
try:
    value = json.loads(value)
except ValueError:
    pass
print(value if isinstance(value, str) else json.dumps(value))

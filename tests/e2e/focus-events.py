#!/usr/bin/python3
"""Usage: focus-events.py PID

Prints, one line each and as they come, the accessibility events by which a screen reader
learns where the focus is (focus:, window:activate, object:state-changed:focused gained) that
the program with process id PID sends: "EVENT ROLE NAME". Runs until it is ended. The program
needs QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1."""
import sys

import pyatspi

pid = int(sys.argv[1])


def heard(event):
    try:
        if event.source.get_process_id() != pid:
            return
        if event.type.startswith("object:state-changed:focused") and not event.detail1:
            return
        print(event.type, event.source.getRoleName(), repr(event.source.name), flush=True)
    except Exception:  # a source gone meanwhile says nothing
        pass


pyatspi.Registry.registerEventListener(heard, "focus:", "window:activate",
                                       "object:state-changed:focused")
print("listening", flush=True)
pyatspi.Registry.start()

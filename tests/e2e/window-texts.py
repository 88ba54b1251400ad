#!/usr/bin/python3
"""Usage: window-texts.py PID

Prints the texts of the windows of process PID as the accessibility tree shows them, one line
per window: its role, then the texts of its labels and its buttons in brackets ("[OK]", or
"[OK] disabled"), tab-separated. Reads the AT-SPI registry of the session bus, waiting up to
10 s for the program to appear in it; the program needs QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1."""
import sys
import time

import pyatspi


def texts_of(node, texts):
    if node is None:
        return
    role = node.getRole()
    if role == pyatspi.ROLE_LABEL and node.name:
        texts.append(node.name)
    elif role == pyatspi.ROLE_PUSH_BUTTON:
        enabled = node.getState().contains(pyatspi.STATE_ENABLED)
        texts.append(f"[{node.name}]" + ("" if enabled else " disabled"))
    for child in node:
        texts_of(child, texts)


def find_app(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def main():
    pid = int(sys.argv[1])
    # A program started before the accessibility bus joins it once the bus is there.
    deadline = time.monotonic() + 10
    app = find_app(pid)
    while app is None and time.monotonic() < deadline:
        time.sleep(0.2)
        app = find_app(pid)
    if app is None:
        sys.exit(f"window-texts.py: process {pid} is not in the accessibility tree")
    for window in app:
        texts = []
        texts_of(window, texts)
        print("\t".join([window.getRoleName()] + texts))


main()

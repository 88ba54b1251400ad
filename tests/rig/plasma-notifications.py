#!/usr/bin/python3
"""Usage: plasma-notifications.py titles | show TITLE | press TITLE ACTION

The notification popups that KDE Plasma's shell shows now, read through the accessibility
tree (plasmashell started with QT_ACCESSIBILITY=1 beside a running accessibility bus), in the
order the shell made them. TITLE is a regular expression for a popup's summary.
  titles  the summaries of the popups shown, "; " between them
  show    "SUMMARY | BODY | actions=A,B" of the first popup whose summary matches; fails when
          there is none
  press   presses the popup's button ACTION, as a click on it does

The shell's trees differ between Plasma 5 and 6; in both, a popup is a window of its own whose
accessible "notification" bears the summary as its name, and the body's text and the buttons
of the notification's actions come after the summary's own label, where the popup's own
buttons (Configure, Close) come before it."""
import re
import sys

import pyatspi


def walk(node):
    if node is None:
        return
    yield node
    for child in node:
        yield from walk(child)


def popups():
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or app.name != "plasmashell":
            continue
        for window in app:
            if window is None or not window.getState().contains(pyatspi.STATE_SHOWING):
                continue
            nodes = list(walk(window))
            found = [n for n in nodes if n.getRole() == pyatspi.ROLE_NOTIFICATION]
            if not found:
                continue
            summary = found[0].name
            start = max(i for i, n in enumerate(nodes)
                        if n.name == summary and n.getRole() != pyatspi.ROLE_NOTIFICATION)
            rest = nodes[start + 1:]
            texts = []
            for n in rest:
                if n.getRole() == pyatspi.ROLE_TEXT:
                    text = n.queryText()
                    texts.append(text.getText(0, text.characterCount).strip())
            buttons = [n for n in rest if n.getRole() == pyatspi.ROLE_PUSH_BUTTON]
            yield summary, " ".join(texts), buttons


def first(pattern):
    for summary, body, buttons in popups():
        if re.search(pattern, summary):
            return summary, body, buttons
    sys.exit(f"no notification {pattern}")


def main():
    command = sys.argv[1:2]
    if command == ["titles"]:
        print("; ".join(summary for summary, _, _ in popups()))
    elif command == ["show"] and len(sys.argv) == 3:
        summary, body, buttons = first(sys.argv[2])
        print(f"{summary} | {body} | actions=" + ",".join(b.name for b in buttons))
    elif command == ["press"] and len(sys.argv) == 4:
        _, _, buttons = first(sys.argv[2])
        button = next((b for b in buttons if b.name == sys.argv[3]), None)
        if button is None:
            sys.exit(f"no button {sys.argv[3]}")
        action = button.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        action.doAction(names.index("Press"))
    else:
        sys.exit(__doc__)


main()

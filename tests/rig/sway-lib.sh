#!/usr/bin/env bash
# Helpers for commands run by with-sway.sh, sourced by them; the desktop_* functions are the
# same on every desktop rig. TITLE is a regular expression. sway has no minimizing: a window
# out of sight is on another workspace.

# sway_window TITLE: the window's node in sway's tree, as JSON, with "floating" added.
sway_window() {
    swaymsg -t get_tree -r | /usr/bin/python3 -c '
import json, re, sys
def walk(node, floating=False):
    if node.get("type") in ("con", "floating_con") and node.get("name") and re.search(sys.argv[1], node["name"]) and node.get("pid"):
        node["floating"] = floating
        yield node
    for child in node.get("nodes", []):
        yield from walk(child, floating)
    for child in node.get("floating_nodes", []):
        yield from walk(child, True)
node = next(walk(json.load(sys.stdin)), None)
if node is None:
    sys.exit("no window " + sys.argv[1])
print(json.dumps(node))' "$1"
}

desktop_windows() { swaymsg -t get_tree | grep -v '^ *$'; }
# desktop_state TITLE: "focused=B front=B attention=B minimized=B".
desktop_state() {
    sway_window "$1" | /usr/bin/python3 -c '
import json, sys
n = json.load(sys.stdin)
b = lambda v: str(bool(v)).lower()
print("focused=%s front=%s attention=%s minimized=%s" % (b(n["focused"]), b(n.get("visible") and (n["floating"] or n["focused"])), b(n["urgent"]), b(not n.get("visible"))))' 2>/dev/null
}
desktop_activate() { swaymsg "[title=\"$1\"] focus" >/dev/null; }
desktop_minimize() { swaymsg "[title=\"$1\"] move container to workspace hidden" >/dev/null; }
desktop_close() { swaymsg "[title=\"$1\"] kill" >/dev/null; }
# desktop_keys KEY...: keysym names, typed through a virtual keyboard. Xwayland loses the first
# key after a new keymap, and each wtype brings one: a Shift goes first.
desktop_keys() {
    local args=(-k Shift_L) k
    for k in "$@"; do args+=(-k "$k"); done
    wtype "${args[@]}"
}
desktop_frame() { sway_window "$1" | /usr/bin/python3 -c 'import json, sys; r = json.load(sys.stdin)["rect"]; print(r["x"], r["y"], r["width"], r["height"])'; }

#pragma once

#include <QString>

class QWidget;

// Bringing a top-level window to the person, as far as the desktop allows. Under X11 (Qt's xcb
// platform, also through Xwayland) the window manager is asked through EWMH directly: Qt's own
// requests depend on its idea of the focus, which Xwayland can leave wrong. Natively on Wayland
// Qt's xdg-activation is used; elsewhere Qt's plain requests.

// Asks the desktop to give the window the focus. A launcher's activation token
// (XDG_ACTIVATION_TOKEN natively, a startup id under X11) lets a desktop with focus-stealing
// prevention grant it. `personAsked`: the person has just asked for the window (a second start,
// a click on the notification), or is away from the machine and so cannot be interrupted: under
// X11 the request then bears the time of now when there is no token; otherwise the desktop
// judges it by its own rules, and may refuse.
void RequestActivation(QWidget* window, const QString& activationToken, bool personAsked);

// Marks the window as wanting attention (the taskbar or overview shows it). Under X11 the mark
// is the window manager's to remove, which it does once the person comes to the window.
void MarkForAttention(QWidget* window);
// Takes the mark away again (under X11; natively on Wayland there is none to take).
void UnmarkForAttention(QWidget* window);
// Whether the window bears the mark now: under X11 always once marked; natively on Wayland
// where Qt's platform plugin has set one (through xdg-activation; Qt 6.4's sets none).
bool IsMarkedForAttention(const QWidget* window);

// Whether the desktop says the window has the focus now: under X11 the root's
// _NET_ACTIVE_WINDOW, elsewhere Qt's own state.
bool HasDesktopFocus(const QWidget* window);

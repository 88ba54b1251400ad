#pragma once

#include <QString>
#include <memory>

class QWidget;
class WaylandActivation;

// Bringing a top-level window to the person, as far as the desktop allows. Under X11 (Qt's xcb
// platform, also through Xwayland) the window manager is asked through EWMH directly: Qt's own
// requests depend on its idea of the focus, which Xwayland can leave wrong. Natively on Wayland
// the compositor is asked through xdg-activation (WaylandActivation) on the window's surface;
// elsewhere Qt's plain requests are used.
class WindowActivation {
public:
    explicit WindowActivation(QWidget& window);
    ~WindowActivation();
    WindowActivation(const WindowActivation&) = delete;
    WindowActivation& operator=(const WindowActivation&) = delete;

    // Asks the desktop to give the window the focus. A launcher's or a notification's
    // activation token (natively on Wayland; a startup id under X11) lets a desktop with
    // focus-stealing prevention grant it. `personAsked`: the person has just asked for the
    // window (a second start, a click on the notification), or is away from the machine and so
    // cannot be interrupted: under X11 the request then bears the time of now when there is no
    // token; otherwise the desktop judges it by its own rules, and may refuse.
    void request(const QString& activationToken, bool personAsked);
    // The launcher's activation token as the window first shows, natively on Wayland (under X11
    // Qt uses the startup id itself).
    void useLaunchToken(const QString& activationToken);

    // Marks the window as wanting attention (the taskbar or overview shows it). Under X11 the
    // mark is the window manager's to remove, which it does once the person comes to the
    // window. Natively on Wayland the compositor is asked to bring the window up without any
    // sign of the person's: it refuses, and marks the window instead.
    void mark();
    // Takes the mark away again (under X11; a compositor takes its own once the window has the
    // focus).
    void unmark();
    // Whether the window bears the mark now: under X11 once marked; natively on Wayland once the
    // compositor, which offers xdg-activation, has been asked to mark it.
    bool isMarked() const;

    // Whether the desktop says the window has the focus now: under X11 the root's
    // _NET_ACTIVE_WINDOW, elsewhere Qt's own state.
    bool hasDesktopFocus() const;

private:
    // The compositor's xdg-activation, made on first use; null off Wayland.
    WaylandActivation* wayland();

    QWidget& window_;
    std::unique_ptr<WaylandActivation> wayland_;
    bool waylandLookedFor_ = false;
    bool markAsked_ = false;
};

#pragma once

#include <QByteArray>
#include <QtGlobal>

// Qt ends a program whose window system cannot be reached (no display, a platform plugin that
// does not load) with a fatal message of several lines and an abort. While an instance lives,
// as QApplication is made, that becomes one line on stderr and exit status 1. The messages Qt
// gives meanwhile are held back: the first that names the trouble goes into that line, and
// all are passed on once the start has succeeded.
class PlatformStart {
public:
    PlatformStart();
    ~PlatformStart();
    PlatformStart(const PlatformStart&) = delete;
    PlatformStart& operator=(const PlatformStart&) = delete;

    // The platform plugin for what the session offers: "xcb" where $DISPLAY names an X server
    // that lets us in (also Xwayland on a Wayland desktop), else "wayland" where
    // $WAYLAND_DISPLAY is set; empty where neither, which leaves the choice (and its report)
    // to Qt.
    static QByteArray SessionPlatform();

private:
    QtMessageHandler previous_;
};

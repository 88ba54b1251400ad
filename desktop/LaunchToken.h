#pragma once

#include <QString>

// The activation token the program's launcher gave it in the environment it was started with:
// XDG_ACTIVATION_TOKEN (Wayland's) and DESKTOP_STARTUP_ID (X11's startup notification). Qt's
// platform plugins take them out of the environment themselves as they use them (X11's while
// the application is made, Wayland's at the window's first activation), beside threads that
// read the environment, libpulse's among them. So the program takes them out first, while no
// other thread runs, and hands them on itself.
struct LaunchToken {
    QString activationToken;
    QString startupId;

    // Only before any other thread starts.
    static LaunchToken Take();
    // What a later start hands the running copy, which its desktop lets come up with it:
    // Wayland's where there is one.
    QString forRunningCopy() const;
    // Gives Qt's X11 plugin the startup id, as it would have found it in the environment: once
    // the application is made, before its first window shows. Elsewhere it does nothing.
    void giveStartupIdToQt() const;
};

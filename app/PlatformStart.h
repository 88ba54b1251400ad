#pragma once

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

private:
    QtMessageHandler previous_;
};

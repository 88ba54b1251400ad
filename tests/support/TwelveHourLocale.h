#pragma once

#include <QTemporaryDir>

// While it lives, the long time format is en_US's 12-hour one ("07:05:03 PM"). The locale is
// built with localedef into a folder of its own, so the machine needs none installed.
class TwelveHourLocale {
public:
    TwelveHourLocale();
    ~TwelveHourLocale();
    TwelveHourLocale(const TwelveHourLocale&) = delete;
    TwelveHourLocale& operator=(const TwelveHourLocale&) = delete;

    // Whether the locale was built and is in use.
    bool active() const { return active_; }

private:
    QTemporaryDir folder_;
    bool active_ = false;
};

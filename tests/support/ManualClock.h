#pragma once

#include "app/Clock.h"

// A clock that stands still until the test moves it.
class ManualClock final : public Clock {
public:
    QDateTime now() const override { return current; }
    void set(QTime time) { current = QDateTime(QDate(2026, 12, 14), time); }
    void advance(qint64 seconds) { current = current.addSecs(seconds); }

    QDateTime current{QDate(2026, 12, 14), QTime(6, 0)};
};

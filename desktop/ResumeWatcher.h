#pragma once

#include <QDBusConnection>
#include <QObject>

// Tells when the machine has woken from suspend, from logind's PrepareForSleep signal on the
// system bus. Without logind it never tells; the alarm window then sees the wall clock's jump
// on its next tick.
class ResumeWatcher : public QObject {
    Q_OBJECT

public:
    explicit ResumeWatcher(QDBusConnection systemBus, QObject* parent = nullptr);

signals:
    void resumed();

private slots:
    // Qt D-Bus delivers signals to named slots only.
    void prepareForSleep(bool goingToSleep);
};

/*
 * Subscribes to logind's sleep announcements and passes on only the waking half as resumed().
 */
#include "desktop/ResumeWatcher.h"

ResumeWatcher::ResumeWatcher(QDBusConnection systemBus, QObject* parent) : QObject(parent) {
    // Fails quietly where there is no system bus.
    systemBus.connect(QStringLiteral("org.freedesktop.login1"),
                      QStringLiteral("/org/freedesktop/login1"),
                      QStringLiteral("org.freedesktop.login1.Manager"),
                      QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
}

void ResumeWatcher::prepareForSleep(bool goingToSleep) {
    // logind sends true before the machine sleeps and false after it wakes.
    if (!goingToSleep)
        emit resumed();
}

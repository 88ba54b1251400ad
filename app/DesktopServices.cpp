#include "app/DesktopServices.h"

#include "app/Unit1.h"
#include "desktop/ResumeWatcher.h"
#include "desktop/RingNotification.h"
#include "desktop/SessionIdle.h"
#include "desktop/SleepInhibitor.h"

#include <cstdio>

namespace {
QString AlarmReason(const QString& time) {
    return QStringLiteral("Alarm at %1").arg(time);
}
} // namespace

void ConnectRingNotification(TForm1& form, RingNotification& notification) {
    QObject::connect(&form, &TForm1::ringStarted, &notification, &RingNotification::show);
    QObject::connect(&form, &TForm1::ringSnoozed, &notification, &RingNotification::withdraw);
    // Exactly what the Snooze button does, and only while it can be pressed: while ringing.
    QObject::connect(&notification, &RingNotification::snoozeRequested, form.Button1,
                     &QPushButton::click);
    QObject::connect(&notification, &RingNotification::activated, &form,
                     [&form](const QString& token) { form.BringToFront(token); });
    // Where the desktop shows the notification, it is the ring's one entry there.
    QObject::connect(&notification, &RingNotification::shown, &form, &TForm1::RingNotified);
}

void ConnectSleepInhibitor(TForm1& form, SleepInhibitor& inhibitor) {
    inhibitor.setReason(AlarmReason(form.AlarmTimeText()));
    QObject::connect(&form, &TForm1::alarmTimeChanged, &inhibitor,
                     [&inhibitor](const QString& time) { inhibitor.setReason(AlarmReason(time)); });
    QObject::connect(&form, &TForm1::ringStarted, &inhibitor, &SleepInhibitor::keepScreenOn);
    QObject::connect(&form, &TForm1::ringSnoozed, &inhibitor, &SleepInhibitor::letScreenBlank);
}

DesktopServices::DesktopServices(TForm1& form, QDBusConnection sessionBus,
                                 QDBusConnection systemBus, QObject* parent)
    : QObject(parent), inhibitor_(std::make_unique<SleepInhibitor>(sessionBus, systemBus)),
      notification_(std::make_unique<RingNotification>(sessionBus)),
      resume_(std::make_unique<ResumeWatcher>(systemBus)), form_(form),
      idle_(std::make_unique<DesktopIdle>(sessionBus)) {
    // The ring takes the keyboard only from a person who is away.
    form.SetSessionIdle(idle_.get());
    // The program runs on as before; the user who starts it from a terminal learns why the
    // machine may still suspend.
    connect(inhibitor_.get(), &SleepInhibitor::notHeld, this, [](const QString& why) {
        std::fprintf(stderr, "vexmorn-alarm: suspend is not held off: %s\n", qUtf8Printable(why));
    });
    ConnectSleepInhibitor(form, *inhibitor_);
    // Seen where the window cannot take the focus, and on the lock screen.
    ConnectRingNotification(form, *notification_);
    connect(resume_.get(), &ResumeWatcher::resumed, &form, &TForm1::RunWatcherNow);
}

DesktopServices::~DesktopServices() {
    form_.SetSessionIdle(nullptr);
}

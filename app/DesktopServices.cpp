#include "app/DesktopServices.h"

#include "app/Unit1.h"
#include "desktop/BusConnections.h"
#include "desktop/ResumeWatcher.h"
#include "desktop/RingNotification.h"
#include "desktop/SessionIdle.h"
#include "desktop/SleepInhibitor.h"
#include "desktop/WakeAlarm.h"

#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QPointer>
#include <cstdio>
#include <utility>

namespace {
QString AlarmReason(const QString& time) {
    return QStringLiteral("Alarm at %1").arg(time);
}
} // namespace

void ConnectRingNotification(TForm1& form, RingNotification& notification) {
    QObject::connect(&form, &TForm1::ringStarted, &notification, &RingNotification::show);
    QObject::connect(&form, &TForm1::ringSnoozed, &notification, &RingNotification::withdraw);
    QObject::connect(&form, &TForm1::alarmMissed, &notification, &RingNotification::showMissed);
    // Exactly what the Snooze button does, and only while it can be pressed: while ringing.
    QObject::connect(&notification, &RingNotification::snoozeRequested, form.Button1,
                     &QPushButton::click);
    // Judged by what happened, not by whether a token came: a desktop may hand over a token
    // and then refuse it. Where the window stays down, the ring is shown again.
    QObject::connect(
        &notification, &RingNotification::activated, &form,
        [&form, shown = QPointer<RingNotification>(&notification)](const QString& token) {
            form.BringToFront(token, [shown](bool focused) {
                if (!focused && shown)
                    shown->showAgain();
            });
        });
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

void ConnectWakeAlarm(TForm1& form, WakeAlarm& wake) {
    // Said once, at start: the person who starts it from a terminal learns how to get it.
    QObject::connect(&wake, &WakeAlarm::unavailable, &form, [](const QString& why) {
        std::fprintf(stderr,
                     "vexmorn-alarm: the machine will not be woken for the alarm if it sleeps: "
                     "%s\n",
                     qUtf8Printable(why));
    });
    wake.setAlarmTime(form.AlarmTimeText());
    // Also at every snooze, with the snooze time.
    QObject::connect(&form, &TForm1::alarmTimeChanged, &wake, &WakeAlarm::setAlarmTime);
    QObject::connect(&form, &TForm1::ringSnoozed, &wake, &WakeAlarm::ringAnswered);
    QObject::connect(&form, &TForm1::alarmMissed, &wake, &WakeAlarm::ringMissed);
}

void GiveWakeAlarmBuses(WakeAlarm& wake, const BusConnections& buses,
                        const DesktopServices& services) {
    wake.useBuses(buses.sessionBus(), buses.systemBus());
    QObject::connect(&services, &DesktopServices::resumed, &wake, &WakeAlarm::resumed);
    QObject::connect(&buses, &BusConnections::reconnected, &wake,
                     [&wake, &buses](QDBusConnection::BusType type) {
                         if (type == QDBusConnection::SystemBus)
                             wake.useSystemBus(buses.systemBus());
                     });
}

DesktopServices::DesktopServices(TForm1& form, const BusConnections& buses, QObject* parent)
    : QObject(parent), form_(form), buses_(buses) {
    startSleepInhibitor();
    startSessionServices();
    startResumeWatcher();
    connect(&buses_, &BusConnections::reconnected, this, &DesktopServices::reconnected);
}

DesktopServices::~DesktopServices() {
    form_.SetSessionIdle(nullptr);
    // Shared by every wait of the end: the services go after this, with the members.
    const QDeadlineTimer end = end_.value_or(QDeadlineTimer(EndTimeoutMs));
    if (notification_)
        notification_->endBy(end);
    if (inhibitor_)
        inhibitor_->endBy(end);
}

bool DesktopServices::ringing() const {
    return form_.isRinging();
}

void DesktopServices::startSleepInhibitor() {
    auto inhibitor = std::make_unique<SleepInhibitor>(buses_.sessionBus(), buses_.systemBus());
    // The program runs on as before; the user who starts it from a terminal learns why the
    // machine may still suspend, and when the locks come back (a bus daemon restarted).
    connect(inhibitor.get(), &SleepInhibitor::notHeld, this, [this](const QString& why) {
        unheldSaid_ = true;
        std::fprintf(stderr, "vexmorn-alarm: suspend is not held off: %s\n", qUtf8Printable(why));
    });
    connect(inhibitor.get(), &SleepInhibitor::held, this, [this] {
        if (std::exchange(unheldSaid_, false))
            std::fputs("vexmorn-alarm: suspend is held off again\n", stderr);
    });
    ConnectSleepInhibitor(form_, *inhibitor);
    if (ringing())
        inhibitor->keepScreenOn(form_.AlarmTimeText());
    // The locks held so far are released only now that the new ones are asked for, and the
    // window thread waits for no answer to that.
    if (inhibitor_)
        inhibitor_->endUnawaited();
    inhibitor_ = std::move(inhibitor);
}

void DesktopServices::startSessionServices() {
    // The ring takes the keyboard only from a person who is away.
    auto idle = std::make_unique<DesktopIdle>(buses_.sessionBus());
    form_.SetSessionIdle(idle.get());
    idle_ = std::move(idle);
    // Seen where the window cannot take the focus, and on the lock screen.
    auto notification = std::make_unique<RingNotification>(buses_.sessionBus());
    ConnectRingNotification(form_, *notification);
    if (ringing())
        notification->show(form_.AlarmTimeText());
    notification_ = std::move(notification);
    // A portal that comes later than the locks were asked for (or comes back) is asked again.
    portal_ = std::make_unique<QDBusServiceWatcher>(
        QStringLiteral("org.freedesktop.portal.Desktop"), buses_.sessionBus(),
        QDBusServiceWatcher::WatchForRegistration);
    connect(portal_.get(), &QDBusServiceWatcher::serviceRegistered, this,
            &DesktopServices::startSleepInhibitor);
}

void DesktopServices::startResumeWatcher() {
    resume_ = std::make_unique<ResumeWatcher>(buses_.systemBus());
    connect(resume_.get(), &ResumeWatcher::resumed, &form_, &TForm1::RunWatcherNow);
    connect(resume_.get(), &ResumeWatcher::resumed, this, &DesktopServices::resumed);
}

void DesktopServices::reconnected(QDBusConnection::BusType type) {
    // A lock is held on each bus: both are asked again.
    startSleepInhibitor();
    if (type == QDBusConnection::SessionBus)
        startSessionServices();
    else
        startResumeWatcher();
}

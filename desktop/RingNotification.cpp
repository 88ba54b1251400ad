#include "desktop/RingNotification.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <utility>

namespace {
const QString NotificationService = QStringLiteral("org.freedesktop.Notifications");
const QString NotificationPath = QStringLiteral("/org/freedesktop/Notifications");
// The desktop entry's file name, by which the desktop finds the program's name and icon.
const QString DesktopEntry = QStringLiteral("vexmorn-alarm");
// Critical: not taken away after a while, and shown in do-not-disturb and on the lock screen.
constexpr uchar CriticalUrgency = 2;
// Never expires: the ring goes on until it is snoozed.
constexpr int NoTimeout = 0;
// The program is ending: a service that does not answer this fast is not waited for longer.
constexpr int CloseOnExitTimeoutMs = 1000;

QDBusMessage NotificationCall(const QString& method) {
    return QDBusMessage::createMethodCall(NotificationService, NotificationPath,
                                          NotificationService, method);
}
} // namespace

RingNotification::RingNotification(QDBusConnection sessionBus, QObject* parent)
    : QObject(parent), bus_(std::move(sessionBus)) {
    // Fails quietly where there is no session bus; a service that starts later is followed.
    const auto listen = [this](const QString& name, const char* slot) {
        bus_.connect(NotificationService, NotificationPath, NotificationService, name, this, slot);
    };
    listen(QStringLiteral("ActionInvoked"), SLOT(actionInvoked(uint, QString)));
    listen(QStringLiteral("ActivationToken"), SLOT(activationToken(uint, QString)));
    listen(QStringLiteral("NotificationClosed"), SLOT(notificationClosed(uint, uint)));
}

RingNotification::~RingNotification() {
    if (id_ == 0)
        return;
    QDBusMessage call = NotificationCall(QStringLiteral("CloseNotification"));
    call << id_;
    bus_.call(call, QDBus::Block, CloseOnExitTimeoutMs);
}

void RingNotification::show(const QString& alarmTime) {
    // Where the screen saver offers it (KDE, Xfce), the blanked screen lights up to show the
    // notification; GNOME does so for a critical notification by itself.
    bus_.send(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                             QStringLiteral("/org/freedesktop/ScreenSaver"),
                                             QStringLiteral("org.freedesktop.ScreenSaver"),
                                             QStringLiteral("SimulateUserActivity")));
    wanted_ = true;
    pending_ = alarmTime;
    update();
}

void RingNotification::withdraw() {
    wanted_ = false;
    pending_.reset();
    update();
}

void RingNotification::update() {
    if (notifying_)
        return;
    if (pending_) {
        notify(*std::exchange(pending_, std::nullopt));
        return;
    }
    if (!wanted_ && id_ != 0)
        close(std::exchange(id_, 0));
}

void RingNotification::notify(const QString& alarmTime) {
    QDBusMessage call = NotificationCall(QStringLiteral("Notify"));
    const QStringList actions{QStringLiteral("default"), QStringLiteral("Show"),
                              QStringLiteral("snooze"), QStringLiteral("Snooze")};
    // The ring is heard already; the desktop's own sound would only be in its way.
    const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(CriticalUrgency)},
                            {QStringLiteral("desktop-entry"), DesktopEntry},
                            {QStringLiteral("suppress-sound"), true}};
    call << QStringLiteral("Vexmorn Alarm") << id_ << DesktopEntry
         << QStringLiteral("Alarm %1").arg(alarmTime) << QStringLiteral("The alarm is ringing.")
         << actions << hints << NoTimeout;
    notifying_ = true;
    shownTime_ = alarmTime;
    // Owned by this object until it has been answered.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* answer) {
                answer->deleteLater();
                notifying_ = false;
                const QDBusPendingReply<uint> reply = *answer;
                const uint id = reply.isError() ? 0 : reply.value();
                if (id != id_)
                    token_.clear();
                id_ = id;
                if (id_ != 0 && wanted_ && !pending_)
                    emit shown();
                update();
            });
}

void RingNotification::close(uint id) {
    QDBusMessage call = NotificationCall(QStringLiteral("CloseNotification"));
    call << id;
    bus_.send(call);
}

void RingNotification::actionInvoked(uint id, const QString& action) {
    if (id == 0 || id != id_)
        return;
    if (action == QStringLiteral("snooze"))
        emit snoozeRequested();
    else if (action == QStringLiteral("default"))
        clicked();
}

void RingNotification::clicked() {
    const QString token = std::exchange(token_, QString());
    if (token.isEmpty() && wanted_ && !pending_ && id_ != 0) {
        // A new one in its place, before the service's closing of this one can take it.
        close(std::exchange(id_, 0));
        pending_ = shownTime_;
        update();
    }
    emit activated(token);
}

void RingNotification::activationToken(uint id, const QString& token) {
    // Comes just before the action it belongs to.
    if (id != 0 && id == id_)
        token_ = token;
}

void RingNotification::notificationClosed(uint id, uint /*reason*/) {
    // Taken away by the person or by the desktop: the next ring shows a new one.
    if (id != 0 && id == id_) {
        id_ = 0;
        token_.clear();
    }
}

#include "desktop/RingNotification.h"

#include "alarm/RingSchedule.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDeadlineTimer>
#include <QThread>
#include <QVariantMap>
#include <algorithm>
#include <utility>

namespace {
const QString NotificationService = QStringLiteral("org.freedesktop.Notifications");
const QString NotificationPath = QStringLiteral("/org/freedesktop/Notifications");
// The desktop entry's file name, by which the desktop finds the program's name and icon.
const QString DesktopEntry = QStringLiteral("vexmorn-alarm");
const QString ApplicationName = QStringLiteral("Vexmorn Alarm");
// Critical: not taken away after a while, and shown in do-not-disturb and on the lock screen.
constexpr uchar CriticalUrgency = 2;
// A missed alarm is news, not an emergency; kept in the desktop's list all the same.
constexpr uchar NormalUrgency = 1;
// Never expires: the ring goes on until it is snoozed, a missed alarm is read in the morning.
constexpr int NoTimeout = 0;
// The program is ending: a service that does not answer this fast is not waited for longer.
constexpr int CloseOnExitTimeoutMs = 1000;

// `destination`: the well-known name, or the unique name of the service that gave an id, so
// that the call reaches no other program that took the name since.
QDBusMessage NotificationCall(const QString& destination, const QString& method) {
    return QDBusMessage::createMethodCall(destination, NotificationPath, NotificationService,
                                          method);
}

} // namespace

RingNotification::RingNotification(QDBusConnection sessionBus, QObject* parent)
    : QObject(parent), bus_(std::move(sessionBus)),
      owners_(NotificationService, bus_, QDBusServiceWatcher::WatchForOwnerChange) {
    // Fails quietly where there is no session bus; a service that starts later is followed.
    const auto listen = [this](const QString& name, const char* slot) {
        bus_.connect(NotificationService, NotificationPath, NotificationService, name, this, slot);
    };
    listen(QStringLiteral("ActionInvoked"), SLOT(actionInvoked(uint, QString, QDBusMessage)));
    listen(QStringLiteral("ActivationToken"), SLOT(activationToken(uint, QString, QDBusMessage)));
    listen(QStringLiteral("NotificationClosed"),
           SLOT(notificationClosed(uint, uint, QDBusMessage)));
    connect(&owners_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                ownerChanged(newOwner);
            });
}

RingNotification::~RingNotification() {
    // One bound for the answer still awaited and the withdrawal.
    const QDeadlineTimer deadline = end_.value_or(QDeadlineTimer(CloseOnExitTimeoutMs));
    uint id = id_;
    QString owner = owner_;
    bool ring = shownIsRing_;
    if (notifying_ && notifyingRing_) {
        // Answered on Qt's D-Bus thread, whatever this one does meanwhile.
        while (!notifying_->isFinished() && !deadline.hasExpired())
            QThread::msleep(10);
        const QDBusPendingReply<uint> reply = *notifying_;
        if (reply.isFinished() && !reply.isError() && reply.value() != 0) {
            id = reply.value();
            owner = reply.reply().service();
            ring = true;
        }
    }
    if (id == 0 || !ring || owner.isEmpty())
        return;
    QDBusMessage call = NotificationCall(owner, QStringLiteral("CloseNotification"));
    call << id;
    // Never less than a moment: the call still goes out when the time is up.
    bus_.call(call, QDBus::Block, static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
}

void RingNotification::show(const QString& alarmTime) {
    // Where the screen saver offers it (KDE, Xfce), the blanked screen lights up to show the
    // notification; GNOME does so for a critical notification by itself.
    bus_.send(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                             QStringLiteral("/org/freedesktop/ScreenSaver"),
                                             QStringLiteral("org.freedesktop.ScreenSaver"),
                                             QStringLiteral("SimulateUserActivity")));
    wanted_ = true;
    ringTime_ = alarmTime;
    pending_ = ringNotice(alarmTime);
    update();
}

RingNotification::Notice RingNotification::ringNotice(const QString& alarmTime) {
    return Notice{QStringLiteral("Alarm %1").arg(alarmTime),
                  QStringLiteral("The alarm is ringing."),
                  CriticalUrgency,
                  {QStringLiteral("default"), QStringLiteral("Show"), QStringLiteral("snooze"),
                   QStringLiteral("Snooze")},
                  true};
}

void RingNotification::withdraw() {
    wanted_ = false;
    if (pending_ && pending_->ring)
        pending_.reset();
    update();
}

void RingNotification::showMissed(const QString& alarmTime, const QDateTime& asleepFrom,
                                  const QDateTime& asleepUntil) {
    // No actions: it only tells; the desktop keeps it in its list, as it is neither
    // transient nor expiring.
    pending_ = Notice{
        QStringLiteral("Missed alarm %1").arg(alarmTime),
        QStringLiteral("The machine was asleep %1.").arg(SleepSpanText(asleepFrom, asleepUntil)),
        NormalUrgency,
        {},
        false};
    update();
}

void RingNotification::update() {
    if (notifying_)
        return;
    if (pending_) {
        notify(*std::exchange(pending_, std::nullopt));
        return;
    }
    if (!wanted_ && id_ != 0 && shownIsRing_)
        close(std::exchange(id_, 0));
}

void RingNotification::notify(const Notice& notice) {
    QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(notice.urgency)},
                      {QStringLiteral("desktop-entry"), DesktopEntry}};
    // The ring is heard already; the desktop's own sound would only be in its way.
    if (notice.ring)
        hints.insert(QStringLiteral("suppress-sound"), true);
    // A replacement goes only to the service that gave the id.
    const uint replaces = owner_.isEmpty() ? 0 : id_;
    QDBusMessage call =
        NotificationCall(replaces != 0 ? owner_ : NotificationService, QStringLiteral("Notify"));
    call << ApplicationName << replaces << DesktopEntry << notice.summary << notice.body
         << notice.actions << hints << NoTimeout;
    notifying_ = bus_.asyncCall(call, NotifyTimeoutMs);
    notifyingRing_ = notice.ring;
    // Owned by this object until it has been answered.
    auto* watcher = new QDBusPendingCallWatcher(*notifying_, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, notice, replaces, target = replaces != 0 ? owner_ : QString(),
             changes = ownerChanges_](QDBusPendingCallWatcher* answer) {
                answer->deleteLater();
                notifying_.reset();
                const QDBusPendingReply<uint> reply = *answer;
                // Not answered in time: a replacement keeps the id it replaces, under which
                // the service shows it if it ever does; it is not sent again.
                const bool unanswered =
                    reply.isError() && reply.error().type() == QDBusError::NoReply;
                const uint id = unanswered ? replaces : reply.isError() ? 0 : reply.value();
                const QString sender = unanswered ? target : reply.reply().service();
                if (changes != ownerChanges_ && sender != newestOwner_) {
                    // Shown by a service that has since given up the name: ours no longer.
                    if (id != 0)
                        close(sender, id);
                } else {
                    if (id != id_ || sender != owner_)
                        token_.clear();
                    id_ = id;
                    owner_ = id != 0 ? sender : QString();
                    shownIsRing_ = notice.ring;
                    if (id != 0 && notice.ring && wanted_ && !pending_)
                        emit shown();
                    // The service that gave the id to replace is gone: a new one is shown.
                    if (id == 0 && replaces != 0 && !pending_ && (wanted_ || !notice.ring))
                        pending_ = notice;
                }
                update();
            });
}

void RingNotification::close(uint id) {
    close(owner_, id);
}

void RingNotification::close(const QString& owner, uint id) {
    if (owner.isEmpty())
        return;
    QDBusMessage call = NotificationCall(owner, QStringLiteral("CloseNotification"));
    call << id;
    bus_.send(call);
}

bool RingNotification::ours(uint id, const QDBusMessage& message) const {
    return id != 0 && id == id_ && message.service() == owner_;
}

void RingNotification::ownerChanged(const QString& newOwner) {
    ++ownerChanges_;
    newestOwner_ = newOwner;
    if (newOwner == owner_)
        return;
    // Its ids are not ours: a ring still going on is shown there anew.
    id_ = 0;
    owner_.clear();
    token_.clear();
    if (wanted_ && !pending_) {
        pending_ = ringNotice(ringTime_);
        update();
    }
}

void RingNotification::actionInvoked(uint id, const QString& action, const QDBusMessage& message) {
    if (!ours(id, message))
        return;
    if (action == QStringLiteral("snooze"))
        emit snoozeRequested();
    else if (action == QStringLiteral("default"))
        clicked();
}

void RingNotification::clicked() {
    const QString token = std::exchange(token_, QString());
    if (token.isEmpty() && wanted_ && !pending_ && id_ != 0 && shownIsRing_) {
        // A new one in its place, before the service's closing of this one can take it.
        close(std::exchange(id_, 0));
        pending_ = ringNotice(ringTime_);
        update();
    }
    emit activated(token);
}

void RingNotification::activationToken(uint id, const QString& token, const QDBusMessage& message) {
    // Comes just before the action it belongs to.
    if (ours(id, message))
        token_ = token;
}

void RingNotification::notificationClosed(uint id, uint /*reason*/, const QDBusMessage& message) {
    // Taken away by the person or by the desktop: the next ring shows a new one.
    if (ours(id, message)) {
        id_ = 0;
        owner_.clear();
        token_.clear();
    }
}

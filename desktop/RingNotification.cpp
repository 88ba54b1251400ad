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

// The bus daemon's own interface, which knows who holds a name.
QDBusMessage BusCall(const QString& method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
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
    // Known before the first ring, so that it is shown without a further round trip.
    lookUpOwner();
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
            owner = notifyingTo_;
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
        // Shown once the service's holder is known; where none can be started, once one comes.
        if (ownerState_ == Owner::Unknown)
            lookUpOwner();
        if (ownerState_ == Owner::Known)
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
    // A notice of the other kind is withdrawn and a new one shown in its place, not replaced:
    // GNOME 43 keeps the actions of the notice it first showed, and a click on a ring that
    // replaced the missed alarm's notice was never told.
    if (id_ != 0 && shownIsRing_ != notice.ring)
        close(std::exchange(id_, 0));
    // A replacement goes only to the service that gave the id; a new one to the name's holder.
    const uint replaces = owner_.isEmpty() ? 0 : id_;
    const QString target = replaces != 0 ? owner_ : newestOwner_;
    QDBusMessage call = NotificationCall(target, QStringLiteral("Notify"));
    call << ApplicationName << replaces << DesktopEntry << notice.summary << notice.body
         << notice.actions << hints << NoTimeout;
    notifying_ = bus_.asyncCall(call, NotifyTimeoutMs);
    notifyingTo_ = target;
    notifyingRing_ = notice.ring;
    // Owned by this object until it has been answered.
    auto* watcher = new QDBusPendingCallWatcher(*notifying_, this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this, notice, replaces, target, changes = ownerChanges_](QDBusPendingCallWatcher* answer) {
            answer->deleteLater();
            notifying_.reset();
            const QDBusPendingReply<uint> reply = *answer;
            // Not answered in time: a replacement keeps the id it replaces, under which
            // the service shows it if it ever does; it is not sent again.
            const bool unanswered = reply.isError() && reply.error().type() == QDBusError::NoReply;
            const uint id = unanswered ? replaces : reply.isError() ? 0 : reply.value();
            // Sent to a unique name: only that one can have answered.
            const QString& sender = target;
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

void RingNotification::lookUpOwner() {
    ownerState_ = Owner::LookingUp;
    QDBusMessage call = BusCall(QStringLiteral("GetNameOwner"));
    call << NotificationService;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, NotifyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, changes = ownerChanges_](QDBusPendingCallWatcher* answer) {
                answer->deleteLater();
                // A change heard meanwhile is newer than this answer, and has said who holds it.
                if (changes != ownerChanges_)
                    return;
                const QDBusPendingReply<QString> reply = *answer;
                if (!reply.isError()) {
                    newestOwner_ = reply.value();
                    ownerState_ = Owner::Known;
                } else if (reply.error().name() ==
                           QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
                    startService();
                    return;
                } else {
                    ownerState_ = Owner::Absent;
                }
                update();
            });
}

void RingNotification::startService() {
    // As a Notify to the name would have the bus do (mako, dunst); the service that comes
    // takes the name, which the owner watch hears.
    ownerState_ = Owner::Starting;
    QDBusMessage call = BusCall(QStringLiteral("StartServiceByName"));
    call << NotificationService << 0U;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, changes = ownerChanges_](QDBusPendingCallWatcher* answer) {
                answer->deleteLater();
                if (changes != ownerChanges_)
                    return;
                // Started, or already there (it came between the two questions): ask again.
                if (answer->isError())
                    ownerState_ = Owner::Absent;
                else
                    ownerState_ = Owner::Unknown;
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
    // Gone: the next notice asks whether another can be started.
    ownerState_ = newOwner.isEmpty() ? Owner::Unknown : Owner::Known;
    if (newOwner != owner_) {
        // Its ids are not ours: a ring still going on is shown there anew.
        id_ = 0;
        owner_.clear();
        token_.clear();
        if (wanted_ && !pending_)
            pending_ = ringNotice(ringTime_);
    }
    // A notice waiting for a service is shown by the one that came.
    update();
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
    emit activated(std::exchange(token_, QString()));
}

void RingNotification::showAgain() {
    if (!wanted_ || (pending_ && pending_->ring))
        return;
    // A new one, not a replacement: the service may still be closing the clicked one.
    if (id_ != 0 && shownIsRing_)
        close(std::exchange(id_, 0));
    pending_ = ringNotice(ringTime_);
    update();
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

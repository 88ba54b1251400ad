#include "desktop/SleepInhibitor.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <algorithm>
#include <utility>

namespace {
const QString PortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString RequestInterface = QStringLiteral("org.freedesktop.portal.Request");
// The portal's Inhibit flags: suspending, all the time; idle (the screen's blanking and
// locking), while ringing. Logging out and switching user are left be.
constexpr uint PortalSuspendFlag = 4;
constexpr uint PortalIdleFlag = 8;
// The program is ending: a portal that does not answer this fast is not waited for longer.
constexpr int CloseOnExitTimeoutMs = 1000;
} // namespace

SuspendLock::SuspendLock(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

void SuspendLock::request(const QDBusMessage& call, Answered answered) {
    // Without a bus no answer would ever come.
    if (!bus_.isConnected()) {
        const QString why = bus_.lastError().message();
        error_ = why.isEmpty() ? QStringLiteral("no bus") : why;
        answered(QDBusPendingCall::fromError(bus_.lastError()), Grant::Refused);
        emit this->answered();
        return;
    }
    const std::uint64_t serial = ++requested_;
    // Owned by this lock until it has been answered.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, serial, answered = std::move(answered)](QDBusPendingCallWatcher* answer) {
                answer->deleteLater();
                Grant grant = Grant::Refused;
                if (answer->isError()) {
                    error_ = answer->error().message();
                } else {
                    error_.clear();
                    grant =
                        serial > std::max(heldSerial_, staleUpTo_) ? Grant::Newest : Grant::Stale;
                    if (grant == Grant::Newest)
                        heldSerial_ = serial;
                }
                answered(*answer, grant);
                emit this->answered();
            });
}

void SuspendLock::lost(const QString& why) {
    staleUpTo_ = std::max(staleUpTo_, heldSerial_);
    heldSerial_ = 0;
    error_ = why;
    emit answered();
}

void SuspendLock::forgetRequests() {
    staleUpTo_ = requested_;
    heldSerial_ = 0;
}

PortalLock::PortalLock(QDBusConnection bus, uint flags, QObject* parent)
    : SuspendLock(std::move(bus), parent), flags_(flags) {
    // Every request's, on any path: this lock's own are told apart by their paths.
    bus_.connect(PortalService, QString(), RequestInterface, QStringLiteral("Response"), this,
                 SLOT(response(uint, QVariantMap, QDBusMessage)));
}

PortalLock::~PortalLock() {
    QStringList open = unanswered_;
    if (!held_.isEmpty())
        open.append(held_);
    if (open.isEmpty())
        return;
    // Replaced by a new lock (a portal come back, a bus reached again): nothing is awaited.
    if (unawaited_) {
        for (const QString& request : std::as_const(open))
            close(request);
        return;
    }
    // The program is ending: the last Close waits for its answer, and with it for all the
    // messages sent before it on this connection.
    const QString last = open.takeLast();
    for (const QString& request : open)
        close(request);
    const QDBusMessage call = QDBusMessage::createMethodCall(PortalService, last, RequestInterface,
                                                             QStringLiteral("Close"));
    // Never less than a moment: the call still goes out when the time is up.
    const QDeadlineTimer deadline = end_.value_or(QDeadlineTimer(CloseOnExitTimeoutMs));
    bus_.call(call, QDBus::Block, static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
}

void PortalLock::take(const QString& reason) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        PortalService, QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
    // Unique among this lock's requests, and the address tells this lock from another one.
    const QString token =
        QStringLiteral("vexmorn_%1_%2").arg(reinterpret_cast<quintptr>(this), 0, 16).arg(++tokens_);
    // No parent window: the portal has no use for an X11 or Wayland handle to hold off suspend
    // or the screen's blanking.
    call << QString() << flags_
         << QVariantMap{{QStringLiteral("reason"), reason},
                        {QStringLiteral("handle_token"), token}};
    const QString path = requestPath(token);
    unanswered_.append(path);
    request(call, [this, path](const QDBusPendingCall& answer, Grant grant) {
        unanswered_.removeOne(path);
        const uint refused = refusedUnanswered_.take(path);
        if (grant == Grant::Refused)
            return;
        const QString granted = QDBusPendingReply<QDBusObjectPath>(answer).value().path();
        if (refused != 0) {
            // Refused already: nothing is held, not even the lock this one was to replace.
            if (grant == Grant::Newest) {
                if (!held_.isEmpty())
                    close(std::exchange(held_, QString()));
                lost(QStringLiteral("refused by the desktop (response %1)").arg(refused));
            }
            return;
        }
        if (grant == Grant::Stale) {
            close(granted);
            return;
        }
        if (!held_.isEmpty())
            close(held_);
        held_ = granted;
    });
}

void PortalLock::release() {
    forgetRequests();
    for (const QString& request : std::as_const(unanswered_))
        close(request);
    if (!held_.isEmpty())
        close(std::exchange(held_, QString()));
}

void PortalLock::response(uint code, const QVariantMap& /*results*/, const QDBusMessage& message) {
    // A refusal ends the request on the portal's side; its request object is gone. The portal
    // answers the call first, yet that answer may be taken up after this signal: Qt queues it
    // for the call's watcher, and the signal may be queued before the watcher is made. Such a
    // refusal waits for its answer.
    if (code == 0)
        return;
    if (unanswered_.contains(message.path())) {
        refusedUnanswered_.insert(message.path(), code);
        return;
    }
    if (held_.isEmpty() || message.path() != held_)
        return;
    held_.clear();
    lost(QStringLiteral("refused by the desktop (response %1)").arg(code));
}

QString PortalLock::requestPath(const QString& token) const {
    // The portal's rule: the caller's unique name without its colon, dots made underscores.
    QString sender = bus_.baseService().mid(1);
    sender.replace(u'.', u'_');
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

void PortalLock::close(const QString& request) {
    bus_.send(QDBusMessage::createMethodCall(PortalService, request, RequestInterface,
                                             QStringLiteral("Close")));
}

LogindInhibitLock::LogindInhibitLock(QDBusConnection bus, QString what, QObject* parent)
    : SuspendLock(std::move(bus), parent), what_(std::move(what)) {}

void LogindInhibitLock::take(const QString& reason) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << what_ << QStringLiteral("Vexmorn Alarm") << reason << QStringLiteral("block");
    request(call, [this](const QDBusPendingCall& answer, Grant grant) {
        // A stale descriptor closes with its answer; the one replaced closes here.
        if (grant == Grant::Newest)
            held_ = QDBusPendingReply<QDBusUnixFileDescriptor>(answer).value();
    });
}

void LogindInhibitLock::release() {
    // Answers still to come close their descriptors as stale ones.
    forgetRequests();
    held_ = QDBusUnixFileDescriptor();
}

SleepInhibitor::SleepInhibitor(QDBusConnection sessionBus, QDBusConnection systemBus,
                               QObject* parent)
    : QObject(parent), portal_(sessionBus, PortalSuspendFlag), logind_(std::move(systemBus)),
      screen_(std::move(sessionBus), PortalIdleFlag) {
    connect(&portal_, &SuspendLock::answered, this, &SleepInhibitor::reportIfUnheld);
    connect(&logind_, &SuspendLock::answered, this, &SleepInhibitor::reportIfUnheld);
}

void SleepInhibitor::setReason(const QString& reason) {
    if (reason == reason_)
        return;
    reason_ = reason;
    portal_.take(reason);
    logind_.take(reason);
}

void SleepInhibitor::keepScreenOn(const QString& alarmTime) {
    screen_.take(QStringLiteral("Alarm %1 is ringing").arg(alarmTime));
}

void SleepInhibitor::letScreenBlank() {
    screen_.release();
}

void SleepInhibitor::endBy(const QDeadlineTimer& deadline) {
    portal_.endBy(deadline);
    screen_.endBy(deadline);
}

void SleepInhibitor::endUnawaited() {
    portal_.endUnawaited();
    screen_.endUnawaited();
}

void SleepInhibitor::reportIfUnheld() {
    if (portal_.holding() || logind_.holding()) {
        if (!heldTold_) {
            heldTold_ = true;
            emit held();
        }
        return;
    }
    const auto unheld = [](const SuspendLock& lock) { return lock.failed() && !lock.holding(); };
    if (reported_ || !unheld(portal_) || !unheld(logind_))
        return;
    reported_ = true;
    emit notHeld(QStringLiteral("neither the desktop portal (%1) nor logind (%2) answered")
                     .arg(portal_.error(), logind_.error()));
}

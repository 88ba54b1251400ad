#include "desktop/SleepInhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <cstdio>

namespace {
const QString PortalService = QStringLiteral("org.freedesktop.portal.Desktop");
// The portal's Inhibit flag for suspending; logging out, switching user and idle are left be.
constexpr uint PortalSuspendFlag = 4;
// The program is ending: a portal that does not answer this fast is not waited for longer.
constexpr int CloseOnExitTimeoutMs = 1000;
} // namespace

SuspendLock::SuspendLock(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

void SuspendLock::request(const QDBusMessage& call, Granted granted) {
    const std::uint64_t serial = ++requested_;
    // Without a bus there is nothing to wait for, and no answer would ever come.
    if (!bus_.isConnected()) {
        const QString reason = bus_.lastError().message();
        error_ = reason.isEmpty() ? QStringLiteral("no bus") : reason;
        emit answered();
        return;
    }
    // Owned by this lock until it has been answered.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, serial, granted = std::move(granted)](QDBusPendingCallWatcher* answer) {
                answer->deleteLater();
                if (answer->isError()) {
                    error_ = answer->error().message();
                } else {
                    error_.clear();
                    const bool newest = serial > heldSerial_;
                    if (newest)
                        heldSerial_ = serial;
                    granted(*answer, newest);
                }
                emit answered();
            });
}

PortalSuspendLock::~PortalSuspendLock() {
    if (!held_.path().isEmpty())
        close(held_, true);
}

void PortalSuspendLock::take(const QString& reason) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        PortalService, QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
    // No parent window: the portal has no use for an X11 or Wayland handle to hold off suspend.
    call << QString() << PortalSuspendFlag << QVariantMap{{QStringLiteral("reason"), reason}};
    request(call, [this](const QDBusPendingCall& answer, bool newest) {
        const QDBusPendingReply<QDBusObjectPath> reply = answer;
        const QDBusObjectPath granted = reply.value();
        if (!newest) {
            close(granted, false);
            return;
        }
        if (!held_.path().isEmpty())
            close(held_, false);
        held_ = granted;
    });
}

void PortalSuspendLock::close(const QDBusObjectPath& request, bool wait) {
    const QDBusMessage call = QDBusMessage::createMethodCall(
        PortalService, request.path(), QStringLiteral("org.freedesktop.portal.Request"),
        QStringLiteral("Close"));
    // When the program ends, the message must be on its way before the connection goes.
    if (wait)
        bus_.call(call, QDBus::Block, CloseOnExitTimeoutMs);
    else
        bus_.send(call);
}

void LogindSuspendLock::take(const QString& reason) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Vexmorn Alarm") << reason
         << QStringLiteral("block");
    request(call, [this](const QDBusPendingCall& answer, bool newest) {
        // A stale descriptor closes with its reply; the one replaced closes here.
        if (newest)
            held_ = QDBusPendingReply<QDBusUnixFileDescriptor>(answer).value();
    });
}

SleepInhibitor::SleepInhibitor(QDBusConnection sessionBus, QDBusConnection systemBus,
                               QObject* parent)
    : QObject(parent), portal_(std::move(sessionBus)), logind_(std::move(systemBus)) {
    for (SuspendLock* lock :
         {static_cast<SuspendLock*>(&portal_), static_cast<SuspendLock*>(&logind_)})
        connect(lock, &SuspendLock::answered, this, &SleepInhibitor::reportIfUnheld);
}

void SleepInhibitor::setReason(const QString& reason) {
    if (reason == reason_)
        return;
    reason_ = reason;
    portal_.take(reason);
    logind_.take(reason);
}

void SleepInhibitor::reportIfUnheld() {
    const auto unheld = [](const SuspendLock& lock) { return lock.failed() && !lock.holding(); };
    if (reported_ || !unheld(portal_) || !unheld(logind_))
        return;
    reported_ = true;
    const QString line =
        QStringLiteral("vexmorn-alarm: suspend is not held off: neither the desktop portal (%1) "
                       "nor logind (%2) answered")
            .arg(portal_.error(), logind_.error());
    std::fprintf(stderr, "%s\n", qUtf8Printable(line));
}

#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <optional>

class QDBusMessage;
class QDBusPendingCall;

// One way of asking the desktop to hold something off: suspend, or the screen's blanking. A
// request that is granted replaces the lock held before, which is released only then, so that
// no moment goes unguarded; a late answer to an older request is released at once.
class SuspendLock : public QObject {
    Q_OBJECT

public:
    explicit SuspendLock(QDBusConnection bus, QObject* parent = nullptr);

    // Asks for a lock that shows `reason` to the user; the answer comes later.
    virtual void take(const QString& reason) = 0;
    bool holding() const { return heldSerial_ != 0; }
    // The latest answer was a refusal, or there is no bus to ask.
    bool failed() const { return !error_.isEmpty(); }
    QString error() const { return error_; }

signals:
    void answered();

protected:
    enum class Grant {
        Refused,
        Newest, // to keep, in place of the lock held so far
        Stale,  // a newer lock is held already: to release at once
    };
    using Answered = std::function<void(const QDBusPendingCall& answer, Grant grant)>;
    // Sends the request without waiting; `answered` runs with its answer.
    void request(const QDBusMessage& call, Answered answered);
    // The lock held was taken back, for the reason `why`.
    void lost(const QString& why);
    // No lock is held any more, and answers to the requests sent so far come too late.
    void forgetRequests();

    QDBusConnection bus_;

private:
    std::uint64_t requested_ = 0;
    std::uint64_t heldSerial_ = 0;
    // Answers to requests up to this one are stale: their lock was lost or released since.
    std::uint64_t staleUpTo_ = 0;
    QString error_;
};

// The desktop portal's Inhibit on the session bus, for what `flags` name: honoured by GNOME
// and KDE and shown to the user there. Granted by the call's answer unless the request's
// Response then refuses it. Released by closing its request object, whose path follows from
// the token we give, so that even a request still unanswered can be closed.
class PortalLock final : public SuspendLock {
    Q_OBJECT

public:
    PortalLock(QDBusConnection bus, uint flags, QObject* parent = nullptr);
    ~PortalLock() override;
    void take(const QString& reason) override;
    // Releases the lock, and any still asked for.
    void release();
    // The program is ending: the release at the destruction is awaited until `deadline` at most
    // (else for a second of its own), a bound shared with the rest of the end.
    void endBy(const QDeadlineTimer& deadline) { end_ = deadline; }
    // Another lock takes over while the program goes on: the release is sent, not awaited.
    void endUnawaited() { unawaited_ = true; }

private slots:
    void response(uint code, const QVariantMap& results, const QDBusMessage& message);

private:
    QString requestPath(const QString& token) const;
    void close(const QString& request);

    const uint flags_;
    std::uint64_t tokens_ = 0;
    QString held_;
    QStringList unanswered_;
    // Refusals (their nonzero codes) heard before their call's answer was taken up, by path.
    QHash<QString, uint> refusedUnanswered_;
    std::optional<QDeadlineTimer> end_;
    bool unawaited_ = false;
};

// A logind inhibitor in block mode on the system bus. For "sleep" it holds where there is no
// portal, and against logind's own idle action; "handle-lid-switch" keeps a closed lid from
// suspending the machine. The lock is the descriptor logind returns; closing it releases the
// lock.
class LogindInhibitLock final : public SuspendLock {
    Q_OBJECT

public:
    // `what` is logind's name of what is held off: "sleep", "handle-lid-switch"...
    explicit LogindInhibitLock(QDBusConnection bus, QString what = QStringLiteral("sleep"),
                               QObject* parent = nullptr);
    void take(const QString& reason) override;
    // Releases the lock, and any still asked for.
    void release();

private:
    const QString what_;
    QDBusUnixFileDescriptor held_;
};

// Holds off suspend for as long as it lives, through the portal and through logind, each
// where it answers; the screen may still blank and lock, except while the alarm rings, when
// the portal is asked to keep it on. Nothing here waits for an answer.
class SleepInhibitor : public QObject {
    Q_OBJECT

public:
    SleepInhibitor(QDBusConnection sessionBus, QDBusConnection systemBus,
                   QObject* parent = nullptr);

    // Takes locks that give this reason, then releases those taken with the one before.
    void setReason(const QString& reason);
    // Keeps the screen from blanking while the alarm set for `alarmTime` rings.
    void keepScreenOn(const QString& alarmTime);
    // The ring is over: the screen may blank again.
    void letScreenBlank();
    // The program is ending: the portal's locks are released at the destruction within
    // `deadline`, a bound shared with the rest of the end.
    void endBy(const QDeadlineTimer& deadline);
    // Another inhibitor takes over: the portal's locks are released without waiting.
    void endUnawaited();

signals:
    // Neither the portal nor logind holds a lock, and both have answered why; told once.
    void notHeld(const QString& why);
    // The portal or logind holds a lock; told once, at the first.
    void held();

private:
    void reportIfUnheld();

    PortalLock portal_;
    LogindInhibitLock logind_;
    PortalLock screen_;
    QString reason_;
    bool reported_ = false;
    bool heldTold_ = false;
};

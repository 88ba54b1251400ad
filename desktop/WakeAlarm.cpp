#include "desktop/WakeAlarm.h"

#include "alarm/RingSchedule.h"
#include "app/Clock.h"
#include "desktop/SleepInhibitor.h"

#include <QCoreApplication>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <algorithm>
#include <cstdio>
#include <utility>

namespace {
const QString HelperName = QStringLiteral("vexmorn-alarm-wake");
const QString KdeService = QStringLiteral("org.kde.Solid.PowerManagement");
const QString KdePath = QStringLiteral("/org/kde/Solid/PowerManagement");
// Where KDE's power manager calls back when the wake-up is due.
const QString CallbackPath = QStringLiteral("/io/github/vexmorn/Alarm/Wakeup");
// How the helper says that it lacks the capability, which setcap gives.
constexpr QStringView NoPermission = u"no permission";
// The program is ending: neither the helper nor the desktop is waited for longer, unless the
// end gives its own bound.
constexpr int EndTimeoutMs = 1000;
// A helper killed at the end goes at once: only its reaping is waited for.
constexpr int KilledMs = 100;
// A wake-up told a little early, as another clock reckons it, is still for the due ring; one
// told later than the ring (the machine slept past it) is for none.
constexpr qint64 EarlyWakeSeconds = 60;

QDBusMessage KdeCall(const QString& method) {
    return QDBusMessage::createMethodCall(KdeService, KdePath, KdeService, method);
}

// What is left of `deadline`, never less than a moment: a call still goes out when the time
// is up.
int Remaining(const QDeadlineTimer& deadline) {
    return static_cast<int>(std::max<qint64>(1, deadline.remainingTime()));
}

// The object KDE's power manager calls when a wake-up it scheduled for us is due. Anyone on
// the session bus can call it: the caller's unique name goes with the call.
class DesktopWakeupCallback : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.PowerManagement")

public:
    using QObject::QObject;

signals:
    void called(uint cookie, const QString& caller);

public slots:
    Q_SCRIPTABLE void wakeupCallback(int cookie) {
        emit called(static_cast<uint>(cookie), message().service());
    }
};
} // namespace

WakeAlarm::WakeAlarm(QString helperPath, const Clock& clock, QObject* parent)
    : QObject(parent), helperPath_(std::move(helperPath)), clock_(clock) {
    connect(&helper_, &QProcess::readyReadStandardOutput, this, &WakeAlarm::readHelper);
    connect(&helper_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            helperFailed(
                QStringLiteral("cannot start %1: %2").arg(helperPath_, helper_.errorString()));
    });
    connect(&helper_, &QProcess::finished, this, &WakeAlarm::helperEnded);
    readyTimer_.setSingleShot(true);
    connect(&readyTimer_, &QTimer::timeout, this, [this] {
        dropHelper(QStringLiteral("the wake-up helper %1 did not say it was ready within %2 s")
                       .arg(helperPath_)
                       .arg(ReadyTimeoutMs / 1000));
    });
    // Its timer runs on the real wall clock: a preloaded library (such as one that fakes the
    // program's clock) must not change what "now" means to it. One with the capability runs
    // without preloads anyway.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_PRELOAD"));
    helper_.setProcessEnvironment(environment);
    helper_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (helperPath_.isEmpty()) {
        const QStringList places = HelperPlaces(QCoreApplication::applicationDirPath());
        helperFailed(
            QStringLiteral("there is no wake-up helper (%1 is neither in %2 nor in %3)")
                .arg(HelperName, QFileInfo(places[0]).path(), QFileInfo(places[1]).path()));
        advice_ = QStringLiteral("install the package, which brings it");
        return;
    }
    startHelper();
}

WakeAlarm::~WakeAlarm() {
    endBy(QDeadlineTimer(EndTimeoutMs));
    if (helper_.state() != QProcess::NotRunning && !helper_.waitForFinished(Remaining(*end_))) {
        helper_.kill();
        helper_.waitForFinished(KilledMs);
    }
    // Its timeout is the deadline's.
    if (clearing_)
        clearing_->waitForFinished();
}

void WakeAlarm::endBy(const QDeadlineTimer& deadline) {
    if (end_)
        return;
    end_ = deadline;
    readyTimer_.stop();
    helper_.disconnect(this);
    // The closed pipe alone would end it and its timer; disarming first says so plainly.
    if (helper_.state() == QProcess::Running) {
        helper_.write("disarm\n");
        helper_.closeWriteChannel();
    }
    // Sent at once, so that the helper's end and the desktop's answer are awaited together.
    if (cookie_) {
        QDBusMessage call = KdeCall(QStringLiteral("clearWakeup"));
        call << static_cast<int>(*std::exchange(cookie_, std::nullopt));
        clearing_ = sessionBus_.asyncCall(call, Remaining(deadline));
    }
}

QStringList WakeAlarm::HelperPlaces(const QString& programFolder) {
    const QDir folder(programFolder);
    return {
        folder.filePath(HelperName),
        QDir::cleanPath(folder.filePath(QStringLiteral("../libexec/vexmorn-alarm/") + HelperName))};
}

QString WakeAlarm::FindHelper(const QString& programFolder) {
    for (const QString& place : HelperPlaces(programFolder)) {
        // A folder of that name is no helper: the next place is tried.
        const QFileInfo file(place);
        if (file.isFile() && file.isExecutable())
            return place;
    }
    return {};
}

void WakeAlarm::setAlarmTime(const QString& time) {
    const QTime parsed = QTime::fromString(time, QStringLiteral("HH:mm"));
    if (!parsed.isValid())
        return;
    alarmTime_ = parsed;
    // Moved further off than the lead before it rings: the lid need not be held any more.
    if (lidWanted_ && clock_.now().secsTo(nextDue()) > LeadSeconds)
        ringAnswered();
    rearm();
}

void WakeAlarm::ringAnswered() {
    lidWanted_ = false;
    if (lid_)
        lid_->release();
}

void WakeAlarm::useBuses(QDBusConnection sessionBus, QDBusConnection systemBus) {
    if (std::exchange(busesGiven_, true))
        return;
    sessionBus_ = std::move(sessionBus);
    useSystemBus(std::move(systemBus));
    if (helperState_ == HelperState::Failed)
        useDesktopWakeup();
}

void WakeAlarm::useSystemBus(QDBusConnection systemBus) {
    lid_ = std::make_unique<LogindInhibitLock>(std::move(systemBus),
                                               QStringLiteral("handle-lid-switch"));
    if (lidWanted_)
        takeLidLock();
}

QDateTime WakeAlarm::nextDue() const {
    // The watcher's own rule, summer time included.
    return NextDue(*alarmTime_, clock_.now());
}

void WakeAlarm::rearm() {
    if (!alarmTime_ || end_)
        return;
    const QDateTime now = clock_.now();
    // A ring nearer than the lead is woken for at once.
    const QDateTime wakeAt = std::max(now, nextDue().addSecs(-LeadSeconds));
    if (helperState_ == HelperState::Ready) {
        // Whole seconds, rounded up: never before the lead.
        const qint64 delay = (now.msecsTo(wakeAt) + 999) / 1000;
        helper_.write(QStringLiteral("arm %1\n").arg(delay).toUtf8());
    } else if (desktopWakeup_) {
        scheduleDesktopWakeup(wakeAt.toSecsSinceEpoch());
    }
}

void WakeAlarm::startHelper() {
    helperState_ = HelperState::Starting;
    helperError_.clear();
    readyTimer_.start(ReadyTimeoutMs);
    helper_.start(helperPath_, {}, QIODevice::ReadWrite | QIODevice::Text);
}

void WakeAlarm::readHelper() {
    while (helperState_ != HelperState::Failed && helper_.canReadLine()) {
        const QByteArray raw = helper_.readLine(LongestLine);
        if (!raw.endsWith('\n')) {
            dropLongLine();
            return;
        }
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line == u"ready") {
            if (helperState_ != HelperState::Starting)
                continue;
            helperState_ = HelperState::Ready;
            readyTimer_.stop();
            rearm();
        } else if (line == u"expired") {
            woken();
        } else if (line == u"clock-changed") {
            // Set by hand, by time synchronisation or by a resume: the due ring's wake-up is
            // reckoned again from the new time.
            rearm();
        } else if (line.startsWith(u"error ")) {
            if (helperState_ == HelperState::Starting)
                helperError_ = line.mid(6);
            else
                std::fprintf(stderr, "vexmorn-alarm: the wake-up helper: %s\n",
                             qUtf8Printable(line.mid(6)));
        }
    }
    if (helperState_ != HelperState::Failed && helper_.bytesAvailable() >= LongestLine)
        dropLongLine();
}

void WakeAlarm::dropLongLine() {
    // Longer than any line of a helper's: not one, and not to be kept in memory.
    dropHelper(QStringLiteral("the wake-up helper %1 sent a line longer than %2 bytes")
                   .arg(helperPath_)
                   .arg(LongestLine));
}

void WakeAlarm::helperEnded(int exitCode, QProcess::ExitStatus status) {
    // An answer it gave before ending says why.
    readHelper();
    if (helperState_ == HelperState::Failed)
        return;
    readyTimer_.stop();
    if (!helperError_.isEmpty()) {
        helperFailed(helperError_);
        return;
    }
    // Killed, or ended without a word: a new one takes its place, a few times in a run.
    const QString how = status == QProcess::CrashExit
                            ? QStringLiteral("was killed (signal %1)").arg(exitCode)
                            : QStringLiteral("ended (status %1)").arg(exitCode);
    if (restarts_ < MostRestarts) {
        ++restarts_;
        startHelper();
        return;
    }
    helperFailed(QStringLiteral("the wake-up helper %1 %2, the last of %3 times in this run")
                     .arg(helperPath_, how)
                     .arg(restarts_ + 1));
}

void WakeAlarm::helperFailed(const QString& why) {
    if (helperState_ == HelperState::Failed)
        return;
    helperState_ = HelperState::Failed;
    readyTimer_.stop();
    // The helper's own word is the better reason.
    if (helperError_.isEmpty())
        helperError_ = why;
    if (helperError_.startsWith(NoPermission))
        advice_ = QStringLiteral("install the package, or run: sudo setcap cap_wake_alarm+ep %1")
                      .arg(helperPath_);
    if (busesGiven_)
        useDesktopWakeup();
}

void WakeAlarm::dropHelper(const QString& why) {
    helperError_.clear();
    helperFailed(why);
    helper_.kill();
}

void WakeAlarm::useDesktopWakeup() {
    if (!sessionBus_.isConnected()) {
        desktopWakeupFailed(QStringLiteral("there is no session bus"));
        return;
    }
    auto* callback = new DesktopWakeupCallback(this);
    sessionBus_.registerObject(CallbackPath, callback, QDBusConnection::ExportScriptableSlots);
    connect(callback, &DesktopWakeupCallback::called, this,
            [this](uint cookie, const QString& caller) {
                // Only the power manager's own call counts, and only for the wake-up it gave.
                if (caller.isEmpty() || caller != powerManager_ || cookie_ != cookie)
                    return;
                // Done: nothing of it is left to clear.
                cookie_.reset();
                woken();
            });
    followPowerManager();
    desktopWakeup_ = true;
    rearm();
}

void WakeAlarm::followPowerManager() {
    powerManagerWatcher_ = new QDBusServiceWatcher(KdeService, sessionBus_,
                                                   QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(powerManagerWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                powerManager_ = owner;
                // The wake-up went with the power manager that gave it: its cookie means
                // nothing to another, which is asked anew.
                cookie_.reset();
                ++desktopRequests_;
                if (!owner.isEmpty() && desktopWakeup_)
                    rearm();
            });
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    ask << KdeService;
    auto* watcher = new QDBusPendingCallWatcher(sessionBus_.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* answer) {
                answer->deleteLater();
                const QDBusPendingReply<QString> reply(*answer);
                // A change told meanwhile is the newer news.
                if (!reply.isError() && powerManager_.isEmpty())
                    powerManager_ = reply.value();
            });
}

void WakeAlarm::scheduleDesktopWakeup(qint64 timestamp) {
    clearDesktopWakeup();
    QDBusMessage call = KdeCall(QStringLiteral("scheduleWakeup"));
    call << sessionBus_.baseService() << QVariant::fromValue(QDBusObjectPath(CallbackPath))
         << static_cast<qulonglong>(timestamp);
    const std::uint64_t request = ++desktopRequests_;
    // Owned by this object until answered.
    auto* watcher = new QDBusPendingCallWatcher(sessionBus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, request](QDBusPendingCallWatcher* answer) {
                answer->deleteLater();
                const QDBusPendingReply<uint> reply(*answer);
                if (reply.isError()) {
                    if (request == desktopRequests_)
                        desktopWakeupFailed(QStringLiteral("the desktop offers no wake-up (%1)")
                                                .arg(reply.error().message()));
                    return;
                }
                // A newer order came meanwhile: this one is not wanted any more.
                if (request == desktopRequests_)
                    cookie_ = reply.value();
                else
                    sendClear(reply.value());
            });
}

void WakeAlarm::clearDesktopWakeup() {
    if (cookie_)
        sendClear(*std::exchange(cookie_, std::nullopt));
}

void WakeAlarm::sendClear(uint cookie) {
    QDBusMessage call = KdeCall(QStringLiteral("clearWakeup"));
    // KDE hands out the cookie unsigned and takes it back signed.
    call << static_cast<int>(cookie);
    sessionBus_.send(call);
}

void WakeAlarm::desktopWakeupFailed(const QString& why) {
    desktopWakeup_ = false;
    if (std::exchange(reported_, true))
        return;
    QString text = QStringLiteral("%1, and %2").arg(helperError_, why);
    if (!advice_.isEmpty())
        text += QStringLiteral("; ") + advice_;
    emit unavailable(text);
}

void WakeAlarm::woken() {
    // Only for a ring about to come, and one lock however often it is told.
    if (!alarmTime_ || clock_.now().secsTo(nextDue()) > LeadSeconds + EarlyWakeSeconds)
        return;
    if (std::exchange(lidWanted_, true))
        return;
    takeLidLock();
}

void WakeAlarm::resumed() {
    if (!alarmTime_)
        return;
    rearm();
    // Woken for the due ring, or by chance just before it: either way it is about to ring.
    if (clock_.now().secsTo(nextDue()) <= LeadSeconds)
        woken();
}

void WakeAlarm::takeLidLock() {
    if (!lid_ || !alarmTime_ || lid_->holding())
        return;
    lid_->take(QStringLiteral("Alarm %1 is about to ring").arg(alarmTime_->toString(u"HH:mm")));
}

#include "WakeAlarm.moc"

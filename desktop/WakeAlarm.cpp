#include "desktop/WakeAlarm.h"

#include "alarm/RingSchedule.h"
#include "app/Clock.h"
#include "desktop/SleepInhibitor.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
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
// The program is ending: neither the helper nor the desktop is waited for longer.
constexpr int EndTimeoutMs = 1000;

QDBusMessage KdeCall(const QString& method) {
    return QDBusMessage::createMethodCall(KdeService, KdePath, KdeService, method);
}

// The object KDE's power manager calls when a wake-up it scheduled for us is due.
class DesktopWakeupCallback : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.PowerManagement")

public:
    using QObject::QObject;

signals:
    void called(uint cookie);

public slots:
    Q_SCRIPTABLE void wakeupCallback(int cookie) { emit called(static_cast<uint>(cookie)); }
};
} // namespace

WakeAlarm::WakeAlarm(QString helperPath, const Clock& clock, QObject* parent)
    : QObject(parent), helperPath_(std::move(helperPath)), clock_(clock) {
    connect(&helper_, &QProcess::readyReadStandardOutput, this, &WakeAlarm::readHelper);
    connect(&helper_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        helperFailed(
            QFileInfo::exists(helperPath_)
                ? QStringLiteral("cannot start %1: %2").arg(helperPath_, helper_.errorString())
                : QStringLiteral("the wake-up helper is not installed"));
    });
    connect(&helper_, &QProcess::finished, this, [this] {
        // An answer it gave before ending says why.
        readHelper();
        helperFailed(QStringLiteral("%1 ended").arg(helperPath_));
    });
    // Its timer runs on the real wall clock: a preloaded library (such as one that fakes the
    // program's clock) must not change what "now" means to it. One with the capability runs
    // without preloads anyway.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_PRELOAD"));
    helper_.setProcessEnvironment(environment);
    helper_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper_.start(helperPath_, {}, QIODevice::ReadWrite | QIODevice::Text);
}

WakeAlarm::~WakeAlarm() {
    helper_.disconnect(this);
    if (helper_.state() != QProcess::NotRunning) {
        // The closed pipe alone would end it and its timer; disarming first says so plainly.
        helper_.write("disarm\n");
        helper_.closeWriteChannel();
        if (!helper_.waitForFinished(EndTimeoutMs)) {
            helper_.kill();
            helper_.waitForFinished(EndTimeoutMs);
        }
    }
    if (cookie_) {
        QDBusMessage call = KdeCall(QStringLiteral("clearWakeup"));
        call << static_cast<int>(*cookie_);
        sessionBus_.call(call, QDBus::Block, EndTimeoutMs);
    }
}

QString WakeAlarm::FindHelper() {
    const QDir folder(QCoreApplication::applicationDirPath());
    const QString beside = folder.filePath(HelperName);
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QDir::cleanPath(
        folder.filePath(QStringLiteral("../libexec/vexmorn-alarm/") + HelperName));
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
    lid_ = std::make_unique<LogindSuspendLock>(std::move(systemBus),
                                               QStringLiteral("handle-lid-switch"));
    if (lidWanted_)
        takeLidLock();
}

QDateTime WakeAlarm::nextDue() const {
    // The watcher's own rule, summer time included.
    return NextDue(*alarmTime_, clock_.now());
}

void WakeAlarm::rearm() {
    if (!alarmTime_)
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

void WakeAlarm::readHelper() {
    while (helper_.canReadLine()) {
        const QString line = QString::fromUtf8(helper_.readLine()).trimmed();
        if (line == u"ready") {
            helperState_ = HelperState::Ready;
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
}

void WakeAlarm::helperFailed(const QString& why) {
    if (helperState_ == HelperState::Failed)
        return;
    helperState_ = HelperState::Failed;
    // The helper's own word is the better reason.
    if (helperError_.isEmpty())
        helperError_ = why;
    if (busesGiven_)
        useDesktopWakeup();
}

void WakeAlarm::useDesktopWakeup() {
    if (!sessionBus_.isConnected()) {
        desktopWakeupFailed(QStringLiteral("there is no session bus"));
        return;
    }
    auto* callback = new DesktopWakeupCallback(this);
    sessionBus_.registerObject(CallbackPath, callback, QDBusConnection::ExportScriptableSlots);
    connect(callback, &DesktopWakeupCallback::called, this, [this](uint cookie) {
        if (cookie_ == cookie) {
            // Done: nothing of it is left to clear.
            cookie_.reset();
            woken();
        }
    });
    desktopWakeup_ = true;
    rearm();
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
    emit unavailable(QStringLiteral("%1, and %2").arg(helperError_, why));
}

void WakeAlarm::woken() {
    lidWanted_ = true;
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

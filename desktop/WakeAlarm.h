#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>

class Clock;
class LogindInhibitLock;
class QDBusServiceWatcher;

// Wakes a sleeping machine a little before each due ring, and keeps a closed lid from putting
// it back to sleep from the wake-up until the ring is answered or missed.
//
// The wake-up timer is held by the helper vexmorn-alarm-wake, which alone has the capability
// to set one (the program holds none). It takes orders over a pipe and ends with the program,
// also when the program is killed; one that ends by itself is started again, a few times.
// Where it cannot arm (it lacks the capability, as in a build folder, is missing, or does not
// answer), the desktop's own power manager is asked where it offers that (KDE's
// scheduleWakeup on the session bus). Where neither can, `unavailable` tells why, once; the
// alarm itself runs as before.
//
// The helper needs no bus: the wake-up works from the start, and the parts that need a bus
// (KDE's wake-up, the lid lock) join once the buses are given.
class WakeAlarm : public QObject {
    Q_OBJECT

public:
    // How long before a ring the machine is woken: time for it to resume and for the sound
    // server to come back before the minute begins. A ring nearer than this is woken for at
    // once.
    static constexpr int LeadSeconds = 120;
    // How long a helper has to say it is ready, how often one that ends by itself is started
    // again in a run, and the longest line taken from it (its own are a few bytes).
    static constexpr int ReadyTimeoutMs = 5000;
    static constexpr int MostRestarts = 3;
    static constexpr qint64 LongestLine = 1024;

    // Starts the helper at `helperPath` (none if empty: then it is missing). The due ring is
    // reckoned by `clock`.
    WakeAlarm(QString helperPath, const Clock& clock, QObject* parent = nullptr);
    // Disarms the wake-up and ends the helper, by the deadline given to endBy, else within a
    // second.
    ~WakeAlarm() override;

    // The helper beside the program in `programFolder` (the build folder, a copy), else where
    // an installed program's is: ../libexec/vexmorn-alarm/ from there. Empty if neither place
    // holds one.
    static QString FindHelper(const QString& programFolder);

    // The alarm waits for `time` ("07:00", the snooze time after a snooze): the wake-up moves
    // to the lead before its next occurrence.
    void setAlarmTime(const QString& time);
    // The ring was answered, or came and went while the machine slept: a closed lid may
    // suspend the machine again.
    void ringAnswered();
    void ringMissed() { ringAnswered(); }
    // The buses, reached or given up: the desktop's wake-up where the helper cannot arm, the
    // lid lock. Given once.
    void useBuses(QDBusConnection sessionBus, QDBusConnection systemBus);
    // The system bus, lost and reached again: the lid lock anew on it.
    void useSystemBus(QDBusConnection systemBus);
    // The machine has woken from suspend: the wake-up is reckoned again, and a ring due
    // within the lead is about to come.
    void resumed();
    // The program is ending: the wake-up is disarmed now, and its end awaited at the
    // destruction until `deadline` at most, a bound shared with the rest of the end.
    void endBy(const QDeadlineTimer& deadline);

signals:
    // Nothing can wake the machine for the alarm, for the reason `why`, with how to mend it
    // where that is known; told once.
    void unavailable(const QString& why);

private:
    enum class HelperState { Starting, Ready, Failed };

    // The places a helper is looked for, in order.
    static QStringList HelperPlaces(const QString& programFolder);
    // The due ring's next occurrence after now.
    QDateTime nextDue() const;
    // Arms the wake-up for the due ring, in whichever way works.
    void rearm();
    void startHelper();
    void readHelper();
    void helperEnded(int exitCode, QProcess::ExitStatus status);
    void helperFailed(const QString& why);
    // A helper that does not behave as one: ended, and not started again.
    void dropHelper(const QString& why);
    void dropLongLine();
    // From here on the desktop's power manager wakes the machine, if it offers to.
    void useDesktopWakeup();
    // Follows who owns the power manager's name: only its calls count.
    void followPowerManager();
    void scheduleDesktopWakeup(qint64 timestamp);
    void clearDesktopWakeup();
    void sendClear(uint cookie);
    void desktopWakeupFailed(const QString& why);
    // The machine has been woken for the due ring: the lid lock until it is answered.
    void woken();
    void takeLidLock();

    const QString helperPath_;
    const Clock& clock_;
    QProcess helper_;
    HelperState helperState_ = HelperState::Starting;
    QTimer readyTimer_;
    int restarts_ = 0;
    // Why it cannot arm, in the helper's own words where it gave them, and how to mend that.
    QString helperError_;
    QString advice_;
    std::optional<QTime> alarmTime_;

    QDBusConnection sessionBus_{QString()};
    bool busesGiven_ = false;
    // KDE's wake-up is in use: asked for, and not refused.
    bool desktopWakeup_ = false;
    std::optional<uint> cookie_;
    // Orders to the desktop so far: an answer to an older one comes too late and is cleared.
    std::uint64_t desktopRequests_ = 0;
    bool reported_ = false;
    // The power manager's unique name on the session bus, as last seen.
    QString powerManager_;
    QDBusServiceWatcher* powerManagerWatcher_ = nullptr;

    std::unique_ptr<LogindInhibitLock> lid_;
    // Woken for a ring that is still to be answered.
    bool lidWanted_ = false;

    // The program is ending, by then; the desktop's clearing of the wake-up, under way.
    std::optional<QDeadlineTimer> end_;
    std::optional<QDBusPendingCall> clearing_;
};

#pragma once

#include <QDBusConnection>
#include <QDateTime>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTime>
#include <cstdint>
#include <memory>
#include <optional>

class Clock;
class LogindSuspendLock;

// Wakes a sleeping machine a little before each due ring, and keeps a closed lid from putting
// it back to sleep until the ring is answered.
//
// The wake-up timer is held by the helper vexmorn-alarm-wake, which alone has the capability
// to set one (the program holds none). It takes orders over a pipe and ends with the program,
// also when the program is killed. Where it cannot arm (it lacks the capability, as in a
// build folder, or is missing), the desktop's own power manager is asked where it offers
// that (KDE's scheduleWakeup on the session bus). Where neither can, `unavailable` tells why,
// once; the alarm itself runs as before.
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

    // Starts the helper at `helperPath`. The due ring is reckoned by `clock`.
    WakeAlarm(QString helperPath, const Clock& clock, QObject* parent = nullptr);
    // Disarms the wake-up and ends the helper; waits at most a second for the desktop.
    ~WakeAlarm() override;

    // The helper beside the program (the build folder, a copy), else where an installed
    // program's is: ../libexec/vexmorn-alarm/ from the program's folder. If there is none,
    // the installed place, for the message that tells how to get it.
    static QString FindHelper();
    QString helperPath() const { return helperPath_; }

    // The alarm waits for `time` ("07:00", the snooze time after a snooze): the wake-up moves
    // to the lead before its next occurrence.
    void setAlarmTime(const QString& time);
    // The ring was answered: a closed lid may suspend the machine again.
    void ringAnswered();
    // The buses, reached or given up: the desktop's wake-up where the helper cannot arm, the
    // lid lock. Given once.
    void useBuses(QDBusConnection sessionBus, QDBusConnection systemBus);
    // The system bus, lost and reached again: the lid lock anew on it.
    void useSystemBus(QDBusConnection systemBus);
    // The machine has woken from suspend: the wake-up is reckoned again, and a ring due
    // within the lead is about to come.
    void resumed();

signals:
    // Nothing can wake the machine for the alarm, for the reason `why`; told once.
    void unavailable(const QString& why);

private:
    enum class HelperState { Starting, Ready, Failed };

    // The due ring's next occurrence after now.
    QDateTime nextDue() const;
    // Arms the wake-up for the due ring, in whichever way works.
    void rearm();
    void readHelper();
    void helperFailed(const QString& why);
    // From here on the desktop's power manager wakes the machine, if it offers to.
    void useDesktopWakeup();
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
    QString helperError_;
    std::optional<QTime> alarmTime_;

    QDBusConnection sessionBus_{QString()};
    bool busesGiven_ = false;
    // KDE's wake-up is in use: asked for, and not refused.
    bool desktopWakeup_ = false;
    std::optional<uint> cookie_;
    // Orders to the desktop so far: an answer to an older one comes too late and is cleared.
    std::uint64_t desktopRequests_ = 0;
    bool reported_ = false;

    std::unique_ptr<LogindSuspendLock> lid_;
    // Woken for a ring that is still to be answered.
    bool lidWanted_ = false;
};

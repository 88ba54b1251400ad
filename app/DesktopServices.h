#pragma once

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QObject>
#include <memory>
#include <optional>

class BusConnections;
class DesktopIdle;
class QDBusServiceWatcher;
class RingNotification;
class ResumeWatcher;
class SleepInhibitor;
class TForm1;
class WakeAlarm;

// The one place where the desktop's services learn of the alarm: each hears the window's
// signals, and the window hears their answers. The services themselves know nothing of it.
void ConnectRingNotification(TForm1& form, RingNotification& notification);
void ConnectSleepInhibitor(TForm1& form, SleepInhibitor& inhibitor);
// The wake-up needs no bus and is wired at start; its bus parts join in useBuses.
void ConnectWakeAlarm(TForm1& form, WakeAlarm& wake);

// The desktop's services for the window's alarm, once the buses have answered or been given
// up: the suspend lock, the ring's notification, and the resume signal. A ring already going
// on is shown at once. Each service is made anew on a bus that was lost and reached again,
// and the suspend lock also when the desktop portal comes (back).
class DesktopServices : public QObject {
    Q_OBJECT

public:
    // `buses` must be ready, and outlive this.
    DesktopServices(TForm1& form, const BusConnections& buses, QObject* parent = nullptr);
    // Withdraws the notification and releases the portal's locks, all by the deadline given
    // to endBy, else within EndTimeoutMs.
    ~DesktopServices() override;
    // The program is ending: `deadline` bounds the whole end, these services' waits included.
    void endBy(const QDeadlineTimer& deadline) { end_ = deadline; }

    // One bound for the whole end, however many services wait on a frozen session.
    static constexpr int EndTimeoutMs = 1000;

signals:
    // The machine has woken from suspend (logind's resume signal).
    void resumed();

private:
    // Each replaces the service it makes, the old one going only once the new one is wired.
    void startSleepInhibitor();
    // The ring's notification, and the watch for the portal, on the session bus.
    void startSessionServices();
    void startResumeWatcher();
    void reconnected(QDBusConnection::BusType type);
    bool ringing() const;

    TForm1& form_;
    const BusConnections& buses_;
    std::unique_ptr<SleepInhibitor> inhibitor_;
    std::unique_ptr<RingNotification> notification_;
    std::unique_ptr<ResumeWatcher> resume_;
    std::unique_ptr<QDBusServiceWatcher> portal_;
    std::unique_ptr<DesktopIdle> idle_;
    std::optional<QDeadlineTimer> end_;
    // "Suspend is not held off" has been said, and not yet that the locks came back.
    bool unheldSaid_ = false;
};

// Gives the wake-up its buses, which must be ready, the system bus again whenever it is reached
// again, and the resume signal that `services` hear.
void GiveWakeAlarmBuses(WakeAlarm& wake, const BusConnections& buses,
                        const DesktopServices& services);

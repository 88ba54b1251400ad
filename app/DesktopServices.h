#pragma once

#include <QDBusConnection>
#include <QObject>
#include <memory>

class RingNotification;
class ResumeWatcher;
class DesktopIdle;
class SleepInhibitor;
class TForm1;

// The one place where the desktop's services learn of the alarm: each hears the window's
// signals, and the window hears their answers. The services themselves know nothing of it.
void ConnectRingNotification(TForm1& form, RingNotification& notification);
void ConnectSleepInhibitor(TForm1& form, SleepInhibitor& inhibitor);

// The desktop's services for the window's alarm, once the buses have answered or been given
// up: the suspend lock, the ring's notification, and the resume signal.
class DesktopServices : public QObject {
    Q_OBJECT

public:
    DesktopServices(TForm1& form, QDBusConnection sessionBus, QDBusConnection systemBus,
                    QObject* parent = nullptr);
    ~DesktopServices() override;

private:
    std::unique_ptr<SleepInhibitor> inhibitor_;
    std::unique_ptr<RingNotification> notification_;
    std::unique_ptr<ResumeWatcher> resume_;
    TForm1& form_;
    std::unique_ptr<DesktopIdle> idle_;
};

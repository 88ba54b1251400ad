#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

class QDBusMessage;

// The ring as the desktop's notification (org.freedesktop.Notifications): the desktop shows
// it where the window cannot be, on top of other programs and on the lock screen, and hands
// back what the person chose. One notification at a time: a new ring replaces the one shown.
// Nothing here waits for the notification service; where none answers, nothing is shown.
class RingNotification : public QObject {
    Q_OBJECT

public:
    explicit RingNotification(QDBusConnection sessionBus, QObject* parent = nullptr);
    // How long a Notify is awaited before the next notice is sent without its id: a service
    // that never answers holds back no later ring's notification longer.
    static constexpr int NotifyTimeoutMs = 3000;
    // Withdraws the ring's notification still shown, or still on its way: the program is
    // ending.
    ~RingNotification() override;
    // The program is ending: the destructor waits until `deadline` at most (else for a second
    // of its own), a bound shared with the rest of the end.
    void endBy(const QDeadlineTimer& deadline) { end_ = deadline; }

    // Wakes the screen and shows that the alarm set for `alarmTime` ("07:00") is ringing.
    void show(const QString& alarmTime);
    // Takes the notification away: the ring is over.
    void withdraw();
    // A click on the ring's notification left the window where it was: the notification is
    // shown anew, with its Snooze, while the ring goes on (the desktop took the clicked one).
    void showAgain();
    // Tells that the alarm set for `alarmTime` stayed silent, as the machine slept from
    // `asleepFrom` to `asleepUntil`. It stays in the desktop's list until the person
    // dismisses it, or the next ring's notification takes its place.
    void showMissed(const QString& alarmTime, const QDateTime& asleepFrom,
                    const QDateTime& asleepUntil);

signals:
    // The person chose Snooze in the notification.
    void snoozeRequested();
    // The person clicked the notification; `token` is the desktop's activation token for
    // the window to come up with, empty where the desktop gives none. The desktop takes a
    // clicked notification away, and a token does not always bring the window up (the desktop
    // may refuse its own): where the window has not come up, showAgain.
    void activated(const QString& token);
    // The service shows the notification (it answered with an id).
    void shown();

private slots:
    // Each with the signal's message: only the service that gave us the id is heard.
    void actionInvoked(uint id, const QString& action, const QDBusMessage& message);
    void activationToken(uint id, const QString& token, const QDBusMessage& message);
    void notificationClosed(uint id, uint reason, const QDBusMessage& message);

private:
    // What a Notify asks the service to show.
    struct Notice {
        QString summary;
        QString body;
        uchar urgency = 0;
        QStringList actions;
        bool ring = false;
    };

    // Brings what the service shows in line with what is wanted, one Notify at a time: the
    // answer to one gives the id that the next one replaces.
    void update();
    void notify(const Notice& notice);
    // Withdraws notification `id` of the service `owner` (a unique name), by default ours.
    void close(uint id);
    void close(const QString& owner, uint id);
    static Notice ringNotice(const QString& alarmTime);
    // Whether a signal with this id and message is about the notification we show.
    bool ours(uint id, const QDBusMessage& message) const;
    // Another program took the service's name: it knows nothing of our notification.
    void ownerChanged(const QString& newOwner);
    void clicked();
    // Asks the bus who holds the service's name, or has it started where it can be (D-Bus
    // activation); the answer comes later, through update().
    void lookUpOwner();
    void startService();

    QDBusConnection bus_;
    QDBusServiceWatcher owners_;
    // The notification the service shows, 0 for none; the service's unique name on the bus,
    // which alone speaks for that id; and whether it is the ring's.
    uint id_ = 0;
    QString owner_;
    bool shownIsRing_ = false;
    // The Notify on its way, if any, the unique name it went to, and whether it shows the ring.
    // Every Notify goes to the unique name that holds the service's name, so that the one who
    // answers is known without trusting the answer's sender, which Qt does not always fill.
    std::optional<QDBusPendingCall> notifying_;
    QString notifyingTo_;
    bool notifyingRing_ = false;
    // Who holds the service's name as far as we know: the bus's answer, then its changes.
    enum class Owner {
        Unknown,   // not asked yet, or the holder went away: ask
        LookingUp, // asked the bus
        Starting,  // nobody holds it: the bus is starting the service
        Known,     // newestOwner_
        Absent,    // nobody holds it, and none can be started: wait for one to come
    };
    Owner ownerState_ = Owner::Unknown;
    // Changes of the service's owner so far, and the latest owner: an answer from another
    // one after a change is from a service that no longer holds the name.
    quint64 ownerChanges_ = 0;
    QString newestOwner_;
    bool wanted_ = false;
    // The alarm time of the ring to show again on a new service.
    QString ringTime_;
    // A notice still to be shown once the Notify on its way has been answered.
    std::optional<Notice> pending_;
    QString token_;
    std::optional<QDeadlineTimer> end_;
};

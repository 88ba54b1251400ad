#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <optional>

// The ring as the desktop's notification (org.freedesktop.Notifications): the desktop shows
// it where the window cannot be, on top of other programs and on the lock screen, and hands
// back what the person chose. One notification at a time: a new ring replaces the one shown.
// Nothing here waits for the notification service; where none answers, nothing is shown.
class RingNotification : public QObject {
    Q_OBJECT

public:
    explicit RingNotification(QDBusConnection sessionBus, QObject* parent = nullptr);
    // Withdraws the notification still shown: the program is ending.
    ~RingNotification() override;

    // Wakes the screen and shows that the alarm set for `alarmTime` ("07:00") is ringing.
    void show(const QString& alarmTime);
    // Takes the notification away: the ring is over.
    void withdraw();

signals:
    // The person chose Snooze in the notification.
    void snoozeRequested();
    // The person clicked the notification; `token` is the desktop's activation token for
    // the window to come up with, empty where the desktop gives none. The desktop takes a
    // clicked notification away; without a token the window may not come up, so the
    // notification is then shown again while the ring goes on.
    void activated(const QString& token);
    // The service shows the notification (it answered with an id).
    void shown();

private slots:
    void actionInvoked(uint id, const QString& action);
    void activationToken(uint id, const QString& token);
    void notificationClosed(uint id, uint reason);

private:
    // Brings what the service shows in line with what is wanted, one Notify at a time: the
    // answer to one gives the id that the next one replaces.
    void update();
    void notify(const QString& alarmTime);
    void close(uint id);
    void clicked();

    QDBusConnection bus_;
    // The notification the service shows, 0 for none.
    uint id_ = 0;
    bool notifying_ = false;
    bool wanted_ = false;
    // An alarm time still to be shown once the Notify on its way has been answered.
    std::optional<QString> pending_;
    // The alarm time of the notification shown.
    QString shownTime_;
    QString token_;
};

// What the desktop shows and does at a ring: the notification, the screen woken and kept on.
// The window on the simulated sound device, against the notification service, the screen
// saver and the desktop portal as python3-dbusmock plays them (rig/with-dbus.sh).
#include "FormFixture.h"
#include "PortalMock.h"
#include "app/DesktopServices.h"
#include "desktop/RingNotification.h"
#include "desktop/SleepInhibitor.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QtTest>
#include <csignal>
#include <memory>
#include <sys/types.h>

namespace {
const QString NotificationService = QStringLiteral("org.freedesktop.Notifications");
const QString NotificationPath = QStringLiteral("/org/freedesktop/Notifications");
const QString MockInterface = QStringLiteral("org.freedesktop.DBus.Mock");

QDBusMessage MockCall(const QString& service, const QString& path, const QString& method,
                      const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, MockInterface, method);
    call.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() == QDBusMessage::ErrorMessage)
        qFatal("%s: %s", qPrintable(method), qPrintable(reply.errorMessage()));
    return reply;
}

// The arguments of every call of `method` the mock has had, oldest first.
QList<QVariantList> Calls(const QString& service, const QString& path, const QString& method) {
    const QDBusMessage reply = MockCall(service, path, QStringLiteral("GetMethodCalls"), {method});
    const auto list = reply.arguments().value(0).value<QDBusArgument>();
    QList<QVariantList> calls;
    list.beginArray();
    while (!list.atEnd()) {
        quint64 time = 0;
        QVariantList arguments;
        list.beginStructure();
        list >> time;
        list.beginArray();
        while (!list.atEnd()) {
            QDBusVariant argument;
            list >> argument;
            arguments << argument.variant();
        }
        list.endArray();
        list.endStructure();
        calls << arguments;
    }
    list.endArray();
    return calls;
}

QList<QVariantList> NotificationCalls(const QString& method) {
    return Calls(NotificationService, NotificationPath, method);
}

// The ids of the notifications withdrawn, oldest first.
QList<uint> Withdrawn() {
    QList<uint> ids;
    for (const QVariantList& call : NotificationCalls(QStringLiteral("CloseNotification")))
        ids << call.value(0).toUInt();
    return ids;
}

// The id the service gave the notification: ids are counted from 1 in the order of the Notify
// calls that replace none.
uint ShownId(int notify) {
    uint id = 0;
    const QList<QVariantList> calls = NotificationCalls(QStringLiteral("Notify"));
    for (int i = 0; i <= notify; ++i) {
        const uint replaces = calls.value(i).value(1).toUInt();
        id = replaces != 0 ? replaces : id + 1;
    }
    return id;
}

// The service as a person would act on it: its signals for our notification `id`.
void Emit(const QString& name, const QString& signature, const QVariantList& arguments) {
    MockCall(NotificationService, NotificationPath, QStringLiteral("EmitSignal"),
             {NotificationService, name, signature, arguments});
}

int ScreenSaverWakes() {
    return static_cast<int>(Calls(QStringLiteral("org.freedesktop.ScreenSaver"),
                                  QStringLiteral("/org/freedesktop/ScreenSaver"),
                                  QStringLiteral("SimulateUserActivity"))
                                .size());
}

// The window with its notification on `bus`, as the program wires them.
struct RingingWindow {
    explicit RingingWindow(QDBusConnection bus = QDBusConnection::sessionBus())
        : form(fixture.create()), notification(std::make_unique<RingNotification>(bus)) {
        ConnectRingNotification(form, *notification);
    }
    // Rings the alarm of 07:00 (the first run's) or the snooze time, at its minute's start.
    void ring(QTime at = QTime(7, 0)) {
        fixture.clock.set(at.addSecs(-2));
        fixture.tick();
    }
    bool ringing() const { return form.Button1->isEnabled() && !fixture.audio.looping.isEmpty(); }

    FormFixture fixture;
    TForm1& form;
    std::unique_ptr<RingNotification> notification;
};

// A process stopped until the end of the scope, as a service that hangs.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~Stopped() { resume(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void resume() {
        if (pid_ != 0)
            ::kill(std::exchange(pid_, 0), SIGCONT);
    }

private:
    pid_t pid_;
};
} // namespace

class RingOnDesktopTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void ringShowsItsNotification();
    void nextRingReplacesIt();
    void snoozeInTheNotificationSnoozes();
    void clickBringsTheWindowUp();
    void clickWithoutTokenShowsItAgain();
    void withdrawnWhenTheProgramEnds();
    void ringGoesOnWithoutService_data();
    void ringGoesOnWithoutService();
    void nothingWaitsForAHangingService();
    void screenKeptOnWhileRinging();
};

void RingOnDesktopTest::initTestCase() {
    // Lets each test count the service's ids from 1.
    MockCall(NotificationService, NotificationPath, QStringLiteral("AddMethod"),
             {MockInterface, QStringLiteral("SetNextId"), QStringLiteral("u"), QString(),
              QStringLiteral("self.next_id = args[0]")});
}

void RingOnDesktopTest::init() {
    MockCall(NotificationService, NotificationPath, QStringLiteral("ClearCalls"));
    MockCall(NotificationService, NotificationPath, QStringLiteral("SetNextId"), {1U});
    MockCall(QStringLiteral("org.freedesktop.ScreenSaver"),
             QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("ClearCalls"));
}

void RingOnDesktopTest::ringShowsItsNotification() {
    RingingWindow window;
    window.ring();
    QVERIFY(window.ringing());
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
    const QVariantList notify = NotificationCalls(QStringLiteral("Notify")).at(0);
    QCOMPARE(notify.value(0).toString(), QStringLiteral("Vexmorn Alarm"));
    QCOMPARE(notify.value(1).toUInt(), 0U);
    QCOMPARE(notify.value(2).toString(), QStringLiteral("vexmorn-alarm"));
    QCOMPARE(notify.value(3).toString(), QStringLiteral("Alarm 07:00"));
    QCOMPARE(notify.value(4).toString(), QStringLiteral("The alarm is ringing."));
    QCOMPARE(notify.value(5).toStringList(),
             (QStringList{QStringLiteral("default"), QStringLiteral("Show"),
                          QStringLiteral("snooze"), QStringLiteral("Snooze")}));
    const auto hints = qdbus_cast<QVariantMap>(notify.value(6));
    QCOMPARE(hints.value(QStringLiteral("urgency")).metaType(), QMetaType::fromType<uchar>());
    QCOMPARE(hints.value(QStringLiteral("urgency")).value<uchar>(), uchar{2});
    QCOMPARE(hints.value(QStringLiteral("desktop-entry")).toString(),
             QStringLiteral("vexmorn-alarm"));
    QCOMPARE(hints.value(QStringLiteral("suppress-sound")), QVariant(true));
    QCOMPARE(notify.value(7).toInt(), 0);
    // The screen lit up for it.
    QTRY_COMPARE(ScreenSaverWakes(), 1);

    // The snooze withdraws it; the snoozed ring shows its own time.
    const uint first = ShownId(0);
    window.form.Button1->click();
    QTRY_COMPARE(Withdrawn(), QList<uint>{first});
    window.ring(QTime(7, 8));
    QVERIFY(window.ringing());
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 2);
    QCOMPARE(NotificationCalls(QStringLiteral("Notify")).at(1).value(3).toString(),
             QStringLiteral("Alarm 07:08"));
    QCOMPARE(ScreenSaverWakes(), 2);
}

void RingOnDesktopTest::nextRingReplacesIt() {
    RingNotification notification(QDBusConnection::sessionBus());
    notification.show(QStringLiteral("07:00"));
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
    const uint id = ShownId(0);
    // Twice in a row, the second before the first is answered: the first may never be sent,
    // and one notification stays all along.
    notification.show(QStringLiteral("07:08"));
    notification.show(QStringLiteral("07:14"));
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).constLast().value(3).toString(),
                 QStringLiteral("Alarm 07:14"));
    QTest::qWait(200);
    const QList<QVariantList> calls = NotificationCalls(QStringLiteral("Notify"));
    QVERIFY(calls.size() <= 3);
    for (int i = 1; i < calls.size(); ++i)
        QCOMPARE(calls.at(i).value(1).toUInt(), id);
    QCOMPARE(calls.constLast().value(3).toString(), QStringLiteral("Alarm 07:14"));
    QVERIFY(Withdrawn().isEmpty());
}

void RingOnDesktopTest::snoozeInTheNotificationSnoozes() {
    RingingWindow window;
    window.ring();
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
    const uint id = ShownId(0);
    QTest::qWait(100); // the Notify's answer, which tells our id, is in
    // Another program's notification, then another action on ours: still ringing.
    Emit(QStringLiteral("ActionInvoked"), QStringLiteral("us"),
         {id + 100, QStringLiteral("snooze")});
    Emit(QStringLiteral("ActionInvoked"), QStringLiteral("us"), {id, QStringLiteral("other")});
    QTest::qWait(200);
    QVERIFY(window.ringing());

    Emit(QStringLiteral("ActionInvoked"), QStringLiteral("us"), {id, QStringLiteral("snooze")});
    QTRY_VERIFY(!window.form.Button1->isEnabled());
    // What the Snooze button does: silence, volume 0, the next alarm time on the button.
    QVERIFY(window.fixture.audio.looping.isEmpty());
    QCOMPARE(window.fixture.audio.volume, 0U);
    QCOMPARE(window.form.AlarmTimeText(), QStringLiteral("07:08"));
    QTRY_COMPARE(Withdrawn(), QList<uint>{id});

    // A late Snooze from the notification while snoozed does nothing.
    Emit(QStringLiteral("ActionInvoked"), QStringLiteral("us"), {id, QStringLiteral("snooze")});
    QTest::qWait(200);
    QCOMPARE(window.form.AlarmTimeText(), QStringLiteral("07:08"));
}

void RingOnDesktopTest::clickBringsTheWindowUp() {
    RingingWindow window;
    QSignalSpy activated(window.notification.get(), &RingNotification::activated);
    window.form.show();
    window.ring();
    window.form.showMinimized();
    QVERIFY(window.form.isMinimized());
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
    const uint id = ShownId(0);
    QTest::qWait(100);
    Emit(QStringLiteral("ActivationToken"), QStringLiteral("us"), {id, QStringLiteral("token-1")});
    Emit(QStringLiteral("ActionInvoked"), QStringLiteral("us"), {id, QStringLiteral("default")});
    QTRY_COMPARE(activated.count(), 1);
    QCOMPARE(activated.at(0).at(0).toString(), QStringLiteral("token-1"));
    QTRY_VERIFY(!window.form.isMinimized());
    // Brought up, not snoozed; the desktop had what it needed, so no notification again.
    QVERIFY(window.ringing());
    QTest::qWait(100);
    QCOMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
}

void RingOnDesktopTest::clickWithoutTokenShowsItAgain() {
    RingingWindow window;
    QSignalSpy shown(window.notification.get(), &RingNotification::shown);
    window.ring();
    QTRY_COMPARE(shown.count(), 1);
    const uint id = ShownId(0);
    // The desktop closes a clicked notification, and without a token the window may stay
    // hidden: the ring's notification comes again, as it was, while the ring goes on.
    Emit(QStringLiteral("ActionInvoked"), QStringLiteral("us"), {id, QStringLiteral("default")});
    Emit(QStringLiteral("NotificationClosed"), QStringLiteral("uu"), {id, 2U});
    QTRY_COMPARE(shown.count(), 2);
    QVERIFY(window.ringing());
    QCOMPARE(Withdrawn(), QList<uint>{id});
    const QList<QVariantList> calls = NotificationCalls(QStringLiteral("Notify"));
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(1).value(1).toUInt(), 0U);
    QCOMPARE(calls.at(1).value(3).toString(), QStringLiteral("Alarm 07:00"));
    QCOMPARE(calls.at(1).value(5), calls.at(0).value(5));
    // That one is the ring's now: the snooze withdraws it.
    window.form.Button1->click();
    QTRY_COMPARE(Withdrawn(), (QList<uint>{id, ShownId(1)}));
}

void RingOnDesktopTest::withdrawnWhenTheProgramEnds() {
    RingingWindow window;
    window.ring();
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
    const uint id = ShownId(0);
    QTest::qWait(100);
    window.notification.reset();
    // Before the end goes on: the withdrawal has reached the service.
    QCOMPARE(Withdrawn(), QList<uint>{id});
}

void RingOnDesktopTest::ringGoesOnWithoutService_data() {
    QTest::addColumn<QString>("address");
    QTest::newRow("no bus") << QStringLiteral("unix:path=/nonexistent/vexmorn-bus");
    // The rig's system bus, where no notification service runs.
    QTest::newRow("no service") << qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
}

void RingOnDesktopTest::ringGoesOnWithoutService() {
    QFETCH(QString, address);
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    {
        RingingWindow window(QDBusConnection::connectToBus(address, name));
        window.ring();
        QVERIFY(window.ringing());
        QTest::qWait(200);
        window.fixture.tick();
        QVERIFY(window.ringing());
        window.form.Button1->click();
        QVERIFY(!window.form.Button1->isEnabled());
        window.ring(QTime(7, 8));
        QVERIFY(window.ringing());
    }
    QDBusConnection::disconnectFromBus(name);
}

void RingOnDesktopTest::nothingWaitsForAHangingService() {
    const QDBusMessage owner = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"))
        << NotificationService);
    const auto pid = static_cast<pid_t>(owner.arguments().value(0).toUInt());
    QVERIFY(pid > 0);
    RingingWindow window;
    {
        Stopped hanging(pid);
        // The ring and its snooze go on while the service answers nothing.
        window.ring();
        QVERIFY(window.ringing());
        window.form.Button1->click();
        QVERIFY(!window.form.Button1->isEnabled());
        QTest::qWait(200);
    }
    // Once it answers, the notification shown late is withdrawn, as the ring is over.
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
    QTRY_COMPARE(Withdrawn(), QList<uint>{ShownId(0)});
}

void RingOnDesktopTest::screenKeptOnWhileRinging() {
    RingingWindow window;
    SleepInhibitor inhibitor(QDBusConnection::sessionBus(), QDBusConnection::systemBus());
    ConnectSleepInhibitor(window.form, inhibitor);
    const QString suspend = QStringLiteral("4|Alarm at 07:00");
    QTRY_COMPARE(PortalLocks(), QStringList{suspend});
    window.ring();
    QTRY_COMPARE(PortalLocks(), (QStringList{suspend, QStringLiteral("8|Alarm 07:00 is ringing")}));
    // The snooze lets the screen blank, and the suspend lock names the snooze time.
    window.form.Button1->click();
    const QString snoozed = QStringLiteral("4|Alarm at 07:08");
    QTRY_COMPARE(PortalLocks(), QStringList{snoozed});
    window.ring(QTime(7, 8));
    QTRY_COMPARE(PortalLocks(), (QStringList{snoozed, QStringLiteral("8|Alarm 07:08 is ringing")}));
}

QTEST_MAIN(RingOnDesktopTest)
#include "tst_ringondesktop.moc"

// What the desktop shows and does at a ring: the notification, the screen woken and kept on.
// The window on the simulated sound device, against the notification service, the screen
// saver and the desktop portal as python3-dbusmock plays them (rig/with-dbus.sh).
#include "FormFixture.h"
#include "PortalMock.h"
#include "app/DesktopServices.h"
#include "desktop/BusConnections.h"
#include "desktop/RingNotification.h"
#include "desktop/SleepInhibitor.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <csignal>
#include <memory>
#include <sys/types.h>
#include <thread>

namespace {
const QString NotificationService = QStringLiteral("org.freedesktop.Notifications");
const QString NotificationPath = QStringLiteral("/org/freedesktop/Notifications");
const QString MockInterface = QStringLiteral("org.freedesktop.DBus.Mock");

// Blocks without running the event loop: what the program's objects are told waits.
QDBusMessage MockCall(const QString& service, const QString& path, const QString& method,
                      const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, MockInterface, method);
    call.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block);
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

// Of the service's present owner, or of the one with the unique name `service`.
QList<QVariantList> NotificationCalls(const QString& method,
                                      const QString& service = NotificationService) {
    return Calls(service, NotificationPath, method);
}

// The ids of the notifications withdrawn, oldest first.
QList<uint> Withdrawn(const QString& service = NotificationService) {
    QList<uint> ids;
    for (const QVariantList& call : NotificationCalls(QStringLiteral("CloseNotification"), service))
        ids << call.value(0).toUInt();
    return ids;
}

QString NotificationOwner() {
    return QDBusConnection::sessionBus().interface()->serviceOwner(NotificationService);
}

pid_t NotificationServicePid() {
    return static_cast<pid_t>(
        QDBusConnection::sessionBus().interface()->servicePid(NotificationService).value());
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

// A system bus of the test's own with logind on it, as python3-dbusmock plays it; stopped and
// started again at the same address as a restarted bus daemon would be.
class LogindBus {
public:
    explicit LogindBus(const QString& folder)
        : address_(QStringLiteral("unix:path=") + folder + QStringLiteral("/system")),
          socket_(folder + QStringLiteral("/system")) {}
    ~LogindBus() { stop(); }
    LogindBus(const LogindBus&) = delete;
    LogindBus& operator=(const LogindBus&) = delete;

    QString address() const { return address_; }
    bool start() {
        QFile::remove(socket_);
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--nopidfile"), QStringLiteral("--address=") + address_});
        if (!daemon_.waitForStarted() ||
            !QTest::qWaitFor([this] { return QFileInfo(socket_).exists(); }))
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
        logind_.setProcessEnvironment(environment);
        logind_.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                       QStringLiteral("--template"), QStringLiteral("logind")});
        return logind_.waitForStarted() &&
               QTest::qWaitFor(
                   [this] {
                       return call(QStringLiteral("ListInhibitors")).type() ==
                              QDBusMessage::ReplyMessage;
                   },
                   10000);
    }
    void stop() {
        for (QProcess* process : {&logind_, &daemon_}) {
            process->terminate();
            process->waitForFinished();
        }
    }
    // Blocks, on a connection of its own.
    QDBusMessage call(const QString& method, const QVariantList& arguments = {},
                      const QString& interface = QStringLiteral("org.freedesktop.login1.Manager")) {
        const QString name = QStringLiteral("logind test ") + QString::number(++calls_);
        QDBusMessage reply;
        {
            QDBusMessage message = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                interface, method);
            message.setArguments(arguments);
            reply = QDBusConnection::connectToBus(address_, name).call(message, QDBus::Block, 2000);
        }
        QDBusConnection::disconnectFromBus(name);
        return reply;
    }
    // Our locks, each as "what|why|mode".
    QStringList locks() {
        const auto list =
            call(QStringLiteral("ListInhibitors")).arguments().value(0).value<QDBusArgument>();
        QStringList found;
        list.beginArray();
        while (!list.atEnd()) {
            QString what, who, why, mode;
            uint uid = 0, pid = 0;
            list.beginStructure();
            list >> what >> who >> why >> mode >> uid >> pid;
            list.endStructure();
            if (who == QStringLiteral("Vexmorn Alarm"))
                found << what + u'|' + why + u'|' + mode;
        }
        list.endArray();
        return found;
    }

private:
    const QString address_;
    const QString socket_;
    QProcess daemon_;
    QProcess logind_;
    int calls_ = 0;
};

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
    void clickLeavingTheWindowDownShowsItAgain_data();
    void clickLeavingTheWindowDownShowsItAgain();
    void withdrawnWhenTheProgramEnds();
    void answerAwaitedAtTheEnd();
    void ringGoingOnWhenTheServicesCome();
    void missedAlarmIsTold();
    void ringGoesOnWithoutService_data();
    void ringGoesOnWithoutService();
    void nothingWaitsForAHangingService();
    void unansweredReplacementKeepsItsId();
    void screenKeptOnWhileRinging();
    void servicesComeBackWithTheSystemBus();
    void endIsBoundBehindAFrozenSession();
    // Last: the service it starts keeps the name.
    void newServiceStartsOver();

private:
    QProcess newService_;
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
    QTRY_VERIFY(window.form.isActiveWindow());
    // Brought up, not snoozed; the window is up, so no notification again, also once the
    // window has looked whether the desktop gave it the focus.
    QVERIFY(window.ringing());
    QTest::qWait(1200);
    QCOMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
}

void RingOnDesktopTest::clickLeavingTheWindowDownShowsItAgain_data() {
    QTest::addColumn<QString>("token");
    QTest::newRow("no token") << QString();
    // Plasma hands over a token also when KWin then refuses it.
    QTest::newRow("a token the desktop refuses") << QStringLiteral("not-granted-666");
}

void RingOnDesktopTest::clickLeavingTheWindowDownShowsItAgain() {
    QFETCH(QString, token);
    RingingWindow window;
    QSignalSpy shown(window.notification.get(), &RingNotification::shown);
    // Never shown, the window cannot come up, whatever the token.
    window.ring();
    QTRY_COMPARE(shown.count(), 1);
    const uint id = ShownId(0);
    // The desktop closes a clicked notification: where the window stays down, the ring's
    // notification comes again, as it was, while the ring goes on.
    if (!token.isEmpty())
        Emit(QStringLiteral("ActivationToken"), QStringLiteral("us"), {id, token});
    Emit(QStringLiteral("ActionInvoked"), QStringLiteral("us"), {id, QStringLiteral("default")});
    Emit(QStringLiteral("NotificationClosed"), QStringLiteral("uu"), {id, 2U});
    QTRY_COMPARE(shown.count(), 2);
    QVERIFY(window.ringing());
    QVERIFY(!window.form.isActiveWindow());
    const QList<QVariantList> calls = NotificationCalls(QStringLiteral("Notify"));
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(1).value(1).toUInt(), 0U);
    QCOMPARE(calls.at(1).value(3).toString(), QStringLiteral("Alarm 07:00"));
    QCOMPARE(calls.at(1).value(5), calls.at(0).value(5));
    // That one is the ring's now: the snooze withdraws it.
    window.form.Button1->click();
    QTRY_COMPARE(Withdrawn(), QList<uint>{ShownId(1)});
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

void RingOnDesktopTest::answerAwaitedAtTheEnd() {
    const pid_t pid = NotificationServicePid();
    QVERIFY(pid > 0);
    RingingWindow window;
    {
        Stopped hanging(pid);
        window.ring();
        QTest::qWait(200);
        // The program ends with the Notify unanswered; the service answers soon after.
        std::thread answers([&hanging] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            hanging.resume();
        });
        window.notification.reset();
        answers.join();
    }
    // The notification it showed late is withdrawn before the end goes on.
    QCOMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
    QCOMPARE(Withdrawn(), QList<uint>{ShownId(0)});
}

void RingOnDesktopTest::ringGoingOnWhenTheServicesCome() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    fixture.clock.set(QTime(6, 59, 58));
    fixture.tick();
    QVERIFY(form.Button1->isEnabled());
    // The buses answer only now, while the alarm rings.
    const BusConnections buses;
    QTRY_VERIFY_WITH_TIMEOUT(buses.isReady(), 3 * BusConnections::AnswerTimeoutMs);
    {
        const DesktopServices services(form, buses);
        QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
        QCOMPARE(NotificationCalls(QStringLiteral("Notify")).at(0).value(3).toString(),
                 QStringLiteral("Alarm 07:00"));
        QTRY_VERIFY(PortalLocks().contains(QStringLiteral("8|Alarm 07:00 is ringing")));
        // And the snooze still withdraws it.
        form.Button1->click();
        QTRY_COMPARE(Withdrawn(), QList<uint>{ShownId(0)});
    }
    QTRY_VERIFY(PortalLocks().isEmpty());
}

void RingOnDesktopTest::missedAlarmIsTold() {
    RingingWindow window;
    const QDate today = window.fixture.clock.now().date();
    emit window.form.alarmMissed(QStringLiteral("07:00"), QDateTime(today, QTime(6, 10)),
                                 QDateTime(today, QTime(8, 2, 40)));
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
    const QVariantList notify = NotificationCalls(QStringLiteral("Notify")).at(0);
    QCOMPARE(notify.value(0).toString(), QStringLiteral("Vexmorn Alarm"));
    QCOMPARE(notify.value(1).toUInt(), 0U);
    QCOMPARE(notify.value(2).toString(), QStringLiteral("vexmorn-alarm"));
    QCOMPARE(notify.value(3).toString(), QStringLiteral("Missed alarm 07:00"));
    QCOMPARE(notify.value(4).toString(),
             QStringLiteral("The machine was asleep from 06:10 to 08:02."));
    QVERIFY(notify.value(5).toStringList().isEmpty());
    // Normal urgency, kept in the desktop's list: neither transient nor expiring.
    const auto hints = qdbus_cast<QVariantMap>(notify.value(6));
    QCOMPARE(hints.value(QStringLiteral("urgency")).metaType(), QMetaType::fromType<uchar>());
    QCOMPARE(hints.value(QStringLiteral("urgency")).value<uchar>(), uchar{1});
    QCOMPARE(hints.value(QStringLiteral("desktop-entry")).toString(),
             QStringLiteral("vexmorn-alarm"));
    QVERIFY(!hints.contains(QStringLiteral("transient")));
    QCOMPARE(notify.value(7).toInt(), 0);
    const uint missed = ShownId(0);
    QTest::qWait(100);

    // The next ring's notification takes its place, and goes at the snooze: a new one, as the
    // notice had no actions (GNOME 43 would keep it so through a replacement).
    window.ring();
    QVERIFY(window.ringing());
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 2);
    QCOMPARE(Withdrawn(), QList<uint>{missed});
    QCOMPARE(NotificationCalls(QStringLiteral("Notify")).at(1).value(1).toUInt(), 0U);
    QCOMPARE(NotificationCalls(QStringLiteral("Notify")).at(1).value(3).toString(),
             QStringLiteral("Alarm 07:00"));
    const uint ring = ShownId(1);
    QTest::qWait(100);
    window.form.Button1->click();
    QTRY_COMPARE(Withdrawn(), (QList<uint>{missed, ring}));

    // Told alone, it stays when the program ends.
    emit window.form.alarmMissed(QStringLiteral("07:08"), QDateTime(today, QTime(7, 1)),
                                 QDateTime(today, QTime(7, 50)));
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 3);
    QTest::qWait(100);
    window.notification.reset();
    QCOMPARE(Withdrawn(), (QList<uint>{missed, ring}));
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
    const pid_t pid = NotificationServicePid();
    QVERIFY(pid > 0);
    RingingWindow window;
    QTest::qWait(100); // the bus, which does not hang, has told who holds the service's name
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

    // A Notify that is never answered holds back the next ring's notification only for a
    // while: that ring then sends its own, replacing none, while the service still hangs.
    QString snoozedTo;
    {
        Stopped hanging(pid);
        window.ring(QTime(7, 8));
        QVERIFY(window.ringing());
        QTest::qWait(RingNotification::NotifyTimeoutMs + 500);
        window.form.Button1->click();
        snoozedTo = window.form.AlarmTimeText();
        window.ring(QTime::fromString(snoozedTo, QStringLiteral("HH:mm")));
        QVERIFY(window.ringing());
        QTest::qWait(200);
    }
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 3);
    const QVariantList next = NotificationCalls(QStringLiteral("Notify")).at(2);
    QCOMPARE(next.value(1).toUInt(), 0U);
    QCOMPARE(next.value(3).toString(), QStringLiteral("Alarm ") + snoozedTo);
}

void RingOnDesktopTest::unansweredReplacementKeepsItsId() {
    const pid_t pid = NotificationServicePid();
    QVERIFY(pid > 0);
    RingNotification notification(QDBusConnection::sessionBus());
    notification.show(QStringLiteral("07:00"));
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
    QTest::qWait(100);
    const uint id = ShownId(0);
    {
        Stopped hanging(pid);
        // Replaced while the service hangs, for longer than a Notify is awaited: not sent
        // again meanwhile, and the snooze withdraws it under its id.
        notification.show(QStringLiteral("07:08"));
        QTest::qWait(2 * RingNotification::NotifyTimeoutMs + 500);
        notification.withdraw();
        QTest::qWait(100);
    }
    QTRY_COMPARE(Withdrawn(), QList<uint>{id});
    const QList<QVariantList> calls = NotificationCalls(QStringLiteral("Notify"));
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(1).value(1).toUInt(), id);
    QCOMPARE(calls.at(1).value(3).toString(), QStringLiteral("Alarm 07:08"));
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

void RingOnDesktopTest::servicesComeBackWithTheSystemBus() {
    const QTemporaryDir folder;
    LogindBus system(folder.path());
    QVERIFY(system.start());
    const QByteArray rigSystem = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    const auto restore =
        qScopeGuard([&rigSystem] { qputenv("DBUS_SYSTEM_BUS_ADDRESS", rigSystem); });
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", system.address().toUtf8());

    FormFixture fixture;
    TForm1& form = fixture.create();
    const BusConnections buses;
    QTRY_VERIFY_WITH_TIMEOUT(buses.isReady(), 3 * BusConnections::AnswerTimeoutMs);
    const DesktopServices services(form, buses);
    const QStringList held{QStringLiteral("sleep|Alarm at 07:00|block")};
    QTRY_COMPARE(system.locks(), held);

    // The bus daemon restarts, and logind with it: it knows of no lock.
    system.stop();
    QTRY_VERIFY(!buses.systemBus().isConnected());
    QVERIFY(system.start());
    QVERIFY(system.locks().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(system.locks(), held, 3 * BusConnections::AnswerTimeoutMs);

    // And the resume signal is heard again: an alarm missed in a sleep rings at once.
    fixture.clock.set(QTime(7, 5));
    QVERIFY(!form.Button1->isEnabled());
    system.call(QStringLiteral("EmitSignal"),
                {QStringLiteral("org.freedesktop.login1.Manager"),
                 QStringLiteral("PrepareForSleep"), QStringLiteral("b"), QVariantList{false}},
                MockInterface);
    QTRY_VERIFY(form.Button1->isEnabled());
}

void RingOnDesktopTest::endIsBoundBehindAFrozenSession() {
    const auto pid = [](const QString& service) {
        return static_cast<pid_t>(
            QDBusConnection::sessionBus().interface()->servicePid(service).value());
    };
    const pid_t notifier = pid(NotificationService);
    const pid_t portal = pid(QStringLiteral("org.freedesktop.portal.Desktop"));
    QVERIFY(notifier > 0 && portal > 0);
    FormFixture fixture;
    TForm1& form = fixture.create();
    const BusConnections buses;
    QTRY_VERIFY_WITH_TIMEOUT(buses.isReady(), 3 * BusConnections::AnswerTimeoutMs);
    auto services = std::make_unique<DesktopServices>(form, buses);
    fixture.clock.set(QTime(6, 59, 58));
    fixture.tick();
    QVERIFY(form.Button1->isEnabled());
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
    QTRY_COMPARE(PortalLocks(), (QStringList{QStringLiteral("4|Alarm at 07:00"),
                                             QStringLiteral("8|Alarm 07:00 is ringing")}));
    QTest::qWait(100); // the answers, which tell what to withdraw, are in

    // The notification service and the portal freeze; the program ends. Each of the three
    // withdrawals used to wait a second of its own.
    qint64 ended = 0;
    {
        Stopped frozenNotifier(notifier);
        Stopped frozenPortal(portal);
        QElapsedTimer end;
        end.start();
        services.reset();
        ended = end.elapsed();
    }
    QVERIFY2(ended < 2 * DesktopServices::EndTimeoutMs, qPrintable(QString::number(ended)));
    // All of them went out all the same: once the session thaws, nothing is left behind.
    QTRY_VERIFY(PortalLocks().isEmpty());
    QTRY_COMPARE(Withdrawn(), QList<uint>{ShownId(0)});
}

void RingOnDesktopTest::newServiceStartsOver() {
    RingingWindow window;
    window.ring();
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 1);
    QTest::qWait(100);
    const QString first = NotificationOwner();
    QCOMPARE(ShownId(0), 1U);

    // Another service takes the name. Until the test's event loop runs again, the window hears
    // nothing of it: the new service shows another program's notification, id 1 there, and
    // the person snoozes that one.
    newService_.setProgram(QStringLiteral("/usr/bin/python3"));
    newService_.setArguments({QStringLiteral("-m"), QStringLiteral("dbusmock"),
                              QStringLiteral("--session"), QStringLiteral("--template"),
                              QStringLiteral("notification_daemon")});
    newService_.setProcessChannelMode(QProcess::ForwardedChannels);
    newService_.start();
    QDeadlineTimer deadline(10000);
    while (NotificationOwner() == first && !deadline.hasExpired())
        QThread::msleep(50);
    const QString second = NotificationOwner();
    QVERIFY(second != first && !second.isEmpty());
    QDBusMessage other = QDBusMessage::createMethodCall(
        NotificationService, NotificationPath, NotificationService, QStringLiteral("Notify"));
    other << QStringLiteral("Other") << 0U << QString() << QStringLiteral("Other") << QString()
          << QStringList{QStringLiteral("snooze"), QStringLiteral("Snooze")} << QVariantMap() << 0;
    QCOMPARE(QDBusConnection::sessionBus().call(other, QDBus::Block).arguments().value(0).toUInt(),
             1U);
    Emit(QStringLiteral("ActionInvoked"), QStringLiteral("us"), {1U, QStringLiteral("snooze")});

    // Still ringing, and shown anew by the new service.
    QTRY_COMPARE(NotificationCalls(QStringLiteral("Notify")).size(), 2);
    const QVariantList again = NotificationCalls(QStringLiteral("Notify")).at(1);
    QCOMPARE(again.value(1).toUInt(), 0U);
    QCOMPARE(again.value(3).toString(), QStringLiteral("Alarm 07:00"));
    QTest::qWait(200);
    QVERIFY(window.ringing());
    // The old service's signals for its id 1 are not ours either.
    MockCall(first, NotificationPath, QStringLiteral("EmitSignal"),
             {NotificationService, QStringLiteral("ActionInvoked"), QStringLiteral("us"),
              QVariantList{1U, QStringLiteral("snooze")}});
    QTest::qWait(200);
    QVERIFY(window.ringing());

    // The snooze withdraws ours, id 2 there, and nothing of the other program's.
    window.form.Button1->click();
    QTRY_COMPARE(Withdrawn(), QList<uint>{2U});
    QVERIFY(Withdrawn(first).isEmpty());
}

QTEST_MAIN(RingOnDesktopTest)
#include "tst_ringondesktop.moc"

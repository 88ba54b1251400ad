// Holding off suspend: against logind and the desktop portal as python3-dbusmock plays them
// (rig/with-dbus.sh), and against buses that are not there.
#include "LogindLocks.h"
#include "PortalMock.h"
#include "desktop/SleepInhibitor.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>
#include <csignal>
#include <memory>
#include <sys/types.h>

namespace {
// A connection to a bus that is not there, named `name` for this test only.
QDBusConnection NoBus(const QString& name) {
    return QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/vexmorn-bus"),
                                         name);
}
} // namespace

class SleepInhibitorTest : public QObject {
    Q_OBJECT

private slots:
    void holdsBothAndFollowsTheReason();
    void releasedWhenEndedBeforeAnyAnswer();
    void replacedWaitsForNothing();
    void oneServiceIsEnough_data();
    void oneServiceIsEnough();
    void neitherIsToldOnce();
    void portalRefusalIsNotHeld_data();
    void portalRefusalIsNotHeld();
};

void SleepInhibitorTest::holdsBothAndFollowsTheReason() {
    auto inhibitor = std::make_unique<SleepInhibitor>(QDBusConnection::sessionBus(),
                                                      QDBusConnection::systemBus());
    QSignalSpy notHeld(inhibitor.get(), &SleepInhibitor::notHeld);
    inhibitor->setReason(QStringLiteral("Alarm at 07:00"));
    QTRY_COMPARE(LogindLocks(), QStringList{QStringLiteral("sleep|Alarm at 07:00|block")});
    QTRY_COMPARE(PortalLocks(), QStringList{QStringLiteral("4|Alarm at 07:00")});

    // Changes in quick succession, all asked for before any answer: the last one stays.
    inhibitor->setReason(QStringLiteral("Alarm at 07:08"));
    inhibitor->setReason(QStringLiteral("Alarm at 07:14"));
    QTRY_COMPARE(LogindLocks(), QStringList{QStringLiteral("sleep|Alarm at 07:14|block")});
    QTRY_COMPARE(PortalLocks(), QStringList{QStringLiteral("4|Alarm at 07:14")});
    QCOMPARE(notHeld.count(), 0);

    // Released by the inhibitor's end, while this process stays on the bus.
    inhibitor.reset();
    QTRY_VERIFY(LogindLocks().isEmpty());
    QCOMPARE(PortalLocks(), QStringList());
}

void SleepInhibitorTest::releasedWhenEndedBeforeAnyAnswer() {
    auto inhibitor = std::make_unique<SleepInhibitor>(QDBusConnection::sessionBus(),
                                                      QDBusConnection::systemBus());
    inhibitor->setReason(QStringLiteral("Alarm at 05:55"));
    inhibitor.reset();
    // Both answers come to nobody; neither lock may outlive the inhibitor.
    QTest::qWait(500);
    QTRY_VERIFY(LogindLocks().isEmpty());
    QTRY_VERIFY(PortalLocks().isEmpty());
}

void SleepInhibitorTest::replacedWaitsForNothing() {
    auto inhibitor = std::make_unique<SleepInhibitor>(QDBusConnection::sessionBus(),
                                                      QDBusConnection::systemBus());
    inhibitor->setReason(QStringLiteral("Alarm at 07:00"));
    inhibitor->keepScreenOn(QStringLiteral("07:00"));
    QTRY_COMPARE(PortalLocks(), (QStringList{QStringLiteral("4|Alarm at 07:00"),
                                             QStringLiteral("8|Alarm 07:00 is ringing")}));
    const auto portal =
        static_cast<pid_t>(QDBusConnection::sessionBus()
                               .interface()
                               ->servicePid(QStringLiteral("org.freedesktop.portal.Desktop"))
                               .value());
    QVERIFY(portal > 0);
    // A new inhibitor takes over (the portal came back) while the old portal hangs: the window
    // thread waits for none of the releases, each of which used to wait a second.
    ::kill(portal, SIGSTOP);
    QElapsedTimer replaced;
    replaced.start();
    inhibitor->endUnawaited();
    inhibitor.reset();
    const qint64 took = replaced.elapsed();
    ::kill(portal, SIGCONT);
    QVERIFY2(took < 500, qPrintable(QString::number(took)));
    // They went out all the same.
    QTRY_VERIFY(PortalLocks().isEmpty());
    QTRY_VERIFY(LogindLocks().isEmpty());
}

void SleepInhibitorTest::oneServiceIsEnough_data() {
    QTest::addColumn<bool>("portal");
    QTest::addColumn<bool>("logind");
    QTest::newRow("portal only") << true << false;
    QTest::newRow("logind only") << false << true;
}

void SleepInhibitorTest::oneServiceIsEnough() {
    QFETCH(bool, portal);
    QFETCH(bool, logind);
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    SleepInhibitor inhibitor(portal ? QDBusConnection::sessionBus() : NoBus(name),
                             logind ? QDBusConnection::systemBus() : NoBus(name));
    QSignalSpy notHeld(&inhibitor, &SleepInhibitor::notHeld);
    QSignalSpy held(&inhibitor, &SleepInhibitor::held);
    inhibitor.setReason(QStringLiteral("Alarm at 06:30"));
    const QStringList portalHeld{QStringLiteral("4|Alarm at 06:30")};
    const QStringList logindHeld{QStringLiteral("sleep|Alarm at 06:30|block")};
    QTRY_COMPARE(PortalLocks(), portal ? portalHeld : QStringList());
    QTRY_COMPARE(LogindLocks(), logind ? logindHeld : QStringList());
    QCOMPARE(notHeld.count(), 0);
    // Told once, so that a loss said before can be said to be over.
    QTRY_COMPARE(held.count(), 1);
    inhibitor.setReason(QStringLiteral("Alarm at 06:38"));
    QTest::qWait(100);
    QCOMPARE(held.count(), 1);
    QDBusConnection::disconnectFromBus(name);
}

void SleepInhibitorTest::neitherIsToldOnce() {
    const QString name = QStringLiteral("neither");
    SleepInhibitor inhibitor(NoBus(name), NoBus(name));
    QSignalSpy notHeld(&inhibitor, &SleepInhibitor::notHeld);
    QSignalSpy held(&inhibitor, &SleepInhibitor::held);
    inhibitor.setReason(QStringLiteral("Alarm at 07:00"));
    QTRY_COMPARE(notHeld.count(), 1);
    QVERIFY(notHeld.at(0).at(0).toString().contains(QStringLiteral("/nonexistent/vexmorn-bus")));
    inhibitor.setReason(QStringLiteral("Alarm at 07:08"));
    QTest::qWait(100);
    QCOMPARE(notHeld.count(), 1);
    QCOMPARE(held.count(), 0);
    QDBusConnection::disconnectFromBus(name);
}

void SleepInhibitorTest::portalRefusalIsNotHeld_data() {
    QTest::addColumn<bool>("logind");
    QTest::addColumn<bool>("refusalFirst");
    QTest::newRow("logind holds") << true << false;
    QTest::newRow("no logind") << false << false;
    // Taken up before the call's answer, as a busy window thread may.
    QTest::newRow("no logind, refusal first") << false << true;
}

void SleepInhibitorTest::portalRefusalIsNotHeld() {
    QFETCH(bool, logind);
    QFETCH(bool, refusalFirst);
    // The portal answers the call, then refuses in the request's Response, as GNOME's
    // backend does for suspend outside a full GNOME session.
    const auto tellMock = [](const char* method, const QVariant& value) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.portal.Desktop"),
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.DBus.Mock"), QString::fromLatin1(method));
        call << value;
        QDBusConnection::sessionBus().call(call);
    };
    tellMock("SetResponse", 2u);
    tellMock("SetRespondFirst", refusalFirst);
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    {
        SleepInhibitor inhibitor(QDBusConnection::sessionBus(),
                                 logind ? QDBusConnection::systemBus() : NoBus(name));
        QSignalSpy notHeld(&inhibitor, &SleepInhibitor::notHeld);
        inhibitor.setReason(QStringLiteral("Alarm at 07:00"));
        if (logind) {
            QTRY_COMPARE(LogindLocks(), QStringList{QStringLiteral("sleep|Alarm at 07:00|block")});
            QTest::qWait(200);
            QCOMPARE(notHeld.count(), 0);
        } else {
            QTRY_COMPARE(notHeld.count(), 1);
            QVERIFY2(notHeld.at(0).at(0).toString().contains(QStringLiteral("response 2")),
                     qPrintable(notHeld.at(0).at(0).toString()));
        }
        QCOMPARE(PortalLocks(), QStringList());
    }
    tellMock("SetResponse", 0u);
    tellMock("SetRespondFirst", false);
    QDBusConnection::disconnectFromBus(name);
}

QTEST_GUILESS_MAIN(SleepInhibitorTest)
#include "tst_sleepinhibitor.moc"

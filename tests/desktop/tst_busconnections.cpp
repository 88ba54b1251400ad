// The buses are reached off the GUI thread: real ones connect, a bus daemon that accepts and
// never answers is given up while the event loop runs on, an address's later entry is tried
// when the first stays silent. Run under with-dbus.sh, which provides the real buses.
#include "desktop/BusConnections.h"

#include <QDBusConnectionInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class BusConnectionsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void realBusesConnect();
    void silentDaemonIsGivenUp();
    void laterEntryAfterASilentOne();
    void disabledBus();
    void missingDaemonIsGivenUpAtOnce();
    void sessionAddressForQt();
    void threadsEndWithIt();
    void lostBusIsReachedAgain_data();
    void lostBusIsReachedAgain();

private:
    // Waits for `ready`; the buses it brought. Counts the ticks of a 100 ms timer meanwhile.
    std::pair<QDBusConnection, QDBusConnection> Ready();
    int lastTicks_ = 0;

    QTemporaryDir folder_;
    QString silentAddress_;
    int silent_ = -1;
    QByteArray session_;
    QByteArray system_;
};

void BusConnectionsTest::initTestCase() {
    session_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    system_ = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    QVERIFY2(!session_.isEmpty() && !system_.isEmpty(), "run me under with-dbus.sh");
    // A socket that listens and never accepts: the kernel takes connections into its backlog,
    // and nobody ever answers them.
    const QByteArray path = QFile::encodeName(folder_.filePath(QStringLiteral("silent")));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    silent_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QCOMPARE(::bind(silent_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    QCOMPARE(::listen(silent_, 16), 0);
    silentAddress_ = QStringLiteral("unix:path=") + QFile::decodeName(path);
}

void BusConnectionsTest::init() {
    qputenv("DBUS_SESSION_BUS_ADDRESS", session_);
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", system_);
}

std::pair<QDBusConnection, QDBusConnection> BusConnectionsTest::Ready() {
    std::optional<std::pair<QDBusConnection, QDBusConnection>> buses;
    // The GUI thread's timers keep running while the buses are reached.
    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
    tick.start(100);
    const BusConnections connections;
    connect(&connections, &BusConnections::ready, [&buses, &connections] {
        buses.emplace(connections.sessionBus(), connections.systemBus());
    });
    if (!QTest::qWaitFor([&buses] { return buses.has_value(); },
                         3 * BusConnections::AnswerTimeoutMs))
        return {QDBusConnection(QString()), QDBusConnection(QString())};
    lastTicks_ = ticks;
    return *buses;
}

void BusConnectionsTest::realBusesConnect() {
    const auto [session, system] = Ready();
    QVERIFY(session.isConnected());
    QVERIFY(system.isConnected());
    QVERIFY(system.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")));
}

void BusConnectionsTest::silentDaemonIsGivenUp() {
    qputenv("DBUS_SESSION_BUS_ADDRESS", silentAddress_.toUtf8());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", silentAddress_.toUtf8());
    lastTicks_ = -1;
    const auto [session, system] = Ready();
    QVERIFY(lastTicks_ >= 0);
    QVERIFY(!session.isConnected());
    QVERIFY(!system.isConnected());
    // The wait was spent on other threads: the event loop ticked all along.
    QVERIFY2(lastTicks_ >= BusConnections::AnswerTimeoutMs / 100 / 2,
             qPrintable(QString::number(lastTicks_)));
}

void BusConnectionsTest::laterEntryAfterASilentOne() {
    qputenv("DBUS_SESSION_BUS_ADDRESS", silentAddress_.toUtf8() + ';' + session_);
    const auto [session, system] = Ready();
    QVERIFY(session.isConnected());
    QVERIFY(system.isConnected());
}

void BusConnectionsTest::disabledBus() {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    const auto [session, system] = Ready();
    QVERIFY(!session.isConnected());
    QVERIFY(system.isConnected());
}

void BusConnectionsTest::missingDaemonIsGivenUpAtOnce() {
    qputenv("DBUS_SESSION_BUS_ADDRESS",
            "unix:path=" + QFile::encodeName(folder_.filePath(QStringLiteral("none"))));
    lastTicks_ = -1;
    const auto [session, system] = Ready();
    QVERIFY(!session.isConnected());
    QVERIFY(system.isConnected());
    // Nobody there to wait for: not for the answer time.
    QVERIFY2(lastTicks_ >= 0 && lastTicks_ < BusConnections::AnswerTimeoutMs / 100 / 2,
             qPrintable(QString::number(lastTicks_)));
}

void BusConnectionsTest::sessionAddressForQt() {
    // Qt's own users of the session bus get the entry that answered; the address found
    // before is kept for reaching the bus...
    const QString both = silentAddress_ + u';' + QString::fromUtf8(session_);
    qputenv("DBUS_SESSION_BUS_ADDRESS", both.toUtf8());
    const QString found = BusConnections::settleSessionAddress(3 * BusConnections::AnswerTimeoutMs);
    QCOMPARE(found, both);
    QCOMPARE(qgetenv("DBUS_SESSION_BUS_ADDRESS"), session_);
    {
        const BusConnections buses(found);
        QTRY_VERIFY_WITH_TIMEOUT(buses.isReady(), 3 * BusConnections::AnswerTimeoutMs);
        QVERIFY(buses.sessionBus().isConnected());
    }
    // ... and none where none answered in time.
    qputenv("DBUS_SESSION_BUS_ADDRESS", silentAddress_.toUtf8());
    QCOMPARE(BusConnections::settleSessionAddress(100), silentAddress_);
    QCOMPARE(qgetenv("DBUS_SESSION_BUS_ADDRESS"), QByteArray("disabled:"));
}

void BusConnectionsTest::threadsEndWithIt() {
    const auto threads = [] {
        return QDir(QStringLiteral("/proc/self/task"))
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
            .size();
    };
    qputenv("DBUS_SESSION_BUS_ADDRESS", silentAddress_.toUtf8());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", silentAddress_.toUtf8());
    const qsizetype before = threads();
    {
        const BusConnections buses;
        // Both greeting the silent daemon, which would keep them for the answer time.
        QTest::qWait(200);
        QCOMPARE(threads(), before + 2);
    }
    QTRY_COMPARE_WITH_TIMEOUT(threads(), before, BusConnections::JoinTimeoutMs);
}

void BusConnectionsTest::lostBusIsReachedAgain_data() {
    QTest::addColumn<bool>("system");
    QTest::newRow("session") << false;
    QTest::newRow("system") << true;
}

void BusConnectionsTest::lostBusIsReachedAgain() {
    QFETCH(bool, system);
    // A bus daemon of the test's own, restarted at the same address as a session's would be.
    const QString socket = folder_.filePath(QStringLiteral("restarted"));
    QProcess daemon;
    const auto start = [&daemon, &socket] {
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"),
                      QStringLiteral("--nopidfile"),
                      QStringLiteral("--address=unix:path=") + socket});
        return daemon.waitForStarted() &&
               QTest::qWaitFor([&socket] { return QFileInfo(socket).exists(); });
    };
    QVERIFY(start());
    const auto stop = qScopeGuard([&daemon] {
        daemon.terminate();
        daemon.waitForFinished();
    });
    qputenv(system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS",
            "unix:path=" + QFile::encodeName(socket));

    const BusConnections buses;
    QTRY_VERIFY_WITH_TIMEOUT(buses.isReady(), 3 * BusConnections::AnswerTimeoutMs);
    const auto bus = [&buses, system] { return system ? buses.systemBus() : buses.sessionBus(); };
    QVERIFY(bus().isConnected());
    QSignalSpy reconnected(&buses, &BusConnections::reconnected);

    daemon.terminate();
    QVERIFY(daemon.waitForFinished());
    QTRY_VERIFY(!bus().isConnected());
    // Gone for a few tries.
    QTest::qWait(2000);
    QVERIFY(reconnected.isEmpty());
    QVERIFY(start());
    QTRY_COMPARE_WITH_TIMEOUT(reconnected.size(), 1, 3 * BusConnections::AnswerTimeoutMs);
    QCOMPARE(reconnected.at(0).at(0).value<QDBusConnection::BusType>(),
             system ? QDBusConnection::SystemBus : QDBusConnection::SessionBus);
    QVERIFY(bus().isConnected());
    QVERIFY(bus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")));
    // The other bus was not touched.
    QVERIFY((system ? buses.sessionBus() : buses.systemBus()).isConnected());

    // And again, after a second loss.
    daemon.terminate();
    QVERIFY(daemon.waitForFinished());
    QVERIFY(start());
    QTRY_COMPARE_WITH_TIMEOUT(reconnected.size(), 2, 3 * BusConnections::AnswerTimeoutMs);
    QVERIFY(bus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")));
}

QTEST_GUILESS_MAIN(BusConnectionsTest)
#include "tst_busconnections.moc"

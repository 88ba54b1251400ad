// The program's side of the wake-up helper's pipe, against stand-in helpers (shell scripts that
// log the orders they get and answer as the helper does): what it orders when the alarm time is
// set, when the helper tells of a clock change, at the end, and what it says when the helper
// cannot arm; a helper killed, silent, babbling or missing; the lid lock against logind as
// python3-dbusmock plays it (rig/with-dbus.sh). The real helper is tested alone in tests/wake
// and with the program in tests/e2e/wake-e2e.sh.
#include "desktop/WakeAlarm.h"

#include "LogindLocks.h"
#include "ManualClock.h"

#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <algorithm>
#include <csignal>
#include <memory>

namespace {
// A ring an hour from now, and the wake-up's delay it asks for, give or take a second.
constexpr qint64 HourAhead = 3600;
constexpr qint64 Delay = HourAhead - WakeAlarm::LeadSeconds;

// Our lid locks as logind lists them.
int LidLocks() {
    const QStringList locks = LogindLocks();
    return int(std::count_if(locks.begin(), locks.end(), [](const QString& lock) {
        return lock.startsWith(u"handle-lid-switch|");
    }));
}
} // namespace

class WakeAlarmTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void armsAndRearmsAfterAClockChange();
    void armsForTheRingTheWatcherAwaits_data();
    void armsForTheRingTheWatcherAwaits();
    void disarmsAndEndsTheHelperAtTheEnd();
    void endsByTheDeadlineGiven();
    void saysWhyWhenNothingCanArm();
    void startsAKilledHelperAgainAFewTimes();
    void dropsAHelperThatMisbehaves_data();
    void dropsAHelperThatMisbehaves();
    void findsAHelperNotAFolder();
    void oneLidLockOnlyForTheRingAboutToCome();

private:
    // A stand-in helper running `body` (sh), with its orders logged to log().
    QString helper(const QByteArray& body);
    QStringList orders() const;
    // The process ids of the stand-in helpers started so far, if they log them.
    QList<pid_t> pids() const;
    QString log() const { return folder_->filePath(QStringLiteral("orders.log")); }

    std::unique_ptr<QTemporaryDir> folder_;
    const SystemClock clock_;
};

void WakeAlarmTest::init() {
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(folder_->isValid());
}

QString WakeAlarmTest::helper(const QByteArray& body) {
    const QString path = folder_->filePath(QStringLiteral("helper"));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return {};
    script.write("#!/bin/sh\nlog='" + log().toUtf8() + "'\n" + body);
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QStringList WakeAlarmTest::orders() const {
    QFile file(log());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

QList<pid_t> WakeAlarmTest::pids() const {
    QFile file(log() + QStringLiteral(".pids"));
    QList<pid_t> started;
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty())
                started << static_cast<pid_t>(line.toInt());
    return started;
}

// The delay of an "arm N" order.
static qint64 ArmDelay(const QString& order) {
    return order.startsWith(u"arm ") ? order.mid(4).toLongLong() : -1;
}

void WakeAlarmTest::armsAndRearmsAfterAClockChange() {
    // Tells of a clock change after its first order.
    WakeAlarm wake(helper("echo ready\n"
                          "read -r order; echo \"$order\" >>\"$log\"; echo clock-changed\n"
                          "while read -r order; do echo \"$order\" >>\"$log\"; done\n"),
                   clock_);
    const QString time = QDateTime::currentDateTime().addSecs(HourAhead).toString(u"HH:mm");
    wake.setAlarmTime(time);
    QTRY_COMPARE(orders().size(), 2);
    for (const QString& order : orders())
        QVERIFY2(qAbs(ArmDelay(order) - Delay) <= 60, qPrintable(order));
}

void WakeAlarmTest::armsForTheRingTheWatcherAwaits_data() {
    // In Europe/Berlin (set by CTest), the moment the program starts, in UTC.
    QTest::addColumn<QString>("alarm");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<qint64>("delay");
    const auto utc = [](int month, int day, int hour) {
        return QDateTime(QDate(2027, month, day), QTime(hour, 0), QTimeZone::utc());
    };
    QTest::newRow("07:00, at 06:00") << QStringLiteral("07:00") << utc(1, 14, 5) << Delay;
    // At 01:00 CET on the night summer time begins: 02:15 is skipped, due at the change (03:00
    // CEST), an hour from now.
    QTest::newRow("02:15, skipped") << QStringLiteral("02:15") << utc(3, 28, 0) << Delay;
    // At 01:00 CEST on the night it ends: the first 02:30 of two, an hour and a half from now.
    QTest::newRow("02:30, shown twice")
        << QStringLiteral("02:30") << utc(10, 30, 23) << Delay + 1800;
}

void WakeAlarmTest::armsForTheRingTheWatcherAwaits() {
    QFETCH(QString, alarm);
    QFETCH(QDateTime, now);
    QFETCH(qint64, delay);
    ManualClock clock;
    clock.current = now.toLocalTime();
    WakeAlarm wake(helper("echo ready\n"
                          "while read -r order; do echo \"$order\" >>\"$log\"; done\n"),
                   clock);
    wake.setAlarmTime(alarm);
    QTRY_COMPARE(orders().size(), 1);
    QCOMPARE(orders().first(), QStringLiteral("arm %1").arg(delay));
}

void WakeAlarmTest::disarmsAndEndsTheHelperAtTheEnd() {
    // Ends only when its input closes; records when it did.
    const QString path = helper("echo ready\n"
                                "while read -r order; do echo \"$order\" >>\"$log\"; done\n"
                                "echo ended >>\"$log\"\n");
    {
        WakeAlarm wake(path, clock_);
        wake.setAlarmTime(QStringLiteral("07:00"));
        QTRY_COMPARE(orders().size(), 1);
    }
    // Gone by the time the destructor returned.
    const QStringList logged = orders();
    QCOMPARE(logged.size(), 3);
    QVERIFY(logged[0].startsWith(u"arm "));
    QCOMPARE(logged[1], QStringLiteral("disarm"));
    QCOMPARE(logged[2], QStringLiteral("ended"));
}

void WakeAlarmTest::endsByTheDeadlineGiven() {
    // Deaf to its closed input: only killing ends it.
    const QString path = helper("echo ready\nexec sleep 30\n");
    QElapsedTimer ending;
    {
        WakeAlarm wake(path, clock_);
        wake.setAlarmTime(QStringLiteral("07:00"));
        QTest::qWait(300);
        wake.endBy(QDeadlineTimer(400));
        ending.start();
    }
    // Its own second is not waited for: only what was left of the deadline, and the kill.
    QVERIFY2(ending.elapsed() < 900, qPrintable(QString::number(ending.elapsed())));
}

void WakeAlarmTest::saysWhyWhenNothingCanArm() {
    const QString path = helper("echo 'error no permission to set a wake-up timer'\nexit 1\n");
    WakeAlarm wake(path, clock_);
    wake.setAlarmTime(QStringLiteral("07:00"));
    QSignalSpy unavailable(&wake, &WakeAlarm::unavailable);
    // No buses: no desktop to ask either.
    wake.useBuses(QDBusConnection(QString()), QDBusConnection(QString()));
    QTRY_COMPARE(unavailable.size(), 1);
    // With how to mend it, on the helper that is there.
    QCOMPARE(unavailable[0][0].toString(),
             QStringLiteral("no permission to set a wake-up timer, and there is no session bus; "
                            "install the package, or run: sudo setcap cap_wake_alarm+ep %1")
                 .arg(path));
    // Told once.
    QTest::qWait(200);
    QCOMPARE(unavailable.size(), 1);
}

void WakeAlarmTest::startsAKilledHelperAgainAFewTimes() {
    WakeAlarm wake(helper("echo $$ >>\"$log.pids\"\necho ready\n"
                          "while read -r order; do echo \"$order\" >>\"$log\"; done\n"),
                   clock_);
    QSignalSpy unavailable(&wake, &WakeAlarm::unavailable);
    wake.useBuses(QDBusConnection(QString()), QDBusConnection(QString()));
    wake.setAlarmTime(QStringLiteral("07:00"));
    for (int started = 1; started <= WakeAlarm::MostRestarts + 1; ++started) {
        // Each new one is armed anew.
        QTRY_COMPARE(orders().size(), started);
        QVERIFY(orders().last().startsWith(u"arm "));
        QCOMPARE(pids().size(), started);
        QVERIFY(unavailable.isEmpty());
        ::kill(pids().last(), SIGKILL);
    }
    QTRY_COMPARE(unavailable.size(), 1);
    const QString why = unavailable[0][0].toString();
    QVERIFY2(
        why.startsWith(QStringLiteral("the wake-up helper %1 was killed (signal 9), the last of "
                                      "%2 times in this run, and there is no session bus")
                           .arg(folder_->filePath(QStringLiteral("helper")))
                           .arg(WakeAlarm::MostRestarts + 1)),
        qPrintable(why));
    // Not what setcap mends.
    QVERIFY2(!why.contains(u"setcap"), qPrintable(why));
    QTest::qWait(300);
    QCOMPARE(pids().size(), WakeAlarm::MostRestarts + 1);
}

void WakeAlarmTest::dropsAHelperThatMisbehaves_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("why");
    QTest::newRow("never ready") << QByteArray("exec sleep 30\n")
                                 << QStringLiteral("did not say it was ready within 5 s");
    QTest::newRow("50 MB without a newline")
        << QByteArray("echo ready\nexec head -c 50000000 /dev/zero\n")
        << QStringLiteral("sent a line longer than 1024 bytes");
}

void WakeAlarmTest::dropsAHelperThatMisbehaves() {
    QFETCH(QByteArray, body);
    QFETCH(QString, why);
    WakeAlarm wake(helper("echo $$ >>\"$log.pids\"\n" + body), clock_);
    QSignalSpy unavailable(&wake, &WakeAlarm::unavailable);
    wake.useBuses(QDBusConnection(QString()), QDBusConnection(QString()));
    wake.setAlarmTime(QStringLiteral("07:00"));
    // The desktop asked instead (here there is none), and the line said.
    QTRY_COMPARE_WITH_TIMEOUT(unavailable.size(), 1, WakeAlarm::ReadyTimeoutMs + 5000);
    QCOMPARE(unavailable[0][0].toString(),
             QStringLiteral("the wake-up helper %1 %2, and there is no session bus")
                 .arg(folder_->filePath(QStringLiteral("helper")), why));
    // Ended, and not started again.
    QTRY_VERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1/cmdline").arg(pids().value(0))) ||
                QFile(QStringLiteral("/proc/%1/cmdline").arg(pids().value(0))).size() == 0);
    QCOMPARE(pids().size(), 1);
}

void WakeAlarmTest::findsAHelperNotAFolder() {
    // bin/ holds a folder of the helper's name; ../libexec/vexmorn-alarm/ the helper.
    const QDir root(folder_->path());
    QVERIFY(root.mkpath(QStringLiteral("bin/vexmorn-alarm-wake")));
    QVERIFY(root.mkpath(QStringLiteral("libexec/vexmorn-alarm")));
    const QString bin = root.filePath(QStringLiteral("bin"));
    QCOMPARE(WakeAlarm::FindHelper(bin), QString());
    const QString installed =
        root.filePath(QStringLiteral("libexec/vexmorn-alarm/vexmorn-alarm-wake"));
    QFile file(installed);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    QCOMPARE(WakeAlarm::FindHelper(bin), installed);

    // None at all: the line says where it was looked for and how to get one, not setcap on a
    // path that does not exist.
    WakeAlarm wake(QString(), clock_);
    QSignalSpy unavailable(&wake, &WakeAlarm::unavailable);
    wake.useBuses(QDBusConnection(QString()), QDBusConnection(QString()));
    QTRY_COMPARE(unavailable.size(), 1);
    const QString why = unavailable[0][0].toString();
    QVERIFY2(why.startsWith(u"there is no wake-up helper (vexmorn-alarm-wake is neither in "),
             qPrintable(why));
    QVERIFY2(why.endsWith(u"; install the package, which brings it"), qPrintable(why));
    QVERIFY2(!why.contains(u"setcap"), qPrintable(why));
}

void WakeAlarmTest::oneLidLockOnlyForTheRingAboutToCome() {
    // Each order is followed by an expiry, thousands of them.
    const QString path = helper("echo ready\n"
                                "while read -r order; do echo \"$order\" >>\"$log\"\n"
                                "  i=0; while [ $i -lt 7000 ]; do echo expired; i=$((i+1)); done\n"
                                "  echo flooded >>\"$log\"\n"
                                "done\n");
    ManualClock clock;
    clock.set(QTime(6, 59));
    WakeAlarm wake(path, clock);
    wake.useBuses(QDBusConnection::sessionBus(), QDBusConnection::systemBus());
    QCOMPARE(LidLocks(), 0);
    wake.setAlarmTime(QStringLiteral("07:00"));
    QTRY_COMPARE(orders().size(), 2);
    QTRY_COMPARE(LidLocks(), 1);
    QTest::qWait(500);
    QCOMPARE(LidLocks(), 1);

    // The ring came and went while the machine slept: the lid is let go.
    wake.ringMissed();
    QTRY_COMPARE(LidLocks(), 0);
    // Expiries told after the ring (the machine slept past its wake-up) hold nothing.
    clock.set(QTime(7, 45));
    wake.setAlarmTime(QStringLiteral("07:00"));
    QTRY_COMPARE(orders().size(), 4);
    QTest::qWait(500);
    QCOMPARE(LidLocks(), 0);
}

QTEST_GUILESS_MAIN(WakeAlarmTest)
#include "tst_wakealarm.moc"

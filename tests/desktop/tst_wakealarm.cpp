// The program's side of the wake-up helper's pipe, against stand-in helpers (shell scripts that
// log the orders they get and answer as the helper does): what it orders when the alarm time is
// set, when the helper tells of a clock change, at the end, and what it says when the helper
// cannot arm. The real helper is tested alone in tests/wake and with the program in
// tests/e2e/wake-e2e.sh.
#include "desktop/WakeAlarm.h"

#include "ManualClock.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {
// A ring an hour from now, and the wake-up's delay it asks for, give or take a second.
constexpr qint64 HourAhead = 3600;
constexpr qint64 Delay = HourAhead - WakeAlarm::LeadSeconds;
} // namespace

class WakeAlarmTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void armsAndRearmsAfterAClockChange();
    void armsForTheRingTheWatcherAwaits_data();
    void armsForTheRingTheWatcherAwaits();
    void disarmsAndEndsTheHelperAtTheEnd();
    void saysWhyWhenNothingCanArm();

private:
    // A stand-in helper running `body` (sh), with its orders logged to log().
    QString helper(const QByteArray& body);
    QStringList orders() const;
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
        return QDateTime(QDate(2027, month, day), QTime(hour, 0), Qt::UTC);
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

void WakeAlarmTest::saysWhyWhenNothingCanArm() {
    WakeAlarm wake(helper("echo 'error no permission to set a wake-up timer'\nexit 1\n"), clock_);
    wake.setAlarmTime(QStringLiteral("07:00"));
    QSignalSpy unavailable(&wake, &WakeAlarm::unavailable);
    // No buses: no desktop to ask either.
    wake.useBuses(QDBusConnection(QString()), QDBusConnection(QString()));
    QTRY_COMPARE(unavailable.size(), 1);
    QCOMPARE(unavailable[0][0].toString(),
             QStringLiteral("no permission to set a wake-up timer, and there is no session bus"));
    // Told once.
    QTest::qWait(200);
    QCOMPARE(unavailable.size(), 1);
}

QTEST_GUILESS_MAIN(WakeAlarmTest)
#include "tst_wakealarm.moc"

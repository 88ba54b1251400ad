// When a ring comes due, by the wall clock of Europe/Berlin (set by CTest): on an ordinary day,
// on the night of the change to summer time (2027-03-28, 02:00 -> 03:00) and on the night of
// the change back (2027-10-31, 03:00 -> 02:00). Moments are given in UTC, so that none depends
// on how the platform reads a wall time that is skipped or shown twice.
#include "alarm/RingSchedule.h"

#include <QTest>
#include <QTimeZone>

namespace {
QDateTime Utc(int month, int day, int hour, int minute) {
    return QDateTime(QDate(2027, month, day), QTime(hour, minute), QTimeZone::utc());
}
} // namespace

class RingScheduleTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void nextDue_data();
    void nextDue();
    void missedSince_data();
    void missedSince();
    void sleepSpanText();
};

void RingScheduleTest::initTestCase() {
    // The zone is in force: summer time has an offset of two hours.
    QCOMPARE(Utc(7, 1, 12, 0).toLocalTime().offsetFromUtc(), 2 * 3600);
}

void RingScheduleTest::nextDue_data() {
    QTest::addColumn<QTime>("alarm");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("due");
    const QTime seven(7, 0);
    QTest::newRow("later today") << seven << Utc(1, 14, 5, 0) << Utc(1, 14, 6, 0);
    QTest::newRow("passed: tomorrow") << seven << Utc(1, 14, 6, 0) << Utc(1, 15, 6, 0);
    // Spring forward, now 01:00 CET: a skipped time is due at the change, 03:00 CEST.
    QTest::newRow("02:00 skipped") << QTime(2, 0) << Utc(3, 28, 0, 0) << Utc(3, 28, 1, 0);
    QTest::newRow("02:15 skipped") << QTime(2, 15) << Utc(3, 28, 0, 0) << Utc(3, 28, 1, 0);
    QTest::newRow("02:59 skipped") << QTime(2, 59) << Utc(3, 28, 0, 0) << Utc(3, 28, 1, 0);
    QTest::newRow("03:00 exists") << QTime(3, 0) << Utc(3, 28, 0, 0) << Utc(3, 28, 1, 0);
    QTest::newRow("03:15 exists") << QTime(3, 15) << Utc(3, 28, 0, 0) << Utc(3, 28, 1, 15);
    QTest::newRow("01:59 before") << QTime(1, 59) << Utc(3, 28, 0, 0) << Utc(3, 28, 0, 59);
    QTest::newRow("07:00 in summer time") << seven << Utc(3, 28, 0, 0) << Utc(3, 28, 5, 0);
    QTest::newRow("02:15 the day after") << QTime(2, 15) << Utc(3, 28, 1, 0) << Utc(3, 29, 0, 15);
    // Fall back, now 01:00 CEST: a time shown twice is due at its first showing.
    QTest::newRow("02:30 twice") << QTime(2, 30) << Utc(10, 30, 23, 0) << Utc(10, 31, 0, 30);
    QTest::newRow("02:00 twice") << QTime(2, 0) << Utc(10, 30, 23, 0) << Utc(10, 31, 0, 0);
    // Between the two showings the first has passed: the next is the day after's.
    QTest::newRow("02:30, now the second 02:10")
        << QTime(2, 30) << Utc(10, 31, 1, 10) << Utc(11, 1, 1, 30);
    QTest::newRow("03:00 once") << QTime(3, 0) << Utc(10, 30, 23, 0) << Utc(10, 31, 2, 0);
}

void RingScheduleTest::nextDue() {
    QFETCH(QTime, alarm);
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, due);
    const QDateTime next = NextDue(alarm, now.toLocalTime());
    QVERIFY(next.isValid());
    QCOMPARE(next.toUTC(), due);
}

void RingScheduleTest::missedSince_data() {
    QTest::addColumn<QTime>("alarm");
    QTest::addColumn<QDateTime>("previousTick");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<MissedRing>("missed");
    // Asleep from 01:50 CET: 02:15 was due at 03:00 CEST, 01:00 UTC.
    const QTime skipped(2, 15);
    QTest::newRow("skipped, woken 03:30")
        << skipped << Utc(3, 28, 0, 50) << Utc(3, 28, 1, 30) << MissedRing::Rings;
    QTest::newRow("skipped, woken 03:31")
        << skipped << Utc(3, 28, 0, 50) << Utc(3, 28, 1, 31) << MissedRing::TooLate;
    QTest::newRow("skipped, woken 03:00:02")
        << skipped << Utc(3, 28, 0, 59) << Utc(3, 28, 1, 0).addSecs(2) << MissedRing::Rings;
    // Awake: the watcher's ticks, 4 s apart, the change between two of them.
    QTest::newRow("skipped, ticks at 01:59:58 and 03:00:02")
        << skipped << Utc(3, 28, 0, 59).addSecs(58) << Utc(3, 28, 1, 0).addSecs(2)
        << MissedRing::Rings;
    // Asleep from 02:20 CEST: the first 02:30 passed, 40 minutes ago at the second 02:10.
    const QTime twice(2, 30);
    QTest::newRow("twice, woken the second 02:10")
        << twice << Utc(10, 31, 0, 20) << Utc(10, 31, 1, 10) << MissedRing::TooLate;
    QTest::newRow("twice, woken the first 02:50")
        << twice << Utc(10, 31, 0, 20) << Utc(10, 31, 0, 50) << MissedRing::Rings;
    QTest::newRow("twice, rung at the first")
        << twice << Utc(10, 31, 0, 30) << Utc(10, 31, 1, 50) << MissedRing::None;
    // An ordinary morning.
    const QTime seven(7, 0);
    QTest::newRow("ticks in the minute after")
        << seven << Utc(1, 14, 6, 1).addSecs(-2) << Utc(1, 14, 6, 1).addSecs(2) << MissedRing::None;
    QTest::newRow("in the minute")
        << seven << Utc(1, 14, 5, 50) << Utc(1, 14, 6, 0).addSecs(30) << MissedRing::None;
    QTest::newRow("a day and 10 min")
        << seven << Utc(1, 13, 5, 0) << Utc(1, 14, 6, 10) << MissedRing::Rings;
    QTest::newRow("clock set back")
        << seven << Utc(1, 14, 6, 20) << Utc(1, 14, 5, 50) << MissedRing::None;
}

void RingScheduleTest::missedSince() {
    QFETCH(QTime, alarm);
    QFETCH(QDateTime, previousTick);
    QFETCH(QDateTime, now);
    QFETCH(MissedRing, missed);
    QCOMPARE(MissedSince(alarm, previousTick.toLocalTime(), now.toLocalTime()), missed);
}

void RingScheduleTest::sleepSpanText() {
    const QDateTime from = Utc(12, 13, 7, 2).toLocalTime();
    QCOMPARE(SleepSpanText(from, from.addSecs(180)), QStringLiteral("from 08:02 to 08:05"));
    // A day or more: the dates say so.
    const QString dates = SleepSpanText(from, from.addSecs(24 * 3600 + 180));
    QCOMPARE(dates,
             QStringLiteral("from %1 08:02 to %2 08:05")
                 .arg(QLocale::system().toString(QDate(2027, 12, 13), QLocale::ShortFormat),
                      QLocale::system().toString(QDate(2027, 12, 14), QLocale::ShortFormat)));
    QVERIFY(dates.contains(u"13") && dates.contains(u"14"));
    // Across midnight, too.
    QVERIFY(
        SleepSpanText(from.addSecs(15 * 3600 + 50 * 60), from.addSecs(17 * 3600)).contains(u"14"));
}

QTEST_GUILESS_MAIN(RingScheduleTest)
#include "tst_ringschedule.moc"

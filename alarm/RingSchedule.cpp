#include "alarm/RingSchedule.h"

#include <QLocale>
#include <optional>

namespace {
constexpr qint64 SecondsPerDay = 24 * 60 * 60;
// An alarm missed by more than this while the machine slept stays silent: the user is up.
constexpr qint64 LatestMissedRingSeconds = 30 * 60;

// The local offset from UTC, in seconds, in force at the real moment `instant`.
qint64 OffsetAt(qint64 instant) {
    return QDateTime::fromSecsSinceEpoch(instant).offsetFromUtc();
}

// A wall time counted in seconds as if the wall clock ran on UTC.
qint64 WallSeconds(QDate date, QTime time) {
    return QDate(1970, 1, 1).daysTo(date) * SecondsPerDay + time.msecsSinceStartOfDay() / 1000;
}

// The first real moment at which the wall clock shows `wall` or later.
qint64 FirstShowing(qint64 wall) {
    // A day either side lies beyond any offset: the offsets in force before and after.
    const qint64 before = wall - SecondsPerDay;
    const qint64 after = wall + SecondsPerDay;
    const qint64 offsetBefore = OffsetAt(before);
    std::optional<qint64> first;
    for (const qint64 offset : {offsetBefore, OffsetAt(after)}) {
        const qint64 instant = wall - offset;
        // Shown at that moment; the change back shows it twice, and the first counts.
        if (OffsetAt(instant) == offset && (!first || instant < *first))
            first = instant;
    }
    if (first)
        return *first;
    // Skipped by the change to the later offset: due at the change, its first moment.
    qint64 low = before;
    qint64 high = after;
    while (high - low > 1) {
        const qint64 middle = low + (high - low) / 2;
        if (OffsetAt(middle) == offsetBefore)
            low = middle;
        else
            high = middle;
    }
    return high;
}

QString DayAndTime(const QDateTime& moment, bool withDate) {
    const QDateTime local = moment.toLocalTime();
    const QString time = local.toString(QStringLiteral("HH:mm"));
    return withDate ? QLocale::system().toString(local.date(), QLocale::ShortFormat) + u' ' + time
                    : time;
}
} // namespace

QDateTime DueOn(QDate date, QTime time) {
    return QDateTime::fromSecsSinceEpoch(FirstShowing(WallSeconds(date, time)));
}

QDateTime NextDue(QTime time, const QDateTime& now) {
    QDate day = now.date();
    QDateTime due = DueOn(day, time);
    while (due <= now) {
        day = day.addDays(1);
        due = DueOn(day, time);
    }
    return due;
}

MissedRing MissedSince(QTime time, const QDateTime& previousTick, const QDateTime& now) {
    if (!previousTick.isValid() || !time.isValid())
        return MissedRing::None;
    // Ticks less than a minute apart on one offset from UTC (wall time less real time) have no
    // whole minute between them; only a minute that a change of offset skips takes no time,
    // and that needs the change between them (changes lie months apart). The watcher's
    // ordinary ticks end here.
    const qint64 previousInstant = previousTick.toSecsSinceEpoch();
    const qint64 nowInstant = now.toSecsSinceEpoch();
    const qint64 apart = nowInstant - previousInstant;
    if (apart >= 0 && apart < 60 &&
        WallSeconds(previousTick.date(), previousTick.time()) - previousInstant ==
            WallSeconds(now.date(), now.time()) - nowInstant)
        return MissedRing::None;
    // The latest alarm minute over by now: today's, or else yesterday's. A minute the change to
    // summer time skipped is over at the change, as it begins there.
    QDate day = now.date();
    const qint64 minute = WallSeconds(day, time);
    if (FirstShowing(minute + 60) > now.toSecsSinceEpoch())
        day = day.addDays(-1);
    const QDateTime due = QDateTime::fromSecsSinceEpoch(FirstShowing(WallSeconds(day, time)));
    // A tick in that minute rang in it, or would have; one after it saw it go long ago.
    if (previousTick >= due)
        return MissedRing::None;
    return due.secsTo(now) <= LatestMissedRingSeconds ? MissedRing::Rings : MissedRing::TooLate;
}

QString SleepSpanText(const QDateTime& asleepFrom, const QDateTime& asleepUntil) {
    const bool days = asleepFrom.toLocalTime().date() != asleepUntil.toLocalTime().date();
    return QStringLiteral("from %1 to %2")
        .arg(DayAndTime(asleepFrom, days), DayAndTime(asleepUntil, days));
}

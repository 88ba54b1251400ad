#pragma once

// When a ring comes due, and what became of one that came while the machine slept. The watcher
// and the machine's wake-up both ask here, so that they never disagree.
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

// The moment the local wall clock first shows `time` on `date`. A time that a change to summer
// time skipped comes due at the change (02:15 at 03:00); one that the change back shows twice
// comes due at its first showing. Reckoned from the offsets in force at real moments, never
// from what QDateTime makes of a wall time that does not exist.
QDateTime DueOn(QDate date, QTime time);

// The first moment after `now` at which the alarm set for `time` comes due.
QDateTime NextDue(QTime time, const QDateTime& now);

// Whether the watcher, last run at `previousTick`, slept through the whole minute of the alarm
// set for `time` (as when the machine was suspended): the latest such minute over by `now`
// began after that tick. At most half an hour ago it still rings, as a tick in that minute
// would have; longer ago it is too late.
enum class MissedRing { None, Rings, TooLate };
MissedRing MissedSince(QTime time, const QDateTime& previousTick, const QDateTime& now);

// How long the machine slept, for the notice of a missed alarm: "from 08:02 to 08:05", with
// the dates where the sleep spans days.
QString SleepSpanText(const QDateTime& asleepFrom, const QDateTime& asleepUntil);

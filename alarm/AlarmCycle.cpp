// The ring-and-snooze cycle: the watcher tick and the snooze button.
#include "app/Clock.h"
#include "app/ErrorReport.h"
#include "app/TimeText.h"
#include "app/Unit1.h"
#include "audio/AudioBackend.h"
#include "desktop/SessionIdle.h"
#include "desktop/WindowActivation.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace {
constexpr std::uint32_t RingStartVolume = 500;
constexpr std::uint32_t RampStep = 1000;
// An alarm missed by more than this while the machine slept stays silent: the user is up.
constexpr qint64 LatestMissedRingSeconds = 30 * 60;
constexpr qint64 MinutesPerDay = 24 * 60;
// Keys already on their way to another program when the ring took the focus arrive within this.
constexpr qint64 AnswerKeysHeldOffMs = 1000;
// Time for the desktop to hand over the focus, or to refuse it.
constexpr int FocusAnswerMs = 700;

// How long a custom ring may stay without a new stream from another program.
constexpr std::chrono::milliseconds CustomFileHeardWithin{5000};

qint64 MinuteOfDay(const QTime& time) {
    return time.msecsSinceStartOfDay() / 60'000;
}

QDateTime MinuteStart(const QDateTime& moment) {
    const QTime time = moment.time();
    return QDateTime(moment.date(), QTime(time.hour(), time.minute()));
}
} // namespace

void TForm1::Timer2Timer() {
    const QDateTime nowDateTime = clock_.now();
    const QDateTime previousTick = std::exchange(lastWatcherTick_, nowDateTime);
    const QTime now = nowDateTime.time();
    QString hour;
    QString minute;
    const QChar separator = TimeSeparator();
    SplitClockText(ClockText24(now, separator), separator, hour, minute);

    // An edit that moved the alarm onto this minute does not start a ring in it.
    const bool movedHere =
        alarmMovedAt_.isValid() && MinuteStart(alarmMovedAt_) == MinuteStart(nowDateTime);
    const bool alarmMinute = hour == Alarm.AlarmHour && minute == Alarm.AlarmMinute && !movedHere;
    if (alarmMinute || AlarmMissedSince(previousTick, nowDateTime)) {
        if (Alarm.RingStartPending) {
            // Only the first ring of the run finds the user's own volume: every later one
            // starts from a snooze's 0. From here on the volume is the program's.
            if (Edit1->isEnabled()) {
                Alarm.SavedVolume = audio_.ReadVolumeLevels();
                volumeHeld_ = true;
            }
            SetVolume(RingStartVolume);
            HoldOffAnswerKeys();
            ringTakesFocus_.setRemainingTime(AnswerKeysHeldOffMs);
            BringToFront();
            // Before the sound starts, which would hold the output while it plays.
            CheckSoundOutput();
            emit ringStarted(AlarmTimeText());
        }
        Button1->setText(QStringLiteral("&Snooze"));
        Button1->setEnabled(true);
        Button1->setFocus();
        Button2->setEnabled(false);
        Edit1->setEnabled(false);
        Edit2->setEnabled(false);
        if (CustomEntrySelected() && Alarm.RingStartPending)
            OpenCustomFile();
        if (!CustomEntrySelected()) {
            // Repeated on every tick of the minute; a sound already looping goes on.
            audio_.PlaySound(SelectedSoundName(), PlayMode::Looping);
        }
        Alarm.RingStartPending = false;
    }

    ShowCurrentVolume();

    const auto finalVolume = static_cast<std::uint32_t>(TrackBar1->value());
    if (audio_.ReadCurrentVolume() < finalVolume && Button1->isEnabled())
        SetVolume(audio_.ReadCurrentVolume() + RampStep);

    // A media file plays in its own program: once the volume has reached the final volume,
    // the watcher snoozes by itself.
    if (CustomEntrySelected() && Button1->isEnabled() && audio_.ReadCurrentVolume() >= finalVolume)
        Button1Click();
}

bool TForm1::AlarmMissedSince(const QDateTime& previousTick, const QDateTime& now) const {
    if (!previousTick.isValid())
        return false;
    // Wall-clock minutes as the clock text shows them, counted from the previous tick's day:
    // a change of the time zone's offset meanwhile moves the text and the alarm alike.
    const qint64 previousMinute = MinuteOfDay(previousTick.time());
    const qint64 nowMinute =
        previousTick.date().daysTo(now.date()) * MinutesPerDay + MinuteOfDay(now.time());
    // Ticks in the same or the next minute leave no minute between them: the usual case.
    if (nowMinute - previousMinute < 2)
        return false;
    bool hourRead = false;
    bool minuteRead = false;
    const int hour = Alarm.AlarmHour.toInt(&hourRead);
    const int minute = Alarm.AlarmMinute.toInt(&minuteRead);
    if (!hourRead || !minuteRead || !QTime::isValid(hour, minute, 0))
        return false;
    // The latest alarm minute before now's lies 1 to 1440 minutes back, across midnight too.
    const qint64 alarmMinute = hour * 60 + minute;
    const qint64 back =
        ((nowMinute - alarmMinute - 1) % MinutesPerDay + MinutesPerDay) % MinutesPerDay + 1;
    // Real time, not wall-clock minutes: a minute that a daylight-saving change skipped was
    // passed at the change, however far the clock text jumped.
    const qint64 lateness = std::min(back * 60 + now.time().second(), previousTick.secsTo(now));
    return nowMinute - back > previousMinute && lateness <= LatestMissedRingSeconds;
}

void TForm1::OpenCustomFile() {
    const std::uint64_t ring = ++customRings_;
    customFileDoubted_ = true;
    const std::optional<std::uint64_t> streamsBefore = audio_.OtherStreamsBegun();
    const QString file = customFileName_;
    audio_.OpenWithShell(file, this, [this, ring, file](bool opened) {
        if (!opened)
            RingBuzzInstead(ring, QStringLiteral("nothing could open \"%1\" (it is gone, or no "
                                                 "program on this desktop opens it)")
                                      .arg(file));
    });
    // Where other programs' streams cannot be seen, the opener's status alone decides.
    if (!streamsBefore)
        return;
    QTimer::singleShot(CustomFileHeardWithin, this, [this, ring, file, streamsBefore] {
        const std::optional<std::uint64_t> streams = audio_.OtherStreamsBegun();
        if (streams && *streams > *streamsBefore) {
            if (ring == customRings_)
                customFileDoubted_ = false;
            return;
        }
        RingBuzzInstead(ring, QStringLiteral("no program began playing \"%1\" within %2 s")
                                  .arg(file)
                                  .arg(CustomFileHeardWithin.count() / 1000));
    });
}

void TForm1::RingBuzzInstead(std::uint64_t ring, const QString& why) {
    // Only for the ring still under way with its file in doubt, and only once.
    if (ring != customRings_ || !customFileDoubted_ || !Button1->isEnabled() ||
        !CustomEntrySelected())
        return;
    customFileDoubted_ = false;
    // A silent ring would only ramp up and snooze itself: ring with Buzz instead, as the
    // rings after a custom one do anyway.
    std::fprintf(stderr, "vexmorn-alarm: %s; ringing with Buzz instead\n", qPrintable(why));
    ComboBox1->setCurrentIndex(0);
    audio_.PlaySound(SelectedSoundName(), PlayMode::Looping);
}

void TForm1::RunWatcherNow() {
    RunReported(this, [this] { Timer2Timer(); });
}

void TForm1::BringToFront() {
    ringNotified_ = false;
    // Known to be away, the person is in no way the desktop could judge: the request bears the
    // time of now. Not known, the desktop judges it by its own rules.
    const bool known = sessionIdle_ != nullptr;
    const auto decide = [this, known](bool away) {
        // Once the watcher's tick that rang is over, and only while the ring goes on.
        QTimer::singleShot(0, this, [this, known, away] {
            if (!Button1->isEnabled())
                return;
            // The keyboard is taken only from a person who is away, as a sleeper is: from one
            // who is typing it would catch keys meant for another program.
            if (away)
                ShowAndAskForFocus({}, known);
            // Where the window has not come up, the mark shows where the ring is, unless the
            // desktop's notification does so already.
            QTimer::singleShot(FocusAnswerMs, this, [this] {
                if (Button1->isEnabled() && !ringNotified_ && !HasDesktopFocus(this))
                    MarkForAttention(this);
            });
        });
    };
    if (sessionIdle_ != nullptr)
        sessionIdle_->askAway(this, decide);
    else
        decide(true);
}

void TForm1::BringToFront(const QString& activationToken,
                          const std::function<void(bool focused)>& answer) {
    ShowAndAskForFocus(activationToken, true);
    QTimer::singleShot(FocusAnswerMs, this, [this, answer] {
        const bool focused = HasDesktopFocus(this);
        // The person asked for the window: where the desktop refused, the mark shows it.
        if (!focused)
            MarkForAttention(this);
        if (answer)
            answer(focused);
    });
}

void TForm1::RingNotified() {
    ringNotified_ = true;
    // A mark set before the desktop answered would list the ring twice.
    if (Button1->isEnabled())
        UnmarkForAttention(this);
}

void TForm1::ShowAndAskForFocus(const QString& activationToken, bool personAsked) {
    if (isMinimized())
        showNormal();
    raise();
    RequestActivation(this, activationToken, personAsked);
}

void TForm1::HoldOffAnswerKeys() {
    answerKeysHeldOff_.setRemainingTime(AnswerKeysHeldOffMs);
}

bool TForm1::AnswerKeyHeldOff(const QEvent* event) const {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
           !answerKeysHeldOff_.hasExpired();
}

void TForm1::Button1Click() {
    Button1->setEnabled(false);
    Button2->setEnabled(true);
    if (!CustomEntrySelected())
        SetVolume(0);
    else
        ComboBox1->setCurrentIndex(0);
    ShowCurrentVolume();
    audio_.PlaySound(StopRequest, PlayMode::Synchronous);

    Alarm.NextAlarmTime = clock_.now().addSecs(qint64{Alarm.SnoozeMinutes} * 60);
    const QTime next = Alarm.NextAlarmTime.time();
    const QChar separator = TimeSeparator();
    SplitClockText(ClockText24(next, separator), separator, Alarm.AlarmHour, Alarm.AlarmMinute);
    if (Alarm.SnoozeMinutes >= 4)
        Alarm.SnoozeMinutes -= 2;
    if (Merciless->isChecked() && Alarm.SnoozeMinutes == 2)
        Alarm.SnoozeMinutes = 1;
    Button1->setText(LongTimeText(next));
    Alarm.RingStartPending = true;
    emit ringSnoozed();
    AnnounceAlarmTime();
}

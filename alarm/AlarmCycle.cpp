// The ring-and-snooze cycle: the watcher tick and the snooze button.
#include "alarm/RingSchedule.h"
#include "app/Clock.h"
#include "app/ErrorReport.h"
#include "app/TimeText.h"
#include "app/Unit1.h"
#include "audio/AudioBackend.h"
#include "desktop/SessionIdle.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <utility>

namespace {
constexpr std::uint32_t RingStartVolume = 500;
constexpr std::uint32_t RampStep = 1000;
// Time for the desktop to hand over the focus, or to refuse it.
constexpr int FocusAnswerMs = 700;

// The alarm time the watcher compares with; invalid while the alarm texts are no time.
QTime AlarmClockTime() {
    bool hourRead = false;
    bool minuteRead = false;
    const int hour = Alarm.AlarmHour.toInt(&hourRead);
    const int minute = Alarm.AlarmMinute.toInt(&minuteRead);
    return hourRead && minuteRead && QTime::isValid(hour, minute, 0) ? QTime(hour, minute)
                                                                     : QTime();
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
    const MissedRing missed = MissedSince(AlarmClockTime(), previousTick, nowDateTime);
    // Too late to ring, the person is up by now: only told, once, unless a ring goes on.
    if (missed == MissedRing::TooLate && !alarmMinute && !Button1->isEnabled()) {
        TellMissedRing(previousTick, nowDateTime);
        BackToFieldsAlarm();
    }
    if (alarmMinute || missed == MissedRing::Rings) {
        if (Alarm.RingStartPending) {
            // Only the first ring of the run finds the user's own volume: every later one
            // starts from a snooze's 0. From here on the volume is the program's.
            if (Edit1->isEnabled()) {
                Alarm.SavedVolume = audio_.ReadVolumeLevels();
                volumeHeld_ = true;
            }
            SetVolume(RingStartVolume);
            lastRampStep_ = QDateTime();
            ringKeys_.ringStarted();
            RingKeys::clearTheWay();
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
    // One step a watcher period: two runs closer than half of one (the run at a resume and
    // the overdue tick beside it) make one step. Half, since a timer may fire a little early;
    // a clock set back counts as a step long ago.
    const qint64 stepsApartMs = Timer2->interval() / 2;
    const qint64 sinceRampStep =
        lastRampStep_.isValid() ? lastRampStep_.msecsTo(nowDateTime) : stepsApartMs;
    const bool rampStepDue = sinceRampStep < 0 || sinceRampStep >= stepsApartMs;
    if (audio_.ReadCurrentVolume() < finalVolume && Button1->isEnabled() && rampStepDue) {
        SetVolume(audio_.ReadCurrentVolume() + RampStep);
        lastRampStep_ = nowDateTime;
    }

    // A media file plays in its own program: once the volume has reached the final volume,
    // the watcher snoozes by itself.
    if (CustomEntrySelected() && Button1->isEnabled() && audio_.ReadCurrentVolume() >= finalVolume)
        Button1Click();
}

void TForm1::TellMissedRing(const QDateTime& asleepFrom, const QDateTime& asleepUntil) {
    const QString alarm = AlarmTimeText();
    std::fprintf(stderr, "vexmorn-alarm: missed the alarm of %s: the machine was asleep %s\n",
                 qPrintable(alarm), qUtf8Printable(SleepSpanText(asleepFrom, asleepUntil)));
    emit alarmMissed(alarm, asleepFrom, asleepUntil);
}

void TForm1::BackToFieldsAlarm() {
    // Before the first ring the alarm texts are the fields' already.
    if (Edit1->isEnabled())
        return;
    // A snooze missed has no minute to come back to: the next ring is the alarm the fields
    // show, as it was before the first ring, and the button shows when that comes.
    Edit1Change();
    const QTime alarm = AlarmClockTime();
    if (!alarm.isValid())
        return;
    Alarm.NextAlarmTime = NextDue(alarm, clock_.now());
    Button1->setText(LongTimeText(Alarm.NextAlarmTime.time()));
}

void TForm1::RunWatcherNow() {
    RunReported(this, [this] { Timer2Timer(); });
}

void TForm1::BringToFront() {
    ringNotified_ = false;
    // Known to be away, the person is in no way the desktop could judge: the request bears the
    // time of now. Not known, the desktop judges it by its own rules.
    const auto decide = [this](std::optional<bool> away) {
        // Once the watcher's tick that rang is over, and only while the ring goes on.
        QTimer::singleShot(0, this, [this, away] {
            if (!Button1->isEnabled())
                return;
            // The keyboard is taken only from a person who is away, as a sleeper is: from one
            // who is typing it would catch keys meant for another program.
            if (away.value_or(true))
                ShowAndAskForFocus({}, away.has_value());
            // Where the window has not come up, the mark shows where the ring is, unless the
            // desktop's notification does so already: then a mark the desktop set by itself
            // in refusing the focus (mutter does, on a locked screen) would list the ring
            // twice, and goes.
            QTimer::singleShot(FocusAnswerMs, this, [this] {
                if (!Button1->isEnabled() || activation_.hasDesktopFocus())
                    return;
                if (ringNotified_)
                    activation_.unmark();
                else
                    activation_.mark();
            });
        });
    };
    if (sessionIdle_ != nullptr)
        sessionIdle_->askAway(this, decide);
    else
        decide(std::nullopt);
}

void TForm1::BringToFront(const QString& activationToken,
                          const std::function<void(bool focused)>& answer) {
    ShowAndAskForFocus(activationToken, true);
    QTimer::singleShot(FocusAnswerMs, this, [this, answer] {
        const bool focused = activation_.hasDesktopFocus();
        // The person asked for the window: where the desktop refused, the mark shows it.
        if (!focused)
            activation_.mark();
        if (answer)
            answer(focused);
    });
}

void TForm1::RingNotified() {
    ringNotified_ = true;
    // A mark set before the desktop answered would list the ring twice.
    if (Button1->isEnabled())
        activation_.unmark();
}

void TForm1::ShowAndAskForFocus(const QString& activationToken, bool personAsked) {
    if (isMinimized())
        showNormal();
    raise();
    activation_.request(activationToken, personAsked);
}

void TForm1::Button1Click() {
    StopListeningToCustomRing();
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

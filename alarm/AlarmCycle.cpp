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
#include <cstdio>
#include <optional>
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

// During a custom ring: how often the output is listened to, how long it may stay silent
// before Buzz rings, and how Buzz then pauses now and then to hear whether the player has
// begun (what the monitor hears at first in a pause is still Buzz).
constexpr int ListenEveryMs = 250;
constexpr qint64 SilentAtMostMs = 5000;
constexpr qint64 BuzzBetweenPausesMs = 4000;
constexpr qint64 PauseEchoMs = 300;
constexpr qint64 PauseMs = 1000;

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
    const MissedRing missed = AlarmMissedSince(previousTick, nowDateTime);
    // Too late to ring, the person is up by now: only told, once, unless a ring goes on.
    if (missed == MissedRing::TooLate && !alarmMinute && !Button1->isEnabled())
        TellMissedRing(previousTick, nowDateTime);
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

TForm1::MissedRing TForm1::AlarmMissedSince(const QDateTime& previousTick,
                                            const QDateTime& now) const {
    if (!previousTick.isValid())
        return MissedRing::None;
    // Wall-clock minutes as the clock text shows them, counted from the previous tick's day:
    // a change of the time zone's offset meanwhile moves the text and the alarm alike.
    const qint64 previousMinute = MinuteOfDay(previousTick.time());
    const qint64 nowMinute =
        previousTick.date().daysTo(now.date()) * MinutesPerDay + MinuteOfDay(now.time());
    // Ticks in the same or the next minute leave no minute between them: the usual case.
    if (nowMinute - previousMinute < 2)
        return MissedRing::None;
    bool hourRead = false;
    bool minuteRead = false;
    const int hour = Alarm.AlarmHour.toInt(&hourRead);
    const int minute = Alarm.AlarmMinute.toInt(&minuteRead);
    if (!hourRead || !minuteRead || !QTime::isValid(hour, minute, 0))
        return MissedRing::None;
    // The latest alarm minute before now's lies 1 to 1440 minutes back, across midnight too.
    const qint64 alarmMinute = hour * 60 + minute;
    const qint64 back =
        ((nowMinute - alarmMinute - 1) % MinutesPerDay + MinutesPerDay) % MinutesPerDay + 1;
    if (nowMinute - back <= previousMinute)
        return MissedRing::None;
    // When it came due, in real time. A minute that a change to summer time skipped came at
    // the change: the first minute after it that exists.
    const qint64 dueDay = (nowMinute - back) / MinutesPerDay;
    QDateTime due(previousTick.date().addDays(dueDay), QTime(hour, minute));
    for (int skipped = 1; !due.isValid() && skipped < MinutesPerDay; ++skipped)
        due = QDateTime(due.date(), QTime(hour, minute).addSecs(skipped * 60));
    const qint64 lateness = std::min({back * 60 + now.time().second(), previousTick.secsTo(now),
                                      due.isValid() ? due.secsTo(now) : previousTick.secsTo(now)});
    return lateness <= LatestMissedRingSeconds ? MissedRing::Rings : MissedRing::TooLate;
}

void TForm1::TellMissedRing(const QDateTime& asleepFrom, const QDateTime& asleepUntil) {
    const QString alarm = AlarmTimeText();
    std::fprintf(stderr,
                 "vexmorn-alarm: missed the alarm of %s: the machine was asleep from %s to %s\n",
                 qPrintable(alarm), qPrintable(asleepFrom.toString(QStringLiteral("HH:mm"))),
                 qPrintable(asleepUntil.toString(QStringLiteral("HH:mm"))));
    emit alarmMissed(alarm, asleepFrom, asleepUntil);
}

void TForm1::OpenCustomFile() {
    const std::uint64_t ring = ++customRings_;
    customFileDoubted_ = true;
    const QString file = customFileName_;
    audio_.OpenWithShell(file, this, [this, ring, file](bool opened) {
        if (!opened)
            RingBuzzInstead(ring, QStringLiteral("nothing could open \"%1\" (it is gone, or no "
                                                 "program on this desktop opens it)")
                                      .arg(file));
    });
    // Where the output cannot be listened to, the opener's status alone decides.
    if (!audio_.StartListening())
        return;
    customSound_ = CustomSound::Player;
    customSoundSince_.start();
    customSilenceTold_ = false;
    listenTimer_->start(ListenEveryMs);
}

void TForm1::ListenToCustomRing() {
    // Where the meter gives no reading (not yet, or the server will not let us listen),
    // nothing is known: no Buzz for that, as where the output cannot be listened to at all.
    const std::optional<float> peak = audio_.OutputPeak();
    const bool heard = !peak || *peak > 0;
    const QString buzz = QStringLiteral("Beep\\") + ComboBox1->itemText(0) + QStringLiteral(".wav");
    switch (customSound_) {
    case CustomSound::Player:
        if (heard) {
            customSoundSince_.start();
        } else if (customSoundSince_.hasExpired(SilentAtMostMs)) {
            if (!std::exchange(customSilenceTold_, true))
                std::fprintf(stderr,
                             "vexmorn-alarm: nothing was heard of \"%s\" for %lld s; ringing "
                             "with Buzz until it is\n",
                             qPrintable(customFileName_), SilentAtMostMs / 1000);
            customSound_ = CustomSound::Buzz;
            customSoundSince_.start();
            audio_.PlaySound(buzz, PlayMode::Looping);
        }
        break;
    case CustomSound::Buzz:
        if (customSoundSince_.hasExpired(BuzzBetweenPausesMs)) {
            customSound_ = CustomSound::Pause;
            customSoundSince_.start();
            audio_.PlaySound(StopRequest, PlayMode::Synchronous);
        }
        break;
    case CustomSound::Pause:
        if (!customSoundSince_.hasExpired(PauseEchoMs))
            break;
        if (heard) {
            // The player plays: Buzz stays off while it is heard.
            customSound_ = CustomSound::Player;
            customSoundSince_.start();
        } else if (customSoundSince_.hasExpired(PauseMs)) {
            customSound_ = CustomSound::Buzz;
            customSoundSince_.start();
            audio_.PlaySound(buzz, PlayMode::Looping);
        }
        break;
    }
}

void TForm1::StopListeningToCustomRing() {
    if (!listenTimer_->isActive())
        return;
    listenTimer_->stop();
    audio_.StopListening();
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
    StopListeningToCustomRing();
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
        decide(std::nullopt);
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
    // Keys down from before are no answer, however long they are held.
    answerKeysDown_.clear();
    shortcutRepeated_ = false;
}

bool TForm1::AnswerKeyRefused(const QEvent* event) {
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Comes first with the key of a shortcut: Alt+S held down repeats it.
        shortcutRepeated_ = static_cast<const QKeyEvent*>(event)->isAutoRepeat();
        return false;
    case QEvent::Shortcut:
        return !answerKeysHeldOff_.hasExpired() || shortcutRepeated_;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        break;
    default:
        return false;
    }
    const auto* key = static_cast<const QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter && key->key() != Qt::Key_Space)
        return false;
    // Only a fresh press answers, and the release of one (Space clicks on its release).
    if (event->type() == QEvent::KeyRelease)
        return key->isAutoRepeat() || !answerKeysDown_.remove(key->key());
    if (key->isAutoRepeat() || !answerKeysHeldOff_.hasExpired())
        return true;
    answerKeysDown_.insert(key->key());
    return false;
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

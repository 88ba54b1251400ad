// The ring-and-snooze cycle: the watcher tick and the snooze button.
#include "app/Clock.h"
#include "app/TimeText.h"
#include "app/Unit1.h"
#include "audio/AudioBackend.h"

#include <QApplication>

namespace {
constexpr std::uint32_t RingStartVolume = 500;
constexpr std::uint32_t RampStep = 1000;
} // namespace

void TForm1::Timer2Timer() {
    const QTime now = clock_.now().time();
    QString hour;
    QString minute;
    const QChar separator = TimeSeparator();
    SplitClockText(ClockText24(now, separator), separator, hour, minute);

    if (hour == Alarm.AlarmHour && minute == Alarm.AlarmMinute) {
        if (Alarm.RingStartPending) {
            Alarm.SavedVolume = audio_.ReadCurrentVolume();
            audio_.SetWaveVolume(RingStartVolume);
            BringToFront();
            // Before the sound starts, which would hold the output while it plays.
            CheckSoundOutput();
        }
        Button1->setText(QStringLiteral("&Snooze"));
        Button1->setEnabled(true);
        Button1->setFocus();
        Button2->setEnabled(false);
        Edit1->setEnabled(false);
        Edit2->setEnabled(false);
        if (CustomEntrySelected()) {
            if (Alarm.RingStartPending)
                audio_.OpenWithShell(customFileName_);
        } else {
            // Repeated on every tick of the minute; a sound already looping goes on.
            audio_.PlaySound(SelectedSoundName(), PlayMode::Looping);
        }
        Alarm.RingStartPending = false;
    }

    ShowCurrentVolume();

    const auto finalVolume = static_cast<std::uint32_t>(TrackBar1->value());
    if (audio_.ReadCurrentVolume() < finalVolume && Button1->isEnabled())
        audio_.SetWaveVolume(audio_.ReadCurrentVolume() + RampStep);

    // A media file plays in its own program: once the volume has reached the final volume,
    // the watcher snoozes by itself.
    if (CustomEntrySelected() && Button1->isEnabled() && audio_.ReadCurrentVolume() >= finalVolume)
        Button1Click();
}

void TForm1::BringToFront() {
    if (isMinimized())
        showNormal();
    raise();
    // The window manager may refuse the focus; the raise and the attention mark still stand.
    activateWindow();
    QApplication::alert(this);
}

void TForm1::Button1Click() {
    Button1->setEnabled(false);
    Button2->setEnabled(true);
    if (!CustomEntrySelected())
        audio_.SetWaveVolume(0);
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
}

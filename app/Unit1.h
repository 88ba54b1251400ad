#pragma once

#include "ui_Unit1.h"

#include "alarm/RingKeys.h"
#include "app/VolumeRecord.h"
#include "audio/AudioBackend.h"
#include "desktop/WindowActivation.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFont>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>

class Clock;
class QFileDialog;
class QLineEdit;
class QTimer;
class SessionIdle;

// The alarm state shared by all the window's handlers. One instance lives for the whole run.
struct AlarmState {
    std::uint8_t SnoozeMinutes = 8; // length of the next snooze: 8, 6, 4, 2, then 2 or 1
    bool RingStartPending = true;   // the next matching watcher tick starts a ring
    bool MercilessMode = false;     // the clock shows ten minutes ahead
    VolumeLevels SavedVolume;       // every channel and the mute state before the first ring,
                                    // put back on leaving
    QString AlarmHour;              // two-digit hour the watcher compares with the clock
    QString AlarmMinute;            // two-digit minute the watcher compares with the clock
    QDateTime NextAlarmTime;        // the snoozed alarm, shown on Button1
};

extern AlarmState Alarm;

// The alarm window. The controls come from Unit1.ui; the handlers are defined beside the
// behaviour they belong to (app/ for start-up, alarm/ for the rest).
class TForm1 : public QWidget, public Ui::TForm1 {
    Q_OBJECT

public:
    enum class CloseAction { Hide, None };

    TForm1(AudioBackend& audio, const Clock& clock, QString settingsPath,
           QWidget* parent = nullptr);

    QTimer* Timer1;
    QTimer* Timer2;
    // Built on first use: a file dialog costs megabytes, a thread and start-up time, and most
    // runs never open it.
    QFileDialog* OpenDialog1 = nullptr;

    // Start-up and the rules it shares with the handlers.
    void FormCreate();
    void Edit1Change();
    void TrackBar1Change();
    void ShowCurrentVolume();
    // Puts back the volume and mute state from before the first ring, once the alarm has rung.
    void RestoreSavedVolume();

    // Alarm cycle.
    void Timer2Timer();
    void Button1Click();
    // Runs the watcher at once, as its timer would: the machine has just woken up, and the
    // timer, stopped during the sleep, may be up to a period late.
    void RunWatcherNow();
    // The window out of the taskbar, in front, asking for the focus and marked as wanting
    // attention until the person comes to it: the ring's first step on screen. The desktop
    // decides whether the window gets the focus.
    void BringToFront();
    // The same at the person's request (a second start, a click on the notification), with
    // the activation token the launcher or the desktop gave, if any. The answer, if given,
    // learns a moment later whether the desktop gave the window the focus.
    void BringToFront(const QString& activationToken,
                      const std::function<void(bool focused)>& answer = {});
    // How the ring learns whether the person is away, and so may have the keyboard taken;
    // without it the ring asks the desktop for the focus and the desktop decides.
    void SetSessionIdle(SessionIdle* idle) { sessionIdle_ = idle; }
    // The desktop shows the ring's notification: that is the ring's mark, and the window sets
    // none of its own, which a desktop would list a second time.
    void RingNotified();
    // The alarm time the watcher waits for, "07:00", the snooze time after a snooze.
    QString AlarmTimeText() const;
    // Whether the alarm rings now: Snooze can be pressed only then.
    bool isRinging() const { return Button1->isEnabled(); }
    // The window's font at this pixel size: Liberation Sans, as its layout was measured in.
    static QFont WindowFont(int pixels, bool bold = false);
    // Whether the window bears the attention mark the desktop was asked for.
    bool IsMarkedForAttention() const { return activation_.isMarked(); }
    // The launcher's activation token, once the window shows: natively on Wayland it lets the
    // window come up in front of the one the person was using.
    void UseLaunchToken(const QString& token) { activation_.useLaunchToken(token); }

    // Exit challenge.
    void FormClose(CloseAction& action);

    // Alarm time fields.
    void Edit1MouseDown(Qt::MouseButtons buttons);
    void Edit2MouseDown(Qt::MouseButtons buttons);
    void Edit1KeyDown(int key, Qt::KeyboardModifiers modifiers);
    void Edit2KeyDown(int key, Qt::KeyboardModifiers modifiers);

    // Clock display and merciless mode.
    void Timer1Timer();
    void MercilessClick();

    // Sound choice and test.
    void ComboBox1Change();
    void Button2Click();

signals:
    // The alarm time the watcher waits for has changed (fields, settings file, snooze).
    void alarmTimeChanged(const QString& time);
    // A ring has started for the alarm set for `alarmTime` ("07:00", or the snooze time).
    void ringStarted(const QString& alarmTime);
    // The ring has been snoozed.
    void ringSnoozed();
    // The alarm set for `alarmTime` came due while the machine slept (or the clock jumped
    // past it) from `asleepFrom` to `asleepUntil`, too long ago to ring.
    void alarmMissed(const QString& alarmTime, const QDateTime& asleepFrom,
                     const QDateTime& asleepUntil);

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    // Sets a time field's text from code; a real change runs the alarm-time rule at once,
    // and an error it raises leaves the caller too.
    void SetFieldText(QLineEdit* field, const QString& text);
    // One press on a time field: step it, wrap it below 0 and at `limit`, keep two digits.
    void StepField(QLineEdit* field, Qt::MouseButtons buttons, int limit, const QString& wrapLow);
    // Tells of a new alarm time once, however many rules set the same one.
    void AnnounceAlarmTime();
    // Tells of an alarm missed too long ago to ring: alarmMissed, and a line on standard error.
    void TellMissedRing(const QDateTime& asleepFrom, const QDateTime& asleepUntil);
    // After a missed ring: the alarm waits for the time the fields show.
    void BackToFieldsAlarm();
    QFileDialog* FileDialog();
    // Says out loud, once, that no sound can be played at all; again only after sound has
    // worked at a later check.
    void CheckSoundOutput();
    // The designed clock font, made smaller where the locale's long time text would not fit
    // Panel1. Run once, as the locale does not change during a run.
    void ApplyWindowLook();
    void FitClockFont();
    // Sets the output volume; while the volume is the program's, the record of it follows.
    void SetVolume(std::uint32_t value);
    void KeepVolumeRecord();
    // Opens the custom file for a ring and makes sure the ring is heard: an opener that fails
    // rings with Buzz instead; and until the snooze, an output silent for a few seconds rings
    // Buzz until the player is heard.
    void OpenCustomFile();
    void ListenToCustomRing();
    void StopListeningToCustomRing();
    void RingBuzzInstead(std::uint64_t ring, const QString& why);
    bool CustomEntrySelected() const;
    void ShowAndAskForFocus(const QString& activationToken, bool personAsked);
    QString SelectedSoundName() const;

    AudioBackend& audio_;
    const Clock& clock_;
    const QString settingsPath_;
    // The media file chosen for the custom entry; kept for the run only.
    QString customFileName_;
    // When the watcher last ran; before its first tick, when the program started, so that a
    // sleep before that tick still rings a missed alarm.
    QDateTime lastWatcherTick_;
    // When the ramp last raised the volume: a watcher run out of turn (at a resume) and the
    // overdue tick beside it make one step, not two.
    QDateTime lastRampStep_;
    // When an edit that left a field half-typed (one character) last moved the alarm time:
    // moved onto the minute now running, it does not ring in that minute. Cleared by an edit
    // that leaves both fields whole.
    QDateTime alarmMovedAt_;
    // The volume is the program's, from the first ring until it is put back.
    bool volumeHeld_ = false;
    VolumeRecord volumeRecord_;
    // Custom rings so far, and whether the latest one still turns to Buzz if its opener fails.
    std::uint64_t customRings_ = 0;
    bool customFileDoubted_ = false;
    // What a custom ring plays while the output is listened to: the player's turn, Buzz, or a
    // pause in Buzz to hear whether the player has begun; since when, and whether the silence
    // has been told of. Buzz is told from the player by pausing it: the output's monitor
    // hears both alike.
    enum class CustomSound { Player, Buzz, Pause };
    QTimer* listenTimer_ = nullptr;
    CustomSound customSound_ = CustomSound::Player;
    QElapsedTimer customSoundSince_;
    bool customSilenceTold_ = false;
    // The alarm time last told of through alarmTimeChanged.
    QString announcedAlarmTime_;
    // Which of Enter, Space and Alt+S answer the ring.
    RingKeys ringKeys_;
    // How the window is brought up and marked on this desktop.
    WindowActivation activation_{*this};
    SessionIdle* sessionIdle_ = nullptr;
    // The desktop shows the notification of the ring under way.
    bool ringNotified_ = false;
    // No sound output was found and the user has been told.
    bool silenceReported_ = false;
};

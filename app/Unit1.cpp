#include "app/Unit1.h"

#include "app/Clock.h"
#include "app/ErrorReport.h"
#include "app/SettingsFile.h"
#include "audio/AudioBackend.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QPalette>
#include <QScopeGuard>
#include <QTimer>
#include <QValidator>
#include <initializer_list>
#include <utility>

AlarmState Alarm;

namespace {
constexpr int MinimumFinalVolume = 7000;
constexpr QStringView NoSoundOutput = u"No sound output was found: the alarm cannot be heard.";

// The volume as a percentage of full scale, in unsigned 32-bit arithmetic.
QString VolumePercentText(std::uint32_t volume) {
    return QString::number(volume * 100U / 65535U) + u'%';
}

QString TwoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// At most two characters of one line; an edit that would make more is refused whole. Not a
// regular expression: compiling one maps its JIT and keeps hundreds of KiB for the whole run.
class AtMostTwoCharacters final : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int& /*position*/) const override {
        return !input.contains(u'\n') && input.toUcs4().size() <= 2 ? Acceptable : Invalid;
    }
};
} // namespace

TForm1::TForm1(AudioBackend& audio, const Clock& clock, QString settingsPath, QWidget* parent)
    // A normal top-level window, so that it shows in the taskbar and can be restored from it;
    // made so at once, as changing it later makes every control over again.
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      audio_(audio), clock_(clock), settingsPath_(std::move(settingsPath)),
      lastWatcherTick_(clock.now()) {
    setupUi(this);
    ApplyWindowLook();
    setFixedSize(size());
    FitClockFont();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(4000);
    listenTimer_ = new QTimer(this);

    // At most two characters can be typed; a text set from code may be longer, as a settings
    // file can hold one, and the alarm-time rule then brings it back into range.
    for (QLineEdit* field : {Edit1, Edit2}) {
        field->setValidator(new AtMostTwoCharacters(field));
        field->installEventFilter(this);
    }
    Button1->installEventFilter(this);

    const auto reported = [this](void (TForm1::*handler)()) {
        return [this, handler] { RunReported(this, [this, handler] { (this->*handler)(); }); };
    };
    // textEdited comes from the user only; changes made from code go through SetFieldText.
    connect(Edit1, &QLineEdit::textEdited, this, reported(&TForm1::Edit1Change));
    connect(Edit2, &QLineEdit::textEdited, this, reported(&TForm1::Edit1Change));
    connect(TrackBar1, &QSlider::valueChanged, this, reported(&TForm1::TrackBar1Change));
    connect(Button1, &QPushButton::clicked, this, reported(&TForm1::Button1Click));
    connect(Button2, &QPushButton::clicked, this, reported(&TForm1::Button2Click));
    // activated comes from the user only; the snooze selects "Buzz" from code without it.
    connect(ComboBox1, &QComboBox::activated, this, reported(&TForm1::ComboBox1Change));
    connect(Merciless, &QCheckBox::clicked, this, reported(&TForm1::MercilessClick));
    connect(Timer1, &QTimer::timeout, this, reported(&TForm1::Timer1Timer));
    connect(Timer2, &QTimer::timeout, this, reported(&TForm1::Timer2Timer));
    // The ring's attention mark goes with the ring.
    connect(this, &TForm1::ringSnoozed, this, [this] { activation_.unmark(); });
    connect(listenTimer_, &QTimer::timeout, this, reported(&TForm1::ListenToCustomRing));
    Timer1->start();
    Timer2->start();

    RunReported(this, [this] { FormCreate(); });
    // Once the window is up, after start-up's own report, which shows before it: waiting for
    // the sound output's answer must not hold the window back.
    QTimer::singleShot(0, this, &TForm1::CheckSoundOutput);
}

QFont TForm1::WindowFont(int pixels, bool bold) {
    QFont font(QStringList{QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                           QStringLiteral("sans-serif")});
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// Fonts and colours set on the controls themselves, not by a style sheet: one would wrap the
// style of every control in the window, whose matching and drawing cost about 3 ms of the
// start, 0.7 MiB and part of each clock tick's repaint, for what looks the same pixel for pixel.
void TForm1::ApplyWindowLook() {
    const auto coloured = [](QWidget* widget, const QColor& colour) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, colour);
        widget->setPalette(palette);
    };
    setFont(WindowFont(11));
    for (QWidget* large : std::initializer_list<QWidget*>{Panel1, Edit1, Edit2, Label2})
        large->setFont(WindowFont(19));
    Button1->setFont(WindowFont(32, true));
    // The volume rows are a pixel smaller than the other texts: at 11 px the caption "Current
    // Windows vol.: " and a bold "100%" together are wider than the room from the column at 112
    // to the window's edge.
    for (QWidget* volumeRow : std::initializer_list<QWidget*>{Label5, Label1, Label7})
        volumeRow->setFont(WindowFont(10));
    Label6->setFont(WindowFont(10, true));
    for (QLabel* caption : {Label8, Label3}) {
        caption->setFont(WindowFont(11, true));
        coloured(caption, Qt::red);
    }
    coloured(Panel1, Qt::black);
}

void TForm1::FormCreate() {
    // The alarm time read at start is no edit: one for the minute now running rings in it.
    const auto notMoved = qScopeGuard([this] { alarmMovedAt_ = QDateTime(); });
    // A copy that crashed mid-ring left the output at its level; before it is shown.
    volumeRecord_.RepairLeftOver(audio_);
    Edit1Change();
    TrackBar1Change();
    ShowCurrentVolume();

    const std::optional<QString> settings = ReadSettingsFile(settingsPath_);
    if (!settings)
        return; // the first run: keep 07:00
    Memo1->setPlainText(*settings);
    const QStringList lines = Memo1->toPlainText().split(u'\n');
    SetFieldText(Edit1, lines.value(0));
    SetFieldText(Edit2, lines.value(1));
}

void TForm1::Edit1Change() {
    if (Edit1->text().isEmpty() || Edit2->text().isEmpty())
        return;
    if (StrToInt(Edit1->text()) >= 24)
        SetFieldText(Edit1, QStringLiteral("00"));
    if (StrToInt(Edit1->text()) < 0)
        SetFieldText(Edit1, QStringLiteral("23"));
    if (StrToInt(Edit2->text()) >= 60)
        SetFieldText(Edit2, QStringLiteral("00"));
    if (StrToInt(Edit2->text()) < 0)
        SetFieldText(Edit2, QStringLiteral("59"));
    // The watcher compares two-digit texts: a field typed as "7" must still ring at 07.
    const QString before = AlarmTimeText();
    Alarm.AlarmHour = TwoDigits(StrToInt(Edit1->text()));
    Alarm.AlarmMinute = TwoDigits(StrToInt(Edit2->text()));
    // A field of one character is half-typed: a ring in the minute it moved the alarm onto
    // would come before the person has finished. A whole time rings at the next tick.
    const bool halfTyped = Edit1->text().size() == 1 || Edit2->text().size() == 1;
    if (!halfTyped)
        alarmMovedAt_ = QDateTime();
    else if (AlarmTimeText() != before)
        alarmMovedAt_ = clock_.now();
    AnnounceAlarmTime();
}

void TForm1::SetVolume(std::uint32_t value) {
    audio_.SetWaveVolume(value);
    KeepVolumeRecord();
}

void TForm1::KeepVolumeRecord() {
    if (volumeHeld_ && !Alarm.SavedVolume.channels.empty())
        volumeRecord_.Keep({Alarm.SavedVolume, audio_.ReadVolumeLevels()});
}

QString TForm1::AlarmTimeText() const {
    return Alarm.AlarmHour + u':' + Alarm.AlarmMinute;
}

void TForm1::AnnounceAlarmTime() {
    QString time = AlarmTimeText();
    if (time == announcedAlarmTime_)
        return;
    announcedAlarmTime_ = std::move(time);
    emit alarmTimeChanged(announcedAlarmTime_);
}

void TForm1::TrackBar1Change() {
    if (TrackBar1->value() < MinimumFinalVolume)
        TrackBar1->setValue(MinimumFinalVolume);
    Label7->setText(VolumePercentText(static_cast<std::uint32_t>(TrackBar1->value())));
}

void TForm1::ShowCurrentVolume() {
    Label6->setText(VolumePercentText(audio_.ReadCurrentVolume()));
}

void TForm1::CheckSoundOutput() {
    if (audio_.CanPlaySound()) {
        silenceReported_ = false;
        return;
    }
    if (std::exchange(silenceReported_, true))
        return;
    // Shown once the running handler has ended: a report inside the watcher's tick would let
    // the ticks that run during it start the same ring again.
    QTimer::singleShot(0, this, [this] { ShowErrorReport(this, NoSoundOutput.toString()); });
}

void TForm1::SetFieldText(QLineEdit* field, const QString& text) {
    if (field->text() == text)
        return;
    field->setText(text);
    Edit1Change();
}

QFileDialog* TForm1::FileDialog() {
    if (!OpenDialog1) {
        OpenDialog1 = new QFileDialog(this);
        OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
        OpenDialog1->setFileMode(QFileDialog::ExistingFile);
        OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    }
    return OpenDialog1;
}

bool TForm1::CustomEntrySelected() const {
    return ComboBox1->currentIndex() == ComboBox1->count() - 1;
}

QString TForm1::SelectedSoundName() const {
    return QStringLiteral("Beep\\") + ComboBox1->currentText() + QStringLiteral(".wav");
}

bool TForm1::event(QEvent* event) {
    // Keys that no control takes come here, and so does a shortcut's key first when no control
    // has the focus: whether each is fresh. Snooze is the window's default button: Enter
    // presses it wherever the focus is.
    const bool refused = ringKeys_.refused(event);
    if (event->type() == QEvent::KeyPress && Button1->isEnabled()) {
        const int key = static_cast<const QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (!refused)
                Button1->click();
            return true;
        }
    }
    return QWidget::event(event);
}

void TForm1::closeEvent(QCloseEvent* event) {
    // A close that raised an error is abandoned, as the user has not been let out.
    CloseAction action = CloseAction::None;
    RunReported(this, [this, &action] {
        CloseAction requested = CloseAction::Hide;
        FormClose(requested);
        action = requested;
    });
    event->setAccepted(action != CloseAction::None);
}

bool TForm1::focusNextPrevChild(bool next) {
    // A control that is disabled while it has the focus would hand it to the next one, where
    // a stray key moves the slider or empties a field. The window keeps it instead, so that
    // no control has it and only Enter (Snooze, while it is enabled) and Tab do anything.
    if (const QWidget* focused = focusWidget(); focused && !focused->isEnabled()) {
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    return QWidget::focusNextPrevChild(next);
}

void TForm1::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow())
            ringKeys_.windowActivated(Button1->isEnabled());
        else
            ringKeys_.windowDeactivated();
    }
    // The person has come to the window: the ring's mark has done its work.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() &&
        activation_.hasDesktopFocus())
        activation_.unmark();
    QWidget::changeEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Button1)
        return ringKeys_.refused(event);
    // A disabled field still passes its events through here; Qt ignores them, and so do we.
    if ((watched != Edit1 && watched != Edit2) || !static_cast<QWidget*>(watched)->isEnabled())
        return QWidget::eventFilter(watched, event);
    const bool hour = watched == Edit1;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        // The field places its cursor first, then the handler steps it and selects the text;
        // both presses of a double click step it.
        const auto buttons = static_cast<QMouseEvent*>(event)->buttons();
        watched->event(event);
        RunReported(this, [&] { hour ? Edit1MouseDown(buttons) : Edit2MouseDown(buttons); });
        return true;
    }
    case QEvent::KeyPress: {
        // Runs before the field sees the key, so a field made read-only here ignores it.
        // Tab and Backtab belong to the window, which moves the focus; the field never edits
        // with them, so they neither clear nor lock it.
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)
            return false;
        RunReported(this, [&] {
            hour ? Edit1KeyDown(key->key(), key->modifiers())
                 : Edit2KeyDown(key->key(), key->modifiers());
        });
        return false;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

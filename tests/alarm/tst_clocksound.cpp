// The running clock with merciless mode, and the sound list with its "T" test button.
#include "FormFixture.h"
#include "ModalAnswerer.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QtTest>
#include <functional>

using Play = SimulatedBackend::PlayRequest;

namespace {
// The simulated device, with a look at the window each time a sound is played or a file opened.
class WatchedBackend final : public AudioBackend {
public:
    explicit WatchedBackend(SimulatedBackend& device) : device_(device) {}

    std::uint32_t FindSpeakerVolumeControl() override { return device_.FindSpeakerVolumeControl(); }
    std::uint32_t ReadVolume(std::uint32_t control) override { return device_.ReadVolume(control); }
    bool SetWaveVolume(std::uint32_t value) override { return device_.SetWaveVolume(value); }
    bool ReadMute() override { return device_.ReadMute(); }
    bool SetMute(bool muted) override { return device_.SetMute(muted); }
    bool CanPlaySound() override { return device_.CanPlaySound(); }
    VolumeLevels ReadVolumeLevels() override { return device_.ReadVolumeLevels(); }
    bool RestoreVolumeLevels(const VolumeLevels& levels) override {
        return device_.RestoreVolumeLevels(levels);
    }
    void PlaySound(const QString& name, PlayMode mode) override {
        onSound();
        device_.PlaySound(name, mode);
    }
    void OpenWithShell(const QString& fileName, QObject* context,
                       std::function<void(bool opened)> finished) override {
        onSound();
        device_.OpenWithShell(fileName, context, std::move(finished));
    }

    std::function<void()> onSound = [] {};

private:
    SimulatedBackend& device_;
};

QColor clockColour(const TForm1& form) {
    return form.Panel1->palette().color(form.Panel1->foregroundRole());
}
} // namespace

class ClockSoundTest : public QObject {
    Q_OBJECT

private slots:
    void clockEachSecond();
    void mercilessClockRunsAhead();
    void customEntryAsksForFile();
    void testButton();
};

void ClockSoundTest::clockEachSecond() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    // Nothing before the first tick.
    QVERIFY(form.Panel1->text().isEmpty());
    QCOMPARE(form.Timer1->interval(), 1000);

    fixture.clock.set(QTime(6, 30, 15));
    // Driven by its timer (sped up here only so as not to wait a second).
    form.Timer1->start(10);
    QTRY_COMPARE(form.Panel1->text(), QStringLiteral("06:30:15"));
    form.Timer1->stop();
    fixture.clock.advance(1);
    form.Timer1Timer();
    QCOMPARE(form.Panel1->text(), QStringLiteral("06:30:16"));
    QCOMPARE(clockColour(form), QColor(Qt::black));
}

void ClockSoundTest::mercilessClockRunsAhead() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    fixture.clock.set(QTime(6, 55, 0));

    QTest::mouseClick(form.Merciless, Qt::LeftButton);
    QVERIFY(Alarm.MercilessMode);
    QVERIFY(form.Merciless->isChecked());
    QVERIFY(!form.Merciless->isEnabled());
    QCOMPARE(clockColour(form), QColor(Qt::blue));
    // Once per run: a second click changes nothing.
    QTest::mouseClick(form.Merciless, Qt::LeftButton);
    QVERIFY(form.Merciless->isChecked());

    // The clock shows 07:05, but the alarm set for 07:00 goes by the real time.
    form.Timer1Timer();
    form.Timer2Timer();
    QCOMPARE(form.Panel1->text(), QStringLiteral("07:05:00"));
    QVERIFY(!form.Button1->isEnabled());
    QVERIFY(fixture.audio.plays.empty());

    fixture.clock.set(QTime(7, 0, 1));
    form.Timer1Timer();
    form.Timer2Timer();
    QCOMPARE(form.Panel1->text(), QStringLiteral("07:10:01"));
    QVERIFY(form.Button1->isEnabled());
}

void ClockSoundTest::customEntryAsksForFile() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    const QString media = fixture.createFile(QStringLiteral("wake up.mp3"));
    const QString custom = QStringLiteral("Custom MP3");
    QCOMPARE(form.ComboBox1->itemText(form.ComboBox1->count() - 1), custom);

    ModalAnswerer answerer;
    // A selection made from code asks nothing.
    form.ComboBox1->setCurrentIndex(form.ComboBox1->count() - 1);
    form.ComboBox1->setCurrentIndex(0);

    // The user picks the custom entry (End moves to the last item) and cancels.
    answerer.expect(ModalAnswerer::cancel());
    QTest::keyClick(form.ComboBox1, Qt::Key_End);
    QVERIFY(answerer.allAnswered());
    QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("Buzz"));
    // Only existing files can be chosen.
    QVERIFY(form.OpenDialog1);
    QCOMPARE(form.OpenDialog1->fileMode(), QFileDialog::ExistingFile);

    // Picks it again and chooses a file: the entry stays.
    answerer.expect(ModalAnswerer::chooseFile(media));
    QTest::keyClick(form.ComboBox1, Qt::Key_End);
    QVERIFY(answerer.allAnswered());
    QCOMPARE(form.ComboBox1->currentText(), custom);

    // Another sound, then the custom entry once more: the same dialog offers the file, even
    // after the user typed another name and cancelled.
    QTest::keyClick(form.ComboBox1, Qt::Key_Up);
    QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("Discreet"));
    QList<QWidget*> shown;
    QList<QStringList> offered;
    const auto offer = [&](QWidget* dialog) {
        shown.append(dialog);
        offered.append(form.OpenDialog1->selectedFiles());
    };
    answerer.expect([&](QWidget* dialog) {
        offer(dialog);
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
            ->setText(QStringLiteral("other.mp3"));
        ModalAnswerer::cancel()(dialog);
    });
    QTest::keyClick(form.ComboBox1, Qt::Key_End);
    QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("Buzz"));
    answerer.expect([&](QWidget* dialog) {
        offer(dialog);
        ModalAnswerer::chooseFile(media)(dialog);
    });
    QTest::keyClick(form.ComboBox1, Qt::Key_End);
    QVERIFY(answerer.allAnswered());
    QCOMPARE(shown, (QList<QWidget*>{form.OpenDialog1, form.OpenDialog1}));
    QCOMPARE(offered, (QList<QStringList>{{media}, {media}}));
    QCOMPARE(form.ComboBox1->currentText(), custom);
    QCOMPARE(answerer.titles.size(), 4);
    QVERIFY(!answerer.unexpected);

    QTest::mouseClick(form.Button2, Qt::LeftButton);
    QCOMPARE(fixture.audio.opened, QStringList{media});
}

void ClockSoundTest::testButton() {
    const struct {
        const char* name;
        int keyDowns; // from "Buzz"
        QString file; // chosen for the custom entry
    } cases[] = {{"Discreet", 4, QString()},
                 {"Fastidio1", 1, QString()},
                 {"Custom MP3", 5, QStringLiteral("alarm.mp3")}};
    for (const auto& c : cases) {
        FormFixture fixture;
        Alarm = AlarmState{};
        WatchedBackend audio(fixture.audio);
        TForm1 form(audio, fixture.clock, fixture.settingsPath());
        form.Timer1->stop();
        form.Timer2->stop();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        ModalAnswerer answerer;
        const QString media = c.file.isEmpty() ? QString() : fixture.createFile(c.file);
        if (!media.isEmpty())
            answerer.expect(ModalAnswerer::chooseFile(media));
        for (int i = 0; i < c.keyDowns; ++i)
            QTest::keyClick(form.ComboBox1, Qt::Key_Down);
        QCOMPARE(form.ComboBox1->currentText(), QString::fromLatin1(c.name));

        // A muted output with its channels apart, the right one above 100%.
        fixture.audio.volume = 33000;
        fixture.audio.rightVolume = 70000;
        fixture.audio.muted = true;
        form.TrackBar1->setValue(45000);
        fixture.audio.volumesSet.clear();
        std::uint32_t volumeHeard = 0;
        bool mutedMeanwhile = true;
        bool buttonEnabledMeanwhile = true;
        audio.onSound = [&] {
            volumeHeard = fixture.audio.volume;
            mutedMeanwhile = fixture.audio.muted;
            buttonEnabledMeanwhile = form.Button2->isEnabled();
        };
        QTest::mouseClick(form.Button2, Qt::LeftButton);

        // Heard at the final volume with "T" disabled; then the volume is put back, every
        // channel and the mute state.
        QCOMPARE(volumeHeard, 45000U);
        QVERIFY(!mutedMeanwhile);
        QVERIFY(!buttonEnabledMeanwhile);
        QVERIFY(form.Button2->isEnabled());
        QCOMPARE(fixture.audio.volumesSet, (std::vector<std::uint32_t>{45000, 33000}));
        QCOMPARE(fixture.audio.ReadVolumeLevels(), (VolumeLevels{{33000, 70000}, true}));
        if (c.file.isEmpty()) {
            const Play test{QStringLiteral("Beep\\%1.wav").arg(QString::fromLatin1(c.name)),
                            PlayMode::Synchronous};
            QCOMPARE(fixture.audio.plays, std::vector<Play>{test});
            QVERIFY(fixture.audio.opened.isEmpty());
        } else {
            QVERIFY(fixture.audio.plays.empty());
            QCOMPARE(fixture.audio.opened, QStringList{media});
        }
        QVERIFY(answerer.allAnswered());
        QVERIFY(!answerer.unexpected);
    }
}

QTEST_MAIN(ClockSoundTest)
#include "tst_clocksound.moc"

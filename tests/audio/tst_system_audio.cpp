// The program's choice of audio: ALSA's default device while no sound server answers (here a
// device that does not exist, see no-device.conf), the server as soon as one does.

#include "SoundServer.h"
#include "audio/SystemAudio.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using namespace soundserver;

class TestSystemAudio : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(folder_.isValid());
        // The server this test starts later lives in its own folders, found at PULSE_SERVER.
        for (const char* name :
             {"HOME", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "XDG_RUNTIME_DIR"}) {
            const QString path = folder_.filePath(QString::fromLatin1(name));
            QVERIFY(QDir().mkpath(path));
            QVERIFY(QFile::setPermissions(path,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            qputenv(name, QFile::encodeName(path));
        }
        qputenv("PULSE_SERVER", QFile::encodeName("unix:" + socket()));
    }

    void withoutServerAlsaIsUsedAndAServerTakesOverLater() {
        QElapsedTimer timer;
        timer.start();
        SystemAudio audio;
        QVERIFY(!audio.usesSoundServer());
        QCOMPARE(audio.FindSpeakerVolumeControl(), 0U);
        QCOMPARE(audio.ReadCurrentVolume(), 0U);
        QVERIFY(!audio.SetWaveVolume(30000));
        QVERIFY(!audio.CanPlaySound());
        audio.PlaySound(QStringLiteral("Beep\\Buzz.wav"), PlayMode::Synchronous);
        audio.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));

        OwnServer server(socket(), sink());
        QVERIFY(server.answersWithin(5000));
        pactl({"set-default-sink", sink()});
        QVERIFY(within(3000, [&] { return audio.usesSoundServer(); }));
        QVERIFY(within(1000, [&] { return audio.FindSpeakerVolumeControl() != 0; }));
        QVERIFY(audio.CanPlaySound());
        QVERIFY(audio.SetWaveVolume(30000));
        QCOMPARE(audio.ReadCurrentVolume(), 30000U);
        // The loop asked for on ALSA plays on the server now.
        QVERIFY(within(1000, [] { return ourSinkInput().has_value(); }));
        audio.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY(within(1000, [] { return !ourSinkInput(); }));
    }

    void serverThatAnswersIsChosenAtOnce() {
        OwnServer server(socket(), sink());
        QVERIFY(server.answersWithin(5000));
        pactl({"set-default-sink", sink()});
        SystemAudio audio;
        QVERIFY(audio.usesSoundServer());
        QVERIFY(audio.FindSpeakerVolumeControl() != 0);
        QVERIFY(audio.CanPlaySound());
    }

private:
    QString socket() const { return folder_.filePath(QStringLiteral("native")); }
    static QString sink() { return QStringLiteral("vexmorn_chooser_sink"); }

    QTemporaryDir folder_;
};

QTEST_GUILESS_MAIN(TestSystemAudio)
#include "tst_system_audio.moc"

/*
 * Checks that the ALSA backend, given no usable output, answers 0 or false from its mixer calls
 * and neither hangs nor lingers when asked to play. One backend goes through all the mixer calls,
 * while each playing row gets a fresh one. The missing device comes from ALSA's configuration,
 * which the code does not verify.
 */
#include "audio/AlsaBackend.h"

#include <QElapsedTimer>
#include <QTest>

// Lets PlayMode be a test data column, stored and fetched by type.
Q_DECLARE_METATYPE(PlayMode)

// ALSA's default device names a card that does not exist (see no-device.conf).
class TestAlsaNoDevice : public QObject {
    Q_OBJECT

private slots:
    void mixerFailsSilently() {
        AlsaBackend backend;
        QCOMPARE(backend.FindSpeakerVolumeControl(), 0U);
        QCOMPARE(backend.ReadVolume(0), 0U);
        QCOMPARE(backend.ReadVolume(1), 0U);
        QCOMPARE(backend.ReadCurrentVolume(), 0U);
        QVERIFY(!backend.SetWaveVolume(30000));
        QVERIFY(!backend.SetWaveVolume(0));
    }

    void playReturnsPromptly_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<PlayMode>("mode");
        QTest::newRow("file, synchronous") << "Beep\\Buzz.wav" << PlayMode::Synchronous;
        QTest::newRow("file, looping") << "Beep\\Buzz.wav" << PlayMode::Looping;
        QTest::newRow("missing, synchronous") << "Beep\\Missing.wav" << PlayMode::Synchronous;
        QTest::newRow("missing, looping") << "Beep\\Missing.wav" << PlayMode::Looping;
        QTest::newRow("stop") << StopRequest << PlayMode::Synchronous;
    }

    void playReturnsPromptly() {
        QFETCH(QString, name);
        QFETCH(PlayMode, mode);
        QElapsedTimer timer;
        timer.start();
        {
            // The inner scope puts the backend's construction and destruction within the measured
            // time too.
            AlsaBackend backend;
            backend.PlaySound(name, mode);
            backend.PlaySound(StopRequest, PlayMode::Synchronous);
        }
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestAlsaNoDevice)
#include "tst_alsa_no_device.moc"

// The ALSA backend against a real sound server: run under tests/rig/with-pulse.sh, which
// routes ALSA's default device to a private PulseAudio with a null sink.

#include "BackendContract.h"
#include "SoundServer.h"
#include "audio/AlsaBackend.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <cmath>

using namespace soundserver;
using contract::FullScale;

// Qt Test runs the private slots in the order they are declared, and they share one backend and
// one server. Volume, mute and any sound playing carry over from one test to the next, so each
// test sets the levels it relies on.
class TestAlsaBackend : public QObject {
    Q_OBJECT

private slots:
    // A failure here skips the other tests. The control must be non-zero because 0 is the answer
    // for no mixer, as the last test expects.
    void initTestCase() {
        QVERIFY2(!rigSink().isEmpty(), "run under tests/rig/with-pulse.sh");
        QVERIFY(backend_.FindSpeakerVolumeControl() != 0);
    }

    // Values pass through unchanged up to 65535; 100000 lies beyond the scale and is held to it.
    void setVolumeIsReadBackAndReachesTheServer_data() {
        QTest::addColumn<std::uint32_t>("value");
        QTest::addColumn<std::uint32_t>("expected");
        QTest::newRow("zero") << 0U << 0U;
        QTest::newRow("quietest step") << 1U << 1U;
        QTest::newRow("quiet") << 1500U << 1500U;
        QTest::newRow("half") << 32768U << 32768U;
        QTest::newRow("full") << 65535U << 65535U;
        QTest::newRow("beyond full") << 100000U << 65535U;
    }

    void setVolumeIsReadBackAndReachesTheServer() {
        QFETCH(std::uint32_t, value);
        QFETCH(std::uint32_t, expected);
        QVERIFY(backend_.SetWaveVolume(value));
        // The casts to a signed type matter: unsigned, a reading one below the expected value
        // would wrap round to a huge difference. One unit is allowed for rounding between the two
        // scales.
        QVERIFY(std::abs(int(backend_.ReadCurrentVolume()) - int(expected)) <= 1);
        // The server's scale has one unit more: 1500 stays 1500, 32768 gives 32768.50001 and so
        // 32769, and 65535 gives 65536.
        const auto onServer = std::lround(double(expected) * PulseFullScale / FullScale);
        QVERIFY2(std::abs(long(sinkVolume(rigSink())) - onServer) <= 1,
                 qPrintable(QString::number(sinkVolume(rigSink()))));
    }

    void volumeChangedOutsideIsSeenByTheNextRead_data() {
        QTest::addColumn<std::uint32_t>("pulseValue");
        QTest::addColumn<bool>("lookedUpBefore");
        // Each level is read both through a control found before the change and by a read that is
        // given none, so a value kept from the lookup would show.
        for (const bool before : {false, true}) {
            const char* lookUp = before ? "looked up before the change" : "looked up afresh";
            QTest::addRow("quiet, %s", lookUp) << 4500U << before;
            QTest::addRow("loud, %s", lookUp) << 50000U << before;
            QTest::addRow("full, %s", lookUp) << PulseFullScale << before;
        }
    }

    void volumeChangedOutsideIsSeenByTheNextRead() {
        QFETCH(std::uint32_t, pulseValue);
        QFETCH(bool, lookedUpBefore);
        // A known start that differs from every row: the later read cannot pass by returning the
        // old value.
        QVERIFY(backend_.SetWaveVolume(20000));
        QCOMPARE(backend_.ReadCurrentVolume(), 20000U);
        const std::uint32_t control = backend_.FindSpeakerVolumeControl();
        pactl({"set-sink-volume", rigSink(), QString::number(pulseValue)});
        // From the server's scale to ours: 50000 gives 49999.24, so 49999, and 65536 gives 65535.
        const auto expected = std::lround(double(pulseValue) * FullScale / PulseFullScale);
        const std::uint32_t read =
            lookedUpBefore ? backend_.ReadVolume(control) : backend_.ReadCurrentVolume();
        QVERIFY2(std::abs(long(read) - expected) <= 1, qPrintable(QString::number(read)));
    }

    void settingVolumeUnmutes() {
        pactl({"set-sink-mute", rigSink(), "1"});
        // Confirms the mute took effect, or the last check would prove nothing.
        QVERIFY(sinkMuted(rigSink()));
        QVERIFY(backend_.SetWaveVolume(30000));
        QVERIFY(!sinkMuted(rigSink()));
    }

    // Every channel and the switch come back as they were, a balance included.
    void volumeLevelsRoundTrip_data() {
        QTest::addColumn<std::uint32_t>("left");
        QTest::addColumn<std::uint32_t>("right");
        QTest::addColumn<bool>("muted");
        QTest::newRow("balance") << 30000U << 60000U << false;
        QTest::newRow("balance, muted") << 50000U << 20000U << true;
    }

    void volumeLevelsRoundTrip() {
        QFETCH(std::uint32_t, left);
        QFETCH(std::uint32_t, right);
        QFETCH(bool, muted);
        pactl({"set-sink-volume", rigSink(), QString::number(left), QString::number(right)});
        pactl({"set-sink-mute", rigSink(), muted ? "1" : "0"});
        const VolumeLevels levels = backend_.ReadVolumeLevels();
        const auto ours = [](std::uint32_t pulseValue) {
            return std::lround(double(pulseValue) * FullScale / PulseFullScale);
        };
        // Ends the test before the indexing below if a channel is missing.
        QCOMPARE(levels.channels.size(), std::size_t{2});
        QVERIFY(std::abs(long(levels.channels[0]) - ours(left)) <= 1);
        QVERIFY(std::abs(long(levels.channels[1]) - ours(right)) <= 1);
        QCOMPARE(levels.muted, muted);

        // Both channels and the switch are moved away from what was read, so the restore has to
        // bring back each of them. The mute comes second because setting a volume above zero
        // unmutes.
        QVERIFY(backend_.SetWaveVolume(2000));
        QVERIFY(backend_.SetMute(!muted));
        QVERIFY(backend_.RestoreVolumeLevels(levels));
        const auto onServer = sinkChannelVolumes(rigSink());
        QCOMPARE(onServer.size(), std::size_t{2});
        QVERIFY2(std::abs(long(onServer[0]) - long(left)) <= 1 &&
                     std::abs(long(onServer[1]) - long(right)) <= 1,
                 qPrintable(QStringLiteral("%1 %2").arg(onServer[0]).arg(onServer[1])));
        QCOMPARE(sinkMuted(rigSink()), muted);
        // The muted row would otherwise leave the sink muted for what follows.
        QVERIFY(backend_.SetMute(false));
    }

    void loopPlaysUntilStopped() {
        // Recordings depend on the sink's level, and the round trip before this leaves an
        // unbalanced one.
        QVERIFY(backend_.SetWaveVolume(FullScale));
        QElapsedTimer timer;
        timer.start();
        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        QVERIFY(timer.elapsed() < 500);
        // Recorded after the call has returned, so the sound must be playing on its own. A failed
        // recording gives NaN, which fails this comparison and the silence check alike.
        const double first = Recorder().rmsAfter(1100);
        QVERIFY2(first > 0.01, qPrintable(QString::number(first)));

        // A second loop leaves the first playing: the level stays Discreet's, far below
        // Fastidio3's.
        backend_.PlaySound(QStringLiteral("Beep\\Fastidio3.wav"), PlayMode::Looping);
        const double second = Recorder().rmsAfter(1100);
        // A factor of two allows for the level varying along the sound: a first level of 0.05
        // accepts 0.025 to 0.1.
        QVERIFY2(second > first / 2 && second < first * 2, qPrintable(QString::number(second)));

        timer.restart();
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY(timer.elapsed() < 500);
        // A new recorder, started after the stop, hears nothing of the loop before it.
        const double stopped = Recorder().rmsAfter(500);
        QVERIFY2(stopped < SilenceRms, qPrintable(QString::number(stopped)));
    }

    // The contract checks are shared with the sound-server backend's test, which holds both to the
    // same behaviour.
    void synchronousPlayReturnsAtTheEnd() { contract::synchronousPlayReturnsAtTheEnd(backend_); }

    void missingFileIsHeardAsTheDefaultTone() {
        contract::missingFileIsHeardAsTheDefaultTone(backend_);
    }

    void hugeHeaderLoopsInLittleMemory() { contract::hugeHeaderLoopsInLittleMemory(backend_); }

    void stopRequestIsSilent() { contract::stopRequestIsSilent(backend_); }

    // Last: it ends the server.
    void serverGoneFailsSilentlyAndPromptly() {
        backend_.PlaySound(QStringLiteral("Beep\\Buzz.wav"), PlayMode::Looping);
        QTest::qWait(200);
        // Run directly because the pactl helper requires success, while the exit status is ignored
        // here.
        QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("exit")});
        QTest::qWait(200);

        QElapsedTimer timer;
        timer.start();
        // The loop begun above has lost its server, and stopping it must not hang.
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QCOMPARE(backend_.FindSpeakerVolumeControl(), 0U);
        // The lookup now gives 0, so a control number is passed by hand.
        QCOMPARE(backend_.ReadVolume(1), 0U);
        QVERIFY(!backend_.SetWaveVolume(40000));
        backend_.PlaySound(QStringLiteral("Beep\\Buzz.wav"), PlayMode::Synchronous);
        backend_.PlaySound(QStringLiteral("Beep\\Buzz.wav"), PlayMode::Looping);
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        // One limit covers all the calls since the timer started, so no single one may wait long
        // for the server.
        QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
    }

private:
    // Built before the first test and destroyed after the last, when the server has already gone.
    AlsaBackend backend_;
};

QTEST_GUILESS_MAIN(TestAlsaBackend)
#include "tst_alsa_backend.moc"

// The sound-server backend against a real server: run under tests/rig/with-pulse.sh, which
// starts a private PulseAudio with a null sink.

#include "HugeSound.h"
#include "SoundServer.h"
#include "audio/PulseBackend.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <csignal>

using namespace soundserver;

namespace {

constexpr std::uint32_t FullScale = 65535;
constexpr std::uint32_t PulseFullScale = 65536;
// Below this a recording counts as silence; the quietest sound plays well above it.
constexpr double SilenceRms = 0.001;
// Reads never wait for the server; a change waits for its answer a few hundred ms at most.
constexpr int ReadLimitMs = 50;
constexpr int ChangeLimitMs = 600;

bool near(std::uint32_t value, long expected) {
    return std::abs(long(value) - expected) <= 1;
}

long onServer(std::uint32_t value) {
    return std::lround(double(std::min(value, FullScale)) * PulseFullScale / FullScale);
}

long onOurScale(std::uint32_t pulseValue) {
    return std::lround(double(std::min(pulseValue, PulseFullScale)) * FullScale / PulseFullScale);
}

} // namespace

class TestPulseBackend : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(!rigSink().isEmpty(), "run under tests/rig/with-pulse.sh");
        QVERIFY(backend_.awaitFirstAttempt(std::chrono::seconds(1)));
        QVERIFY(backend_.FindSpeakerVolumeControl() != 0);
        QVERIFY(backend_.CanPlaySound());
    }

    void setVolumeIsReadBackAndReachesTheServer_data() {
        QTest::addColumn<std::uint32_t>("value");
        QTest::newRow("zero") << 0U;
        QTest::newRow("quietest step") << 1U;
        QTest::newRow("the ring's start") << 500U;
        QTest::newRow("quiet") << 1500U;
        QTest::newRow("half") << 32768U;
        QTest::newRow("full") << 65535U;
        QTest::newRow("beyond full") << 100000U;
    }

    void setVolumeIsReadBackAndReachesTheServer() {
        QFETCH(std::uint32_t, value);
        QVERIFY(backend_.SetWaveVolume(value));
        // Straight after the set, without waiting for any event.
        QVERIFY(near(backend_.ReadCurrentVolume(), std::min(value, FullScale)));
        QVERIFY2(near(sinkVolume(rigSink()), onServer(value)),
                 qPrintable(QString::number(sinkVolume(rigSink()))));
    }

    void settingVolumeUnmutesAndMuteRoundTrips() {
        QVERIFY(backend_.SetMute(true));
        QVERIFY(backend_.ReadMute());
        QVERIFY(sinkMuted(rigSink()));
        // Zero leaves the output muted; anything above unmutes it.
        QVERIFY(backend_.SetWaveVolume(0));
        QVERIFY(sinkMuted(rigSink()));
        QVERIFY(backend_.SetWaveVolume(30000));
        QVERIFY(!backend_.ReadMute());
        QVERIFY(!sinkMuted(rigSink()));
    }

    void changeFromOutsideIsSeenByTheNextRead_data() {
        QTest::addColumn<std::uint32_t>("pulseValue");
        QTest::addColumn<bool>("muted");
        QTest::newRow("quiet") << 4500U << false;
        QTest::newRow("loud, muted") << 50000U << true;
        QTest::newRow("full") << PulseFullScale << false;
        QTest::newRow("above full") << 90000U << false;
    }

    void changeFromOutsideIsSeenByTheNextRead() {
        QFETCH(std::uint32_t, pulseValue);
        QFETCH(bool, muted);
        QVERIFY(backend_.SetWaveVolume(20000));
        pactl({"set-sink-volume", rigSink(), QString::number(pulseValue)});
        pactl({"set-sink-mute", rigSink(), muted ? "1" : "0"});
        QVERIFY(within(1000, [&] {
            return near(backend_.ReadCurrentVolume(), onOurScale(pulseValue)) &&
                   backend_.ReadMute() == muted;
        }));
    }

    void loopPlaysUntilStopped() {
        QVERIFY(backend_.SetWaveVolume(FullScale));
        QElapsedTimer timer;
        timer.start();
        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        QVERIFY(timer.elapsed() < ChangeLimitMs);
        QVERIFY(backend_.isLooping());
        const double first = Recorder().rmsAfter(1100);
        QVERIFY2(first > 0.01, qPrintable(QString::number(first)));

        // A second loop leaves the first playing: the level stays Discreet's (its RMS is 0.05,
        // varying along the sound), far below Fastidio3's (0.72).
        backend_.PlaySound(QStringLiteral("Beep\\Fastidio3.wav"), PlayMode::Looping);
        const double second = Recorder().rmsAfter(1100);
        QVERIFY2(second > 0.01 && second < 0.2, qPrintable(QString::number(second)));

        timer.restart();
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY(timer.elapsed() < ChangeLimitMs);
        QVERIFY(!backend_.isLooping());
        const double stopped = Recorder().rmsAfter(500);
        QVERIFY2(stopped < SilenceRms, qPrintable(QString::number(stopped)));
        QVERIFY(within(1000, [] { return !ourSinkInput(); }));
    }

    void synchronousPlayReturnsAtTheEnd() {
        backend_.PlaySound(QStringLiteral("Beep\\Buzz.wav"), PlayMode::Looping);
        QElapsedTimer timer;
        timer.start();
        Recorder recorder;
        backend_.PlaySound(QStringLiteral("Beep\\Buzz.wav"), PlayMode::Synchronous);
        // Buzz.wav lasts 2 s; the loop was stopped first.
        QVERIFY2(timer.elapsed() >= 1900 && timer.elapsed() < 3500,
                 qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!backend_.isLooping());
        QVERIFY(recorder.rmsAfter(0) > 0.01);
        QVERIFY(Recorder().rmsAfter(500) < SilenceRms);
    }

    void missingFileIsHeardAsTheDefaultTone() {
        QVERIFY(backend_.SetWaveVolume(FullScale));
        backend_.PlaySound(QStringLiteral("Beep\\NoSuchSound.wav"), PlayMode::Looping);
        const double level = Recorder().rmsAfter(600);
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY2(level > 0.05, qPrintable(QString::number(level)));
    }

    void hugeHeaderLoopsInLittleMemory() {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("huge.flac"));
        writeHugeHeaderSound(path);
        QVERIFY(backend_.SetWaveVolume(FullScale));
        const std::size_t before = residentBytes();
        backend_.PlaySound(path, PlayMode::Looping);
        // Longer than the one second of sound the file holds: it loops.
        const double level = Recorder().rmsAfter(2500);
        const std::size_t during = residentBytes();
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY2(level > 0.1, qPrintable(QString::number(level)));
        QVERIFY2(during < before + 50 * 1024 * 1024, qPrintable(QString::number(during)));
    }

    // The server remembers a level per application; a stream of ours once muted and turned
    // down from outside must not make the next ring silent.
    void rememberedStreamLevelDoesNotSilenceTheLoop() {
        QVERIFY(backend_.SetWaveVolume(FullScale));
        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        const double heard = Recorder().rmsAfter(1100);
        std::optional<int> input;
        QVERIFY(within(1000, [&] { return (input = ourSinkInput()).has_value(); }));
        pactl({"set-sink-input-mute", QString::number(*input), "1"});
        pactl({"set-sink-input-volume", QString::number(*input), "0"});
        const double muted = Recorder().rmsAfter(600);
        QVERIFY2(muted < SilenceRms, qPrintable(QString::number(muted)));
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QTest::qWait(300);

        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        const double again = Recorder().rmsAfter(1100);
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY2(again > heard / 2 && again < heard * 2,
                 qPrintable(QStringLiteral("%1 then %2").arg(heard).arg(again)));
    }

    void defaultSinkChangeIsFollowed_data() {
        QTest::addColumn<bool>("loopingBefore");
        QTest::newRow("loop started after the change") << false;
        QTest::newRow("loop playing across the change") << true;
    }

    void defaultSinkChangeIsFollowed() {
        QFETCH(bool, loopingBefore);
        const QString second = QStringLiteral("second");
        const QString module = pactl({"load-module", "module-null-sink", "sink_name=" + second,
                                      "format=float32le", "rate=44100", "channels=2"})
                                   .trimmed();
        QProcess keeper;
        keepSinkLive(keeper, second);
        QVERIFY(backend_.SetWaveVolume(40000));
        if (loopingBefore)
            backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        pactl({"set-sink-volume", second, "12345"});
        pactl({"set-default-sink", second});
        QVERIFY(
            within(1000, [&] { return near(backend_.ReadCurrentVolume(), onOurScale(12345)); }));

        QVERIFY(backend_.SetWaveVolume(FullScale));
        QCOMPARE(sinkVolume(second), PulseFullScale);
        QVERIFY(near(sinkVolume(rigSink()), onServer(40000)));
        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        const double onSecond = Recorder(second).rmsAfter(1100);
        const double onFirst = Recorder(rigSink()).rmsAfter(300);
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY2(onSecond > 0.01, qPrintable(QString::number(onSecond)));
        QVERIFY2(onFirst < SilenceRms, qPrintable(QString::number(onFirst)));

        pactl({"set-default-sink", rigSink()});
        keeper.kill();
        keeper.waitForFinished();
        pactl({"unload-module", module});
        QVERIFY(within(1000, [&] {
            return near(backend_.ReadCurrentVolume(), onOurScale(sinkVolume(rigSink())));
        }));
    }

    void stoppedServerHoldsNothingUp() {
        const auto pid = serverPid();
        QVERIFY(pid);
        QVERIFY(backend_.SetWaveVolume(FullScale));
        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        QTest::qWait(300);
        QCOMPARE(::kill(pid_t(*pid), SIGSTOP), 0);
        QElapsedTimer timer;
        timer.start();
        backend_.ReadCurrentVolume();
        backend_.ReadMute();
        QVERIFY2(timer.elapsed() < ReadLimitMs, qPrintable(QString::number(timer.elapsed())));
        timer.restart();
        QVERIFY(!backend_.SetWaveVolume(1500));
        QVERIFY(!backend_.SetMute(true));
        QVERIFY2(timer.elapsed() < 2 * ChangeLimitMs, qPrintable(QString::number(timer.elapsed())));
        timer.restart();
        backend_.PlaySound(QStringLiteral("Beep\\beep1.wav"), PlayMode::Synchronous);
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        QVERIFY2(timer.elapsed() < ChangeLimitMs, qPrintable(QString::number(timer.elapsed())));

        QCOMPARE(::kill(pid_t(*pid), SIGCONT), 0);
        // Once it answers again, everything works, and the loop asked for meanwhile plays.
        // Requests that timed out may still be carried out late; on PipeWire a set made before
        // they have been is taken for no change. Like the ring's next tick, setting again
        // settles it.
        QVERIFY(within(3000, [&] {
            backend_.SetWaveVolume(FullScale);
            QTest::qWait(200);
            return sinkVolume(rigSink()) == PulseFullScale && !sinkMuted(rigSink());
        }));
        QVERIFY(within(1000, [&] { return near(backend_.ReadCurrentVolume(), FullScale); }));
        const double level = Recorder().rmsAfter(1100);
        QVERIFY2(level > 0.01, qPrintable(QString::number(level)));
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
    }

    // Last: it ends the rig's server and starts one of its own in its place.
    void serverGoneAndBackPlaysTheLoopAgain() {
        QVERIFY(backend_.SetWaveVolume(FullScale));
        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        QTest::qWait(300);
        killServer();
        QVERIFY(within(2000, [&] { return backend_.FindSpeakerVolumeControl() == 0; }));

        QElapsedTimer timer;
        timer.start();
        QCOMPARE(backend_.ReadVolume(1), 0U);
        QVERIFY(!backend_.SetWaveVolume(40000));
        QVERIFY(!backend_.SetMute(false));
        QVERIFY(!backend_.CanPlaySound());
        QVERIFY2(timer.elapsed() < ChangeLimitMs, qPrintable(QString::number(timer.elapsed())));
        // Still asked for, and heard again once the server is back, with no new request.
        QVERIFY(backend_.isLooping());

        const auto server = startServerAgain();
        QProcess keeper;
        keepSinkLive(keeper, rigSink());
        QVERIFY(within(5000, [&] { return backend_.FindSpeakerVolumeControl() != 0; }));
        QVERIFY(backend_.SetWaveVolume(FullScale));
        QVERIFY(within(5000, [] { return Recorder().rmsAfter(300) > 0.01; }));
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        keeper.kill();
        keeper.waitForFinished();
    }

private:
    PulseBackend backend_;
};

QTEST_GUILESS_MAIN(TestPulseBackend)
#include "tst_pulse_backend.moc"

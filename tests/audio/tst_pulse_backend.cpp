// The sound-server backend against a real server: run under tests/rig/with-pulse.sh, which
// starts a private PulseAudio with a null sink.

#include "BackendContract.h"
#include "SoundServer.h"
#include "StuckRead.h"
#include "audio/PulseBackend.h"
#include "audio/PulseConnection.h"
#include "audio/PulseSinkControl.h"
#include "audio/PulseStream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <numbers>
#include <vector>

using namespace soundserver;
using contract::FullScale;

namespace {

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

// A level read to be put back: above full stays above.
long levelOnOurScale(std::uint32_t pulseValue) {
    return std::lround(double(pulseValue) * FullScale / PulseFullScale);
}

QString soundPath(const QString& file) {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Beep/") + file;
}

// A 1 kHz tone of half a second at `rate`.
QString writeToneFile(const QTemporaryDir& folder, int rate) {
    const QString path = folder.filePath(QStringLiteral("tone%1.wav").arg(rate));
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        qFatal("cannot write %s", qPrintable(path));
    std::vector<short> samples(info.samplerate / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            short(10000 * std::sin(2 * std::numbers::pi * 1000 * double(i) / info.samplerate));
    sf_write_short(file, samples.data(), sf_count_t(samples.size()));
    sf_close(file);
    return path;
}

// libsndfile reads this rate, no sound server takes it.
constexpr int UnplayableRate = 705600;

// Another program playing endless silence (pacat) under the application name given.
void startPlayerNamed(QProcess& player, const QString& application) {
    player.start(QStringLiteral("pacat"),
                 {"--property=application.name=" + application, "--raw", "/dev/zero"});
    if (!player.waitForStarted())
        qFatal("pacat did not start");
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
        Recorder recorder;
        // The loop is stopped first.
        contract::synchronousPlayReturnsAtTheEnd(backend_);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!backend_.isLooping());
        QVERIFY(recorder.rmsAfter(0) > 0.01);
        QVERIFY(Recorder().rmsAfter(500) < SilenceRms);
    }

    void missingFileIsHeardAsTheDefaultTone() {
        contract::missingFileIsHeardAsTheDefaultTone(backend_);
    }

    void hugeHeaderLoopsInLittleMemory() { contract::hugeHeaderLoopsInLittleMemory(backend_); }

    void stopRequestIsSilent() { contract::stopRequestIsSilent(backend_); }

    // The server remembers a level per application; a stream under our name once muted and
    // turned down from outside must not make the next ring silent.
    void rememberedStreamLevelDoesNotSilenceTheLoop() {
        QVERIFY(backend_.SetWaveVolume(FullScale));
        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        const double heard = Recorder().rmsAfter(1100);
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY(within(1000, [] { return !ourSinkInput(); }));
        // Ours would be put back at once (see below), so another player under our name leaves
        // the level to be remembered.
        QProcess other;
        startPlayerNamed(other, QStringLiteral("Vexmorn Alarm"));
        std::optional<int> input;
        QVERIFY(within(2000, [&] { return (input = ourSinkInput()).has_value(); }));
        pactl({"set-sink-input-mute", QString::number(*input), "1"});
        pactl({"set-sink-input-volume", QString::number(*input), "0"});
        QTest::qWait(300);
        other.kill();
        other.waitForFinished();
        QVERIFY(within(1000, [] { return !ourSinkInput(); }));

        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        const double again = Recorder().rmsAfter(1100);
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY2(again > heard / 2 && again < heard * 2,
                 qPrintable(QStringLiteral("%1 then %2").arg(heard).arg(again)));
    }

    // A volume applet that mutes or zeroes the ringing stream does not silence the ring.
    void ourStreamChangedFromOutsideIsPutBack_data() {
        QTest::addColumn<QStringList>("change");
        QTest::newRow("muted") << QStringList{"set-sink-input-mute", "1"};
        QTest::newRow("volume zero") << QStringList{"set-sink-input-volume", "0"};
        QTest::newRow("quiet") << QStringList{"set-sink-input-volume", "3000"};
    }

    void ourStreamChangedFromOutsideIsPutBack() {
        QFETCH(QStringList, change);
        QVERIFY(backend_.SetWaveVolume(FullScale));
        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        const double heard = Recorder().rmsAfter(1100);
        std::optional<int> input;
        QVERIFY(within(1000, [&] { return (input = ourSinkInput()).has_value(); }));
        change.insert(1, QString::number(*input));
        pactl(change);
        QTest::qWait(1000);
        const double again = Recorder().rmsAfter(1100);
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY2(again > heard / 2 && again < heard * 2,
                 qPrintable(QStringLiteral("%1 then %2").arg(heard).arg(again)));
    }

    // A file the server will not take rings as the default tone, and the next loop plays.
    void unplayableRateRingsTheDefaultTone() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString file = writeToneFile(folder, UnplayableRate);
        QVERIFY(backend_.SetWaveVolume(FullScale));
        Recorder once;
        backend_.PlaySound(file, PlayMode::Synchronous);
        const double onceTone = once.rmsAfter(0);
        QVERIFY2(onceTone > 0.1, qPrintable(QString::number(onceTone)));

        backend_.PlaySound(file, PlayMode::Looping);
        const double tone = Recorder().rmsAfter(1100);
        QVERIFY2(tone > 0.1, qPrintable(QString::number(tone)));
        QVERIFY(backend_.isLooping());
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY(!backend_.isLooping());

        backend_.PlaySound(QStringLiteral("Beep\\Fastidio3.wav"), PlayMode::Looping);
        const double next = Recorder().rmsAfter(1100);
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        // Fastidio3's level (0.72), not the tone's (0.35).
        QVERIFY2(next > 0.5, qPrintable(QString::number(next)));
    }

    // An output that takes only some formats (one offering 44.1 kHz alone, as PulseAudio's can
    // be told to) refuses the stream of a 48 kHz sound once the server sees it: the tone, at
    // 44.1 kHz, is heard instead, for a click as for a ring. PipeWire converts and plays it.
    void soundTheOutputRefusesIsHeardAsTheTone_data() {
        QTest::addColumn<bool>("looping");
        QTest::newRow("synchronous") << false;
        QTest::newRow("looping") << true;
    }

    void soundTheOutputRefusesIsHeardAsTheTone() {
        QFETCH(bool, looping);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString file = writeToneFile(folder, 48000);
        const QString picky = QStringLiteral("picky");
        const QString module = pactl({"load-module", "module-null-sink", "sink_name=" + picky,
                                      "formats=\"pcm, format.rate=44100\"", "format=float32le",
                                      "rate=44100", "channels=2"})
                                   .trimmed();
        QProcess keeper;
        keepSinkLive(keeper, picky);
        pactl({"set-sink-volume", picky, "12345"});
        pactl({"set-default-sink", picky});
        QVERIFY(
            within(1000, [&] { return near(backend_.ReadCurrentVolume(), onOurScale(12345)); }));
        QVERIFY(backend_.SetWaveVolume(FullScale));

        Recorder recorder(picky);
        backend_.PlaySound(file, looping ? PlayMode::Looping : PlayMode::Synchronous);
        const double level = recorder.rmsAfter(looping ? 1100 : 0);
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        pactl({"set-default-sink", rigSink()});
        keeper.kill();
        keeper.waitForFinished();
        pactl({"unload-module", module});
        QVERIFY(within(1000, [&] {
            return near(backend_.ReadCurrentVolume(), onOurScale(sinkVolume(rigSink())));
        }));
        QVERIFY2(level > 0.1, qPrintable(QString::number(level)));
    }

    // A sound whose reads are slow (a file on a share that stopped answering, a disk spinning
    // up) is read on a thread of its own: its stream waits for it, the window's volume changes
    // on the same connection do not.
    void slowSoundReadHoldsUpNoVolumeChange() {
        pulse::Connection connection;
        pulse::SinkControl sinks{connection};
        connection.start({.ready = [] {},
                          .sinkFound = [] {},
                          .lost = [&sinks] { sinks.connectionLost(); },
                          .retry = [] {},
                          .streamChanged = [](std::uint32_t) {}});
        QVERIFY(connection.awaitFirstAttempt(std::chrono::seconds(1)));
        QVERIFY(connection.hasSink());
        StuckRead stuck;
        SoundReadAhead sound(1, StuckRead::Rate, stuck.read());
        const auto letGo = qScopeGuard([&] { stuck.letGo(); });
        std::atomic<bool> running{false};
        std::atomic<std::size_t> fed{0};
        std::unique_ptr<pulse::Stream> stream;
        const auto ended = qScopeGuard([&] {
            const auto lock = connection.lock();
            stream.reset();
        });
        {
            const auto lock = connection.lock();
            stream = pulse::Stream::start(connection.readyContext(), connection.api(),
                                          connection.sinkName(), sound,
                                          {.running = [&] { running = true; },
                                           .fed = [&](std::size_t frames) { fed += frames; },
                                           .drained = {},
                                           .ended = {}});
        }
        QVERIFY(stream);
        // The server has asked for a second of sound and has part of it: it waits for the read.
        QVERIFY(within(2000, [&] { return running && fed > 0 && stuck.stuck(); }));
        const std::size_t before = fed;
        QVERIFY(before < StuckRead::Rate);
        QVERIFY(sinks.setVolume(30000));
        QVERIFY(sinks.setMuted(false));
        QVERIFY(sinks.setVolume(FullScale));
        QVERIFY(!stuck.letGoByItself());
        // Once the read ends, the stream is fed again.
        stuck.letGo();
        QVERIFY(within(2000, [&] { return fed > before; }));
    }

    // Every channel, a balance and levels above full come back as they were.
    void volumeLevelsRoundTrip_data() {
        QTest::addColumn<std::uint32_t>("left");
        QTest::addColumn<std::uint32_t>("right");
        QTest::addColumn<bool>("muted");
        QTest::newRow("balance") << 30000U << 60000U << false;
        QTest::newRow("above full, muted") << 90000U << 90000U << true;
        QTest::newRow("above full, balance") << 50000U << 100000U << false;
    }

    void volumeLevelsRoundTrip() {
        QFETCH(std::uint32_t, left);
        QFETCH(std::uint32_t, right);
        QFETCH(bool, muted);
        pactl({"set-sink-volume", rigSink(), QString::number(left), QString::number(right)});
        pactl({"set-sink-mute", rigSink(), muted ? "1" : "0"});
        VolumeLevels levels;
        QVERIFY(within(1000, [&] {
            levels = backend_.ReadVolumeLevels();
            return levels.channels.size() == 2 && near(levels.channels[0], levelOnOurScale(left)) &&
                   near(levels.channels[1], levelOnOurScale(right)) && levels.muted == muted;
        }));

        QVERIFY(backend_.SetWaveVolume(2000));
        QVERIFY(backend_.SetMute(!muted));
        QVERIFY(backend_.RestoreVolumeLevels(levels));
        const auto onServer = sinkChannelVolumes(rigSink());
        QCOMPARE(onServer.size(), std::size_t{2});
        QVERIFY2(std::abs(long(onServer[0]) - long(left)) <= 1 &&
                     std::abs(long(onServer[1]) - long(right)) <= 1,
                 qPrintable(QStringLiteral("%1 %2").arg(onServer[0]).arg(onServer[1])));
        QCOMPARE(sinkMuted(rigSink()), muted);
        const VolumeLevels read = backend_.ReadVolumeLevels();
        QCOMPARE(read.channels.size(), std::size_t{2});
        QVERIFY(near(read.channels[0], levels.channels[0]) &&
                near(read.channels[1], levels.channels[1]) && read.muted == muted);
        QVERIFY(backend_.SetMute(false));
    }

    // What the output plays is heard, another program's sound and ours alike, even at the
    // ring's quiet start; silence reads 0, and our sound is gone from it soon after its stop.
    void outputPeakHearsWhatTheOutputPlays() {
        const auto sourceOutputs = [] {
            return pactl({"list", "short", "source-outputs"}).count(u'\n');
        };
        const auto before = sourceOutputs();
        QVERIFY(backend_.SetWaveVolume(500));
        QVERIFY(backend_.StartListening());
        QVERIFY(within(1000, [&] { return sourceOutputs() == before + 1; }));
        QVERIFY(within(1000, [&] { return backend_.OutputPeak().has_value(); }));
        const auto silentFor = [&](int ms) {
            QTest::qWait(300); // what was playing until now
            backend_.OutputPeak();
            QTest::qWait(ms);
            return backend_.OutputPeak() == 0;
        };
        QVERIFY(silentFor(700));

        QProcess other;
        other.start(QStringLiteral("paplay"), {soundPath(QStringLiteral("Buzz.wav"))});
        QVERIFY(other.waitForStarted());
        QVERIFY(within(2000, [&] { return backend_.OutputPeak() > 0; }));
        other.kill();
        other.waitForFinished();
        QVERIFY(silentFor(700));

        QVERIFY(backend_.SetWaveVolume(FullScale));
        backend_.PlaySound(QStringLiteral("Beep\\Buzz.wav"), PlayMode::Looping);
        QVERIFY(within(2000, [&] { return backend_.OutputPeak() > 0.01f; }));
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY(silentFor(700));

        backend_.StopListening();
        QVERIFY(within(1000, [&] { return sourceOutputs() == before; }));
        QVERIFY(!backend_.OutputPeak());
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
        // Listening to the output, as during a custom ring, follows the change too.
        QVERIFY(backend_.StartListening());
        if (loopingBefore)
            backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        pactl({"set-sink-volume", second, "12345"});
        pactl({"set-default-sink", second});
        QVERIFY(
            within(1000, [&] { return near(backend_.ReadCurrentVolume(), onOurScale(12345)); }));

        QVERIFY(backend_.SetWaveVolume(FullScale));
        QCOMPARE(sinkVolume(second), PulseFullScale);
        QVERIFY(near(sinkVolume(rigSink()), onServer(40000)));
        // The server moved the rig's reader of the first sink's monitor to the new default's:
        // without one of its own the first sink renders in blocks too long to record.
        QProcess firstKeeper;
        keepSinkLive(firstKeeper, rigSink());
        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        QVERIFY(within(2000, [&] { return backend_.OutputPeak() > 0.01f; }));
        const double onSecond = Recorder(second).rmsAfter(1100);
        const double onFirst = Recorder(rigSink()).rmsAfter(300);
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY2(onSecond > 0.01, qPrintable(QString::number(onSecond)));
        QVERIFY2(onFirst < SilenceRms, qPrintable(QString::number(onFirst)));

        backend_.StopListening();
        pactl({"set-default-sink", rigSink()});
        for (QProcess* reader : {&keeper, &firstKeeper}) {
            reader->kill();
            reader->waitForFinished();
        }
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
        // A server restarting is back in a moment: a ring starting now is not told there is no
        // sound output.
        QVERIFY(backend_.CanPlaySound());

        QElapsedTimer timer;
        timer.start();
        QCOMPARE(backend_.ReadVolume(1), 0U);
        // The ring's next step, while the server is away.
        QVERIFY(!backend_.SetWaveVolume(40000));
        QVERIFY(!backend_.SetMute(false));
        QVERIFY2(timer.elapsed() < ChangeLimitMs, qPrintable(QString::number(timer.elapsed())));
        // Still asked for, and heard again once the server is back, with no new request.
        QVERIFY(backend_.isLooping());
        // Gone for longer than a restart takes: nothing can play.
        QVERIFY(within(8000, [&] { return !backend_.CanPlaySound(); }));

        // The server comes back with its output at a level of its own (full): the ring's level
        // is put back, for the ramp to go on from.
        const auto server = startServerAgain();
        QProcess keeper;
        keepSinkLive(keeper, rigSink());
        QVERIFY(within(5000, [&] { return backend_.FindSpeakerVolumeControl() != 0; }));
        QVERIFY(backend_.CanPlaySound());
        QVERIFY2(within(3000,
                        [&] {
                            return near(sinkVolume(rigSink()), onServer(40000)) &&
                                   near(backend_.ReadCurrentVolume(), 40000);
                        }),
                 qPrintable(QString::number(sinkVolume(rigSink()))));
        QVERIFY(backend_.SetWaveVolume(FullScale));
        QVERIFY(within(5000, [] { return Recorder().rmsAfter(300) > 0.01; }));

        // Put back once: an output the person switches to later in the same ring keeps its own
        // level.
        const QString second = QStringLiteral("second");
        const QString module = pactl({"load-module", "module-null-sink", "sink_name=" + second,
                                      "format=float32le", "rate=44100", "channels=2"})
                                   .trimmed();
        pactl({"set-sink-volume", second, "12345"});
        pactl({"set-default-sink", second});
        QVERIFY(
            within(1000, [&] { return near(backend_.ReadCurrentVolume(), onOurScale(12345)); }));
        QTest::qWait(500);
        const std::uint32_t kept = sinkVolume(second);
        QVERIFY(backend_.isLooping());
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        pactl({"set-default-sink", rigSink()});
        pactl({"unload-module", module});
        keeper.kill();
        keeper.waitForFinished();
        QCOMPARE(kept, 12345U);
    }

private:
    PulseBackend backend_;
};

QTEST_GUILESS_MAIN(TestPulseBackend)
#include "tst_pulse_backend.moc"

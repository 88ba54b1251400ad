// The ALSA backend against a real sound server: run under tests/rig/with-pulse.sh, which
// routes ALSA's default device to a private PulseAudio with a null sink.

#include "HugeSound.h"
#include "audio/AlsaBackend.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t FullScale = 65535;
constexpr std::uint32_t PulseFullScale = 65536;
// Below this a recording counts as silence; the quietest sound plays well above it.
constexpr double SilenceRms = 0.001;

QString sink() {
    return qEnvironmentVariable("VEXMORN_PULSE_SINK");
}

// Output of a pactl command, which must succeed.
QString pactl(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(5000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        qFatal("pactl %s failed: %s", qPrintable(arguments.join(' ')),
               process.readAllStandardError().constData());
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

std::uint32_t sinkVolume() {
    static const QRegularExpression frontLeft(QStringLiteral("front-left: (\\d+)"));
    const auto match = frontLeft.match(pactl({"get-sink-volume", sink()}));
    if (!match.hasMatch())
        qFatal("pactl shows no front-left volume");
    return match.captured(1).toUInt();
}

bool sinkMuted() {
    return pactl({"get-sink-mute", sink()}).contains(QStringLiteral("yes"));
}

// What the sink plays, taken from its monitor as mono float samples.
class Recorder {
public:
    Recorder() {
        parec_.start(QStringLiteral("parec"),
                     {"--device=" + sink() + ".monitor", "--raw", "--format=float32le",
                      "--channels=1", "--rate=44100", "--latency-msec=20"});
        if (!parec_.waitForStarted())
            qFatal("parec did not start");
    }

    // RMS level of everything heard from ~100 ms after the start until now + wait; the lead
    // lets the recording stream settle and the end of an earlier sound pass.
    double rmsAfter(int waitMs) {
        QTest::qWait(waitMs);
        parec_.terminate();
        parec_.waitForFinished();
        const QByteArray data = parec_.readAllStandardOutput();
        std::vector<float> samples(static_cast<std::size_t>(data.size()) / sizeof(float));
        std::memcpy(samples.data(), data.constData(), samples.size() * sizeof(float));
        constexpr std::size_t Lead = 4410;
        if (samples.size() <= Lead)
            qFatal("parec recorded nothing");
        double sum = 0.0;
        for (std::size_t i = Lead; i < samples.size(); ++i)
            sum += double(samples[i]) * samples[i];
        return std::sqrt(sum / static_cast<double>(samples.size() - Lead));
    }

private:
    QProcess parec_;
};

} // namespace

class TestAlsaBackend : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(!sink().isEmpty(), "run under tests/rig/with-pulse.sh");
        QVERIFY(backend_.FindSpeakerVolumeControl() != 0);
    }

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
        QVERIFY(std::abs(int(backend_.ReadCurrentVolume()) - int(expected)) <= 1);
        const auto onServer = std::lround(double(expected) * PulseFullScale / FullScale);
        QVERIFY2(std::abs(long(sinkVolume()) - onServer) <= 1,
                 qPrintable(QString::number(sinkVolume())));
    }

    void volumeChangedOutsideIsSeenByTheNextRead_data() {
        QTest::addColumn<std::uint32_t>("pulseValue");
        QTest::addColumn<bool>("lookedUpBefore");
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
        QVERIFY(backend_.SetWaveVolume(20000));
        QCOMPARE(backend_.ReadCurrentVolume(), 20000U);
        const std::uint32_t control = backend_.FindSpeakerVolumeControl();
        pactl({"set-sink-volume", sink(), QString::number(pulseValue)});
        const auto expected = std::lround(double(pulseValue) * FullScale / PulseFullScale);
        const std::uint32_t read =
            lookedUpBefore ? backend_.ReadVolume(control) : backend_.ReadCurrentVolume();
        QVERIFY2(std::abs(long(read) - expected) <= 1, qPrintable(QString::number(read)));
    }

    void settingVolumeUnmutes() {
        pactl({"set-sink-mute", sink(), "1"});
        QVERIFY(sinkMuted());
        QVERIFY(backend_.SetWaveVolume(30000));
        QVERIFY(!sinkMuted());
    }

    void loopPlaysUntilStopped() {
        QVERIFY(backend_.SetWaveVolume(FullScale));
        QElapsedTimer timer;
        timer.start();
        backend_.PlaySound(QStringLiteral("Beep\\Discreet.wav"), PlayMode::Looping);
        QVERIFY(timer.elapsed() < 500);
        const double first = Recorder().rmsAfter(1100);
        QVERIFY2(first > 0.01, qPrintable(QString::number(first)));

        // A second loop leaves the first playing: the level stays Discreet's, far below
        // Fastidio3's.
        backend_.PlaySound(QStringLiteral("Beep\\Fastidio3.wav"), PlayMode::Looping);
        const double second = Recorder().rmsAfter(1100);
        QVERIFY2(second > first / 2 && second < first * 2, qPrintable(QString::number(second)));

        timer.restart();
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY(timer.elapsed() < 500);
        const double stopped = Recorder().rmsAfter(500);
        QVERIFY2(stopped < SilenceRms, qPrintable(QString::number(stopped)));
    }

    void synchronousPlayReturnsAtTheEnd() {
        QElapsedTimer timer;
        timer.start();
        backend_.PlaySound(QStringLiteral("Beep\\Buzz.wav"), PlayMode::Synchronous);
        // Buzz.wav lasts 2 s.
        QVERIFY2(timer.elapsed() >= 1900 && timer.elapsed() < 3500,
                 qPrintable(QString::number(timer.elapsed())));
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

    void stopRequestIsSilent() {
        QVERIFY(backend_.SetWaveVolume(FullScale));
        Recorder recorder;
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        backend_.PlaySound(StopRequest, PlayMode::Looping);
        const double level = recorder.rmsAfter(500);
        QVERIFY2(level < SilenceRms, qPrintable(QString::number(level)));
    }

    // Last: it ends the server.
    void serverGoneFailsSilentlyAndPromptly() {
        backend_.PlaySound(QStringLiteral("Beep\\Buzz.wav"), PlayMode::Looping);
        QTest::qWait(200);
        QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("exit")});
        QTest::qWait(200);

        QElapsedTimer timer;
        timer.start();
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QCOMPARE(backend_.FindSpeakerVolumeControl(), 0U);
        QCOMPARE(backend_.ReadVolume(1), 0U);
        QVERIFY(!backend_.SetWaveVolume(40000));
        backend_.PlaySound(QStringLiteral("Beep\\Buzz.wav"), PlayMode::Synchronous);
        backend_.PlaySound(QStringLiteral("Beep\\Buzz.wav"), PlayMode::Looping);
        backend_.PlaySound(StopRequest, PlayMode::Synchronous);
        QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
    }

private:
    AlsaBackend backend_;
};

QTEST_GUILESS_MAIN(TestAlsaBackend)
#include "tst_alsa_backend.moc"

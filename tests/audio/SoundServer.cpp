#include "SoundServer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cmath>
#include <cstring>
#include <vector>

namespace soundserver {

QString rigSink() {
    return qEnvironmentVariable("VEXMORN_PULSE_SINK");
}

QString pactl(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(5000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        qFatal("pactl %s failed: %s", qPrintable(arguments.join(' ')),
               process.readAllStandardError().constData());
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

std::uint32_t sinkVolume(const QString& sink) {
    static const QRegularExpression frontLeft(QStringLiteral("front-left: (\\d+)"));
    const auto match = frontLeft.match(pactl({"get-sink-volume", sink}));
    if (!match.hasMatch())
        qFatal("pactl shows no front-left volume");
    return match.captured(1).toUInt();
}

bool sinkMuted(const QString& sink) {
    return pactl({"get-sink-mute", sink}).contains(QStringLiteral("yes"));
}

std::optional<int> ourSinkInput() {
    const QString list = pactl({"list", "sink-inputs"});
    static const QRegularExpression entry(
        QStringLiteral("Sink Input #(\\d+)\\n(?:(?!Sink Input #).*\\n)*?\\s*application\\.name "
                       "= \"Vexmorn Alarm\""));
    const auto match = entry.match(list);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toInt();
}

std::optional<qint64> serverPid() {
    const QString socket = qEnvironmentVariable("PULSE_SERVER").remove(QStringLiteral("unix:"));
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = cmdline.readAll();
        if (text.startsWith("pulseaudio") && text.contains(("socket=" + socket).toLocal8Bit()))
            return pid;
    }
    return std::nullopt;
}

void keepSinkLive(QProcess& reader, const QString& sink) {
    reader.start(QStringLiteral("parec"),
                 {"--latency-msec=20", "--device=" + sink + ".monitor", "--raw"});
    if (!reader.waitForStarted())
        qFatal("parec did not start");
    // The sink takes the low latency only once the block it is rendering ends.
    const bool live = within(5000, [&] {
        reader.readAllStandardOutput();
        return reader.waitForReadyRead(100) && reader.bytesAvailable() > 0;
    });
    if (!live)
        qFatal("the sink %s never delivered audio", qPrintable(sink));
}

Recorder::Recorder(const QString& sink) {
    parec_.start(QStringLiteral("parec"),
                 {"--device=" + sink + ".monitor", "--raw", "--format=float32le", "--channels=1",
                  "--rate=44100", "--latency-msec=20"});
    if (!parec_.waitForStarted())
        qFatal("parec did not start");
}

double Recorder::rmsAfter(int waitMs) {
    QTest::qWait(waitMs);
    parec_.terminate();
    parec_.waitForFinished();
    const QByteArray data = parec_.readAllStandardOutput();
    std::vector<float> samples(static_cast<std::size_t>(data.size()) / sizeof(float));
    std::memcpy(samples.data(), data.constData(), samples.size() * sizeof(float));
    // The lead lets the recording stream settle and the end of an earlier sound pass.
    constexpr std::size_t Lead = 4410;
    if (samples.size() <= Lead)
        return 0.0;
    double sum = 0.0;
    for (std::size_t i = Lead; i < samples.size(); ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(samples.size() - Lead));
}

} // namespace soundserver

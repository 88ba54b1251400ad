/*
 * Drives and observes a PulseAudio server through its command-line tools. The query functions
 * parse what pactl prints, the server functions find, kill and restart the process, and Recorder
 * captures a sink's monitor to measure its level. Where the environment names a server command,
 * that command does the finding, killing and starting; otherwise /proc, a signal and an OwnServer
 * do. A setup step that fails ends the test process through qFatal, as later results would mean
 * nothing.
 */
#include "SoundServer.h"

#include <QtEndian>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <vector>

namespace soundserver {

QString rigSink() {
    return qEnvironmentVariable("VEXMORN_PULSE_SINK");
}

QString pactl(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    // A pactl that cannot start, hangs for 5 s, crashes or reports an error ends the run here, so
    // callers parse only the output of a command that succeeded.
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

std::vector<std::uint32_t> sinkChannelVolumes(const QString& sink) {
    // In "front-left: 32768 / 50%" this captures 32768. The caption "Volume:" is passed over, as
    // no digit follows it. Without a match the list stays empty, where sinkVolume would abort.
    static const QRegularExpression channel(QStringLiteral("[a-z-]+: (\\d+) /"));
    std::vector<std::uint32_t> volumes;
    for (const auto& match : channel.globalMatch(pactl({"get-sink-volume", sink})))
        volumes.push_back(match.captured(1).toUInt());
    return volumes;
}

bool sinkMuted(const QString& sink) {
    return pactl({"get-sink-mute", sink}).contains(QStringLiteral("yes"));
}

std::optional<int> ourSinkInput() {
    const QString list = pactl({"list", "sink-inputs"});
    // The lookahead stops the skipped lines at the next entry's heading, so the number and the
    // name come from the same entry. With another program at #3 and ours at #5 the result is 5;
    // without it, #3 would be paired with the name found under #5.
    static const QRegularExpression entry(
        QStringLiteral("Sink Input #(\\d+)\\n(?:(?!Sink Input #).*\\n)*?\\s*application\\.name "
                       "= \"Vexmorn Alarm\""));
    const auto match = entry.match(list);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toInt();
}

namespace {

// The rig's command for its server ("pid", "kill", "start"), if it has one.
QString serverCommand() {
    return qEnvironmentVariable("VEXMORN_SOUND_SERVER");
}

QString socketPath() {
    return qEnvironmentVariable("PULSE_SERVER").remove(QStringLiteral("unix:"));
}

QString runServerCommand(const QString& action) {
    QProcess process;
    process.start(serverCommand(), {action});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        qFatal("%s %s failed", qPrintable(serverCommand()), qPrintable(action));
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

} // namespace

std::optional<qint64> serverPid() {
    if (!serverCommand().isEmpty())
        return runServerCommand(QStringLiteral("pid")).toLongLong();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = cmdline.readAll();
        // The socket tells the rig's server from any other pulseaudio on the machine.
        if (text.startsWith("pulseaudio") &&
            text.contains(("socket=" + socketPath()).toLocal8Bit()))
            return pid;
    }
    return std::nullopt;
}

void killServer() {
    if (!serverCommand().isEmpty()) {
        runServerCommand(QStringLiteral("kill"));
        return;
    }
    const auto pid = serverPid();
    // The signal is only sent here; the process may still answer for a moment, hence the wait
    // below before the caller can go on.
    if (!pid || ::kill(pid_t(*pid), SIGKILL) != 0)
        qFatal("no server to kill");
    // Gone once its socket no longer answers.
    if (!within(5000, [] {
            QProcess info;
            info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
            return info.waitForFinished() && info.exitCode() != 0;
        }))
        qFatal("the server did not go");
}

// The caller has to keep the returned object for as long as it needs the server, since its
// destructor ends the process. Null means that the rig's command started the server and no object
// here owns it.
std::unique_ptr<OwnServer> startServerAgain() {
    if (!serverCommand().isEmpty()) {
        runServerCommand(QStringLiteral("start"));
        return nullptr;
    }
    auto server = std::make_unique<OwnServer>(socketPath(), rigSink());
    if (!server->answersWithin(5000))
        qFatal("the new server does not answer");
    // Only after the server answers, because pactl aborts the run when it cannot connect.
    pactl({"set-default-sink", rigSink()});
    return server;
}

void keepSinkLive(QProcess& reader, const QString& sink) {
    reader.start(QStringLiteral("parec"),
                 {"--latency-msec=20", "--device=" + sink + ".monitor", "--raw"});
    if (!reader.waitForStarted())
        qFatal("parec did not start");
    // The sink takes the low latency only once the block it is rendering ends.
    const bool live = within(5000, [&] {
        // Old data is dropped first, so that only audio arriving within this round counts as live.
        reader.readAllStandardOutput();
        return reader.waitForReadyRead(100) && reader.bytesAvailable() > 0;
    });
    if (!live)
        qFatal("the sink %s never delivered audio", qPrintable(sink));
}

OwnServer::OwnServer(const QString& socket, const QString& sink) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Without daemonizing, the server stays the child that process_ can terminate. "-n" skips the
    // default start-up script, leaving the two modules loaded here, and the idle time of -1 keeps
    // the server up while no client is connected.
    process_.start(
        QStringLiteral("pulseaudio"),
        {"--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1", "--realtime=no",
         "--high-priority=no", "--log-target=stderr", "--log-level=0",
         "--load=module-native-protocol-unix socket=" + socket +
             " auth-anonymous=1 auth-cookie-enabled=0",
         "--load=module-null-sink sink_name=" + sink + " format=float32le rate=44100 channels=2"});
    // This shows only that the process runs; answersWithin tells when clients can connect.
    if (!process_.waitForStarted())
        qFatal("pulseaudio did not start");
}

OwnServer::~OwnServer() {
    process_.terminate();
    if (!process_.waitForFinished(5000))
        process_.kill();
    // Collects the process after a kill, so that it has ended before the QProcess member is
    // destroyed.
    process_.waitForFinished();
}

bool OwnServer::answersWithin(int limitMs) {
    return within(limitMs, [] {
        QProcess info;
        info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
        return info.waitForFinished() && info.exitCode() == 0;
    });
}

Recorder::Recorder(const QString& sink) {
    parec_.start(QStringLiteral("parec"),
                 {"--device=" + sink + ".monitor", "--raw", "--format=float32le", "--channels=1",
                  "--rate=44100", "--latency-msec=20"});
    if (!parec_.waitForStarted())
        qFatal("parec did not start");
}

// Good for one measurement per Recorder: it ends parec and takes all its output, so a second call
// would find no samples and return NaN.
double Recorder::rmsAfter(int waitMs) {
    QTest::qWait(waitMs);
    parec_.terminate();
    parec_.waitForFinished();
    const QByteArray data = parec_.readAllStandardOutput();
    const std::size_t count = static_cast<std::size_t>(data.size()) / sizeof(float);
    // The lead lets the recording stream settle and the end of an earlier sound pass.
    constexpr std::size_t Lead = 4410;
    // At 44100 samples a second the lead is 0.1 s. NaN fails both "louder than" and "quieter than"
    // checks, which a zero would not.
    if (count <= Lead)
        return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (std::size_t i = Lead; i < count; ++i) {
        const float sample = qFromLittleEndian<float>(data.constData() + i * sizeof(float));
        sum += double(sample) * sample;
    }
    // Samples run from -1 to 1, so a steady sine with a peak of 0.5 gives about 0.35.
    return std::sqrt(sum / static_cast<double>(count - Lead));
}

} // namespace soundserver

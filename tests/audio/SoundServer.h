#pragma once

// What the audio tests see of a sound server from outside: pactl, recordings of a sink's
// monitor, and the server process itself.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace soundserver {

// Full scale of the server's volume.
constexpr std::uint32_t PulseFullScale = 65536;
// Below this a recording counts as silence; the quietest sound plays well above it.
constexpr double SilenceRms = 0.001;

// The rig's null sink (tests/rig/with-pulse.sh).
QString rigSink();
// Output of a pactl command, which must succeed.
QString pactl(const QStringList& arguments);
// The front-left volume of a sink on the server's scale (65536 is full).
std::uint32_t sinkVolume(const QString& sink);
// Every channel's volume of a sink on the server's scale, in the server's channel order.
std::vector<std::uint32_t> sinkChannelVolumes(const QString& sink);
bool sinkMuted(const QString& sink);
// The index of our stream's sink input ("Vexmorn Alarm"), if one plays.
std::optional<int> ourSinkInput();
// The process id of the server clients talk to, at PULSE_SERVER (a unix socket).
std::optional<qint64> serverPid();
// Kills the server as a crash would, and returns once it has gone.
void killServer();
class OwnServer;
// Starts the server again on the same socket and sink, as after an update: through the rig's
// VEXMORN_SOUND_SERVER when it has one (nullptr then), else a PulseAudio of the test's own.
std::unique_ptr<OwnServer> startServerAgain();
// Keeps reading a sink's monitor at low latency, so that a null sink plays in small blocks
// rather than 2-second ones. Waits until the sink delivers.
void keepSinkLive(QProcess& reader, const QString& sink);

// A PulseAudio of the test's own with a float null sink, listening on a unix socket, in the
// environment's HOME and runtime folders; stopped when destroyed.
class OwnServer {
public:
    OwnServer(const QString& socket, const QString& sink);
    ~OwnServer();
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;
    // Whether pactl gets an answer within the limit.
    bool answersWithin(int limitMs);

private:
    QProcess process_;
};

// What a sink plays, taken from its monitor as mono float samples.
class Recorder {
public:
    explicit Recorder(const QString& sink = rigSink());
    // RMS level of everything heard from ~100 ms after the start until now + wait; NaN when
    // nothing was recorded, so that neither a level nor silence can be read from a failed
    // recording.
    double rmsAfter(int waitMs);

private:
    QProcess parec_;
};

// Polls `check` every 50 ms until it holds, at most `limitMs`; whether it held.
template <typename Check> bool within(int limitMs, Check check);

} // namespace soundserver

#include <QDeadlineTimer>
#include <QTest>

template <typename Check> bool soundserver::within(int limitMs, Check check) {
    const QDeadlineTimer deadline(limitMs);
    while (!check()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

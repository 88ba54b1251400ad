/*
 * Serves the volume, mute, sound and metering calls through one sound server connection that its
 * parts share. Reads of volume and mute are answered from the state the connection keeps, while
 * changes go through the sink control and sounds through the player. The callbacks handed over at
 * construction drive recovery: after a loss in mid-ring, the loop resumes only once a sink is
 * found and its level has been put back.
 */
#include "audio/PulseBackend.h"

#include "audio/OpenFile.h"
#include "audio/PulseConnection.h"
#include "audio/PulseMonitor.h"
#include "audio/PulsePlayer.h"
#include "audio/PulseSinkControl.h"
#include "audio/PulseVolume.h"

#include <utility>

namespace {

// Any control identifier other than 0: the default sink is looked up afresh on every call.
constexpr std::uint32_t DefaultSinkControl = 1;

} // namespace

// The connection is declared first because the other parts are built on a reference to it; members
// are destroyed in reverse order, so it also outlives them.
struct PulseBackend::Parts {
    pulse::Connection connection;
    pulse::SinkControl sinks{connection};
    pulse::Player player{connection};
    pulse::Monitor monitor{connection};

    // The server thread ends first: its callbacks reach every part.
    ~Parts() { connection.stop(); }
};

PulseBackend::PulseBackend() : parts_(std::make_unique<Parts>()) {
    Parts& parts = *parts_;
    parts.connection.start({
        .ready =
            [&parts] {
                // After a loss mid-ring the loop waits for the output's level to be put back.
                if (!parts.player.lostMidLoop())
                    parts.player.resume();
                parts.monitor.resume();
            },
        .sinkFound =
            [&parts] {
                // The level is put back before the player is told so, and both come before
                // resume(); otherwise the loop could sound at the wrong level.
                if (parts.player.lostMidLoop()) {
                    parts.sinks.putBackLevelSetLast();
                    parts.player.levelPutBack();
                }
                parts.player.followSink();
                parts.player.resume();
                parts.monitor.resume();
            },
        .lost =
            [&parts] {
                parts.player.connectionLost();
                parts.sinks.connectionLost();
                parts.monitor.connectionLost();
            },
        .retry = [&parts] { parts.player.resume(); },
        .streamChanged = [&parts](std::uint32_t index) { parts.player.streamChanged(index); },
    });
}

// Defaulted here, where Parts is complete, as the unique_ptr needs to delete it.
PulseBackend::~PulseBackend() = default;

bool PulseBackend::awaitFirstAttempt(std::chrono::milliseconds limit) {
    return parts_->connection.awaitFirstAttempt(limit);
}

bool PulseBackend::isConnected() {
    return parts_->connection.isConnected();
}

bool PulseBackend::isLooping() {
    return parts_->player.isLooping();
}

std::uint32_t PulseBackend::FindSpeakerVolumeControl() {
    return parts_->connection.hasSink() ? DefaultSinkControl : 0;
}

std::uint32_t PulseBackend::ReadVolume(std::uint32_t control) {
    // Every non-zero identifier reads the same default sink. A result of 0 may mean a failure or a
    // volume that really is zero.
    if (control == 0)
        return 0;
    return parts_->connection.state().read([](const pulse::ServerState& state) {
        return state.connected && state.sinkKnown
                   ? pulse::fromServerVolume(pulse::frontLeft(state.volume, state.channelMap))
                   : 0;
    });
}

bool PulseBackend::SetWaveVolume(std::uint32_t value) {
    return parts_->sinks.setVolume(value);
}

bool PulseBackend::ReadMute() {
    return parts_->connection.state().read([](const pulse::ServerState& state) {
        return state.connected && state.sinkKnown && state.muted;
    });
}

bool PulseBackend::SetMute(bool muted) {
    return parts_->sinks.setMuted(muted);
}

bool PulseBackend::CanPlaySound() {
    return parts_->connection.hasSink() || parts_->connection.reconnecting();
}

void PulseBackend::PlaySound(const QString& name, PlayMode mode) {
    const bool blank = name.trimmed().isEmpty();
    // A blank name in looping mode is ignored; it does not stop a loop that is playing.
    if (mode == PlayMode::Looping) {
        if (!blank)
            parts_->player.startLoop(name);
        return;
    }
    // The blank name is the stop request; any other sound also ends the loop before it plays.
    if (blank)
        parts_->player.stopLoop();
    else
        parts_->player.playToEnd(name);
}

void PulseBackend::OpenWithShell(const QString& fileName, QObject* context,
                                 std::function<void(bool opened)> finished) {
    openLocalFile(fileName, context, std::move(finished));
}

VolumeLevels PulseBackend::ReadVolumeLevels() {
    return parts_->connection.state().read([](const pulse::ServerState& state) {
        if (!state.connected || !state.sinkKnown)
            return VolumeLevels{};
        // No channels means the volume is unknown, which keeps a failed read apart from a volume
        // of zero.
        return VolumeLevels{pulse::channelLevels(state.volume), state.muted};
    });
}

bool PulseBackend::RestoreVolumeLevels(const VolumeLevels& levels) {
    return parts_->sinks.restore(levels);
}

bool PulseBackend::StartListening() {
    return parts_->monitor.start();
}

void PulseBackend::StopListening() {
    parts_->monitor.stop();
}

std::optional<float> PulseBackend::OutputPeak() {
    // Taken before any early return, so a reading that is then discarded does not carry over into
    // the next call.
    const std::optional<float> peak = parts_->monitor.takePeak();
    const auto [softwareVolume, volume] =
        parts_->connection.state().read([](const pulse::ServerState& state) {
            return std::pair(state.softwareVolume, state.volume);
        });
    if (!peak || !softwareVolume)
        return peak;
    // Heard after the output's volume: the level of what is played is the reading without it.
    const double gain = pa_sw_volume_to_linear(pa_cvolume_max(&volume));
    // At zero volume the division has no meaning, and nothing can be told about what is played.
    if (gain <= 0)
        return std::nullopt;
    return static_cast<float>(*peak / gain);
}

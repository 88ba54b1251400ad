/*
 * Keeps the device as plain fields that the methods read and change at once, with no server or
 * sound behind them. Volume and mute calls first check that both the mixer and its control exist;
 * without them reads give zero, false or nothing, and changes are refused unrecorded. PlaySound
 * decides what loops, and OutputPeak derives the meter's reading from that.
 */
#include "audio/SimulatedBackend.h"

#include "audio/OpenFile.h"

#include <QTimer>

#include <algorithm>

namespace {
constexpr std::uint32_t SimulatedControlId = 1;
constexpr std::uint32_t FullScale = 65535;
// How loud our looping sound shows on the output.
constexpr float OwnLoopPeak = 0.3f;
} // namespace

std::uint32_t SimulatedBackend::FindSpeakerVolumeControl() {
    return hasMixer && hasVolumeControl ? SimulatedControlId : 0;
}

std::uint32_t SimulatedBackend::ReadVolume(std::uint32_t control) {
    return control == SimulatedControlId && hasMixer && hasVolumeControl ? volume : 0;
}

bool SimulatedBackend::SetWaveVolume(std::uint32_t value) {
    if (!hasMixer || !hasVolumeControl)
        return false;
    // Recorded as asked, before the cap: 70000 is logged as 70000 but leaves the volume at 65535.
    volumesSet.push_back(value);
    volume = std::min(value, FullScale);
    rightVolume.reset();
    if (value > 0)
        muted = false;
    return true;
}

bool SimulatedBackend::ReadMute() {
    return hasMixer && hasVolumeControl && muted;
}

bool SimulatedBackend::SetMute(bool mute) {
    if (!hasMixer || !hasVolumeControl)
        return false;
    muted = mute;
    return true;
}

bool SimulatedBackend::CanPlaySound() {
    return canPlay;
}

void SimulatedBackend::PlaySound(const QString& name, PlayMode mode) {
    plays.push_back({name, mode});
    if (mode == PlayMode::Looping) {
        // A loop already running keeps its name; the second request shows only in the record.
        if (looping.isEmpty())
            looping = name;
    } else {
        looping.clear();
    }
}

void SimulatedBackend::OpenWithShell(const QString& fileName, QObject* context,
                                     std::function<void(bool opened)> finished) {
    if (!fileName.isEmpty())
        opened.append(fileName);
    if (realOpener) {
        openLocalFile(fileName, context, std::move(finished));
        return;
    }
    // Settled now, so changing the switch before the timer fires does not alter this answer.
    const bool succeeds = !fileName.isEmpty() && opens;
    // Like the real opener, the answer comes later, never within the call.
    if (finished)
        QTimer::singleShot(0, context, [finished, succeeds] { finished(succeeds); });
}

VolumeLevels SimulatedBackend::ReadVolumeLevels() {
    if (!hasMixer || !hasVolumeControl)
        return {};
    return {{volume, rightVolume.value_or(volume)}, muted};
}

bool SimulatedBackend::RestoreVolumeLevels(const VolumeLevels& levels) {
    if (!hasMixer || !hasVolumeControl || levels.channels.empty())
        return false;
    volumesSet.push_back(levels.channels.front());
    // Not capped, unlike SetWaveVolume: {80000, 40000} reads back as the same two levels.
    volume = levels.channels.front();
    rightVolume.reset();
    // A single level leaves the right channel following the left; levels past the second are
    // ignored.
    if (levels.channels.size() > 1 && levels.channels[1] != volume)
        rightVolume = levels.channels[1];
    muted = levels.muted;
    return true;
}

bool SimulatedBackend::StartListening() {
    listening = canListen;
    return listening;
}

void SimulatedBackend::StopListening() {
    listening = false;
}

std::optional<float> SimulatedBackend::OutputPeak() {
    if (!listening || !meterRuns)
        return std::nullopt;
    // The louder source wins, they are not summed: 0.1 beside our loop reads 0.3, and 0.5 stays
    // 0.5.
    return std::max(otherOutput, looping.isEmpty() ? 0.0f : OwnLoopPeak);
}

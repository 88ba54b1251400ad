#include "audio/SimulatedBackend.h"

#include <algorithm>

namespace {
constexpr std::uint32_t SimulatedControlId = 1;
constexpr std::uint32_t FullScale = 65535;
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
    volumesSet.push_back(value);
    volume = std::min(value, FullScale);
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
        if (looping.isEmpty())
            looping = name;
    } else {
        looping.clear();
    }
}

bool SimulatedBackend::OpenWithShell(const QString& fileName) {
    if (fileName.isEmpty())
        return false;
    opened.append(fileName);
    return opens;
}

#include "audio/AlsaBackend.h"

#include "audio/OpenFile.h"

#include <alsa/asoundlib.h>

namespace {

// ALSA would print every failure to stderr; ours are reported by return values instead, and a
// machine without sound would otherwise fill the terminal.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

bool isBlank(const QString& name) {
    return name.trimmed().isEmpty();
}

} // namespace

AlsaBackend::AlsaBackend() {
    snd_lib_error_set_handler(ignoreAlsaError);
    mixer_.openAhead();
}

std::uint32_t AlsaBackend::FindSpeakerVolumeControl() {
    return mixer_.findSpeakerControl();
}

std::uint32_t AlsaBackend::ReadVolume(std::uint32_t control) {
    return mixer_.readVolume(control);
}

bool AlsaBackend::SetWaveVolume(std::uint32_t value) {
    return mixer_.setVolume(value);
}

bool AlsaBackend::ReadMute() {
    return mixer_.isMuted();
}

bool AlsaBackend::SetMute(bool muted) {
    return mixer_.setMuted(muted);
}

bool AlsaBackend::CanPlaySound() {
    // A loop holds the device, which a second open may find busy.
    return player_.isLooping() || SoundPlayer::deviceAnswers();
}

void AlsaBackend::PlaySound(const QString& name, PlayMode mode) {
    if (mode == PlayMode::Looping) {
        if (!isBlank(name) && !player_.isLooping())
            player_.startLoop(openSoundOrDefaultTone(name));
        return;
    }
    // The blank name is the stop request; any other sound also ends the loop before it plays.
    if (isBlank(name))
        player_.stop();
    else
        player_.playToEnd(openSoundOrDefaultTone(name));
}

void AlsaBackend::OpenWithShell(const QString& fileName, QObject* context,
                                std::function<void(bool opened)> finished) {
    openLocalFile(fileName, context, std::move(finished));
}

VolumeLevels AlsaBackend::ReadVolumeLevels() {
    auto channels = mixer_.channelVolumes();
    if (channels.empty())
        return {};
    return {std::move(channels), mixer_.isMuted()};
}

bool AlsaBackend::RestoreVolumeLevels(const VolumeLevels& levels) {
    return mixer_.setChannelVolumes(levels.channels, levels.muted);
}

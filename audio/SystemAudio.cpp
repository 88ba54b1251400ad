/*
 * Forwards audio calls to the sound server or to ALSA, as active() decides: it looks again on each
 * call until the server is connected, then keeps to it. PlaySound() notes the loop given to ALSA,
 * and active() starts that loop on the server when it switches.
 */
#include "audio/SystemAudio.h"

#include "audio/OpenFile.h"
#include "audio/SoundPlayer.h"

namespace {

// A local server answers within milliseconds; this only bounds a hung one.
constexpr std::chrono::milliseconds FirstAttemptLimit{1000};

} // namespace

AudioBackend& SystemAudio::active() {
    // Only the first call waits; later ones just look at whether the connection is up.
    if (!decided_) {
        decided_ = true;
        pulse_.awaitFirstAttempt(FirstAttemptLimit);
    }
    if (serverChosen_)
        return pulse_;
    if (pulse_.isConnected()) {
        serverChosen_ = true;
        // This ends any reference to the ALSA backend from an earlier active(), so callers must
        // fetch it anew for each call.
        alsa_.reset();
        if (const auto loop = std::exchange(alsaLoop_, std::nullopt))
            pulse_.PlaySound(*loop, PlayMode::Looping);
        return pulse_;
    }
    if (!alsa_)
        alsa_ = std::make_unique<AlsaBackend>();
    return *alsa_;
}

bool SystemAudio::usesSoundServer() {
    return &active() == &pulse_;
}

std::uint32_t SystemAudio::FindSpeakerVolumeControl() {
    return active().FindSpeakerVolumeControl();
}

std::uint32_t SystemAudio::ReadVolume(std::uint32_t control) {
    return active().ReadVolume(control);
}

bool SystemAudio::SetWaveVolume(std::uint32_t value) {
    return active().SetWaveVolume(value);
}

bool SystemAudio::ReadMute() {
    return active().ReadMute();
}

bool SystemAudio::SetMute(bool muted) {
    return active().SetMute(muted);
}

bool SystemAudio::CanPlaySound() {
    AudioBackend& backend = active();
    if (pulse_.CanPlaySound())
        return true;
    // With the server in use alsa_ is null, so the device is probed directly instead.
    return &backend == alsa_.get() ? alsa_->CanPlaySound() : SoundPlayer::deviceAnswers();
}

void SystemAudio::PlaySound(const QString& name, PlayMode mode) {
    AudioBackend& backend = active();
    if (&backend == alsa_.get()) {
        // Noted before the call below changes what is looping: a request made while a loop plays,
        // or with a blank name, leaves the noted loop alone.
        if (mode == PlayMode::Synchronous)
            alsaLoop_.reset();
        else if (!alsa_->isLooping() && !name.trimmed().isEmpty())
            alsaLoop_ = name;
    }
    backend.PlaySound(name, mode);
}

void SystemAudio::OpenWithShell(const QString& fileName, QObject* context,
                                std::function<void(bool opened)> finished) {
    openLocalFile(fileName, context, std::move(finished));
}

VolumeLevels SystemAudio::ReadVolumeLevels() {
    return active().ReadVolumeLevels();
}

bool SystemAudio::RestoreVolumeLevels(const VolumeLevels& levels) {
    return active().RestoreVolumeLevels(levels);
}

bool SystemAudio::StartListening() {
    return active().StartListening();
}

// Only the sound server listens.
void SystemAudio::StopListening() {
    pulse_.StopListening();
}

std::optional<float> SystemAudio::OutputPeak() {
    return active().OutputPeak();
}

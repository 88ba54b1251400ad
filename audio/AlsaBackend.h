#pragma once

#include "audio/AlsaMixer.h"
#include "audio/AudioBackend.h"
#include "audio/SoundPlayer.h"

// The real device: ALSA's "default" mixer and PCM, sounds decoded with libsndfile and the
// desktop's file associations. Used from the GUI thread only.
class AlsaBackend final : public AudioBackend {
public:
    AlsaBackend();
    AlsaBackend(const AlsaBackend&) = delete;
    AlsaBackend& operator=(const AlsaBackend&) = delete;

    std::uint32_t FindSpeakerVolumeControl() override;
    std::uint32_t ReadVolume(std::uint32_t control) override;
    bool SetWaveVolume(std::uint32_t value) override;
    bool ReadMute() override;
    bool SetMute(bool muted) override;
    bool CanPlaySound() override;
    void PlaySound(const QString& name, PlayMode mode) override;
    void OpenWithShell(const QString& fileName, QObject* context,
                       std::function<void(bool opened)> finished) override;
    VolumeLevels ReadVolumeLevels() override;
    bool RestoreVolumeLevels(const VolumeLevels& levels) override;

    // Whether a loop is playing.
    bool isLooping() const { return player_.isLooping(); }

private:
    AlsaMixer mixer_;
    SoundPlayer player_;
};

#pragma once

#include "audio/AlsaBackend.h"
#include "audio/AudioBackend.h"
#include "audio/PulseBackend.h"

#include <memory>
#include <optional>

// The program's audio: the sound server whenever one answers, ALSA's "default" device on a
// machine without one. The first call waits (briefly) for the first attempt to reach the
// server; a server that appears later takes over from ALSA, whose mixer and PCM are closed
// then, and a loop playing there moves to it. Once the server has been used it stays in use:
// when it goes away it is reconnected to, and its loop plays on when it is back.
class SystemAudio final : public AudioBackend {
public:
    // Starts connecting to the server at once, so that it is done while the program starts.
    SystemAudio() = default;
    SystemAudio(const SystemAudio&) = delete;
    SystemAudio& operator=(const SystemAudio&) = delete;

    // Whether the sound server is the one in use.
    bool usesSoundServer();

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
    bool StartListening() override;
    void StopListening() override;
    std::optional<float> OutputPeak() override;

private:
    AudioBackend& active();

    PulseBackend pulse_;
    bool decided_ = false;
    bool serverChosen_ = false;
    // Only while no server answers. Opened late: on Debian, ALSA's "default" device itself
    // goes through the sound server when there is one.
    std::unique_ptr<AlsaBackend> alsa_;
    // The loop playing on ALSA, to carry over to a server that appears.
    std::optional<QString> alsaLoop_;
};

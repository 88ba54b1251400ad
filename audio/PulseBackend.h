#pragma once

#include "audio/AudioBackend.h"

#include <chrono>
#include <memory>

// The sound server's view of the output (PulseAudio, or PipeWire through pipewire-pulse): the
// volume and mute of its default sink, and sounds played on streams of our own there.
//
// The server is spoken to on a thread of its own (audio/PulseConnection.h). The default sink's
// volume and mute are kept current from the server's change events, so reads never wait; a
// change waits for the server's acknowledgement only a short, bounded time, so a server that
// stops answering never holds up the window (PulseSinkControl.h). When the server goes away
// the backend connects again every second, and a loop that was playing plays on once it is
// back, with the output put back at the volume set last (PulsePlayer.h). Our streams play at
// full stream volume, unmuted, whatever another program sets on them (PulseStream.h). While
// asked to listen, it reads the peaks of what the default output plays from its monitor
// (PulseMonitor.h). Never starts a server of its own. Called from one thread (the window's).
class PulseBackend final : public AudioBackend {
public:
    // Starts connecting at once.
    PulseBackend();
    ~PulseBackend() override;
    PulseBackend(const PulseBackend&) = delete;
    PulseBackend& operator=(const PulseBackend&) = delete;

    // Waits at most `limit` for the first attempt to reach the server to finish; whether it is
    // connected then.
    bool awaitFirstAttempt(std::chrono::milliseconds limit);
    // Whether a server answers now.
    bool isConnected();
    // Whether a loop has been asked for and not stopped (it plays, or will once the server is
    // back).
    bool isLooping();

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
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

#pragma once

#include "audio/AudioBackend.h"

#include <QStringList>
#include <optional>
#include <vector>

// A sound device held in memory, for tests: a volume with two channels and a mute switch,
// a record of every request, switches for a machine with no mixer or no volume control, and
// what the output plays, the player of an opened media file included.
class SimulatedBackend final : public AudioBackend {
public:
    struct PlayRequest {
        QString name;
        PlayMode mode;
        bool operator==(const PlayRequest&) const = default;
    };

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

    // The device's state, set freely by tests. `volume` is the left channel and what a read
    // gives; the right channel follows it unless it is set apart. Above 65535 is above 100%.
    std::uint32_t volume = 0;
    std::optional<std::uint32_t> rightVolume;
    bool muted = false;
    bool hasMixer = true;
    bool hasVolumeControl = true;
    bool canPlay = true;
    // Whether the desktop's opener ends well for the files asked to be opened.
    bool opens = true;
    // Files go to the desktop's real opener instead, which decides whether they open.
    bool realOpener = false;
    // Whether the output can be listened to, whether it is, whether the meter then gives
    // readings, and how loud other programs play on it now (0 to 1); our looping sound is
    // heard beside them.
    bool canListen = true;
    bool listening = false;
    bool meterRuns = true;
    float otherOutput = 0;

    // What was asked of the device, in order.
    std::vector<std::uint32_t> volumesSet;
    std::vector<PlayRequest> plays;
    QStringList opened;
    // The sound looping now, empty when silent.
    QString looping;
};

#pragma once

#include "audio/AudioBackend.h"

#include <QStringList>
#include <vector>

// A sound device held in memory, for tests: a volume, a record of every request,
// and switches for a machine with no mixer or no volume control.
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
    bool OpenWithShell(const QString& fileName) override;

    // The device's state, set freely by tests.
    std::uint32_t volume = 0;
    bool muted = false;
    bool hasMixer = true;
    bool hasVolumeControl = true;
    bool canPlay = true;
    // Whether the desktop has a program for the files asked to be opened.
    bool opens = true;

    // What was asked of the device, in order.
    std::vector<std::uint32_t> volumesSet;
    std::vector<PlayRequest> plays;
    QStringList opened;
    // The sound looping now, empty when silent.
    QString looping;
};

#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QObject;

// How a sound is played. The stop request is a synchronous play of the blank name " ".
enum class PlayMode {
    Synchronous, // returns when the sound has been heard to its end
    Looping,     // returns at once, repeats until stopped; does nothing while a sound plays
};

// The blank name whose synchronous play only stops what is playing.
inline const QString StopRequest = QStringLiteral(" ");

// The output's whole volume, as read before a ring and put back after it: every channel on the
// 0..65535 scale (above 65535 is above 100%) and the mute state.
struct VolumeLevels {
    std::vector<std::uint32_t> channels; // empty when the volume could not be read
    bool muted = false;
    bool operator==(const VolumeLevels&) const = default;
};

// The loudest level a desktop's own volume controls set: the sound server's "UI maximum",
// +11 dB (about 153%), where pavucontrol's, GNOME's and KDE's over-amplification stop. A level
// above it was set by hand, if at all.
inline constexpr std::uint32_t HighestDesktopLevel = 99955;

// Volume, sound and shell services of the alarm window. Every routine fails silently:
// 0, false or no sound, never an exception and never a crash.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // Identifier of the speakers' volume control, 0 when there is none.
    virtual std::uint32_t FindSpeakerVolumeControl() = 0;
    // Left channel of that control on the 0..65535 scale, 0 on any failure.
    virtual std::uint32_t ReadVolume(std::uint32_t control) = 0;
    // Sets every channel; 65535 and above is full scale. A non-zero value also unmutes the
    // output, so that the alarm is heard. True only when the write succeeded.
    virtual bool SetWaveVolume(std::uint32_t value) = 0;
    // Whether the speakers' output is muted now; false when that cannot be told.
    virtual bool ReadMute() = 0;
    // Mutes or unmutes the speakers' output. True only when the write succeeded.
    virtual bool SetMute(bool muted) = 0;
    // Whether any sound can be played now (a sound server or a sound device answers). Decided
    // once the attempt to reach the output has finished, never while it is still under way.
    virtual bool CanPlaySound() = 0;
    // Plays a sound name such as "Beep\Buzz.wav" (backslash as the folder separator).
    virtual void PlaySound(const QString& name, PlayMode mode) = 0;
    // Opens a local file with the program associated with it and returns at once. `finished`
    // (may be empty) runs later on the GUI thread, unless `context` is gone by then, with whether
    // the desktop's opener ended well: false when the file is not there, no opener runs or it
    // failed. An opener that waits for the program it started has not finished yet.
    virtual void OpenWithShell(const QString& fileName, QObject* context,
                               std::function<void(bool opened)> finished) = 0;

    // Every channel and the mute state of the output as they are now; no channels on failure.
    virtual VolumeLevels ReadVolumeLevels() = 0;
    // Puts the output back as `levels` describes it. True only when every write succeeded.
    virtual bool RestoreVolumeLevels(const VolumeLevels& levels) = 0;
    // Listens to what the output plays, as a volume meter does, until StopListening: whether
    // it can be listened to now. False where it cannot (no sound server).
    virtual bool StartListening() { return false; }
    virtual void StopListening() {}
    // The loudest sample the output played since the previous call, from 0 (digital silence)
    // to 1 (full scale), our own sounds included, as played before the output's volume;
    // nothing while the meter does not run (not listening, not yet or no longer reading, or
    // refused by the server) or the output's volume hides everything.
    virtual std::optional<float> OutputPeak() { return std::nullopt; }

    // What the rest of the program calls reading the volume: a fresh look-up, then the read.
    std::uint32_t ReadCurrentVolume() { return ReadVolume(FindSpeakerVolumeControl()); }
};

#pragma once

#include <QString>
#include <cstdint>

// How a sound is played. The stop request is a synchronous play of the blank name " ".
enum class PlayMode {
    Synchronous, // returns when the sound has been heard to its end
    Looping,     // returns at once, repeats until stopped; does nothing while a sound plays
};

// The blank name whose synchronous play only stops what is playing.
inline const QString StopRequest = QStringLiteral(" ");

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
    // Opens a local file with the program associated with it; nothing waits for it. False when
    // the file is not there or the desktop has nothing to open it with.
    virtual bool OpenWithShell(const QString& fileName) = 0;

    // What the rest of the program calls reading the volume: a fresh look-up, then the read.
    std::uint32_t ReadCurrentVolume() { return ReadVolume(FindSpeakerVolumeControl()); }
};

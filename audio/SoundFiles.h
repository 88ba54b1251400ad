#pragma once

#include <QString>
#include <QStringList>

#include <sndfile.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

// A sound held in memory: interleaved 16-bit samples.
struct Sound {
    unsigned channels = 1;
    unsigned sampleRate = 44100;
    std::vector<std::int16_t> samples;

    std::size_t frames() const { return samples.size() / channels; }
};

// A sound read block by block: from its file through libsndfile, or from memory for the
// default tone. A file is never held whole, so one whose header claims gigabytes costs no
// more memory than a short one.
class SoundStream {
public:
    // The file's sound, or nullptr when libsndfile cannot read it or it holds no sound.
    static std::unique_ptr<SoundStream> openFile(const QString& path);
    // A sound held in memory; nullptr when it holds no frames.
    static std::unique_ptr<SoundStream> fromSound(Sound sound);

    // Only through the two openers above.
    struct Private {
        explicit Private() = default;
    };
    SoundStream(Private, unsigned channels, unsigned sampleRate)
        : channels_(channels), sampleRate_(sampleRate) {}
    SoundStream(const SoundStream&) = delete;
    SoundStream& operator=(const SoundStream&) = delete;
    ~SoundStream() = default;

    unsigned channels() const { return channels_; }
    unsigned sampleRate() const { return sampleRate_; }

    // Reads up to `frames` interleaved frames into `out`, starting over at the end when
    // `loop` is set. The number of frames read: fewer than asked only once the sound has
    // ended (or cannot be read further), 0 after that.
    std::size_t read(std::int16_t* out, std::size_t frames, bool loop);

private:
    struct Closer {
        void operator()(SNDFILE* file) const { sf_close(file); }
    };

    std::size_t readOnce(std::int16_t* out, std::size_t frames);
    bool rewind();

    unsigned channels_;
    unsigned sampleRate_;
    std::unique_ptr<SNDFILE, Closer> file_; // the file read from, or null for a held sound
    Sound held_;
    std::size_t position_ = 0; // frames of the held sound already read
};

// A sound read ahead of its player on a thread of its own, into a buffer of a few seconds, so
// that the player takes samples without ever waiting for a read: a file on a slow disk or
// share holds up only the reader. The reader is stopped and joined when this goes; a read
// under way is waited for then.
class SoundReadAhead {
public:
    // Reads up to `frames` interleaved frames into `out`; fewer than asked only at the end.
    using Read = std::function<std::size_t(std::int16_t* out, std::size_t frames)>;

    // Reads `sound`, starting it over at its end when `loop` is set.
    SoundReadAhead(std::unique_ptr<SoundStream> sound, bool loop);
    // Reads frames of `channels` samples at `sampleRate` through `read`.
    SoundReadAhead(unsigned channels, unsigned sampleRate, Read read);
    SoundReadAhead(const SoundReadAhead&) = delete;
    SoundReadAhead& operator=(const SoundReadAhead&) = delete;
    ~SoundReadAhead() = default;

    unsigned channels() const { return channels_; }
    unsigned sampleRate() const { return sampleRate_; }

    // Takes up to `frames` of the frames read so far into `out`, never waiting; how many.
    std::size_t take(std::int16_t* out, std::size_t frames);
    // Whether the sound has ended and every frame of it has been taken.
    bool finished() const;

private:
    void readAhead(const std::stop_token& stop);

    unsigned channels_;
    unsigned sampleRate_;
    std::unique_ptr<SoundStream> sound_; // the sound read, when this owns it
    Read read_;
    std::size_t blockFrames_;
    mutable std::mutex mutex_;
    std::condition_variable_any taken_;
    std::vector<std::int16_t> buffer_; // a ring of frames
    std::size_t first_ = 0;            // the frame taken next
    std::size_t held_ = 0;             // frames read and not yet taken
    bool ended_ = false;               // the reader has read the last frame
    // Last: stopped and joined before everything it uses goes.
    std::jthread reader_;
};

// Where relative sound names are looked for, in order. An installed program (one with a data
// folder ../share/vexmorn-alarm) looks only there; a build or portable copy looks in the
// current folder, the program's own folder, then that data folder.
QStringList soundFolders();
// The same for a program in programFolder started from currentFolder.
QStringList soundFoldersFor(const QString& programFolder, const QString& currentFolder);

// The file a sound name such as "Beep\Buzz.wav" stands for (backslash as the folder
// separator), looking relative names up in the folders in order; nothing when it is not found.
std::optional<QString> resolveSoundName(const QString& name, const QStringList& folders);

// The short tone played instead of a sound that cannot be found or read, so a missing alarm
// file still wakes the user. Both ends are at zero, so it loops without a click.
Sound defaultTone();

// The named sound from the sound folders; nullptr when it cannot be found or read.
std::unique_ptr<SoundStream> openSound(const QString& name);

// The named sound from the sound folders, or the default tone when it cannot be found or read.
std::unique_ptr<SoundStream> openSoundOrDefaultTone(const QString& name);

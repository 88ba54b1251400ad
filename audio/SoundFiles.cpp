/*
 * Turns a sound name into samples for a player. The name is resolved to a path in the sound
 * folders and the path opened as a SoundStream; a built-in tone stands in when either step fails.
 * SoundReadAhead then runs a reader thread that fills a ring of frames from the stream while the
 * player empties it through take(). The ring, its counters and the ended flag are shared under one
 * mutex; the stream is read on the reader thread alone.
 */
#include "audio/SoundFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

QStringList soundFolders() {
    return soundFoldersFor(QCoreApplication::applicationDirPath(), QDir::currentPath());
}

QStringList soundFoldersFor(const QString& programFolder, const QString& currentFolder) {
    // cleanPath folds the ".." as text: a program in /usr/bin gives /usr/share/vexmorn-alarm.
    const QString dataFolder =
        QDir::cleanPath(programFolder + QStringLiteral("/../share/vexmorn-alarm"));
    // Installed, the program has its own sounds: whatever Beep folder lies where it was
    // started from is someone else's.
    if (QFileInfo(dataFolder).isDir())
        return {dataFolder};
    return {currentFolder, programFolder, dataFolder};
}

std::optional<QString> resolveSoundName(const QString& name, const QStringList& folders) {
    const QString path = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (QDir::isAbsolutePath(path)) {
        if (QFileInfo(path).isFile())
            return path;
        return std::nullopt;
    }
    for (const QString& folder : folders) {
        // isFile() is false for a folder of the same name, so the search goes on to the next one.
        const QFileInfo candidate(QDir(folder), path);
        if (candidate.isFile())
            return candidate.filePath();
    }
    return std::nullopt;
}

std::unique_ptr<SoundStream> SoundStream::openFile(const QString& path) {
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO info{};
    std::unique_ptr<SNDFILE, Closer> file(
        sf_open(QFile::encodeName(path).constData(), SFM_READ, &info));
    // More channels than any output takes is no sound we can play.
    constexpr int MostChannels = 8;
    if (!file || info.channels <= 0 || info.channels > MostChannels || info.samplerate <= 0 ||
        info.frames <= 0)
        return nullptr;
    // A header can promise what the data does not hold: the first frame must decode.
    std::vector<std::int16_t> first(static_cast<std::size_t>(info.channels));
    // The seek undoes the test read, so that playing starts at the first frame. It also turns away
    // a file that cannot seek, which rewind() depends on.
    if (sf_readf_short(file.get(), first.data(), 1) != 1 || sf_seek(file.get(), 0, SEEK_SET) != 0)
        return nullptr;
    auto stream = std::make_unique<SoundStream>(Private{}, static_cast<unsigned>(info.channels),
                                                static_cast<unsigned>(info.samplerate));
    stream->file_ = std::move(file);
    return stream;
}

std::unique_ptr<SoundStream> SoundStream::fromSound(Sound sound) {
    // The channel count is tested first because frames() divides by it.
    if (sound.channels == 0 || sound.frames() == 0)
        return nullptr;
    auto stream = std::make_unique<SoundStream>(Private{}, sound.channels, sound.sampleRate);
    stream->held_ = std::move(sound);
    return stream;
}

std::size_t SoundStream::readOnce(std::int16_t* out, std::size_t frames) {
    if (file_) {
        const sf_count_t read = sf_readf_short(file_.get(), out, static_cast<sf_count_t>(frames));
        return read > 0 ? static_cast<std::size_t>(read) : 0;
    }
    // position_ never passes the frame count, so the subtraction cannot wrap; at the end it gives
    // 0, which read() takes as the end.
    const std::size_t count = std::min(frames, held_.frames() - position_);
    std::copy_n(held_.samples.begin() + static_cast<std::ptrdiff_t>(position_ * channels_),
                count * channels_, out);
    position_ += count;
    return count;
}

bool SoundStream::rewind() {
    position_ = 0;
    return !file_ || sf_seek(file_.get(), 0, SEEK_SET) == 0;
}

// Looping 300 frames into a request for 1000 reads 300, 0, 300, 0, 300, 0, 100, with a rewind
// after each 0, so the join falls inside the block without a gap.
std::size_t SoundStream::read(std::int16_t* out, std::size_t frames, bool loop) {
    std::size_t total = 0;
    bool restarted = false;
    while (total < frames) {
        const std::size_t count = readOnce(out + total * channels_, frames - total);
        total += count;
        if (count > 0) {
            restarted = false;
            continue;
        }
        // Nothing even straight after starting over: the file has stopped giving sound.
        if (!loop || restarted || !rewind())
            break;
        restarted = true;
    }
    return total;
}

namespace {

// How far ahead a sound is read: more than a sound server asks for at once (a second), so that
// its requests are met from memory.
constexpr unsigned SecondsAhead = 2;
// Reads are this part of a second, so that a slow one still yields sound soon.
constexpr unsigned BlocksPerSecond = 10;

} // namespace

// `sound` must not be null. The reader may already be running when the body moves the pointer into
// sound_; the stream itself stays where it is, so the address the lambda holds remains good.
SoundReadAhead::SoundReadAhead(std::unique_ptr<SoundStream> sound, bool loop)
    : SoundReadAhead(sound->channels(), sound->sampleRate(),
                     [stream = sound.get(), loop](std::int16_t* out, std::size_t frames) {
                         return stream->read(out, frames, loop);
                     }) {
    sound_ = std::move(sound);
}

// At 44100 Hz a block is 4410 frames and the ring holds 88200. A rate below 10 would round to
// empty blocks without the max. The thread starts in the last initializer, once all it uses is
// built.
SoundReadAhead::SoundReadAhead(unsigned channels, unsigned sampleRate, Read read)
    : channels_(channels), sampleRate_(sampleRate), read_(std::move(read)),
      blockFrames_(std::max(1U, sampleRate / BlocksPerSecond)),
      buffer_(std::size_t{sampleRate} * SecondsAhead * channels),
      reader_([this](const std::stop_token& stop) { readAhead(stop); }) {}

void SoundReadAhead::readAhead(const std::stop_token& stop) {
    const std::size_t capacity = buffer_.size() / channels_;
    std::vector<std::int16_t> block(blockFrames_ * channels_);
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Waiting for room for a whole block makes it safe to read unlocked: only this thread
            // adds frames, so the room can only grow meanwhile. The wait also returns true on a
            // stop if there is room, hence the second test.
            if (!taken_.wait(lock, stop, [&] { return capacity - held_ >= blockFrames_; }) ||
                stop.stop_requested())
                return;
        }
        // Not holding the lock: the player takes what was read before meanwhile.
        const std::size_t read = read_(block.data(), blockFrames_);
        const std::lock_guard lock(mutex_);
        for (std::size_t frame = 0; frame < read; ++frame) {
            // Worked out under the new lock, since take() may have moved first_ during the read.
            // With 88200 frames of capacity, first_ 88000 and held_ 4000, the block starts at
            // frame 3800.
            const std::size_t at = (first_ + held_ + frame) % capacity;
            std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(frame * channels_), channels_,
                        buffer_.begin() + static_cast<std::ptrdiff_t>(at * channels_));
        }
        held_ += read;
        // Set under the same lock as held_, so finished() cannot see the end before the last
        // frames are counted.
        if (read < blockFrames_) {
            ended_ = true;
            return;
        }
    }
}

std::size_t SoundReadAhead::take(std::int16_t* out, std::size_t frames) {
    std::size_t count = 0;
    {
        const std::lock_guard lock(mutex_);
        const std::size_t capacity = buffer_.size() / channels_;
        // Taking 4410 frames from first_ 88000 of 88200 copies 200, then 4210 from the start, and
        // leaves first_ at 4210.
        count = std::min(frames, held_);
        // In at most two runs: up to the ring's end, then from its start.
        const std::size_t firstRun = std::min(count, capacity - first_);
        const auto at = [&](std::size_t frame) {
            return buffer_.begin() + static_cast<std::ptrdiff_t>(frame * channels_);
        };
        std::copy(at(first_), at(first_ + firstRun), out);
        std::copy(at(0), at(count - firstRun), out + firstRun * channels_);
        first_ = (first_ + count) % capacity;
        held_ -= count;
    }
    // Notified after the lock is released, so the woken reader does not run straight into it.
    taken_.notify_all();
    return count;
}

// A take() of 0 frames alone does not mean the end, as the reader may just be late; this tells the
// two apart.
bool SoundReadAhead::finished() const {
    const std::lock_guard lock(mutex_);
    return ended_ && held_ == 0;
}

Sound defaultTone() {
    // Two 880 Hz pips in half a second, each faded in and out over 5 ms.
    constexpr unsigned Rate = 44100;
    constexpr double Hz = 880.0;
    constexpr double PipSeconds = 0.15;
    constexpr double PeriodSeconds = 0.25;
    constexpr double FadeSeconds = 0.005;
    constexpr double Level = 0.5 * 32767.0;
    Sound tone;
    tone.channels = 1;
    tone.sampleRate = Rate;
    const auto period = static_cast<std::size_t>(PeriodSeconds * Rate);
    for (std::size_t i = 0; i < 2 * period; ++i) {
        const double t = static_cast<double>(i % period) / Rate;
        // The nearer end of the pip sets the level: 2.5 ms in gives 0.5, and at 0.2 s the distance
        // is negative and clamps to silence until the next period.
        const double envelope = std::clamp(std::min(t, PipSeconds - t) / FadeSeconds, 0.0, 1.0);
        const double value = Level * envelope * std::sin(2.0 * std::numbers::pi * Hz * t);
        tone.samples.push_back(static_cast<std::int16_t>(std::lround(value)));
    }
    return tone;
}

std::unique_ptr<SoundStream> openSound(const QString& name) {
    const auto path = resolveSoundName(name, soundFolders());
    return path ? SoundStream::openFile(*path) : nullptr;
}

// Never null: the tone has one channel and 22050 frames, so fromSound() accepts it.
std::unique_ptr<SoundStream> openSoundOrDefaultTone(const QString& name) {
    if (auto stream = openSound(name))
        return stream;
    return SoundStream::fromSound(defaultTone());
}

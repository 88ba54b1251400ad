#include "audio/SoundFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pulse/sample.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>

QStringList soundFolders() {
    return soundFoldersFor(QCoreApplication::applicationDirPath(), QDir::currentPath());
}

QStringList soundFoldersFor(const QString& programFolder, const QString& currentFolder) {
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
        const QFileInfo candidate(QDir(folder), path);
        if (candidate.isFile())
            return candidate.filePath();
    }
    return std::nullopt;
}

std::unique_ptr<SoundStream> SoundStream::openFile(const QString& path) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, Closer> file(
        sf_open(QFile::encodeName(path).constData(), SFM_READ, &info));
    // More channels or a higher rate than any output takes is no sound we can play; a header
    // that claims such a rate would also have it read ahead into a buffer of gigabytes.
    constexpr int MostChannels = 8;
    constexpr int HighestRate = static_cast<int>(PA_RATE_MAX);
    if (!file || info.channels <= 0 || info.channels > MostChannels || info.samplerate <= 0 ||
        info.samplerate > HighestRate || info.frames <= 0)
        return nullptr;
    // A header can promise what the data does not hold: the first frame must decode.
    std::vector<std::int16_t> first(static_cast<std::size_t>(info.channels));
    if (sf_readf_short(file.get(), first.data(), 1) != 1 || sf_seek(file.get(), 0, SEEK_SET) != 0)
        return nullptr;
    auto stream = std::make_unique<SoundStream>(Private{}, static_cast<unsigned>(info.channels),
                                                static_cast<unsigned>(info.samplerate));
    stream->file_ = std::move(file);
    return stream;
}

std::unique_ptr<SoundStream> SoundStream::fromSound(Sound sound) {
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

struct SoundReadAhead::Shared {
    Read read;
    std::unique_ptr<SoundStream> sound; // the sound read, when it is ours
    unsigned channels = 1;
    std::size_t blockFrames = 1;
    mutable std::mutex mutex;
    std::condition_variable taken;
    std::vector<std::int16_t> buffer; // a ring of frames
    std::size_t first = 0;            // the frame taken next
    std::size_t held = 0;             // frames read and not yet taken
    bool ended = false;               // the reader has read the last frame
    bool stop = false;                // nobody takes frames any more
};

SoundReadAhead::SoundReadAhead(std::unique_ptr<SoundStream> sound, bool loop)
    : SoundReadAhead(sound->channels(), sound->sampleRate(),
                     [stream = sound.get(), loop](std::int16_t* out, std::size_t frames) {
                         return stream->read(out, frames, loop);
                     }) {
    const std::lock_guard lock(shared_->mutex);
    shared_->sound = std::move(sound);
}

SoundReadAhead::SoundReadAhead(unsigned channels, unsigned sampleRate, Read read)
    : channels_(channels), sampleRate_(sampleRate), shared_(std::make_shared<Shared>()) {
    shared_->read = std::move(read);
    shared_->channels = channels;
    shared_->blockFrames = std::max(1U, sampleRate / BlocksPerSecond);
    shared_->buffer.resize(std::size_t{sampleRate} * SecondsAhead * channels);
    // Left to end by itself: it keeps what it shares, the sound it reads included.
    std::thread([shared = shared_] { readAhead(*shared); }).detach();
}

SoundReadAhead::~SoundReadAhead() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->taken.notify_all();
}

void SoundReadAhead::readAhead(Shared& shared) {
    const std::size_t capacity = shared.buffer.size() / shared.channels;
    const std::size_t blockFrames = shared.blockFrames;
    const unsigned channels = shared.channels;
    std::vector<std::int16_t> block(blockFrames * channels);
    for (;;) {
        {
            std::unique_lock lock(shared.mutex);
            shared.taken.wait(lock,
                              [&] { return shared.stop || capacity - shared.held >= blockFrames; });
            if (shared.stop)
                return;
        }
        // Not holding the lock: the player takes what was read before meanwhile.
        const std::size_t read = shared.read(block.data(), blockFrames);
        const std::lock_guard lock(shared.mutex);
        if (shared.stop)
            return;
        for (std::size_t frame = 0; frame < read; ++frame) {
            const std::size_t at = (shared.first + shared.held + frame) % capacity;
            std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(frame * channels), channels,
                        shared.buffer.begin() + static_cast<std::ptrdiff_t>(at * channels));
        }
        shared.held += read;
        if (read < blockFrames) {
            shared.ended = true;
            return;
        }
    }
}

std::size_t SoundReadAhead::take(std::int16_t* out, std::size_t frames) {
    std::size_t count = 0;
    {
        const std::lock_guard lock(shared_->mutex);
        const std::vector<std::int16_t>& buffer = shared_->buffer;
        const std::size_t capacity = buffer.size() / channels_;
        const std::size_t first = shared_->first;
        count = std::min(frames, shared_->held);
        // In at most two runs: up to the ring's end, then from its start.
        const std::size_t firstRun = std::min(count, capacity - first);
        const auto at = [&](std::size_t frame) {
            return buffer.begin() + static_cast<std::ptrdiff_t>(frame * channels_);
        };
        std::copy(at(first), at(first + firstRun), out);
        std::copy(at(0), at(count - firstRun), out + firstRun * channels_);
        shared_->first = (first + count) % capacity;
        shared_->held -= count;
    }
    shared_->taken.notify_all();
    return count;
}

bool SoundReadAhead::finished() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->ended && shared_->held == 0;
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
        const double envelope = std::clamp(std::min(t, PipSeconds - t) / FadeSeconds, 0.0, 1.0);
        const double value = Level * envelope * std::sin(2.0 * std::numbers::pi * Hz * t);
        tone.samples.push_back(static_cast<std::int16_t>(std::lround(value)));
    }
    return tone;
}

std::unique_ptr<SoundStream> openWithin(std::function<std::unique_ptr<SoundStream>()> open,
                                        std::chrono::milliseconds limit) {
    struct Opening {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::unique_ptr<SoundStream>> sound;
        bool abandoned = false;
    };
    const auto opening = std::make_shared<Opening>();
    std::thread([opening, open = std::move(open)] {
        std::unique_ptr<SoundStream> sound = open();
        {
            const std::lock_guard lock(opening->mutex);
            if (!opening->abandoned)
                opening->sound = std::move(sound);
        }
        opening->done.notify_all();
        // A sound opened too late is closed here, with this thread.
    }).detach();
    std::unique_lock lock(opening->mutex);
    if (!opening->done.wait_for(lock, limit, [&] { return opening->sound.has_value(); })) {
        opening->abandoned = true;
        return nullptr;
    }
    return std::move(*opening->sound);
}

std::unique_ptr<SoundStream> openSound(const QString& name) {
    // A local disk opens a sound within milliseconds; one that takes longer (a share that has
    // stopped answering, a disk spinning up) rings with the default tone rather than late.
    constexpr std::chrono::milliseconds OpenLimit{500};
    return openWithin(
        [name, folders = soundFolders()]() -> std::unique_ptr<SoundStream> {
            const auto path = resolveSoundName(name, folders);
            return path ? SoundStream::openFile(*path) : nullptr;
        },
        OpenLimit);
}

std::unique_ptr<SoundStream> openSoundOrDefaultTone(const QString& name) {
    if (auto stream = openSound(name))
        return stream;
    return SoundStream::fromSound(defaultTone());
}

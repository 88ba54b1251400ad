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
    // More channels than any output takes is no sound we can play.
    constexpr int MostChannels = 8;
    if (!file || info.channels <= 0 || info.channels > MostChannels || info.samplerate <= 0 ||
        info.frames <= 0)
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

std::unique_ptr<SoundStream> openSound(const QString& name) {
    const auto path = resolveSoundName(name, soundFolders());
    return path ? SoundStream::openFile(*path) : nullptr;
}

std::unique_ptr<SoundStream> openSoundOrDefaultTone(const QString& name) {
    if (auto stream = openSound(name))
        return stream;
    return SoundStream::fromSound(defaultTone());
}

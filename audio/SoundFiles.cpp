#include "audio/SoundFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace {

struct SndFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

} // namespace

QStringList soundFolders() {
    const QString programFolder = QCoreApplication::applicationDirPath();
    return {QDir::currentPath(), programFolder,
            QDir::cleanPath(programFolder + QStringLiteral("/../share/vexmorn-alarm"))};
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

std::optional<Sound> decodeSoundFile(const QString& path) {
    SF_INFO info{};
    const std::unique_ptr<SNDFILE, SndFileCloser> file(
        sf_open(QFile::encodeName(path).constData(), SFM_READ, &info));
    if (!file || info.channels <= 0 || info.samplerate <= 0 || info.frames <= 0)
        return std::nullopt;
    Sound sound;
    sound.channels = static_cast<unsigned>(info.channels);
    sound.sampleRate = static_cast<unsigned>(info.samplerate);
    sound.samples.resize(static_cast<std::size_t>(info.frames) * sound.channels);
    const sf_count_t read = sf_readf_short(file.get(), sound.samples.data(), info.frames);
    if (read <= 0)
        return std::nullopt;
    sound.samples.resize(static_cast<std::size_t>(read) * sound.channels);
    return sound;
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

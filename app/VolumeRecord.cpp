#include "app/VolumeRecord.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>

namespace {
const QString FileName = QStringLiteral("vexmorn-alarm-volume");
const QString Heading = QStringLiteral("vexmorn-alarm volume 1");

// "restore 30000 31000 muted": a name, the channels, then the mute state.
QString LevelsLine(const QString& name, const VolumeLevels& levels) {
    QStringList words{name};
    for (const std::uint32_t channel : levels.channels)
        words.append(QString::number(channel));
    words.append(levels.muted ? QStringLiteral("muted") : QStringLiteral("unmuted"));
    return words.join(u' ');
}

std::optional<VolumeLevels> ParseLevels(const QString& line, const QString& name) {
    const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
    if (words.size() < 3 || words.front() != name)
        return std::nullopt;
    VolumeLevels levels;
    for (qsizetype i = 1; i + 1 < words.size(); ++i) {
        bool read = false;
        const uint channel = words[i].toUInt(&read);
        if (!read)
            return std::nullopt;
        levels.channels.push_back(channel);
    }
    if (words.back() == QStringLiteral("muted"))
        levels.muted = true;
    else if (words.back() != QStringLiteral("unmuted"))
        return std::nullopt;
    return levels;
}

QString RuntimePath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!QDir::isAbsolutePath(runtime))
        return {};
    return QDir(runtime).filePath(FileName);
}
} // namespace

VolumeRecord::VolumeRecord() : VolumeRecord(RuntimePath()) {}

VolumeRecord::VolumeRecord(QString path) : path_(std::move(path)) {}

bool VolumeRecord::Keep(const Content& content) {
    if (path_.isEmpty())
        return false;
    const QByteArray text =
        (QStringList{Heading, LevelsLine(QStringLiteral("restore"), content.restore),
                     LevelsLine(QStringLiteral("set"), content.setLast)}
             .join(u'\n') +
         u'\n')
            .toUtf8();
    QSaveFile file(path_);
    return file.open(QIODevice::WriteOnly) &&
           file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
           file.write(text) == text.size() && file.flush() && file.commit();
}

std::optional<VolumeRecord::Content> VolumeRecord::Read() const {
    if (path_.isEmpty())
        return std::nullopt;
    QFile file(path_);
    // A few short lines; anything longer is not ours.
    constexpr qint64 ReadLimit = 1024;
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(file.read(ReadLimit)).split(u'\n');
    if (lines.size() < 3 || lines[0] != Heading)
        return std::nullopt;
    const auto restore = ParseLevels(lines[1], QStringLiteral("restore"));
    const auto setLast = ParseLevels(lines[2], QStringLiteral("set"));
    if (!restore || !setLast)
        return std::nullopt;
    return Content{*restore, *setLast};
}

void VolumeRecord::Remove() {
    if (!path_.isEmpty())
        QFile::remove(path_);
}

bool VolumeRecord::RepairLeftOver(AudioBackend& audio) {
    if (path_.isEmpty() || !QFile::exists(path_))
        return false;
    const std::optional<Content> content = Read();
    if (!content) {
        Remove();
        return false;
    }
    const VolumeLevels now = audio.ReadVolumeLevels();
    // No output to look at yet: the next start decides.
    if (now.channels.empty())
        return false;
    const bool untouched = now == content->setLast;
    const bool restored = untouched && audio.RestoreVolumeLevels(content->restore);
    if (restored || !untouched)
        Remove();
    return restored;
}

#include "app/VolumeRecord.h"

#include "app/FileDescriptor.h"
#include "desktop/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString FileName = QStringLiteral("vexmorn-alarm-volume");
const QString Heading = QStringLiteral("vexmorn-alarm volume 1");
// A few short lines; anything longer is not ours.
constexpr qint64 ReadLimit = 1024;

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
        // No level the program saved or set lies above what the desktop's controls set.
        if (!read || channel > HighestDesktopLevel)
            return std::nullopt;
        levels.channels.push_back(channel);
    }
    if (words.back() == QStringLiteral("muted"))
        levels.muted = true;
    else if (words.back() != QStringLiteral("unmuted"))
        return std::nullopt;
    return levels;
}

// In the folder that holds the one-copy lock: $XDG_RUNTIME_DIR only when it is this user's
// alone, so that no other user can choose the volume the next start puts back.
QString PrivatePath() {
    const QString folder = SingleInstance::folder();
    return folder.isEmpty() ? QString() : QDir(folder).filePath(FileName);
}

void Ignore(const QString& path, const char* why) {
    std::fprintf(stderr, "vexmorn-alarm: ignoring the volume record %s: %s\n", qPrintable(path),
                 why);
}

// The record's bytes: only from a small regular file of this user's, never blocking on a FIFO
// nor following a link. Anything else is ignored and said so.
std::optional<QByteArray> ReadOwnFile(const QString& path) {
    const FileDescriptor file(::open(QFile::encodeName(path).constData(),
                                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ELOOP)
            Ignore(path, "it is a symbolic link");
        else if (errno != ENOENT)
            Ignore(path, std::strerror(errno));
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        Ignore(path, "it is not a regular file");
        return std::nullopt;
    }
    if (status.st_uid != ::getuid()) {
        Ignore(path, "it belongs to another user");
        return std::nullopt;
    }
    if (status.st_size > ReadLimit) {
        Ignore(path, "it is too large to be one");
        return std::nullopt;
    }
    QByteArray bytes(ReadLimit, Qt::Uninitialized);
    const ssize_t read = ::read(file.get(), bytes.data(), static_cast<std::size_t>(ReadLimit));
    if (read < 0) {
        Ignore(path, std::strerror(errno));
        return std::nullopt;
    }
    bytes.truncate(read);
    return bytes;
}
} // namespace

VolumeRecord::VolumeRecord() : VolumeRecord(PrivatePath()) {
    // Said at start, since a crash or SIGKILL during a ring then leaves the ring's level.
    if (path_.isEmpty())
        std::fputs("vexmorn-alarm: no private folder for the volume record ($XDG_RUNTIME_DIR, "
                   "the temporary and the cache folder are unusable); if the program is killed "
                   "during a ring, the next start cannot put the volume back\n",
                   stderr);
}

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
    // Written whole into a new file beside it (made afresh, mode 0600), then renamed over it:
    // whatever lies at the path, a link included, is replaced and never written through.
    QTemporaryFile file(path_ + QStringLiteral(".XXXXXX"));
    if (!file.open() || file.write(text) != text.size() || !file.flush() ||
        ::fsync(file.handle()) != 0 ||
        ::rename(QFile::encodeName(file.fileName()).constData(),
                 QFile::encodeName(path_).constData()) != 0)
        return false;
    // Renamed: nothing is left to remove.
    file.setAutoRemove(false);
    return true;
}

std::optional<VolumeRecord::Content> VolumeRecord::Read() const {
    if (path_.isEmpty())
        return std::nullopt;
    const std::optional<QByteArray> bytes = ReadOwnFile(path_);
    if (!bytes)
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(*bytes).split(u'\n');
    if (lines.size() < 3 || lines[0] != Heading)
        return std::nullopt;
    const auto restore = ParseLevels(lines[1], QStringLiteral("restore"));
    const auto setLast = ParseLevels(lines[2], QStringLiteral("set"));
    if (!restore || !setLast) {
        Ignore(path_, "it is not one of ours, or holds a level no desktop sets");
        return std::nullopt;
    }
    return Content{*restore, *setLast};
}

void VolumeRecord::Remove() {
    if (!path_.isEmpty())
        QFile::remove(path_);
}

bool VolumeRecord::RepairLeftOver(AudioBackend& audio) {
    struct stat status {};
    if (path_.isEmpty() || ::lstat(QFile::encodeName(path_).constData(), &status) != 0)
        return false;
    const std::optional<Content> content = Read();
    if (!content) {
        // A file of ours that is no record goes; anything else is left as it is.
        if (S_ISREG(status.st_mode) && status.st_uid == ::getuid())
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

#include "app/SettingsFile.h"

#include "app/ErrorReport.h"
#include "app/FileDescriptor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {
// The file is two short lines; whatever follows its first few lines is never looked at.
constexpr qsizetype SettingsReadLimit = 4096;

QString ErrorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

AppError CannotOpen(const QString& path, int error) {
    return AppError(QStringLiteral("Cannot open file \"%1\". %2").arg(path, ErrorText(error)));
}

AppError NotRegular(const QString& path) {
    return AppError(QStringLiteral("\"%1\" is not a regular file").arg(path));
}
} // namespace

QString SettingsFilePath() {
    return SettingsFilePathFor(QCoreApplication::applicationFilePath());
}

QString SettingsFilePathFor(const QString& programPath) {
    const QFileInfo program(programPath);
    const QString fileName = program.completeBaseName() + QStringLiteral(".ini");
    // Installed, the program finds its data in ../share/vexmorn-alarm (as the sounds are looked
    // up). Such a program never writes beside itself, even where it could (root in /usr/bin):
    // the file would belong to no one, and removing the package would leave it behind.
    const bool installed =
        QFileInfo(program.dir().filePath(QStringLiteral("../share/vexmorn-alarm"))).isDir();
    if (!installed && QFileInfo(program.absolutePath()).isWritable())
        return program.dir().filePath(fileName);
    // The base-directory rules: a relative XDG_CONFIG_HOME is invalid and is ignored.
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QDir config(QDir::isAbsolutePath(configured)
                          ? configured
                          : QDir::homePath() + QStringLiteral("/.config"));
    return config.filePath(QStringLiteral("vexmorn-alarm/") + fileName);
}

std::optional<QString> ReadSettingsFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    // Nothing to be found there counts as no file yet.
    if (::stat(name.constData(), &info) != 0)
        return std::nullopt;
    // Anything else may block the open (a FIFO), never end (a device) or not be text at all.
    if (!S_ISREG(info.st_mode))
        throw NotRegular(path);
    // The name may be swapped between the look and the open: never block, and look again.
    const FileDescriptor descriptor(
        ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!descriptor.valid())
        throw CannotOpen(path, errno);
    if (::fstat(descriptor.get(), &info) != 0)
        throw CannotOpen(path, errno);
    if (!S_ISREG(info.st_mode))
        throw NotRegular(path);

    QFile file;
    if (!file.open(descriptor.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        throw AppError(QStringLiteral("Cannot open file \"%1\". %2").arg(path, file.errorString()));
    const QByteArray bytes = file.read(SettingsReadLimit);
    QString text = QString::fromLocal8Bit(bytes);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

void WriteSettingsFile(const QString& path, const QString& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    const QByteArray bytes = text.toLocal8Bit();
    // The explicit flush matters: commit() ignores a failing last flush (a full disk) and would
    // put the truncated file in place of the old one.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush() ||
        !file.commit())
        throw AppError(
            QStringLiteral("Cannot create file \"%1\". %2").arg(path, file.errorString()));
}

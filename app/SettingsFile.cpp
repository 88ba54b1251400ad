#include "app/SettingsFile.h"

#include "app/ErrorReport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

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
    const QDir config(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    return config.filePath(QStringLiteral("vexmorn-alarm/") + fileName);
}

std::optional<QString> ReadSettingsFile(const QString& path) {
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("Cannot open file \"%1\". %2").arg(path, file.errorString()));
    QString text = QString::fromLocal8Bit(file.readAll());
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

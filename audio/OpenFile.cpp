#include "audio/OpenFile.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

namespace {
const QString Opener = QStringLiteral("xdg-open");

// The environment the program was given, as the kernel keeps it from the start: not the
// changes the program made to its own for Qt (the platform, a session bus address that did
// not answer), which are no business of the programs it opens.
QProcessEnvironment GivenEnvironment() {
    QFile given(QStringLiteral("/proc/self/environ"));
    if (!given.open(QIODevice::ReadOnly))
        return QProcessEnvironment::systemEnvironment();
    QProcessEnvironment environment;
    for (const QByteArray& entry : given.readAll().split('\0')) {
        const qsizetype equals = entry.indexOf('=');
        if (equals > 0)
            environment.insert(QString::fromLocal8Bit(entry.left(equals)),
                               QString::fromLocal8Bit(entry.mid(equals + 1)));
    }
    return environment;
}
} // namespace

void openLocalFile(const QString& fileName, QObject* context,
                   std::function<void(bool opened)> finished) {
    const auto report = [context, finished](bool opened) {
        if (finished)
            QTimer::singleShot(0, context, [finished, opened] { finished(opened); });
    };
    // The desktop's opener may well accept a file that is gone and then fail out of sight.
    if (fileName.isEmpty() || !QFileInfo::exists(fileName)) {
        report(false);
        return;
    }
    auto* process = new QProcess(context);
    // Its complaints are the user's best clue; its output is nobody's business, and it reads
    // nothing.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessEnvironment(GivenEnvironment());
    QObject::connect(process, &QProcess::finished, process,
                     [process, report](int exitCode, QProcess::ExitStatus status) {
                         report(status == QProcess::NormalExit && exitCode == 0);
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, report](QProcess::ProcessError error) {
                         // A start that failed never finishes.
                         if (error != QProcess::FailedToStart)
                             return;
                         report(false);
                         process->deleteLater();
                     });
    // An absolute path, so that no name is ever taken for one of the opener's options.
    process->start(Opener, {QFileInfo(fileName).absoluteFilePath()});
}

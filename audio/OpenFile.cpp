#include "audio/OpenFile.h"

#include <QFileInfo>
#include <QProcess>
#include <QTimer>

namespace {
const QString Opener = QStringLiteral("xdg-open");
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

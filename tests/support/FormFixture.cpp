/*
 * Builds the window from the fixture's own clock, audio and folders, then drives it by hand;
 * create() must come before tick(), which uses the window.
 */
#include "FormFixture.h"

#include <QFile>
#include <QTimer>

namespace {
void WriteFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}
} // namespace

TForm1& FormFixture::create(const std::optional<QByteArray>& settings) {
    if (settings)
        WriteFile(settingsPath(), *settings);
    // This state lives outside the fixture, so it is reset before each new window is constructed.
    Alarm = AlarmState{};
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    form = std::make_unique<TForm1>(audio, clock, settingsPath());
    form->Timer1->stop();
    form->Timer2->stop();
    return *form;
}

QString FormFixture::createFile(const QString& name) const {
    const QString path = folder.filePath(name);
    WriteFile(path, QByteArray());
    return path;
}

void FormFixture::tick() {
    clock.advance(4);
    form->Timer2Timer();
}

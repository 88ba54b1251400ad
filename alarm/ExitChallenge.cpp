// Leaving the program: before the first ring at once, afterwards only with a typed-back code.
#include "app/ErrorReport.h"
#include "app/SettingsFile.h"
#include "app/Unit1.h"
#include "audio/AudioBackend.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QTimer>

namespace {
constexpr int ExitCodeLength = 5;

QString MakeExitCode() {
    QString code;
    for (int i = 0; i < ExitCodeLength; ++i)
        code += QChar(u'A' + QRandomGenerator::global()->bounded(26));
    return code;
}

// Capitals for a to z only, so that no other letter can turn into one of the code's.
QString AsciiUpperCase(QString text) {
    for (QChar& c : text) {
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - u'a' + u'A');
    }
    return text;
}
} // namespace

void TForm1::FormClose(CloseAction& action) {
    if (Button1->isEnabled())
        Button1Click();
    if (Edit1->isEnabled()) {
        QCoreApplication::quit();
        return;
    }

    const QString code = MakeExitCode();
    const QString answer = QInputDialog::getText(
        this, QStringLiteral("Check"), QStringLiteral("Enter this password to exit: ") + code);
    if (AsciiUpperCase(answer) != code) {
        action = CloseAction::None;
        // A ring that began under the prompt: the answer may well have been meant for Snooze.
        // Out of sight it would ramp on with Snooze out of reach, so the window stays up.
        if (Button1->isEnabled()) {
            Button1->setFocus();
            return;
        }
        showMinimized();
        return;
    }

    // The user is let out whatever happens next: no more rings, and a ring that began under
    // the prompt is silenced first, as the close request silences one.
    Timer2->stop();
    if (Button1->isEnabled())
        Button1Click();
    const QString settings = Edit1->text() + QStringLiteral("\r\n") + Edit2->text();
    Memo1->setPlainText(settings);
    try {
        WriteSettingsFile(settingsPath_, settings);
    } catch (const AppError& error) {
        // Another try would fail the same way and keep the user in: say what was lost, and end.
        ShowErrorReport(this, QStringLiteral("The alarm time was not saved. ") + error.message());
        RestoreSavedVolume();
        return;
    }
    QMessageBox::information(this, windowTitle(), QStringLiteral("Buongiorno! :)"));
    RestoreSavedVolume();
}

void TForm1::RestoreSavedVolume() {
    // Before the first ring nothing was saved, and nothing has changed the volume.
    if (Edit1->isEnabled())
        return;
    // Kept when the output cannot be written now: the next start puts the volume back then.
    if (audio_.RestoreVolumeLevels(Alarm.SavedVolume)) {
        volumeHeld_ = false;
        volumeRecord_.Remove();
    }
}

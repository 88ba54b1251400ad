#include "app/Clock.h"
#include "app/CommandLine.h"
#include "app/SettingsFile.h"
#include "app/TerminationSignals.h"
#include "app/Unit1.h"
#include "audio/AlsaBackend.h"
#include "desktop/SingleInstance.h"

#include <QApplication>
#include <QScreen>
#include <QSessionManager>
#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication::setApplicationVersion(QStringLiteral(VEXMORN_VERSION));
    CommandLine commandLine;
    commandLine.AnswerHelpOrVersion(argc, argv);
    // First, so that the sound server connection is made while Qt starts. It only opens the
    // mixer: nothing reads or sets the volume before the window exists.
    AlsaBackend audio;
    QApplication application(argc, argv);
    if (!commandLine.AcceptRest(QCoreApplication::arguments()))
        return 1;

    // Before the window: a second copy would ring beside the first and fight over the volume.
    SingleInstance instance;
    if (!instance.claim()) {
        std::fputs("vexmorn-alarm: already running; its window was brought to the front\n", stderr);
        return 0;
    }
    TerminationSignals termination;

    const SystemClock clock;
    TForm1 Form1(audio, clock, SettingsFilePath());

    // Logout, shutdown or Ctrl+C after a ring: leave the user's volume as it was found. The
    // ring is silenced first, so that none of it is heard at that volume.
    QObject::connect(&termination, &TerminationSignals::received, &Form1, [&audio, &Form1] {
        audio.PlaySound(StopRequest, PlayMode::Synchronous);
        Form1.RestoreSavedVolume();
    });
    QObject::connect(&instance, &SingleInstance::showRequested, &Form1,
                     [&Form1] { BringToFront(Form1); });

    // The session asking the program to quit is one more close request, which the exit
    // challenge may refuse.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &Form1,
                     [&Form1](QSessionManager& manager) {
                         if (manager.allowsInteraction()) {
                             if (!Form1.close())
                                 manager.cancel();
                             manager.release();
                         }
                     });

    // A signal during start-up ended its error report; the end it asked for is this.
    if (termination.ending())
        return 0;
    if (const QScreen* screen = Form1.screen())
        Form1.move(screen->availableGeometry().center() - Form1.rect().center());
    Form1.show();
    return QApplication::exec();
}

#include "app/Clock.h"
#include "app/SettingsFile.h"
#include "app/Unit1.h"
#include "audio/SystemAudio.h"

#include <QApplication>
#include <QScreen>
#include <QSessionManager>

int main(int argc, char* argv[]) {
    // First, so that the sound server connection is made while Qt starts.
    SystemAudio audio;
    QApplication application(argc, argv);

    const SystemClock clock;
    TForm1 Form1(audio, clock, SettingsFilePath());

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

    if (const QScreen* screen = Form1.screen())
        Form1.move(screen->availableGeometry().center() - Form1.rect().center());
    Form1.show();
    return QApplication::exec();
}

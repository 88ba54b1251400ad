#include "app/Clock.h"
#include "app/SettingsFile.h"
#include "app/Unit1.h"
#include "audio/AlsaBackend.h"
#include "desktop/ResumeWatcher.h"
#include "desktop/SleepInhibitor.h"

#include <QApplication>
#include <QScreen>
#include <QSessionManager>
#include <cstdio>

int main(int argc, char* argv[]) {
    // First, so that the sound server connection is made while Qt starts.
    AlsaBackend audio;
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

    // After the window, and nothing waits for an answer: the desktop's services may be
    // missing or slow, and the alarm must not depend on them.
    SleepInhibitor inhibitor(QDBusConnection::sessionBus(), QDBusConnection::systemBus());
    // The program runs on as before; the user who starts it from a terminal learns why the
    // machine may still suspend.
    QObject::connect(&inhibitor, &SleepInhibitor::notHeld, &inhibitor, [](const QString& why) {
        std::fprintf(stderr, "vexmorn-alarm: suspend is not held off: %s\n", qUtf8Printable(why));
    });
    const auto alarmReason = [](const QString& time) {
        return QStringLiteral("Alarm at %1").arg(time);
    };
    inhibitor.setReason(alarmReason(Form1.AlarmTimeText()));
    QObject::connect(
        &Form1, &TForm1::alarmTimeChanged, &inhibitor,
        [&inhibitor, alarmReason](const QString& time) { inhibitor.setReason(alarmReason(time)); });
    const ResumeWatcher resume(QDBusConnection::systemBus());
    QObject::connect(&resume, &ResumeWatcher::resumed, &Form1, &TForm1::RunWatcherNow);

    return QApplication::exec();
}

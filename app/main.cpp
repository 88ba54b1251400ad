#include "app/Clock.h"
#include "app/CommandLine.h"
#include "app/SettingsFile.h"
#include "app/TerminationSignals.h"
#include "app/Unit1.h"
#include "audio/SystemAudio.h"
#include "desktop/ResumeWatcher.h"
#include "desktop/RingNotification.h"
#include "desktop/SingleInstance.h"
#include "desktop/SleepInhibitor.h"

#include <QApplication>
#include <QScreen>
#include <QSessionManager>
#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication::setApplicationVersion(QStringLiteral(VEXMORN_VERSION));
    CommandLine commandLine;
    commandLine.AnswerHelpOrVersion(argc, argv);
    // First, so that the sound server connection is made while Qt starts.
    SystemAudio audio;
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
    QObject::connect(&instance, &SingleInstance::showRequested, &Form1, &TForm1::BringToFront);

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
    inhibitor.follow(Form1);
    QObject::connect(
        &Form1, &TForm1::alarmTimeChanged, &inhibitor,
        [&inhibitor, alarmReason](const QString& time) { inhibitor.setReason(alarmReason(time)); });
    // Seen where the window cannot take the focus, and on the lock screen.
    RingNotification notification(QDBusConnection::sessionBus());
    notification.follow(Form1);
    const ResumeWatcher resume(QDBusConnection::systemBus());
    QObject::connect(&resume, &ResumeWatcher::resumed, &Form1, &TForm1::RunWatcherNow);

    return QApplication::exec();
}

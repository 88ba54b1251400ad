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
#include <algorithm>
#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
    QCoreApplication::setApplicationVersion(QStringLiteral(VEXMORN_VERSION));
    CommandLine commandLine;
    commandLine.AnswerHelpOrVersion(argc, argv);
    // First, so that the sound server connection is made while Qt starts.
    SystemAudio audio;
    // X11 first, through Xwayland on a Wayland desktop: there the window is centred, a
    // second start and the notification can bring it up, and the package needs no Wayland
    // plugin; native Wayland where there is no X server. A choice of the user's own
    // (QT_QPA_PLATFORM, -platform) stands. Programs the alarm opens do not inherit ours.
    const bool platformChosen = qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ||
                                std::any_of(argv + 1, argv + argc, [](const char* argument) {
                                    return std::strcmp(argument, "-platform") == 0 ||
                                           std::strcmp(argument, "--platform") == 0;
                                });
    if (!platformChosen)
        qputenv("QT_QPA_PLATFORM", "xcb;wayland");
    QApplication application(argc, argv);
    if (!platformChosen)
        qunsetenv("QT_QPA_PLATFORM");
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
                     [&Form1] { Form1.BringToFront(QString()); });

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
    // A Wayland client cannot place its window: the compositor does.
    if (const QScreen* screen = Form1.screen();
        screen != nullptr && !QGuiApplication::platformName().startsWith(u"wayland"))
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

#include "app/Clock.h"
#include "app/CommandLine.h"
#include "app/DesktopServices.h"
#include "app/PlatformStart.h"
#include "app/SettingsFile.h"
#include "app/TerminationSignals.h"
#include "app/Unit1.h"
#include "audio/SystemAudio.h"
#include "desktop/BusConnections.h"
#include "desktop/LaunchToken.h"
#include "desktop/SingleInstance.h"
#include "desktop/WakeAlarm.h"

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QScreen>
#include <QSessionManager>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

int main(int argc, char* argv[]) {
    // A write to a closed terminal or pipe is no reason to miss an alarm.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication::setApplicationVersion(QStringLiteral(VEXMORN_VERSION));
    if (const std::optional<int> status = CommandLine::AnswerBeforeWindow(argc, argv))
        return *status;
    // The environment is changed only here, before any thread starts (libpulse's, Qt's, the
    // buses'): setenv beside a thread that reads the environment is undefined. Programs the
    // alarm opens get the environment the program was started with.
    // X11 first, through Xwayland on a Wayland desktop: there the window is centred and a
    // second start and the notification can bring it up; native Wayland where there is no X
    // server. A choice of the user's own (QT_QPA_PLATFORM, -platform) stands.
    const bool userChosen = qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ||
                            std::any_of(argv + 1, argv + argc, [](const char* argument) {
                                return std::strcmp(argument, "-platform") == 0 ||
                                       std::strcmp(argument, "--platform") == 0;
                            });
    const QByteArray platform = userChosen ? QByteArray() : PlatformStart::SessionPlatform();
    if (!platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform);
    // Qt's plugins would take the launcher's token out of the environment later, mid-run.
    const LaunchToken launch = LaunchToken::Take();
    // A session bus daemon that answers does so within milliseconds; one that does not may
    // hold up the start this long, and Qt's own use of it is then turned off.
    const QString sessionBusAddress = BusConnections::settleSessionAddress(1000);
    // Then at once, so that the sound server connection is made while Qt starts; and so is the
    // font configuration, which the window's first text would otherwise wait for (a few
    // milliseconds of reading it and its caches; fontconfig is safe to use from any thread).
    std::jthread fontConfiguration([] { FcInit(); });
    SystemAudio audio;
    std::optional<PlatformStart> platformStart(std::in_place);
    QApplication application(argc, argv);
    platformStart.reset();
    // The window's font, as the application's: the window's controls lay out their texts as
    // they are made, in the application's font, before the window gives them their own, which
    // would load the desktop's own font for that alone (half a MiB of memory). Its dialogs
    // use it too.
    QApplication::setFont(TForm1::WindowFont(11));
    // As early as can be: an exit() inside Qt (the display gone) is then announced before any
    // of Qt's own clean-up at exit.
    TerminationSignals termination;

    // Before the window: a second copy would ring beside the first and fight over the volume.
    SingleInstance instance;
    if (!instance.claim(launch.forRunningCopy())) {
        const QString answer = instance.answer();
        if (answer.isEmpty())
            std::fputs("vexmorn-alarm: already running, but it does not answer\n", stderr);
        else
            std::fprintf(stderr, "vexmorn-alarm: already running; %s\n", qPrintable(answer));
        return 0;
    }

    // Reached on threads of their own while the window is made.
    const BusConnections buses(sessionBusAddress);
    // Qt uses it as the window first shows, as if it had read it itself.
    launch.giveStartupIdToQt();

    fontConfiguration.join();
    const SystemClock clock;
    TForm1 Form1(audio, clock, SettingsFilePath());

    // Logout, shutdown, Ctrl+C or the display gone after a ring: leave the user's volume as it
    // was found. The ring is silenced first, so that none of it is heard at that volume.
    QObject::connect(&termination, &TerminationSignals::received, &Form1, [&audio, &Form1] {
        audio.PlaySound(StopRequest, PlayMode::Synchronous);
        Form1.RestoreSavedVolume();
    });
    // The answer says what really happened: whether the desktop gave the window the focus,
    // and where it did not, what the person sees, and what brings the window up then.
    instance.setShowHandler([&Form1](const QString& token, const SingleInstance::Reply& reply) {
        Form1.BringToFront(token, [&Form1, reply](bool focused) {
            if (focused)
                reply(QStringLiteral("its window was brought to the front"));
            else if (Form1.IsMarkedForAttention())
                reply(QStringLiteral("the desktop kept the focus elsewhere; its window is marked "
                                     "for attention"));
            else
                reply(QStringLiteral("its window could not be brought up: this desktop lets no "
                                     "program ask for that; bring it up yourself"));
        });
    });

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
    // Natively on Wayland the launcher's token goes with the first show, as Qt would send it.
    Form1.UseLaunchToken(launch.activationToken);

    // The machine is woken for the alarm without waiting for any bus.
    WakeAlarm wake(WakeAlarm::FindHelper(QCoreApplication::applicationDirPath()), clock);
    ConnectWakeAlarm(Form1, wake);

    // The desktop's services come once the buses answer, or never: the alarm must not depend
    // on them.
    std::unique_ptr<DesktopServices> services;
    const auto startServices = [&] {
        services = std::make_unique<DesktopServices>(Form1, buses);
        GiveWakeAlarmBuses(wake, buses, *services);
    };
    // The start-up's error report runs an event loop, in which the buses may have come.
    if (buses.isReady())
        startServices();
    else
        QObject::connect(&buses, &BusConnections::ready, &Form1, startServices);

    const int status = QApplication::exec();
    // One bound for the whole end, however many services wait on a frozen session: the wake-up
    // is disarmed first, its helper ending while the others wait.
    const QDeadlineTimer end(DesktopServices::EndTimeoutMs);
    wake.endBy(end);
    if (services)
        services->endBy(end);
    return status;
}

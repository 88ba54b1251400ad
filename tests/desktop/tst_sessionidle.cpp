// Whether the person is away, as the desktop tells it: a compositor the test plays with the
// idle protocols of each case, a compositor that never answers, and GNOME's idle monitor as
// python3-dbusmock plays it on the rig's session bus (rig/with-dbus.sh).
#include "desktop/SessionIdle.h"

#include "ListeningSocket.h"
#include "ext-idle-notify-v1-server-protocol.h"
#include "idle-server-protocol.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>
#include <wayland-server.h>

namespace {
// Plays the desktop's side of idle detection and checks what DesktopIdle makes of it. Compositor
// runs a small Wayland server on its own thread: requests from the client set its records and its
// list of watches, and setIdle passes a state through an atomic that the thread turns into idle or
// resumed events. Ask turns the callback interface into a text that the cases compare. The D-Bus
// cases script a mock monitor process first and ask afterwards. WAYLAND_DISPLAY decides which
// compositor a case meets, so it is set before DesktopIdle is made.
const QString MonitorService = QStringLiteral("org.gnome.Mutter.IdleMonitor");
const QString MonitorPath = QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core");

// A compositor of the test's own, on a thread: a seat and the idle protocols the case offers.
// It records what the client asks for and tells every idle watch the seat's state.
class Compositor {
public:
    // The globals are created before the thread starts, so a client sees the full set from its
    // first look, and the display is never touched by two threads at once.
    Compositor(const QString& socket, bool standard, bool kde) : display_(wl_display_create()) {
        wl_display_add_socket_fd(display_, ListeningSocket(socket));
        wl_global_create(display_, &wl_seat_interface, 1, this, bindSeat);
        if (standard)
            wl_global_create(display_, &ext_idle_notifier_v1_interface, 1, this, bindStandard);
        if (kde)
            wl_global_create(display_, &org_kde_kwin_idle_interface, 1, this, bindKde);
        thread_ = std::thread([this] {
            wl_event_loop* loop = wl_display_get_event_loop(display_);
            int told = 0;
            while (!stop_) {
                // Waits at most 10 ms, so a change of stop_ or idle_ is noticed soon even when no
                // client sends anything.
                wl_event_loop_dispatch(loop, 10);
                // Tells changes alone: told starts at 0 like idle_, so nothing is sent before the
                // first setIdle. A watch made after a change hears of the next one.
                if (const int idle = idle_; idle != told) {
                    told = idle;
                    for (wl_resource* watch : watches_) {
                        // One list holds both kinds of watch; interface and implementation
                        // together tell them apart, so each gets the event of its own protocol.
                        if (wl_resource_instance_of(watch, &ext_idle_notification_v1_interface,
                                                    &NotificationImpl))
                            idle > 0 ? ext_idle_notification_v1_send_idled(watch)
                                     : ext_idle_notification_v1_send_resumed(watch);
                        else
                            idle > 0 ? org_kde_kwin_idle_timeout_send_idle(watch)
                                     : org_kde_kwin_idle_timeout_send_resumed(watch);
                    }
                }
                // Events wait in the client's buffer until flushed; without this the client would
                // not hear of the change.
                wl_display_flush_clients(display_);
            }
        });
    }
    // The order matters: the thread must have ended before the display is touched from here.
    // Destroying the clients destroys their watches, which runs forget, so watches_ must still
    // exist then.
    ~Compositor() {
        stop_ = true;
        thread_.join();
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
    }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // "standard 15000", "kde 15000": the idle watches asked for, with their timeouts.
    QString asked() const {
        // A timeout of 0 stands for "not asked". A client that used both protocols would give
        // "standard 15000,kde 15000", which matches no expected text.
        QStringList asked;
        if (const int ms = standardTimeout_)
            asked << QStringLiteral("standard %1").arg(ms);
        if (const int ms = kdeTimeout_)
            asked << QStringLiteral("kde %1").arg(ms);
        return asked.join(u',');
    }
    // Uses 1 and -1 so that both states differ from the initial 0. The thread sees the latest
    // value, so two quick calls may be told as one.
    void setIdle(bool idle) { idle_ = idle ? 1 : -1; }

private:
    // Works for the resources made here because each carries the Compositor as its user data.
    static Compositor& self(wl_resource* resource) {
        return *static_cast<Compositor*>(wl_resource_get_user_data(resource));
    }
    static void destroyResource(wl_client* /*client*/, wl_resource* resource) {
        wl_resource_destroy(resource);
    }
    // Runs when a watch is destroyed, by request or because its client went away; without it the
    // loop would send to a freed resource.
    static void forget(wl_resource* watch) {
        auto& watches = self(watch).watches_;
        watches.erase(std::remove(watches.begin(), watches.end(), watch), watches.end());
    }
    // Called from request handlers, so on the compositor's thread, which is also the one that
    // walks watches_.
    void watch(wl_client* client, const wl_interface* interface, const void* implementation,
               uint32_t id) {
        wl_resource* watch = wl_resource_create(client, interface, 1, id);
        wl_resource_set_implementation(watch, implementation, this, forget);
        watches_.push_back(watch);
    }
    // The seat is there to be named in idle requests. It has no handlers, so a client must make no
    // request of the seat itself.
    static void bindSeat(wl_client* client, void* data, uint32_t version, uint32_t id) {
        wl_resource_set_implementation(
            wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id), nullptr,
            data, nullptr);
    }
    static void bindStandard(wl_client* client, void* data, uint32_t version, uint32_t id) {
        wl_resource_set_implementation(wl_resource_create(client, &ext_idle_notifier_v1_interface,
                                                          static_cast<int>(version), id),
                                       &NotifierImpl, data, nullptr);
    }
    static void bindKde(wl_client* client, void* data, uint32_t version, uint32_t id) {
        wl_resource_set_implementation(
            wl_resource_create(client, &org_kde_kwin_idle_interface, static_cast<int>(version), id),
            &KdeIdleImpl, data, nullptr);
    }
    static void getNotification(wl_client* client, wl_resource* notifier, uint32_t id,
                                uint32_t timeout, wl_resource* /*seat*/) {
        self(notifier).standardTimeout_ = static_cast<int>(timeout);
        self(notifier).watch(client, &ext_idle_notification_v1_interface, &NotificationImpl, id);
    }
    // KDE's request has the seat before the timeout, the standard one the timeout before the seat.
    static void getTimeout(wl_client* client, wl_resource* idle, uint32_t id, wl_resource* /*seat*/,
                           uint32_t timeout) {
        self(idle).kdeTimeout_ = static_cast<int>(timeout);
        self(idle).watch(client, &org_kde_kwin_idle_timeout_interface, &TimeoutImpl, id);
    }
    static void simulateActivity(wl_client* /*client*/, wl_resource* /*timeout*/) {}

    // Newer versions of the protocol add requests this compositor leaves empty.
    static constexpr struct ext_idle_notifier_v1_interface NotifierImpl = [] {
        // The word struct is needed: the protocol header uses the same name for the wl_interface
        // variable. The empty braces leave unset handlers null.
        struct ext_idle_notifier_v1_interface impl {};
        impl.destroy = destroyResource;
        impl.get_idle_notification = getNotification;
        return impl;
    }();
    static constexpr struct ext_idle_notification_v1_interface NotificationImpl { destroyResource };
    static constexpr struct org_kde_kwin_idle_interface KdeIdleImpl { getTimeout };
    static constexpr struct org_kde_kwin_idle_timeout_interface TimeoutImpl {
        destroyResource, simulateActivity
    };

    wl_display* display_;
    // Belongs to the compositor's thread until the destructor has joined it, hence no lock.
    std::vector<wl_resource*> watches_;
    std::atomic<bool> stop_{false};
    // 0 until the first setIdle, then 1 for idle or -1 for active.
    std::atomic<int> idle_{0};
    // Written by the compositor's thread and read by the test's through asked(), hence atomic; so
    // is kdeTimeout_.
    std::atomic<int> standardTimeout_{0};
    std::atomic<int> kdeTimeout_{0};
    std::thread thread_;
};

QString Said(std::optional<bool> away) {
    return !away   ? QStringLiteral("not known")
           : *away ? QStringLiteral("away")
                   : QStringLiteral("present");
}

// Asks, and waits for the answer: "away", "present", "not known", or "" while none came.
QString Ask(SessionIdle& idle, QObject& context) {
    // Shared with the callback, which may still run after the wait has given up and this function
    // has returned. Said never gives an empty text, so empty means no answer yet.
    auto answer = std::make_shared<QString>();
    idle.askAway(&context, [answer](std::optional<bool> away) { *answer = Said(away); });
    return QTest::qWaitFor([&answer] { return !answer->isEmpty(); }, 3000) ? *answer : QString();
}

// Blocks until the mock replies, so the new behaviour is in place before the case asks its
// question.
QDBusMessage MockCall(const QString& method, const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        MonitorService, MonitorPath, QStringLiteral("org.freedesktop.DBus.Mock"), method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call);
}

// GNOME's idle monitor answers `idleMs`.
void MonitorAnswers(const QString& idleMs) {
    MockCall(QStringLiteral("AddMethod"), {MonitorService, QStringLiteral("GetIdletime"), QString(),
                                           QStringLiteral("t"), QStringLiteral("ret = ") + idleMs});
}
} // namespace

// The mock monitor and the folder for sockets serve the whole run; compositors and DesktopIdle
// objects are made anew in each case.
class SessionIdleTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void compositorTells_data();
    void compositorTells();
    void silentCompositorHoldsUpNothing();
    void gnomeTells_data();
    void gnomeTells();
    void questionOutlivesItsAsker();

private:
    QTemporaryDir folder_;
    QProcess monitor_;
};

void SessionIdleTest::initTestCase() {
    QVERIFY(folder_.isValid());
    monitor_.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                    MonitorService, MonitorPath, MonitorService});
    QVERIFY(monitor_.waitForStarted());
    // A started process is not yet on the bus: Python has to load and claim the name first.
    QTRY_VERIFY_WITH_TIMEOUT(
        QDBusConnection::sessionBus().interface()->isServiceRegistered(MonitorService), 10000);
}

void SessionIdleTest::cleanupTestCase() {
    monitor_.terminate();
    monitor_.waitForFinished();
}

// Runs before every data row too, so a socket path set by one case does not reach the next.
void SessionIdleTest::init() {
    // No compositor but the case's, and no X server (the offscreen platform).
    qputenv("WAYLAND_DISPLAY", folder_.filePath(QStringLiteral("none")).toUtf8());
}

void SessionIdleTest::compositorTells_data() {
    QTest::addColumn<bool>("standard");
    QTest::addColumn<bool>("kde");
    QTest::addColumn<QString>("asked");
    // sway 1.10; KWin 6 offers both; sway 1.7 and KWin 5 KDE's alone.
    QTest::newRow("standard only") << true << false << QStringLiteral("standard 15000");
    // With both on offer the client must ask through the standard protocol and leave KDE's alone.
    QTest::newRow("both") << true << true << QStringLiteral("standard 15000");
    QTest::newRow("KDE's only") << false << true << QStringLiteral("kde 15000");
    QTest::newRow("neither") << false << false << QString();
}

void SessionIdleTest::compositorTells() {
    QFETCH(bool, standard);
    QFETCH(bool, kde);
    QFETCH(QString, asked);
    // The row's name becomes the socket's file name, so each row has its own. libwayland takes an
    // absolute path in WAYLAND_DISPLAY as it is.
    const QString socket = folder_.filePath(QString::fromLatin1(QTest::currentDataTag()));
    // Declared before idle and so destroyed after it: the client leaves while the compositor still
    // serves.
    Compositor compositor(socket, standard, kde);
    qputenv("WAYLAND_DISPLAY", socket.toUtf8());
    QObject context;
    // Without a session bus: GNOME's monitor cannot answer either.
    DesktopIdle idle{QDBusConnection(QString())};
    if (asked.isEmpty()) {
        // There is no event to wait for when nothing should be asked, so the client gets a fixed
        // time in which it could have.
        QTest::qWait(300);
        QCOMPARE(compositor.asked(), QString());
        QCOMPARE(Ask(idle, context), QStringLiteral("not known"));
        return;
    }
    // Waits until the watch exists, since a change of state is told to the watches present at that
    // moment.
    QTRY_COMPARE(compositor.asked(), asked);
    QTRY_COMPARE(Ask(idle, context), QStringLiteral("present"));
    compositor.setIdle(true);
    // Each retry asks anew: the event crosses a thread and a socket, so the first answers may
    // still be "present".
    QTRY_COMPARE(Ask(idle, context), QStringLiteral("away"));
    compositor.setIdle(false);
    QTRY_COMPARE(Ask(idle, context), QStringLiteral("present"));
}

void SessionIdleTest::silentCompositorHoldsUpNothing() {
    // Accepts the connection (the backlog does) and never answers.
    const QString socket = folder_.filePath(QStringLiteral("silent"));
    const int listening = ListeningSocket(socket);
    qputenv("WAYLAND_DISPLAY", socket.toUtf8());
    QObject context;
    {
        auto idle = std::make_unique<DesktopIdle>(QDBusConnection(QString()));
        // "not known" has to arrive as an answer; a question left hanging would give an empty text
        // after 3 seconds.
        QCOMPARE(Ask(*idle, context), QStringLiteral("not known"));
        QTest::qWait(200);
        QCOMPARE(Ask(*idle, context), QStringLiteral("not known"));
    }
    ::close(listening);
}

void SessionIdleTest::gnomeTells_data() {
    QTest::addColumn<QString>("idleMs");
    QTest::addColumn<QString>("said");
    QTest::newRow("typing") << QStringLiteral("3000") << QStringLiteral("present");
    QTest::newRow("away") << QStringLiteral("20000") << QStringLiteral("away");
    // One more than a signed 64-bit number holds. Read as signed, this row would be -2^63 and the
    // next -1, which could pass for recent activity.
    QTest::newRow("2^63 ms") << QStringLiteral("9223372036854775808")
                             << QStringLiteral("not known");
    QTest::newRow("2^64-1 ms") << QStringLiteral("18446744073709551615")
                               << QStringLiteral("not known");
}

// No compositor is reachable here, as init points WAYLAND_DISPLAY at a socket that does not exist,
// so the answer has to come from the bus.
void SessionIdleTest::gnomeTells() {
    QFETCH(QString, idleMs);
    QFETCH(QString, said);
    MonitorAnswers(idleMs);
    QObject context;
    DesktopIdle idle(QDBusConnection::sessionBus());
    QCOMPARE(Ask(idle, context), said);
}

void SessionIdleTest::questionOutlivesItsAsker() {
    MonitorAnswers(QStringLiteral("20000"));
    QObject context;
    auto answer = std::make_shared<QString>();
    const auto pid = static_cast<pid_t>(
        QDBusConnection::sessionBus().interface()->servicePid(MonitorService).value());
    // Guards the signals below: kill with pid 0 would stop the test's own process group.
    QVERIFY(pid > 0);
    ::kill(pid, SIGSTOP);
    {
        // The services are made anew (the portal came back) while the question is out.
        DesktopIdle idle(QDBusConnection::sessionBus());
        // The monitor is stopped, so no reply can come before idle is destroyed at the closing
        // brace. The context and the shared answer live on, and the reply sent after SIGCONT must
        // still reach the callback.
        idle.askAway(&context, [answer](std::optional<bool> away) { *answer = Said(away); });
    }
    ::kill(pid, SIGCONT);
    QTRY_COMPARE(*answer, QStringLiteral("away"));
}

QTEST_MAIN(SessionIdleTest)
#include "tst_sessionidle.moc"

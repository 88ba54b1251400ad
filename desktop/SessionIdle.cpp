#include "desktop/SessionIdle.h"

#include "app/FileDescriptor.h"
// Made by wayland-scanner from wayland-protocols and plasma-wayland-protocols.
#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QGuiApplication>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <utility>
#include <wayland-client.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

namespace {
// GNOME's idle monitor answers within milliseconds; the ring does not wait longer than this.
constexpr int IdleMonitorTimeoutMs = 1000;
// Longer without input than any session lasts: an answer beyond it is no measurement.
constexpr quint64 LongestIdleMs = 10ULL * 366 * 24 * 3600 * 1000;

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};

// The X server's time without input when it keeps one (the screen saver extension; Xwayland
// has none), on Qt's own connection.
std::optional<std::chrono::milliseconds> XIdleTime() {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr)
        return std::nullopt;
    const xcb_query_extension_reply_t* extension =
        xcb_get_extension_data(connection, &xcb_screensaver_id);
    if (extension == nullptr || extension->present == 0)
        return std::nullopt;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const std::unique_ptr<xcb_screensaver_query_info_reply_t, FreeDeleter> info(
        xcb_screensaver_query_info_reply(connection, xcb_screensaver_query_info(connection, root),
                                         nullptr));
    if (!info)
        return std::nullopt;
    return std::chrono::milliseconds(info->ms_since_user_input);
}

// The compositor's socket as libwayland would find it; empty where there is none to try. A
// socket handed over in WAYLAND_SOCKET is for one connection only, Qt's.
std::string WaylandSocketPath() {
    if (qEnvironmentVariableIsSet("WAYLAND_SOCKET"))
        return {};
    QString name = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (name.isEmpty())
        name = QStringLiteral("wayland-0");
    if (QDir::isAbsolutePath(name))
        return name.toStdString();
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? std::string() : QDir(runtime).filePath(name).toStdString();
}

// Waits for `events` on `fd` or for anything on `stop`; false when stopped or failed.
bool WaitFor(int fd, short events, int stop) {
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    while (::poll(fds, 2, -1) == -1)
        if (errno != EINTR)
            return false;
    return fds[1].revents == 0;
}

// A connection to the compositor's socket that waits for nothing: connecting, too, may hang on
// a server that accepts nothing. -1 where there is none or `stop` came first.
FileDescriptor ConnectTo(const std::string& path, int stop) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return FileDescriptor();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return fd;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (errno != EINPROGRESS && errno != EAGAIN)
        return FileDescriptor();
    int error = 0;
    socklen_t length = sizeof error;
    if (!WaitFor(fd.get(), POLLOUT, stop) ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return FileDescriptor();
    return fd;
}

struct DisplayDeleter {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
} // namespace

// The compositor's idle protocol on a Wayland connection and a thread of its own: told when
// the seat has had no input for AwayAfter, and when input comes again. Until the compositor
// has told that much, and once it has gone, it is not known.
class DesktopIdle::WaylandIdle {
public:
    explicit WaylandIdle(std::string socketPath) : stop_(::eventfd(0, EFD_CLOEXEC)) {
        if (!socketPath.empty() && stop_.valid())
            thread_ = std::thread([this, path = std::move(socketPath)] { run(path); });
    }
    ~WaylandIdle() {
        if (!thread_.joinable())
            return;
        // The thread waits only in poll, which this ends at once.
        const std::uint64_t one = 1;
        while (::write(stop_.get(), &one, sizeof one) == -1 && errno == EINTR) {
        }
        thread_.join();
    }
    WaylandIdle(const WaylandIdle&) = delete;
    WaylandIdle& operator=(const WaylandIdle&) = delete;

    std::optional<bool> away() const {
        switch (state_.load()) {
        case State::Present:
            return false;
        case State::Away:
            return true;
        case State::Unknown:
            break;
        }
        return std::nullopt;
    }

private:
    enum class State { Unknown, Present, Away };

    // The thread's own: the globals it has heard of and the objects it has made of them.
    struct Session {
        ~Session() {
            if (notification != nullptr)
                ext_idle_notification_v1_destroy(notification);
            if (notifier != nullptr)
                ext_idle_notifier_v1_destroy(notifier);
            if (kdeTimeout != nullptr)
                org_kde_kwin_idle_timeout_release(kdeTimeout);
            if (kdeIdle != nullptr)
                org_kde_kwin_idle_destroy(kdeIdle);
            if (seat != nullptr)
                wl_seat_destroy(seat);
            if (registry != nullptr)
                wl_registry_destroy(registry);
        }
        WaylandIdle* owner = nullptr;
        wl_registry* registry = nullptr;
        // Names of the globals offered, 0 for none.
        std::uint32_t seatName = 0;
        std::uint32_t standardName = 0;
        std::uint32_t kdeName = 0;
        // The first burst of globals is in: all that the compositor offers from the start.
        bool settled = false;
        wl_seat* seat = nullptr;
        ext_idle_notifier_v1* notifier = nullptr;
        ext_idle_notification_v1* notification = nullptr;
        org_kde_kwin_idle* kdeIdle = nullptr;
        org_kde_kwin_idle_timeout* kdeTimeout = nullptr;
    };

    void run(const std::string& path) {
        FileDescriptor fd = ConnectTo(path, stop_.get());
        if (!fd.valid())
            return;
        // Takes the descriptor, also when it fails.
        const std::unique_ptr<wl_display, DisplayDeleter> display(
            wl_display_connect_to_fd(fd.release()));
        if (!display)
            return;
        Session session;
        session.owner = this;
        session.registry = wl_display_get_registry(display.get());
        wl_registry_add_listener(session.registry, &RegistryListener, &session);
        wl_callback* first = wl_display_sync(display.get());
        wl_callback_add_listener(first, &SettledListener, &session);
        for (;;) {
            if (wl_display_prepare_read(display.get()) != 0) {
                if (wl_display_dispatch_pending(display.get()) == -1)
                    break;
                continue;
            }
            wl_display_flush(display.get());
            if (!WaitFor(wl_display_get_fd(display.get()), POLLIN, stop_.get())) {
                wl_display_cancel_read(display.get());
                break;
            }
            // A compositor that went away tells nothing more.
            if (wl_display_read_events(display.get()) == -1 ||
                wl_display_dispatch_pending(display.get()) == -1)
                break;
        }
        state_ = State::Unknown;
    }

    // The standard protocol where the compositor offers it (KWin offers both), KWin's where
    // it is the only one; once the first globals are in and there is a seat (KWin makes one
    // with the first input device, maybe later).
    static void choose(Session& session) {
        if (!session.settled || session.seatName == 0 || session.notification != nullptr ||
            session.kdeTimeout != nullptr)
            return;
        const auto timeout = static_cast<std::uint32_t>(AwayAfter.count());
        if (session.seat == nullptr)
            session.seat = static_cast<wl_seat*>(
                wl_registry_bind(session.registry, session.seatName, &wl_seat_interface, 1));
        if (session.standardName != 0) {
            session.notifier = static_cast<ext_idle_notifier_v1*>(wl_registry_bind(
                session.registry, session.standardName, &ext_idle_notifier_v1_interface, 1));
            session.notification =
                ext_idle_notifier_v1_get_idle_notification(session.notifier, timeout, session.seat);
            ext_idle_notification_v1_add_listener(session.notification, &StandardListener,
                                                  session.owner);
        } else if (session.kdeName != 0) {
            session.kdeIdle = static_cast<org_kde_kwin_idle*>(wl_registry_bind(
                session.registry, session.kdeName, &org_kde_kwin_idle_interface, 1));
            session.kdeTimeout =
                org_kde_kwin_idle_get_idle_timeout(session.kdeIdle, session.seat, timeout);
            org_kde_kwin_idle_timeout_add_listener(session.kdeTimeout, &KdeListener, session.owner);
        } else {
            return;
        }
        session.owner->state_ = State::Present;
    }
    static void global(void* data, wl_registry* /*registry*/, uint32_t name, const char* interface,
                       uint32_t /*version*/) {
        auto& session = *static_cast<Session*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && session.seatName == 0)
            session.seatName = name;
        else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0)
            session.standardName = name;
        else if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0)
            session.kdeName = name;
        choose(session);
    }
    static void globalRemove(void* /*data*/, wl_registry* /*registry*/, uint32_t /*name*/) {}
    static void settledDone(void* data, wl_callback* callback, uint32_t /*serial*/) {
        wl_callback_destroy(callback);
        auto& session = *static_cast<Session*>(data);
        session.settled = true;
        choose(session);
    }
    static void idled(void* data) { static_cast<WaylandIdle*>(data)->state_ = State::Away; }
    static void resumed(void* data) { static_cast<WaylandIdle*>(data)->state_ = State::Present; }
    static void standardIdled(void* data, ext_idle_notification_v1* /*notification*/) {
        idled(data);
    }
    static void standardResumed(void* data, ext_idle_notification_v1* /*notification*/) {
        resumed(data);
    }
    static void kdeIdled(void* data, org_kde_kwin_idle_timeout* /*timeout*/) { idled(data); }
    static void kdeResumed(void* data, org_kde_kwin_idle_timeout* /*timeout*/) { resumed(data); }
    static constexpr wl_registry_listener RegistryListener{global, globalRemove};
    static constexpr wl_callback_listener SettledListener{settledDone};
    static constexpr ext_idle_notification_v1_listener StandardListener{standardIdled,
                                                                        standardResumed};
    static constexpr org_kde_kwin_idle_timeout_listener KdeListener{kdeIdled, kdeResumed};

    std::atomic<State> state_{State::Unknown};
    FileDescriptor stop_;
    std::thread thread_;
};

DesktopIdle::DesktopIdle(QDBusConnection sessionBus, QObject* parent)
    : QObject(parent), bus_(std::move(sessionBus)),
      wayland_(std::make_unique<WaylandIdle>(WaylandSocketPath())) {}

DesktopIdle::~DesktopIdle() = default;

std::optional<bool> DesktopIdle::AwayAfterIdleTime(quint64 idleMs) {
    if (idleMs > LongestIdleMs)
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<qint64>(idleMs)) >= AwayAfter;
}

void DesktopIdle::askAway(QObject* context, std::function<void(std::optional<bool> away)> answer) {
    if (const std::optional<bool> away = wayland_->away()) {
        answer(*away);
        return;
    }
    if (const std::optional<std::chrono::milliseconds> idle = XIdleTime()) {
        answer(*idle >= AwayAfter);
        return;
    }
    // Without a bus no answer would ever come.
    if (!bus_.isConnected()) {
        answer(std::nullopt);
        return;
    }
    // GNOME's; where nothing answers, it is not known. The question belongs to the asker, so
    // that it is answered also when this is replaced meanwhile (a new session bus).
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Mutter.IdleMonitor"),
        QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"));
    auto* watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(call, IdleMonitorTimeoutMs), context);
    connect(watcher, &QDBusPendingCallWatcher::finished, context,
            [answer = std::move(answer)](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<quint64> reply = *finished;
                answer(reply.isError() ? std::nullopt : AwayAfterIdleTime(reply.value()));
            });
}

#include "desktop/SessionIdle.h"

#include "idle-client-protocol.h" // made by wayland-scanner from plasma-wayland-protocols

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <wayland-client.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

namespace {
// GNOME's idle monitor answers within milliseconds; the ring does not wait longer than this.
constexpr int IdleMonitorTimeoutMs = 1000;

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
} // namespace

// The compositor's org_kde_kwin_idle on a Wayland connection of its own: told when the seat has
// had no input for AwayAfter, and when input comes again.
class DesktopIdle::WaylandIdle {
public:
    WaylandIdle() : display_(wl_display_connect(nullptr)) {
        if (display_ == nullptr)
            return;
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &RegistryListener, this);
        // Two round trips: the globals, then the seat's and the idle timeout's first events.
        wl_display_roundtrip(display_);
        wl_display_roundtrip(display_);
        notifier_ =
            std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
            // A compositor that went away tells nothing more.
            if (wl_display_dispatch(display_) == -1)
                notifier_->setEnabled(false);
            wl_display_flush(display_);
        });
    }
    ~WaylandIdle() {
        notifier_.reset();
        if (timeout_ != nullptr)
            org_kde_kwin_idle_timeout_release(timeout_);
        if (idle_ != nullptr)
            org_kde_kwin_idle_destroy(idle_);
        if (seat_ != nullptr)
            wl_seat_destroy(seat_);
        if (registry_ != nullptr)
            wl_registry_destroy(registry_);
        if (display_ != nullptr)
            wl_display_disconnect(display_);
    }
    WaylandIdle(const WaylandIdle&) = delete;
    WaylandIdle& operator=(const WaylandIdle&) = delete;

    // Whether the compositor tells; then whether the seat has been idle for AwayAfter.
    bool tells() const { return timeout_ != nullptr; }
    bool away() const { return away_; }

private:
    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t /*version*/) {
        auto* self = static_cast<WaylandIdle*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && self->seat_ == nullptr)
            self->seat_ =
                static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0)
            self->idle_ = static_cast<org_kde_kwin_idle*>(
                wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
        // A seat may come later than the idle protocol (KWin makes one with the first input
        // device).
        if (self->seat_ != nullptr && self->idle_ != nullptr && self->timeout_ == nullptr) {
            self->timeout_ = org_kde_kwin_idle_get_idle_timeout(
                self->idle_, self->seat_, static_cast<uint32_t>(AwayAfter.count()));
            org_kde_kwin_idle_timeout_add_listener(self->timeout_, &TimeoutListener, self);
        }
    }
    static void globalRemove(void* /*data*/, wl_registry* /*registry*/, uint32_t /*name*/) {}
    static void idled(void* data, org_kde_kwin_idle_timeout* /*timeout*/) {
        static_cast<WaylandIdle*>(data)->away_ = true;
    }
    static void resumed(void* data, org_kde_kwin_idle_timeout* /*timeout*/) {
        static_cast<WaylandIdle*>(data)->away_ = false;
    }
    static constexpr wl_registry_listener RegistryListener{global, globalRemove};
    static constexpr org_kde_kwin_idle_timeout_listener TimeoutListener{idled, resumed};

    wl_display* display_;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    org_kde_kwin_idle* idle_ = nullptr;
    org_kde_kwin_idle_timeout* timeout_ = nullptr;
    bool away_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
};

DesktopIdle::DesktopIdle(QDBusConnection sessionBus, QObject* parent)
    : QObject(parent), bus_(std::move(sessionBus)), wayland_(std::make_unique<WaylandIdle>()) {}

DesktopIdle::~DesktopIdle() = default;

void DesktopIdle::askAway(QObject* context, std::function<void(bool away)> answer) {
    if (wayland_->tells()) {
        answer(wayland_->away());
        return;
    }
    if (const std::optional<std::chrono::milliseconds> idle = XIdleTime()) {
        answer(*idle >= AwayAfter);
        return;
    }
    // GNOME's; where nothing answers, the person is taken to be there.
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Mutter.IdleMonitor"),
        QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, IdleMonitorTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [context = QPointer<QObject>(context), answer](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<quint64> reply = *finished;
                if (context)
                    answer(!reply.isError() &&
                           std::chrono::milliseconds(reply.value()) >= AwayAfter);
            });
}

#include "desktop/WindowActivation.h"

#include "desktop/WaylandActivation.h"

#include <QApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <qpa/qplatformnativeinterface.h>
#include <utility>
#include <xcb/xcb.h>

namespace {
// EWMH: "the request comes from an application".
constexpr std::uint32_t SourceApplication = 1;
constexpr std::uint32_t StateRemove = 0;
constexpr std::uint32_t StateAdd = 1;

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// The X connection when the window lives on Qt's xcb platform, else null.
xcb_connection_t* X11Connection() {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The program's one X screen is the connection's first.
xcb_window_t Root(xcb_connection_t* connection) {
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// A client message to the window manager about `window`, as EWMH has them sent to the root.
void SendToWindowManager(xcb_connection_t* connection, const QWidget* window, xcb_atom_t type,
                         std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window->winId());
    event.type = type;
    std::copy(data.begin(), data.end(), event.data.data32);
    xcb_send_event(connection, 0, Root(connection),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

// The X server time a startup id carries ("..._TIME123456"), 0 when it carries none.
std::uint32_t StartupIdTime(const QString& startupId) {
    static const QRegularExpression time(QStringLiteral("_TIME([0-9]+)$"));
    const QRegularExpressionMatch match = time.match(startupId);
    return match.hasMatch() ? match.captured(1).toUInt() : 0;
}
} // namespace

namespace {
QPlatformNativeInterface* Native() {
    return QGuiApplication::platformNativeInterface();
}

// What Qt's Wayland plugin tells of its connection (Qt 6.4 and 6.8 alike); null elsewhere.
void* WaylandResource(const char* name) {
    QPlatformNativeInterface* native = Native();
    return native != nullptr ? native->nativeResourceForIntegration(name) : nullptr;
}

// The window's surface as it is now: a hidden window has none.
WaylandActivation::Surface SurfaceOf(QWidget& window) {
    return [handle = QPointer<QWindow>(window.windowHandle())]() -> wl_surface* {
        QPlatformNativeInterface* native = Native();
        if (native == nullptr || handle == nullptr || handle->handle() == nullptr)
            return nullptr;
        return static_cast<wl_surface*>(native->nativeResourceForWindow("surface", handle));
    };
}

// The seat and serial of the person's last input to the program, as Qt's plugin keeps them.
WaylandActivation::Input PersonsLastInput() {
    return {static_cast<wl_seat*>(WaylandResource("wl_seat")),
            static_cast<std::uint32_t>(reinterpret_cast<quintptr>(WaylandResource("serial")))};
}
} // namespace

WindowActivation::WindowActivation(QWidget& window) : window_(window) {}

WindowActivation::~WindowActivation() = default;

WaylandActivation* WindowActivation::wayland() {
    if (!std::exchange(waylandLookedFor_, true)) {
        if (auto* display = static_cast<wl_display*>(WaylandResource("wl_display")))
            wayland_ = std::make_unique<WaylandActivation>(display);
    }
    return wayland_.get();
}

void WindowActivation::request(const QString& activationToken, bool personAsked) {
    xcb_connection_t* connection = X11Connection();
    if (connection == nullptr) {
        if (WaylandActivation* wayland = this->wayland()) {
            // Without a token, the compositor judges by the person's last input to the program.
            if (activationToken.isEmpty())
                wayland->requestActivation(SurfaceOf(window_), PersonsLastInput);
            else
                wayland->activate(SurfaceOf(window_), activationToken);
        } else {
            window_.activateWindow();
        }
        return;
    }
    if (activationToken.isEmpty() && !personAsked) {
        // Qt's request carries the time of the program's last input, which a desktop with
        // focus-stealing prevention compares with the person's.
        window_.activateWindow();
        return;
    }
    // As GTK does with a startup id: the window manager learns it from the window, and the
    // request carries the launch's time. Without a token, time 0 lets the window manager take
    // its own time of now: the person has just asked.
    const auto xWindow = static_cast<xcb_window_t>(window_.winId());
    if (!activationToken.isEmpty()) {
        const QByteArray id = activationToken.toUtf8();
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xWindow,
                            Atom(connection, "_NET_STARTUP_ID"), Atom(connection, "UTF8_STRING"), 8,
                            static_cast<std::uint32_t>(id.size()), id.constData());
    }
    SendToWindowManager(connection, &window_, Atom(connection, "_NET_ACTIVE_WINDOW"),
                        {SourceApplication, StartupIdTime(activationToken), 0, 0, 0});
}

void WindowActivation::useLaunchToken(const QString& activationToken) {
    if (activationToken.isEmpty() || X11Connection() != nullptr)
        return;
    if (WaylandActivation* wayland = this->wayland())
        wayland->activate(SurfaceOf(window_), activationToken);
}

namespace {
// ICCCM's WM_HINTS: nine words, the first the flags.
constexpr std::uint32_t HintWords = 9;
constexpr std::uint32_t UrgencyHint = 1U << 8;

void SetAttentionState(xcb_connection_t* connection, QWidget* window, std::uint32_t action) {
    SendToWindowManager(
        connection, window, Atom(connection, "_NET_WM_STATE"),
        {action, Atom(connection, "_NET_WM_STATE_DEMANDS_ATTENTION"), 0, SourceApplication, 0});
    // ICCCM's urgency too, which window managers without that state follow (sway, i3).
    const auto xWindow = static_cast<xcb_window_t>(window->winId());
    std::array<std::uint32_t, HintWords> hints{};
    const Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, xWindow, XCB_ATOM_WM_HINTS,
                                                XCB_ATOM_WM_HINTS, 0, HintWords),
                               nullptr));
    if (reply) {
        const auto length = std::min<std::size_t>(
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) /
                sizeof(std::uint32_t),
            HintWords);
        const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        std::copy(words, words + length, hints.begin());
    }
    const std::uint32_t flags =
        action == StateAdd ? hints[0] | UrgencyHint : hints[0] & ~UrgencyHint;
    if (flags == hints[0])
        return;
    hints[0] = flags;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xWindow, XCB_ATOM_WM_HINTS,
                        XCB_ATOM_WM_HINTS, 32, HintWords, hints.data());
    xcb_flush(connection);
}
} // namespace

void WindowActivation::mark() {
    xcb_connection_t* connection = X11Connection();
    if (connection != nullptr) {
        // Not Qt's alert: Qt takes its mark back as soon as it believes the window active, and
        // under Xwayland it may believe so while the desktop shows another window focused.
        SetAttentionState(connection, &window_, StateAdd);
    } else if (WaylandActivation* wayland = this->wayland()) {
        // Not Qt's alert either, which Qt 6.4 does not pass on; Qt 6.8's asks the same.
        wayland->requestActivation(SurfaceOf(window_));
        markAsked_ = true;
    } else {
        QApplication::alert(&window_);
    }
}

void WindowActivation::unmark() {
    markAsked_ = false;
    if (xcb_connection_t* connection = X11Connection())
        SetAttentionState(connection, &window_, StateRemove);
}

bool WindowActivation::isMarked() const {
    if (X11Connection() != nullptr)
        return true;
    return markAsked_ && wayland_ && wayland_->offered();
}

bool WindowActivation::hasDesktopFocus() const {
    xcb_connection_t* connection = X11Connection();
    if (connection == nullptr)
        return window_.isActiveWindow();
    const xcb_atom_t active = Atom(connection, "_NET_ACTIVE_WINDOW");
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, Root(connection), active, XCB_ATOM_WINDOW, 0, 1), nullptr));
    // A window manager without EWMH: Qt's own state is all there is.
    if (!reply || xcb_get_property_value_length(reply.get()) != sizeof(xcb_window_t))
        return window_.isActiveWindow();
    const auto focused = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    return focused == static_cast<xcb_window_t>(window_.winId());
}

#include "desktop/WaylandActivation.h"

// Made by wayland-scanner from wayland-protocols.
#include "xdg-activation-v1-client-protocol.h"

#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <cstring>
#include <qpa/qplatformnativeinterface.h>
#include <utility>
#include <wayland-client.h>

namespace {
// Answers come within milliseconds; looked for this often while one is awaited.
constexpr int AnswerLookMs = 10;

QPlatformNativeInterface* Native() {
    return QGuiApplication::platformNativeInterface();
}

// What Qt's Wayland plugin tells of its connection (Qt 6.4 and 6.8 alike); null elsewhere.
void* IntegrationResource(const char* name) {
    QPlatformNativeInterface* native = Native();
    return native != nullptr ? native->nativeResourceForIntegration(name) : nullptr;
}

// The window's own surface, null while it has none (not shown).
wl_surface* Surface(QWindow* window) {
    QPlatformNativeInterface* native = Native();
    if (native == nullptr || window == nullptr || window->handle() == nullptr)
        return nullptr;
    return static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window));
}
} // namespace

void WaylandActivation::Destroy::operator()(wl_event_queue* queue) const {
    wl_event_queue_destroy(queue);
}
void WaylandActivation::Destroy::operator()(wl_display* wrapper) const {
    wl_proxy_wrapper_destroy(wrapper);
}
void WaylandActivation::Destroy::operator()(wl_registry* registry) const {
    wl_registry_destroy(registry);
}
void WaylandActivation::Destroy::operator()(wl_callback* callback) const {
    wl_callback_destroy(callback);
}
void WaylandActivation::Destroy::operator()(xdg_activation_v1* activation) const {
    xdg_activation_v1_destroy(activation);
}
void WaylandActivation::Destroy::operator()(xdg_activation_token_v1* token) const {
    xdg_activation_token_v1_destroy(token);
}

std::unique_ptr<WaylandActivation> WaylandActivation::ForApplication() {
    auto* display = static_cast<wl_display*>(IntegrationResource("wl_display"));
    if (display == nullptr)
        return nullptr;
    return std::unique_ptr<WaylandActivation>(new WaylandActivation(display));
}

WaylandActivation::WaylandActivation(wl_display* display)
    : display_(display), queue_(wl_display_create_queue(display)),
      wrapper_(static_cast<wl_display*>(wl_proxy_create_wrapper(display))),
      globalsDeadline_(AnswerTimeoutMs) {
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper_.get()), queue_.get());
    static const wl_registry_listener registryListener = {global, globalRemove};
    registry_.reset(wl_display_get_registry(wrapper_.get()));
    wl_registry_add_listener(registry_.get(), &registryListener, this);
    // Answered once the compositor has told every global it has.
    static const wl_callback_listener doneListener = {globalsDone};
    globalsPending_.reset(wl_display_sync(wrapper_.get()));
    wl_callback_add_listener(globalsPending_.get(), &doneListener, this);
    answers_.setInterval(AnswerLookMs);
    QObject::connect(&answers_, &QTimer::timeout, [this] { takeAnswers(); });
    awaitAnswers();
}

WaylandActivation::~WaylandActivation() = default;

void WaylandActivation::global(void* data, wl_registry* registry, uint32_t name,
                               const char* interface, uint32_t /*version*/) {
    auto* self = static_cast<WaylandActivation*>(data);
    if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0 && !self->activation_)
        self->activation_.reset(static_cast<xdg_activation_v1*>(
            wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1)));
    else if (std::strcmp(interface, wl_seat_interface.name) == 0)
        self->seatOffered_ = true;
}

void WaylandActivation::globalRemove(void* /*data*/, wl_registry* /*registry*/, uint32_t /*name*/) {
    // Compositors do not take xdg-activation back while they run.
}

void WaylandActivation::globalsDone(void* data, wl_callback* /*callback*/, uint32_t /*time*/) {
    auto* self = static_cast<WaylandActivation*>(data);
    self->globalsPending_.reset();
    for (const std::function<void()>& request : std::exchange(self->waiting_, {}))
        request();
}

void WaylandActivation::whenKnown(std::function<void()> request) {
    if (globalsPending_)
        waiting_.push_back(std::move(request));
    else
        request();
}

void WaylandActivation::activate(QWindow* window, const QString& token) {
    whenKnown([this, window = QPointer<QWindow>(window), token] {
        wl_surface* surface = Surface(window);
        if (!activation_ || surface == nullptr || token.isEmpty())
            return;
        xdg_activation_v1_activate(activation_.get(), token.toUtf8().constData(), surface);
        // Never waits: what does not fit the socket now goes with Qt's next flush.
        wl_display_flush(display_);
    });
}

void WaylandActivation::requestActivation(QWindow* window, bool withLastInput) {
    whenKnown([this, window = QPointer<QWindow>(window), withLastInput] {
        sendTokenRequest(window, withLastInput);
    });
}

void WaylandActivation::sendTokenRequest(QWindow* window, bool withLastInput) {
    wl_surface* surface = Surface(window);
    if (!activation_ || surface == nullptr)
        return;
    static const xdg_activation_token_v1_listener tokenListener = {tokenDone};
    Owned<xdg_activation_token_v1> token(xdg_activation_v1_get_activation_token(activation_.get()));
    xdg_activation_token_v1_add_listener(token.get(), &tokenListener, this);
    xdg_activation_token_v1_set_surface(token.get(), surface);
    if (withLastInput && seatOffered_) {
        auto* seat = static_cast<wl_seat*>(IntegrationResource("wl_seat"));
        const auto serial =
            static_cast<uint32_t>(reinterpret_cast<quintptr>(IntegrationResource("serial")));
        if (seat != nullptr && serial != 0)
            xdg_activation_token_v1_set_serial(token.get(), serial, seat);
    }
    xdg_activation_token_v1_commit(token.get());
    wl_display_flush(display_);
    tokens_.push_back({std::move(token), window, QDeadlineTimer(AnswerTimeoutMs)});
    awaitAnswers();
}

void WaylandActivation::tokenDone(void* data, xdg_activation_token_v1* token, const char* value) {
    auto* self = static_cast<WaylandActivation*>(data);
    const auto request =
        std::find_if(self->tokens_.begin(), self->tokens_.end(),
                     [token](const TokenRequest& asked) { return asked.token.get() == token; });
    if (request == self->tokens_.end())
        return;
    const QPointer<QWindow> window = request->window;
    self->tokens_.erase(request);
    self->activate(window, QString::fromUtf8(value));
}

void WaylandActivation::awaitAnswers() {
    if (!answers_.isActive())
        answers_.start();
}

void WaylandActivation::takeAnswers() {
    // Dispatches only what Qt's reading has queued here: it never reads, and never waits.
    wl_display_dispatch_queue_pending(display_, queue_.get());
    if (globalsPending_ && globalsDeadline_.hasExpired()) {
        globalsPending_.reset();
        waiting_.clear();
    }
    std::erase_if(tokens_, [](const TokenRequest& asked) { return asked.deadline.hasExpired(); });
    if (!globalsPending_ && tokens_.empty())
        answers_.stop();
}

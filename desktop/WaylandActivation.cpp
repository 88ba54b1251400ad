/*
 * Raises a window through the Wayland xdg-activation protocol, either with a token handed in or
 * with one it first asks the compositor for. Its objects live on a private event queue, which a
 * timer dispatches while an answer is awaited, so nothing here blocks. Requests made before the
 * compositor has listed its globals wait in a list and then run in order. A requested token is
 * kept with its surface getter and a deadline until tokenDone passes both to activate.
 */
#include "desktop/WaylandActivation.h"

// Made by wayland-scanner from wayland-protocols.
#include "xdg-activation-v1-client-protocol.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <wayland-client.h>

namespace {
// Answers come within milliseconds; looked for this often while one is awaited.
constexpr int AnswerLookMs = 10;
} // namespace

void WaylandActivation::Destroy::operator()(wl_event_queue* queue) const {
    wl_event_queue_destroy(queue);
}
// A wrapper is not a connection: it has its own destroy call, and the display it was made from
// stays open.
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

// Proxies inherit the queue of the one that creates them, so the registry and callback come from a
// wrapper set to the private queue. Setting the queue on display_ itself would move other users'
// new objects too.
WaylandActivation::WaylandActivation(wl_display* display)
    : display_(display), queue_(wl_display_create_queue(display)),
      wrapper_(static_cast<wl_display*>(wl_proxy_create_wrapper(display))),
      globalsDeadline_(AnswerTimeoutMs) {
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper_.get()), queue_.get());
    // Static because libwayland keeps the pointer to the listener, not a copy.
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

// Binds the first activation global, at version 1. A seat is only noted as present, not bound.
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
    // Reset before the requests run: whenKnown queues for as long as this is set.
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

void WaylandActivation::activate(const Surface& surface, const QString& token) {
    whenKnown([this, surface, token] {
        // The surface is looked up when the request runs, not when it was made, as the window may
        // have gone while it waited.
        wl_surface* target = surface();
        if (!activation_ || target == nullptr || token.isEmpty())
            return;
        xdg_activation_v1_activate(activation_.get(), token.toUtf8().constData(), target);
        // Never waits: what does not fit the socket now goes with the reader's next flush.
        wl_display_flush(display_);
    });
}

void WaylandActivation::requestActivation(const Surface& surface, const LastInput& lastInput) {
    whenKnown([this, surface, lastInput] { sendTokenRequest(surface, lastInput); });
}

void WaylandActivation::sendTokenRequest(const Surface& surface, const LastInput& lastInput) {
    wl_surface* target = surface();
    if (!activation_ || target == nullptr)
        return;
    static const xdg_activation_token_v1_listener tokenListener = {tokenDone};
    Owned<xdg_activation_token_v1> token(xdg_activation_v1_get_activation_token(activation_.get()));
    xdg_activation_token_v1_add_listener(token.get(), &tokenListener, this);
    xdg_activation_token_v1_set_surface(token.get(), target);
    if (lastInput && seatOffered_) {
        const Input input = lastInput();
        // A serial means something only together with its seat, so a zero serial or null seat
        // leaves both out. It has to be set before the commit.
        if (input.seat != nullptr && input.serial != 0)
            xdg_activation_token_v1_set_serial(token.get(), input.serial, input.seat);
    }
    xdg_activation_token_v1_commit(token.get());
    wl_display_flush(display_);
    // Moving the owner keeps the proxy's address, by which tokenDone finds this entry.
    tokens_.push_back({std::move(token), surface, QDeadlineTimer(AnswerTimeoutMs)});
    awaitAnswers();
}

void WaylandActivation::tokenDone(void* data, xdg_activation_token_v1* token, const char* value) {
    auto* self = static_cast<WaylandActivation*>(data);
    const auto request =
        std::find_if(self->tokens_.begin(), self->tokens_.end(),
                     [token](const TokenRequest& asked) { return asked.token.get() == token; });
    if (request == self->tokens_.end())
        return;
    // Copied first, since erasing the entry destroys its surface getter along with the token.
    const Surface surface = request->surface;
    self->tokens_.erase(request);
    self->activate(surface, QString::fromUtf8(value));
}

void WaylandActivation::awaitAnswers() {
    if (!answers_.isActive())
        answers_.start();
}

void WaylandActivation::takeAnswers() {
    // Dispatches only what Qt's reading has queued here: it never reads, and never waits.
    wl_display_dispatch_queue_pending(display_, queue_.get());
    // Checked after dispatching, so an answer already queued counts even when the deadline has
    // passed. On expiry the waiting requests are dropped, and later ones run at once with whatever
    // globals were found.
    if (globalsPending_ && globalsDeadline_.hasExpired()) {
        globalsPending_.reset();
        waiting_.clear();
    }
    // Dropping a token queues its destroy request, which the flush sends.
    if (std::erase_if(tokens_,
                      [](const TokenRequest& asked) { return asked.deadline.hasExpired(); }) != 0)
        wl_display_flush(display_);
    // The next token request starts the timer again.
    if (!globalsPending_ && tokens_.empty())
        answers_.stop();
}

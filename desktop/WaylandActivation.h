#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct wl_callback;
struct wl_display;
struct wl_event_queue;
struct wl_registry;
struct wl_seat;
struct wl_surface;
struct xdg_activation_token_v1;
struct xdg_activation_v1;

// Natively on Wayland: asks the compositor to bring a window up through its xdg-activation
// protocol, on the program's own connection (Qt's: the window's surface lives there), with a
// token the desktop gave (a launcher's, a notification's) or one asked for here. Qt's Wayland
// plugin takes a token only from the environment, which the program never changes while
// threads run, and Qt 6.4's asks for none of its own. A compositor that refuses a request marks
// the window instead (GNOME and KWin: "demands attention", sway: urgent).
//
// Nothing here reads the connection or waits for the compositor: its answers arrive on a queue
// of our own, which the connection's reader (Qt's) fills, and which is looked at while an
// answer is awaited, for AnswerTimeoutMs at most.
class WaylandActivation {
public:
    // On `display`, which another reads (Qt's event thread) and which outlives this.
    explicit WaylandActivation(wl_display* display);
    ~WaylandActivation();
    WaylandActivation(const WaylandActivation&) = delete;
    WaylandActivation& operator=(const WaylandActivation&) = delete;

    // A compositor that has not answered in this long is not waited for: what was asked of it
    // meanwhile is dropped.
    static constexpr int AnswerTimeoutMs = 2000;

    // The window's surface as the request goes out; null where it has none (hidden): the
    // request is then dropped.
    using Surface = std::function<wl_surface*()>;
    // The person's last input to the program, as the request goes out: its seat and serial.
    struct Input {
        wl_seat* seat = nullptr;
        uint32_t serial = 0;
    };
    // Asked only where the compositor has a seat.
    using LastInput = std::function<Input()>;

    // Hands the compositor `token`; it brings the window up where the token lets it.
    void activate(const Surface& surface, const QString& token);
    // Asks for a token of the program's own and hands it over. With the person's last input
    // the compositor judges whether to give the focus by it; without, it refuses, and marks the
    // window.
    void requestActivation(const Surface& surface, const LastInput& lastInput = {});

    // Whether the compositor offers xdg-activation: false until it has told its globals.
    bool offered() const { return activation_ != nullptr; }

private:
    // Each of our Wayland objects destroyed as its kind is.
    struct Destroy {
        void operator()(wl_event_queue* queue) const;
        void operator()(wl_display* wrapper) const;
        void operator()(wl_registry* registry) const;
        void operator()(wl_callback* callback) const;
        void operator()(xdg_activation_v1* activation) const;
        void operator()(xdg_activation_token_v1* token) const;
    };
    template <typename T> using Owned = std::unique_ptr<T, Destroy>;
    // A token asked for, for the surface that gets it, until the compositor sends it.
    struct TokenRequest {
        Owned<xdg_activation_token_v1> token;
        Surface surface;
        QDeadlineTimer deadline;
    };

    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version);
    static void globalRemove(void* data, wl_registry* registry, uint32_t name);
    static void globalsDone(void* data, wl_callback* callback, uint32_t time);
    static void tokenDone(void* data, xdg_activation_token_v1* token, const char* value);
    // Until the globals are known, requests wait; then they are sent, or dropped if the
    // compositor offers no xdg-activation.
    void whenKnown(std::function<void()> request);
    void sendTokenRequest(const Surface& surface, const LastInput& lastInput);
    // Takes up what the compositor has answered, and gives up on answers overdue.
    void takeAnswers();
    void awaitAnswers();

    wl_display* display_;
    // Declared first, destroyed last: every proxy on it goes before it.
    Owned<wl_event_queue> queue_;
    // The connection as seen from our queue: what is made through it answers there.
    Owned<wl_display> wrapper_;
    Owned<wl_registry> registry_;
    // The question whether the compositor has told all its globals, while unanswered.
    Owned<wl_callback> globalsPending_;
    QDeadlineTimer globalsDeadline_;
    Owned<xdg_activation_v1> activation_;
    bool seatOffered_ = false;
    std::vector<std::function<void()>> waiting_;
    std::vector<TokenRequest> tokens_;
    QTimer answers_;
};

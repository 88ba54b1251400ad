#pragma once

#include "audio/PulseHandles.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pulse {

// How long the window's thread waits for the server to acknowledge a change or take a new
// stream: long for a server that answers (a local one does in about a millisecond), short
// enough that a stopped one does not freeze the window.
inline constexpr std::chrono::milliseconds AnswerLimit{300};

// What the window's thread reads of the server without waiting for it.
struct ServerState {
    bool firstAttemptDone = false;
    bool connected = false;
    // The default sink, kept current from the server's change events.
    bool sinkKnown = false;
    std::string sinkName;
    pa_cvolume volume{};
    pa_channel_map channelMap{};
    bool muted = false;
    // The server applies the sink's volume to the samples itself, before its monitor hears
    // them (a sink without a hardware volume, such as a null sink); otherwise the monitor hears
    // the samples before the volume.
    bool softwareVolume = false;
    // The source that records what the default sink plays.
    std::string monitorSource;
    // When a connection that had an output was lost; cleared once an output is known again.
    std::optional<Clock::time_point> lostAt;
};

// The connection to the sound server: its thread (libpulse's threaded main loop), the context,
// a new attempt every second while the server is away, the subscription to its change events
// and the cache of its default sink. Never starts a server of its own.
class Connection {
public:
    // What the parts built on the connection are told, on the server thread holding its lock.
    struct Events {
        std::function<void()> ready;     // reached (again): the context takes requests
        std::function<void()> sinkFound; // a default sink other than the last one is known
        std::function<void()> lost;      // the server went away or could not be reached
        std::function<void()> retry;     // a new attempt was due while connected
        std::function<void(std::uint32_t index)> streamChanged; // a sink input began or changed
    };

    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts the server thread and the first attempt.
    void start(Events events);
    // Ends the server thread: afterwards no callback runs and the parts may be released.
    void stop();
    // Whether the server thread exists at all; nothing works without it.
    bool valid() const { return mainloop_ != nullptr; }

    // --- on the window's thread ---
    [[nodiscard]] MainloopLock lock() { return MainloopLock(mainloop_.get()); }
    bool awaitFirstAttempt(std::chrono::milliseconds limit);
    bool isConnected() const;
    bool hasSink() const;
    // Whether a connection that had an output was lost only moments ago and is being made
    // again: a server restarting is back within a second or two.
    bool reconnecting() const;
    Shared<ServerState>& state() { return state_; }

    // --- holding the server thread's lock ---
    // The context while it takes requests, or nullptr.
    pa_context* readyContext() const;
    // The server thread's main loop, for events of our own on it.
    pa_mainloop_api* api() const { return api_; }
    // The default sink's name, empty when unknown.
    std::string sinkName() const;
    // Another attempt (or, when connected, a `retry` event) in a second.
    void scheduleRetry();
    // Runs `task` on the server thread once the current callback has returned.
    void defer(std::function<void()> task);

private:
    void connect();
    void dropConnection();
    void onContextState();
    void onRetry();
    void onSubscription(pa_subscription_event_type_t type, std::uint32_t index);
    void requestServerInfo();
    void requestSinkInfo();
    void onSinkInfo(const pa_sink_info* info, int eol);

    std::unique_ptr<pa_threaded_mainloop, void (*)(pa_threaded_mainloop*)> mainloop_;
    pa_mainloop_api* api_ = nullptr;
    ContextPtr context_;
    pa_time_event* retry_ = nullptr;
    Events events_;
    // The sink last announced by `sinkFound` on this connection.
    std::string foundSink_;
    Shared<ServerState> state_;
};

} // namespace pulse

#include "audio/PulseConnection.h"

namespace pulse {

namespace {

using namespace std::chrono_literals;

// How often a server that went away is looked for again.
constexpr pa_usec_t RetryEvery = PA_USEC_PER_SEC;
// How long a lost server still counts as able to play: one that restarts (an update, a crash
// restarted by the session) is back well within it.
constexpr auto ReconnectGrace = 5s;

} // namespace

Connection::Connection() : mainloop_(pa_threaded_mainloop_new(), pa_threaded_mainloop_free) {
    if (!mainloop_)
        return;
    api_ = pa_threaded_mainloop_get_api(mainloop_.get());
    retry_ = api_->time_new(
        api_, nullptr,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
            static_cast<Connection*>(self)->onRetry();
        },
        this);
}

Connection::~Connection() {
    stop();
    context_.reset();
    if (retry_)
        api_->time_free(retry_);
}

void Connection::start(Events events) {
    if (!mainloop_)
        return;
    events_ = std::move(events);
    connect();
    if (pa_threaded_mainloop_start(mainloop_.get()) < 0) {
        context_.reset();
        state_.update([](ServerState& state) { state.firstAttemptDone = true; });
    }
}

void Connection::stop() {
    if (mainloop_)
        pa_threaded_mainloop_stop(mainloop_.get());
}

void Connection::connect() {
    context_.reset(pa_context_new_with_proplist(api_, ApplicationName, ourProperties().get()));
    if (context_) {
        pa_context_set_state_callback(
            context_.get(),
            [](pa_context*, void* self) { static_cast<Connection*>(self)->onContextState(); },
            this);
        // Never start a server: the program uses the one the desktop runs, if any.
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
            return;
    }
    dropConnection();
}

void Connection::scheduleRetry() {
    timeval when{};
    pa_gettimeofday(&when);
    api_->time_restart(retry_, pa_timeval_add(&when, RetryEvery));
}

void Connection::defer(std::function<void()> task) {
    using Task = std::function<void()>;
    auto owned = std::make_unique<Task>(std::move(task));
    pa_defer_event* event = api_->defer_new(
        api_,
        [](pa_mainloop_api* api, pa_defer_event* self, void* run) {
            (*static_cast<Task*>(run))();
            api->defer_free(self);
        },
        owned.get());
    // The event owns the task from here: released with it, also when the main loop ends
    // before it has run.
    api_->defer_set_destroy(event, [](pa_mainloop_api*, pa_defer_event*, void* run) {
        const std::unique_ptr<Task> released(static_cast<Task*>(run));
    });
    static_cast<void>(owned.release());
}

void Connection::onRetry() {
    api_->time_restart(retry_, nullptr);
    if (!context_)
        connect();
    else if (readyContext())
        events_.retry();
}

void Connection::onContextState() {
    switch (pa_context_get_state(context_.get())) {
    case PA_CONTEXT_READY:
        pa_context_set_subscribe_callback(
            context_.get(),
            [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
                static_cast<Connection*>(self)->onSubscription(type, index);
            },
            this);
        forget(pa_context_subscribe(context_.get(),
                                    static_cast<pa_subscription_mask_t>(
                                        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER |
                                        PA_SUBSCRIPTION_MASK_SINK_INPUT),
                                    nullptr, nullptr));
        state_.update([](ServerState& state) { state.connected = true; });
        // The first attempt is done once the default sink is known: see onSinkInfo.
        requestServerInfo();
        events_.ready();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        dropConnection();
        break;
    default:
        break;
    }
}

// The server has gone or could not be reached: forget what it told us and look for it again
// in a while. The context itself is released by the retry, outside its own callback.
void Connection::dropConnection() {
    events_.lost();
    foundSink_.clear();
    state_.update([](ServerState& state) {
        if (state.connected && state.sinkKnown)
            state.lostAt = Clock::now();
        state.firstAttemptDone = true;
        state.connected = false;
        state.sinkKnown = false;
        state.sinkName.clear();
    });
    if (context_)
        pa_context_set_state_callback(context_.get(), nullptr, nullptr);
    defer([this] { context_.reset(); });
    scheduleRetry();
}

void Connection::requestServerInfo() {
    forget(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* self) {
            if (!info)
                return;
            auto& connection = *static_cast<Connection*>(self);
            const std::string name = info->default_sink_name ? info->default_sink_name : "";
            connection.state_.update([&](ServerState& state) { state.sinkName = name; });
            connection.requestSinkInfo();
        },
        this));
}

void Connection::requestSinkInfo() {
    const std::string name = sinkName();
    if (name.empty()) {
        // No output at all: nothing to play on, nothing to read.
        state_.update([](ServerState& state) {
            state.sinkKnown = false;
            state.firstAttemptDone = true;
        });
        return;
    }
    forget(pa_context_get_sink_info_by_name(
        context_.get(), name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* self) {
            static_cast<Connection*>(self)->onSinkInfo(info, eol);
        },
        this));
}

void Connection::onSinkInfo(const pa_sink_info* info, int eol) {
    bool found = false;
    state_.update([&](ServerState& state) {
        if (info) {
            // A reply for a sink that is no longer the default is stale: a newer one follows.
            if (state.sinkName != info->name)
                return;
            state.sinkKnown = true;
            state.volume = info->volume;
            state.channelMap = info->channel_map;
            state.muted = info->mute != 0;
            state.softwareVolume = (info->flags & PA_SINK_HW_VOLUME_CTRL) == 0;
            state.monitorSource = info->monitor_source_name ? info->monitor_source_name : "";
            state.lostAt.reset();
            found = foundSink_ != info->name;
        } else if (eol < 0) {
            state.sinkKnown = false;
        }
        state.firstAttemptDone = true;
    });
    if (found) {
        foundSink_ = info->name;
        events_.sinkFound();
    }
}

void Connection::onSubscription(pa_subscription_event_type_t type, std::uint32_t index) {
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SERVER:
        requestServerInfo();
        break;
    case PA_SUBSCRIPTION_EVENT_SINK:
        requestSinkInfo();
        break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        if (kind != PA_SUBSCRIPTION_EVENT_REMOVE)
            events_.streamChanged(index);
        break;
    default:
        break;
    }
}

pa_context* Connection::readyContext() const {
    return context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY ? context_.get()
                                                                                : nullptr;
}

std::string Connection::sinkName() const {
    return state_.read([](const ServerState& state) { return state.sinkName; });
}

bool Connection::awaitFirstAttempt(std::chrono::milliseconds limit) {
    state_.waitUntil(Clock::now() + limit,
                     [](const ServerState& state) { return state.firstAttemptDone; });
    return isConnected();
}

bool Connection::isConnected() const {
    return state_.read([](const ServerState& state) { return state.connected; });
}

bool Connection::hasSink() const {
    return state_.read([](const ServerState& state) { return state.connected && state.sinkKnown; });
}

bool Connection::reconnecting() const {
    return state_.read([](const ServerState& state) {
        return state.lostAt && Clock::now() - *state.lostAt < ReconnectGrace;
    });
}

} // namespace pulse

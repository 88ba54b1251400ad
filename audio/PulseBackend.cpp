#include "audio/PulseBackend.h"

#include "audio/OpenFile.h"
#include "audio/SoundFiles.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* ApplicationName = "Vexmorn Alarm";
constexpr const char* IconName = "vexmorn-alarm";
// How long a change waits for the server's acknowledgement, and a new stream for the server
// to take it: long for a server that answers (a local one does in about a millisecond), short
// enough that a stopped one does not freeze the window.
constexpr auto AnswerLimit = 300ms;
// How long a synchronous sound may take beyond its own length to be heard to its end.
constexpr auto PlayMargin = 1000ms;
// How often a server that went away is looked for again.
constexpr pa_usec_t RetryEvery = PA_USEC_PER_SEC;
// The server's buffer for our streams, refilled by halves: long, so that a ringing alarm wakes
// the program about twice a second (a quarter of the CPU that a 500 ms buffer refilled by
// quarters cost). A stop drops the stream, and the server applies the output's volume as it
// plays, so both are still heard at once.
constexpr pa_usec_t StreamBuffer = 1000 * PA_USEC_PER_MSEC;
constexpr double FullScale = 65535.0;
// Any control identifier other than 0: the default sink is looked up afresh on every call.
constexpr std::uint32_t DefaultSinkControl = 1;

struct ContextRelease {
    void operator()(pa_context* context) const {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
using ContextPtr = std::unique_ptr<pa_context, ContextRelease>;

struct StreamRelease {
    void operator()(pa_stream* stream) const {
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
            // The server has not yet answered the creation (it may have stopped): a stream can
            // only be ended once it exists there, so it is ended as soon as it does.
            pa_stream_set_state_callback(stream, endOnceCreated, nullptr);
            return;
        }
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }

    static void endOnceCreated(pa_stream* stream, void*) {
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            pa_stream_disconnect(stream);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            break;
        default:
            break;
        }
    }
};
using StreamPtr = std::unique_ptr<pa_stream, StreamRelease>;

// An operation whose callback must not run once we let go of it.
struct OperationRelease {
    void operator()(pa_operation* operation) const {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationRelease>;

struct ProplistRelease {
    void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistRelease>;

// Fire and forget: the reply, if any, goes to the callback given with it.
void forget(pa_operation* operation) {
    if (operation)
        pa_operation_unref(operation);
}

ProplistPtr ourProperties() {
    ProplistPtr list(pa_proplist_new());
    pa_proplist_sets(list.get(), PA_PROP_APPLICATION_NAME, ApplicationName);
    pa_proplist_sets(list.get(), PA_PROP_APPLICATION_ICON_NAME, IconName);
    return list;
}

// The server's scale puts full volume at PA_VOLUME_NORM (65536), ours at 65535.
std::uint32_t fromServerVolume(pa_volume_t volume) {
    const double scaled = std::round(static_cast<double>(volume) * FullScale / PA_VOLUME_NORM);
    return static_cast<std::uint32_t>(std::min(scaled, FullScale));
}

pa_volume_t toServerVolume(std::uint32_t value) {
    if (value >= 65535)
        return PA_VOLUME_NORM;
    return static_cast<pa_volume_t>(std::lround(value * double{PA_VOLUME_NORM} / FullScale));
}

// The front-left channel's volume, or the first channel's on an output without one.
pa_volume_t frontLeft(const pa_cvolume& volume, const pa_channel_map& map) {
    for (std::uint8_t channel = 0; channel < std::min(volume.channels, map.channels); ++channel)
        if (map.map[channel] == PA_CHANNEL_POSITION_FRONT_LEFT)
            return volume.values[channel];
    return volume.channels > 0 ? volume.values[0] : PA_VOLUME_MUTED;
}

// Holds the server thread's lock for a scope; the thread's callbacks run holding it.
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) {
        pa_threaded_mainloop_lock(mainloop_);
    }
    ~MainloopLock() { pa_threaded_mainloop_unlock(mainloop_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* mainloop_;
};

} // namespace

// Everything that talks to the server. Its members fall in two groups: the server objects,
// touched only while holding the server thread's lock, and the state the window's thread reads
// or waits for (`Shared`), guarded by its own mutex so that a read never waits for the server
// thread. The server thread's lock is always taken first.
class PulseBackend::Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool awaitFirstAttempt(std::chrono::milliseconds limit);
    bool isConnected();
    bool isLooping();
    bool hasSink();
    std::optional<std::uint32_t> volume();
    bool muted();
    bool setVolume(std::uint32_t value);
    bool setMuted(bool muted);
    void startLoop(const QString& name);
    void stopLoop();
    void playToEnd(const QString& name);

private:
    // One of our streams and the sound it reads from.
    struct Playback {
        Connection& owner;
        std::unique_ptr<SoundStream> sound;
        bool loop;
        StreamPtr stream;
        OperationPtr drain;
    };

    // What the window's thread reads and waits for.
    struct Shared {
        bool firstAttemptDone = false;
        bool connected = false;
        bool sinkKnown = false;
        std::string sinkName;
        std::uint8_t sinkChannels = 0;
        pa_volume_t volume = PA_VOLUME_MUTED;
        bool muted = false;
        // Acknowledgements still awaited, and whether any of them reported a failure.
        int pendingAcks = 0;
        bool ackFailed = false;
        // The synchronous sound: running on the server, frames handed over, heard to its end.
        bool onceRunning = false;
        std::size_t onceFrames = 0;
        bool onceDone = false;
    };

    // --- on the server thread, or holding its lock ---
    void connect();
    void scheduleRetry();
    void onContextState();
    void onServerInfo(const pa_server_info& info);
    void onSinkInfo(const pa_sink_info* info, int eol);
    void onSubscription(pa_subscription_event_type_t type);
    void onRetry();
    void requestServerInfo();
    void requestSinkInfo();
    void dropConnection();
    std::unique_ptr<Playback> startPlayback(std::unique_ptr<SoundStream> sound, bool loop);
    void onStreamState(Playback& playback);
    void feed(Playback& playback, std::size_t bytes);
    void finishFeeding(Playback& playback);
    void onDrained(Playback& playback);
    bool isOnce(const Playback& playback) const { return once_.get() == &playback; }
    // One awaited answer is in; a success applies the change to the cache.
    void acknowledge(bool success, const std::function<void(Shared&)>& apply);

    // --- on the window's thread ---
    // Sets the default sink's volume and/or mute, and waits for the server's answer.
    bool change(std::optional<std::uint32_t> value, std::optional<bool> muted);
    // Waits until all issued acknowledgements are in, at most AnswerLimit; cancels the rest.
    bool awaitAcks(std::vector<OperationPtr> operations);
    template <typename Predicate>
    bool waitFor(std::chrono::steady_clock::time_point deadline, Predicate done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return done(shared_); });
    }

    std::unique_ptr<pa_threaded_mainloop, void (*)(pa_threaded_mainloop*)> mainloop_;
    pa_mainloop_api* api_ = nullptr;
    ContextPtr context_;
    pa_time_event* retry_ = nullptr;
    // The loop asked for and not stopped, and the stream playing it when the server is there.
    std::optional<QString> loopName_;
    std::unique_ptr<Playback> loop_;
    std::unique_ptr<Playback> once_;
    // The value being set, written into the cache when the server acknowledges it.
    pa_volume_t requestedVolume_ = PA_VOLUME_MUTED;
    bool requestedMute_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    Shared shared_;
};

PulseBackend::Connection::Connection()
    : mainloop_(pa_threaded_mainloop_new(), pa_threaded_mainloop_free) {
    if (!mainloop_)
        return;
    api_ = pa_threaded_mainloop_get_api(mainloop_.get());
    retry_ = api_->time_new(
        api_, nullptr,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
            static_cast<Connection*>(self)->onRetry();
        },
        this);
    connect();
    if (pa_threaded_mainloop_start(mainloop_.get()) < 0) {
        context_.reset();
        const std::lock_guard lock(mutex_);
        shared_.firstAttemptDone = true;
    }
}

PulseBackend::Connection::~Connection() {
    if (!mainloop_)
        return;
    pa_threaded_mainloop_stop(mainloop_.get());
    // The thread has ended: everything below runs alone.
    once_.reset();
    loop_.reset();
    context_.reset();
    if (retry_)
        api_->time_free(retry_);
}

void PulseBackend::Connection::connect() {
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

void PulseBackend::Connection::scheduleRetry() {
    timeval when{};
    pa_gettimeofday(&when);
    api_->time_restart(retry_, pa_timeval_add(&when, RetryEvery));
}

void PulseBackend::Connection::onRetry() {
    api_->time_restart(retry_, nullptr);
    if (!context_)
        connect();
    else if (loopName_ && !loop_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY)
        loop_ = startPlayback(openSoundOrDefaultTone(*loopName_), true);
}

void PulseBackend::Connection::onContextState() {
    switch (pa_context_get_state(context_.get())) {
    case PA_CONTEXT_READY: {
        pa_context_set_subscribe_callback(
            context_.get(),
            [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
                static_cast<Connection*>(self)->onSubscription(type);
            },
            this);
        forget(pa_context_subscribe(context_.get(),
                                    static_cast<pa_subscription_mask_t>(
                                        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
                                    nullptr, nullptr));
        {
            const std::lock_guard lock(mutex_);
            shared_.connected = true;
        }
        // The first attempt is done once the default sink is known: see onSinkInfo.
        requestServerInfo();
        // A loop that played when the server went away plays on.
        if (loopName_ && !loop_)
            loop_ = startPlayback(openSoundOrDefaultTone(*loopName_), true);
        break;
    }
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
void PulseBackend::Connection::dropConnection() {
    loop_.reset();
    {
        const std::lock_guard lock(mutex_);
        shared_.firstAttemptDone = true;
        shared_.connected = false;
        shared_.sinkKnown = false;
        shared_.sinkName.clear();
        shared_.onceDone = true;
    }
    changed_.notify_all();
    if (context_)
        pa_context_set_state_callback(context_.get(), nullptr, nullptr);
    // Released by the next retry: not from inside its own callback.
    api_->defer_new(
        api_,
        [](pa_mainloop_api* api, pa_defer_event* event, void* self) {
            api->defer_free(event);
            static_cast<Connection*>(self)->context_.reset();
        },
        this);
    scheduleRetry();
}

void PulseBackend::Connection::requestServerInfo() {
    forget(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* self) {
            if (info)
                static_cast<Connection*>(self)->onServerInfo(*info);
        },
        this));
}

void PulseBackend::Connection::requestSinkInfo() {
    std::string name;
    {
        const std::lock_guard lock(mutex_);
        name = shared_.sinkName;
    }
    if (name.empty()) {
        // No output at all: nothing to play on, nothing to read.
        {
            const std::lock_guard lock(mutex_);
            shared_.sinkKnown = false;
            shared_.firstAttemptDone = true;
        }
        changed_.notify_all();
        return;
    }
    forget(pa_context_get_sink_info_by_name(
        context_.get(), name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* self) {
            static_cast<Connection*>(self)->onSinkInfo(info, eol);
        },
        this));
}

void PulseBackend::Connection::onServerInfo(const pa_server_info& info) {
    // A stream of ours playing then is moved to a new default by the server itself (PulseAudio
    // and PipeWire alike).
    {
        const std::lock_guard lock(mutex_);
        shared_.sinkName = info.default_sink_name ? info.default_sink_name : "";
    }
    requestSinkInfo();
}

void PulseBackend::Connection::onSinkInfo(const pa_sink_info* info, int eol) {
    {
        const std::lock_guard lock(mutex_);
        if (info) {
            // A reply for a sink that is no longer the default is stale: a newer one follows.
            if (shared_.sinkName != info->name)
                return;
            shared_.sinkKnown = true;
            shared_.sinkChannels = info->volume.channels;
            shared_.volume = frontLeft(info->volume, info->channel_map);
            shared_.muted = info->mute != 0;
        } else if (eol < 0) {
            shared_.sinkKnown = false;
        }
        shared_.firstAttemptDone = true;
    }
    changed_.notify_all();
}

void PulseBackend::Connection::onSubscription(pa_subscription_event_type_t type) {
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SERVER:
        requestServerInfo();
        break;
    case PA_SUBSCRIPTION_EVENT_SINK:
        requestSinkInfo();
        break;
    default:
        break;
    }
}

std::unique_ptr<PulseBackend::Connection::Playback>
PulseBackend::Connection::startPlayback(std::unique_ptr<SoundStream> sound, bool loop) {
    if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY || !sound)
        return nullptr;
    const pa_sample_spec spec{PA_SAMPLE_S16NE, sound->sampleRate(),
                              static_cast<std::uint8_t>(sound->channels())};
    if (!pa_sample_spec_valid(&spec))
        return nullptr;
    pa_channel_map map{};
    const bool mapped =
        pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) != nullptr;
    auto playback = std::make_unique<Playback>(Playback{*this, std::move(sound), loop, {}, {}});
    playback->stream.reset(pa_stream_new_with_proplist(
        context_.get(), ApplicationName, &spec, mapped ? &map : nullptr, ourProperties().get()));
    if (!playback->stream)
        return nullptr;
    pa_stream* stream = playback->stream.get();
    pa_stream_set_state_callback(
        stream,
        [](pa_stream*, void* data) {
            auto& played = *static_cast<Playback*>(data);
            played.owner.onStreamState(played);
        },
        playback.get());
    pa_stream_set_write_callback(
        stream,
        [](pa_stream*, std::size_t bytes, void* data) {
            auto& played = *static_cast<Playback*>(data);
            played.owner.feed(played, bytes);
        },
        playback.get());
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    buffer.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(StreamBuffer, &spec));
    buffer.prebuf = static_cast<std::uint32_t>(-1);
    buffer.minreq = buffer.tlength / 2;
    buffer.fragsize = static_cast<std::uint32_t>(-1);
    // The stream's own volume is set here, full and unmuted: a server that remembers a level
    // per application (a stream of ours once muted in a mixer) then does not apply it.
    pa_cvolume full{};
    pa_cvolume_reset(&full, spec.channels);
    std::string sink;
    {
        const std::lock_guard lock(mutex_);
        sink = shared_.sinkName;
    }
    if (pa_stream_connect_playback(stream, sink.empty() ? nullptr : sink.c_str(), &buffer,
                                   PA_STREAM_START_UNMUTED, &full, nullptr) < 0)
        return nullptr;
    return playback;
}

void PulseBackend::Connection::onStreamState(Playback& playback) {
    pa_stream* stream = playback.stream.get();
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY: {
        // A server that still applies a remembered level after the connect is overruled: the
        // sound's loudness is the output's volume.
        const std::uint32_t index = pa_stream_get_index(stream);
        pa_cvolume full{};
        pa_cvolume_reset(&full, pa_stream_get_sample_spec(stream)->channels);
        forget(pa_context_set_sink_input_volume(context_.get(), index, &full, nullptr, nullptr));
        forget(pa_context_set_sink_input_mute(context_.get(), index, 0, nullptr, nullptr));
        if (isOnce(playback)) {
            {
                const std::lock_guard lock(mutex_);
                shared_.onceRunning = true;
            }
            changed_.notify_all();
        }
        break;
    }
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        if (isOnce(playback)) {
            {
                const std::lock_guard lock(mutex_);
                shared_.onceDone = true;
            }
            changed_.notify_all();
        } else if (&playback == loop_.get()) {
            // Lost with its output, say: started again in a while if the loop is still wanted.
            // Released outside its own callback, unless a new loop has taken its place by then.
            api_->defer_new(
                api_,
                [](pa_mainloop_api* api, pa_defer_event* event, void* self) {
                    api->defer_free(event);
                    auto& connection = *static_cast<Connection*>(self);
                    if (connection.loop_ &&
                        !PA_STREAM_IS_GOOD(pa_stream_get_state(connection.loop_->stream.get())))
                        connection.loop_.reset();
                },
                this);
            scheduleRetry();
        }
        break;
    default:
        break;
    }
}

void PulseBackend::Connection::feed(Playback& playback, std::size_t bytes) {
    pa_stream* stream = playback.stream.get();
    const std::size_t frameSize = pa_frame_size(pa_stream_get_sample_spec(stream));
    while (bytes >= frameSize) {
        void* data = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || !data)
            return;
        const std::size_t asked = std::min(size, bytes) / frameSize;
        const std::size_t read =
            playback.sound->read(static_cast<std::int16_t*>(data), asked, playback.loop);
        if (read == 0) {
            pa_stream_cancel_write(stream);
            finishFeeding(playback);
            return;
        }
        if (pa_stream_write(stream, data, read * frameSize, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        bytes -= read * frameSize;
        if (isOnce(playback)) {
            const std::lock_guard lock(mutex_);
            shared_.onceFrames += read;
        }
        if (read < asked) {
            finishFeeding(playback);
            return;
        }
    }
}

void PulseBackend::Connection::finishFeeding(Playback& playback) {
    pa_stream_set_write_callback(playback.stream.get(), nullptr, nullptr);
    playback.drain.reset(pa_stream_drain(
        playback.stream.get(),
        [](pa_stream*, int, void* data) {
            auto& played = *static_cast<Playback*>(data);
            played.owner.onDrained(played);
        },
        &playback));
}

void PulseBackend::Connection::onDrained(Playback& playback) {
    if (!isOnce(playback))
        return;
    {
        const std::lock_guard lock(mutex_);
        shared_.onceDone = true;
    }
    changed_.notify_all();
}

bool PulseBackend::Connection::awaitFirstAttempt(std::chrono::milliseconds limit) {
    waitFor(Clock::now() + limit, [](const Shared& shared) { return shared.firstAttemptDone; });
    return isConnected();
}

bool PulseBackend::Connection::isConnected() {
    const std::lock_guard lock(mutex_);
    return shared_.connected;
}

bool PulseBackend::Connection::isLooping() {
    // The name is only ever written on this (the window's) thread, so reading needs no lock.
    return loopName_.has_value();
}

bool PulseBackend::Connection::hasSink() {
    const std::lock_guard lock(mutex_);
    return shared_.connected && shared_.sinkKnown;
}

std::optional<std::uint32_t> PulseBackend::Connection::volume() {
    const std::lock_guard lock(mutex_);
    if (!shared_.connected || !shared_.sinkKnown)
        return std::nullopt;
    return fromServerVolume(shared_.volume);
}

bool PulseBackend::Connection::muted() {
    const std::lock_guard lock(mutex_);
    return shared_.connected && shared_.sinkKnown && shared_.muted;
}

bool PulseBackend::Connection::awaitAcks(std::vector<OperationPtr> operations) {
    const bool answered = waitFor(Clock::now() + AnswerLimit, [](const Shared& shared) {
        return shared.pendingAcks == 0 || !shared.connected;
    });
    {
        // Unanswered requests are given up; their callbacks must not run later.
        const MainloopLock lock(mainloop_.get());
        operations.clear();
    }
    const std::lock_guard lock(mutex_);
    const bool succeeded = answered && shared_.pendingAcks == 0 && !shared_.ackFailed;
    shared_.pendingAcks = 0;
    return succeeded;
}

void PulseBackend::Connection::acknowledge(bool success,
                                           const std::function<void(Shared&)>& apply) {
    {
        const std::lock_guard lock(mutex_);
        --shared_.pendingAcks;
        if (success)
            apply(shared_);
        else
            shared_.ackFailed = true;
    }
    changed_.notify_all();
}

bool PulseBackend::Connection::change(std::optional<std::uint32_t> value,
                                      std::optional<bool> muted) {
    if (!mainloop_)
        return false;
    std::vector<OperationPtr> operations;
    {
        const MainloopLock lock(mainloop_.get());
        if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY)
            return false;
        std::string sink;
        pa_cvolume volume{};
        {
            const std::lock_guard stateLock(mutex_);
            if (!shared_.sinkKnown)
                return false;
            sink = shared_.sinkName;
            if (value)
                pa_cvolume_set(&volume, shared_.sinkChannels, toServerVolume(*value));
        }
        // The cache takes the new values once the server has acknowledged them, on the server
        // thread, so that no older reply can overwrite them afterwards.
        if (value) {
            requestedVolume_ = toServerVolume(*value);
            operations.emplace_back(pa_context_set_sink_volume_by_name(
                context_.get(), sink.c_str(), &volume,
                [](pa_context*, int success, void* self) {
                    auto& connection = *static_cast<Connection*>(self);
                    connection.acknowledge(success != 0, [&](Shared& shared) {
                        shared.volume = connection.requestedVolume_;
                    });
                },
                this));
        }
        if (muted) {
            requestedMute_ = *muted;
            operations.emplace_back(pa_context_set_sink_mute_by_name(
                context_.get(), sink.c_str(), *muted ? 1 : 0,
                [](pa_context*, int success, void* self) {
                    auto& connection = *static_cast<Connection*>(self);
                    connection.acknowledge(success != 0, [&](Shared& shared) {
                        shared.muted = connection.requestedMute_;
                    });
                },
                this));
        }
        const std::lock_guard stateLock(mutex_);
        shared_.ackFailed = std::ranges::any_of(operations, [](auto& op) { return !op; });
        shared_.pendingAcks = static_cast<int>(
            std::ranges::count_if(operations, [](auto& op) { return op != nullptr; }));
    }
    return awaitAcks(std::move(operations));
}

bool PulseBackend::Connection::setVolume(std::uint32_t value) {
    // A muted output would silence the alarm however loud its volume. Asked every time: a
    // mute the cache does not show yet (just set from outside, or a request that timed out
    // and reached the server late) must not survive it.
    return change(value, value > 0 ? std::optional(false) : std::nullopt);
}

bool PulseBackend::Connection::setMuted(bool muted) {
    return change(std::nullopt, muted);
}

void PulseBackend::Connection::startLoop(const QString& name) {
    if (loopName_ || !mainloop_)
        return;
    auto sound = openSoundOrDefaultTone(name);
    const MainloopLock lock(mainloop_.get());
    loopName_ = name;
    // Without a server now, the loop starts once it is back.
    loop_ = startPlayback(std::move(sound), true);
}

void PulseBackend::Connection::stopLoop() {
    if (!mainloop_)
        return;
    const MainloopLock lock(mainloop_.get());
    loopName_.reset();
    loop_.reset();
}

void PulseBackend::Connection::playToEnd(const QString& name) {
    stopLoop();
    if (!mainloop_ || !isConnected())
        return;
    auto sound = openSoundOrDefaultTone(name);
    const unsigned rate = sound->sampleRate();
    {
        const MainloopLock lock(mainloop_.get());
        {
            const std::lock_guard stateLock(mutex_);
            shared_.onceRunning = false;
            shared_.onceFrames = 0;
            shared_.onceDone = false;
        }
        once_ = startPlayback(std::move(sound), false);
        if (!once_)
            return;
    }
    // The server takes the stream at once, unless it has stopped answering.
    const auto started = Clock::now();
    if (waitFor(started + AnswerLimit,
                [](const Shared& shared) { return shared.onceRunning || shared.onceDone; })) {
        // Heard to its end: the frames handed over so far, plus a margin. A server that stops
        // taking them ends the wait that much later, never later than that.
        for (;;) {
            std::size_t frames = 0;
            {
                const std::lock_guard lock(mutex_);
                if (shared_.onceDone)
                    break;
                frames = shared_.onceFrames;
            }
            const auto deadline =
                started + std::chrono::microseconds(frames * 1'000'000 / rate) + PlayMargin;
            if (Clock::now() >= deadline)
                break;
            waitFor(std::min(deadline, Clock::now() + 100ms),
                    [](const Shared& shared) { return shared.onceDone; });
        }
    }
    const MainloopLock lock(mainloop_.get());
    once_.reset();
}

PulseBackend::PulseBackend() : connection_(std::make_unique<Connection>()) {}

PulseBackend::~PulseBackend() = default;

bool PulseBackend::awaitFirstAttempt(std::chrono::milliseconds limit) {
    return connection_->awaitFirstAttempt(limit);
}

bool PulseBackend::isConnected() {
    return connection_->isConnected();
}

bool PulseBackend::isLooping() {
    return connection_->isLooping();
}

std::uint32_t PulseBackend::FindSpeakerVolumeControl() {
    return connection_->hasSink() ? DefaultSinkControl : 0;
}

std::uint32_t PulseBackend::ReadVolume(std::uint32_t control) {
    return control == 0 ? 0 : connection_->volume().value_or(0);
}

bool PulseBackend::SetWaveVolume(std::uint32_t value) {
    return connection_->setVolume(value);
}

bool PulseBackend::ReadMute() {
    return connection_->muted();
}

bool PulseBackend::SetMute(bool muted) {
    return connection_->setMuted(muted);
}

bool PulseBackend::CanPlaySound() {
    return connection_->hasSink();
}

void PulseBackend::PlaySound(const QString& name, PlayMode mode) {
    const bool blank = name.trimmed().isEmpty();
    if (mode == PlayMode::Looping) {
        if (!blank)
            connection_->startLoop(name);
        return;
    }
    // The blank name is the stop request; any other sound also ends the loop before it plays.
    if (blank)
        connection_->stopLoop();
    else
        connection_->playToEnd(name);
}

void PulseBackend::OpenWithShell(const QString& fileName, QObject* context,
                                 std::function<void(bool opened)> finished) {
    openLocalFile(fileName, context, std::move(finished));
}

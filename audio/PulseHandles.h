#pragma once

// The pieces every part of the sound-server backend holds: owning handles for libpulse's
// objects, the server thread's lock, and the state the window's thread reads or waits for.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace pulse {

using Clock = std::chrono::steady_clock;

inline constexpr const char* ApplicationName = "Vexmorn Alarm";
inline constexpr const char* IconName = "vexmorn-alarm";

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
        pa_stream_set_read_callback(stream, nullptr, nullptr);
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
inline void forget(pa_operation* operation) {
    if (operation)
        pa_operation_unref(operation);
}

// How the server shows our connection and streams.
inline ProplistPtr ourProperties() {
    ProplistPtr list(pa_proplist_new());
    pa_proplist_sets(list.get(), PA_PROP_APPLICATION_NAME, ApplicationName);
    pa_proplist_sets(list.get(), PA_PROP_APPLICATION_ICON_NAME, IconName);
    return list;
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

// A value written on the server thread that the window's thread reads or waits for, guarded by
// its own mutex so that a read never waits for the server thread. Where both are taken, the
// server thread's lock comes first.
template <typename T> class Shared {
public:
    template <typename Read> auto read(Read read) const {
        const std::lock_guard lock(mutex_);
        return read(value_);
    }
    template <typename Change> void update(Change change) {
        {
            const std::lock_guard lock(mutex_);
            change(value_);
        }
        changed_.notify_all();
    }
    // Waits until `done` holds, at most until `deadline`; whether it held.
    template <typename Done> bool waitUntil(Clock::time_point deadline, Done done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return done(std::as_const(value_)); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    T value_{};
};

} // namespace pulse

#pragma once

#include "audio/PulseHandles.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class SoundReadAhead;

namespace pulse {

// One playback stream of ours on the server, fed from a sound read ahead that its owner keeps
// alive for as long as the stream lives: the server thread takes only what has been read, and
// while a slow read keeps the stream waiting it looks again now and then. It plays at full
// stream volume, unmuted: the sound's loudness is the output's volume. Everything here runs
// holding the server thread's lock.
class Stream {
public:
    // What the stream's owner is told, from the stream's own callbacks (so the stream may not
    // be released from them). Any may be left empty.
    struct Events {
        std::function<void()> running;               // the server has taken the stream
        std::function<void(std::size_t frames)> fed; // frames handed over
        std::function<void()> drained;               // a sound that ended was heard to its end
        std::function<void(bool refused)> ended;     // failed (refused: before it ever ran)
    };

    // A stream of `sound` on `sink` (the default when empty), on the main loop `api` of the
    // context; nullptr when the sound's format is not one the server takes or the request fails.
    static std::unique_ptr<Stream> start(pa_context* context, pa_mainloop_api* api,
                                         const std::string& sink, SoundReadAhead& sound,
                                         Events events);

    // Only through start().
    struct Private {
        explicit Private() = default;
    };
    Stream(Private, pa_mainloop_api* api, SoundReadAhead& sound, Events events);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    // Whether it is being created or plays.
    bool isGood() const;
    // Another client changed the sink input `index`: if it is this stream's and no longer at
    // full volume or unmuted, that is put back.
    void keepFull(std::uint32_t index);
    // Moves the playing stream to the output `sink`, where it is not there already.
    void moveTo(const std::string& sink);

private:
    void onState();
    void feed(std::size_t bytes);
    // Feeds what the server waits for once more has been read.
    void feedLater();
    void finishFeeding();
    void setFull();

    pa_mainloop_api* api_;
    SoundReadAhead& sound_;
    Events events_;
    bool ran_ = false;
    StreamPtr stream_;
    // Released before the stream: their callbacks must not run once it has gone.
    OperationPtr drain_;
    OperationPtr lookup_;
    pa_time_event* refill_ = nullptr;
};

} // namespace pulse

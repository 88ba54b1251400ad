#include "audio/PulseStream.h"

#include "audio/SoundFiles.h"

#include <algorithm>

namespace pulse {

namespace {

// The server's buffer for our streams, refilled by halves: long, so that a ringing alarm wakes
// the program about twice a second (a quarter of the CPU that a 500 ms buffer refilled by
// quarters cost). A stop drops the stream, and the server applies the output's volume as it
// plays, so both are still heard at once.
constexpr pa_usec_t StreamBuffer = 1000 * PA_USEC_PER_MSEC;
// How often a stream waiting for a slow read looks for what has been read since.
constexpr pa_usec_t RefillEvery = 50 * PA_USEC_PER_MSEC;

} // namespace

Stream::Stream(Private, pa_mainloop_api* api, SoundReadAhead& sound, Events events)
    : api_(api), sound_(sound), events_(std::move(events)) {}

Stream::~Stream() {
    if (refill_)
        api_->time_free(refill_);
}

std::unique_ptr<Stream> Stream::start(pa_context* context, pa_mainloop_api* api,
                                      const std::string& sink, SoundReadAhead& sound,
                                      Events events) {
    const pa_sample_spec spec{PA_SAMPLE_S16NE, sound.sampleRate(),
                              static_cast<std::uint8_t>(sound.channels())};
    if (!pa_sample_spec_valid(&spec))
        return nullptr;
    pa_channel_map map{};
    const bool mapped =
        pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) != nullptr;
    auto played = std::make_unique<Stream>(Private{}, api, sound, std::move(events));
    played->stream_.reset(pa_stream_new_with_proplist(
        context, ApplicationName, &spec, mapped ? &map : nullptr, ourProperties().get()));
    if (!played->stream_)
        return nullptr;
    pa_stream* stream = played->stream_.get();
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* self) { static_cast<Stream*>(self)->onState(); },
        played.get());
    pa_stream_set_write_callback(
        stream,
        [](pa_stream*, std::size_t bytes, void* self) { static_cast<Stream*>(self)->feed(bytes); },
        played.get());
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
    if (pa_stream_connect_playback(stream, sink.empty() ? nullptr : sink.c_str(), &buffer,
                                   PA_STREAM_START_UNMUTED, &full, nullptr) < 0)
        return nullptr;
    return played;
}

bool Stream::isGood() const {
    return PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()));
}

void Stream::onState() {
    switch (pa_stream_get_state(stream_.get())) {
    case PA_STREAM_READY:
        ran_ = true;
        // A server that still applies a remembered level after the connect is overruled.
        setFull();
        if (events_.running)
            events_.running();
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        if (events_.ended)
            events_.ended(!ran_);
        break;
    default:
        break;
    }
}

void Stream::setFull() {
    pa_stream* stream = stream_.get();
    pa_context* context = pa_stream_get_context(stream);
    const std::uint32_t index = pa_stream_get_index(stream);
    pa_cvolume full{};
    pa_cvolume_reset(&full, pa_stream_get_sample_spec(stream)->channels);
    forget(pa_context_set_sink_input_volume(context, index, &full, nullptr, nullptr));
    forget(pa_context_set_sink_input_mute(context, index, 0, nullptr, nullptr));
}

void Stream::moveTo(const std::string& sink) {
    if (sink.empty() || pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
        return;
    const char* playsOn = pa_stream_get_device_name(stream_.get());
    if (playsOn != nullptr && sink == playsOn)
        return;
    forget(pa_context_move_sink_input_by_name(pa_stream_get_context(stream_.get()),
                                              pa_stream_get_index(stream_.get()), sink.c_str(),
                                              nullptr, nullptr));
}

void Stream::keepFull(std::uint32_t index) {
    if (!ran_ || !isGood() || index != pa_stream_get_index(stream_.get()))
        return;
    // Our own change shows here too: only a level other than full is put back, so the two
    // never chase each other.
    lookup_.reset(pa_context_get_sink_input_info(
        pa_stream_get_context(stream_.get()), index,
        [](pa_context*, const pa_sink_input_info* info, int, void* self) {
            if (info && (info->mute || (info->has_volume && !pa_cvolume_is_norm(&info->volume))))
                static_cast<Stream*>(self)->setFull();
        },
        this));
}

void Stream::feed(std::size_t bytes) {
    pa_stream* stream = stream_.get();
    const std::size_t frameSize = pa_frame_size(pa_stream_get_sample_spec(stream));
    while (bytes >= frameSize) {
        void* data = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || !data)
            return;
        const std::size_t asked = std::min(size, bytes) / frameSize;
        const std::size_t taken = sound_.take(static_cast<std::int16_t*>(data), asked);
        if (taken == 0) {
            pa_stream_cancel_write(stream);
            if (sound_.finished())
                finishFeeding();
            else
                feedLater();
            return;
        }
        if (pa_stream_write(stream, data, taken * frameSize, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        bytes -= taken * frameSize;
        if (events_.fed)
            events_.fed(taken);
    }
}

void Stream::feedLater() {
    // The server asks again only for what it has been given: what it still waits for is
    // handed over once it has been read.
    const pa_usec_t when = pa_rtclock_now() + RefillEvery;
    if (refill_) {
        pa_context_rttime_restart(pa_stream_get_context(stream_.get()), refill_, when);
        return;
    }
    refill_ = pa_context_rttime_new(
        pa_stream_get_context(stream_.get()), when,
        [](pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self) {
            api->time_restart(event, nullptr);
            auto& played = *static_cast<Stream*>(self);
            const std::size_t wanted = pa_stream_writable_size(played.stream_.get());
            if (played.isGood() && wanted != static_cast<std::size_t>(-1))
                played.feed(wanted);
        },
        this);
}

void Stream::finishFeeding() {
    pa_stream_set_write_callback(stream_.get(), nullptr, nullptr);
    drain_.reset(pa_stream_drain(
        stream_.get(),
        [](pa_stream*, int, void* self) {
            const auto& played = *static_cast<Stream*>(self);
            if (played.events_.drained)
                played.events_.drained();
        },
        this));
}

} // namespace pulse

#include "audio/PulseMonitor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace pulse {

namespace {

// Readings a second: enough to tell a sound from silence within a fraction of a second.
constexpr std::uint32_t ReadingsPerSecond = 10;

} // namespace

bool Monitor::start() {
    if (!connection_.valid())
        return false;
    const auto lock = connection_.lock();
    wanted_ = true;
    resume();
    return connection_.hasSink();
}

void Monitor::stop() {
    if (!connection_.valid())
        return;
    const auto lock = connection_.lock();
    wanted_ = false;
    connectionLost();
}

std::optional<float> Monitor::takePeak() {
    std::optional<float> taken;
    reading_.update([&](Reading& reading) {
        if (reading.running)
            taken = std::exchange(reading.peak, 0.0f);
    });
    return taken;
}

void Monitor::resume() {
    if (!wanted_)
        return;
    pa_context* context = connection_.readyContext();
    const std::string source = connection_.state().read(
        [](const ServerState& state) { return state.sinkKnown ? state.monitorSource : ""; });
    if (!context || source.empty())
        return;
    if (stream_ && source == source_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get())))
        return;
    connectionLost();
    source_ = source;
    // One channel of floats, the server's peak of every block of samples as one sample.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, ReadingsPerSecond, 1};
    stream_.reset(pa_stream_new_with_proplist(context, "Output level", &spec, nullptr,
                                              ourProperties().get()));
    if (!stream_)
        return;
    pa_stream_set_state_callback(
        stream_.get(),
        [](pa_stream* stream, void* self) { static_cast<Monitor*>(self)->onState(stream); }, this);
    pa_stream_set_read_callback(
        stream_.get(),
        [](pa_stream* stream, std::size_t, void* self) {
            static_cast<Monitor*>(self)->onRead(stream);
        },
        this);
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    // Each reading as soon as it is made.
    buffer.fragsize = sizeof(float);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    // A sink that sleeps gives no readings, which count as silence.
    if (pa_stream_connect_record(stream_.get(), source_.c_str(), &buffer, flags) < 0)
        stream_.reset();
}

void Monitor::connectionLost() {
    stream_.reset();
    source_.clear();
    reading_.update([](Reading& reading) { reading = {}; });
}

void Monitor::onState(pa_stream* stream) {
    // Readings from a stream that runs only: a server may refuse to let us record.
    const bool running = pa_stream_get_state(stream) == PA_STREAM_READY;
    reading_.update([&](Reading& reading) { reading = {running, 0.0f}; });
}

void Monitor::onRead(pa_stream* stream) {
    float loudest = 0;
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            break;
        // No data with a length is a hole in the recording: nothing heard there.
        if (data) {
            for (std::size_t at = 0; at + sizeof(float) <= bytes; at += sizeof(float)) {
                float sample = 0;
                std::memcpy(&sample, static_cast<const char*>(data) + at, sizeof sample);
                loudest = std::max(loudest, std::fabs(sample));
            }
        }
        pa_stream_drop(stream);
    }
    reading_.update([&](Reading& reading) { reading.peak = std::max(reading.peak, loudest); });
}

} // namespace pulse

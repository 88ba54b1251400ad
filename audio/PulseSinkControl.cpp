#include "audio/PulseSinkControl.h"

#include "audio/PulseVolume.h"

#include <algorithm>
#include <string>

namespace pulse {

namespace {

pa_cvolume uniform(std::uint8_t channels, pa_volume_t volume) {
    pa_cvolume all{};
    pa_cvolume_set(&all, channels, volume);
    return all;
}

} // namespace

bool SinkControl::setVolume(std::uint32_t value) {
    if (!connection_.valid())
        return false;
    {
        const auto lock = connection_.lock();
        levelSetLast_ = value;
    }
    // A muted output would silence the alarm however loud its volume. Asked every time: a
    // mute the cache does not show yet (just set from outside, or a request that timed out
    // and reached the server late) must not survive it.
    return change(
        [value](std::uint8_t channels) { return uniform(channels, toServerVolume(value)); },
        value > 0 ? std::optional(false) : std::nullopt);
}

bool SinkControl::setMuted(bool muted) {
    return change(nullptr, muted);
}

bool SinkControl::restore(const VolumeLevels& levels) {
    if (levels.channels.empty())
        return false;
    return change([&](std::uint8_t channels) { return serverChannels(levels.channels, channels); },
                  levels.muted);
}

bool SinkControl::change(const VolumeFor& volume, std::optional<bool> muted) {
    if (!connection_.valid())
        return false;
    std::vector<OperationPtr> operations;
    {
        const auto lock = connection_.lock();
        pa_context* context = connection_.readyContext();
        if (!context)
            return false;
        const auto [known, sink, channels] = connection_.state().read([](const ServerState& state) {
            return std::tuple(state.sinkKnown, state.sinkName, state.volume.channels);
        });
        if (!known)
            return false;
        // The cache takes the new values once the server has acknowledged them, on the server
        // thread, so that no older reply can overwrite them afterwards.
        if (volume) {
            requestedVolume_ = volume(channels);
            operations.emplace_back(pa_context_set_sink_volume_by_name(
                context, sink.c_str(), &requestedVolume_,
                [](pa_context*, int success, void* self) {
                    auto& control = *static_cast<SinkControl*>(self);
                    control.acknowledge(success != 0, [&](ServerState& state) {
                        state.volume = control.requestedVolume_;
                    });
                },
                this));
        }
        if (muted) {
            requestedMute_ = *muted;
            operations.emplace_back(pa_context_set_sink_mute_by_name(
                context, sink.c_str(), *muted ? 1 : 0,
                [](pa_context*, int success, void* self) {
                    auto& control = *static_cast<SinkControl*>(self);
                    control.acknowledge(success != 0, [&](ServerState& state) {
                        state.muted = control.requestedMute_;
                    });
                },
                this));
        }
        acks_.update([&](Acks& acks) {
            acks.lost = false;
            acks.failed = std::ranges::any_of(operations, [](auto& op) { return !op; });
            acks.pending = static_cast<int>(
                std::ranges::count_if(operations, [](auto& op) { return op != nullptr; }));
        });
    }
    return awaitAcks(std::move(operations));
}

bool SinkControl::awaitAcks(std::vector<OperationPtr> operations) {
    const bool answered = acks_.waitUntil(Clock::now() + AnswerLimit, [](const Acks& acks) {
        return acks.pending == 0 || acks.lost;
    });
    {
        // Unanswered requests are given up; their callbacks must not run later.
        const auto lock = connection_.lock();
        operations.clear();
    }
    bool succeeded = false;
    acks_.update([&](Acks& acks) {
        succeeded = answered && acks.pending == 0 && !acks.failed;
        acks.pending = 0;
    });
    return succeeded;
}

void SinkControl::acknowledge(bool success, const std::function<void(ServerState&)>& apply) {
    if (success)
        connection_.state().update(apply);
    acks_.update([&](Acks& acks) {
        --acks.pending;
        acks.failed = acks.failed || !success;
    });
}

void SinkControl::connectionLost() {
    acks_.update([](Acks& acks) { acks.lost = true; });
}

void SinkControl::putBackLevelSetLast() {
    pa_context* context = connection_.readyContext();
    if (!levelSetLast_ || !context)
        return;
    const auto [known, sink, channels] = connection_.state().read([](const ServerState& state) {
        return std::tuple(state.sinkKnown, state.sinkName, state.volume.channels);
    });
    if (!known)
        return;
    // The sink's change event brings the new values into the cache.
    const pa_cvolume volume = uniform(channels, toServerVolume(*levelSetLast_));
    forget(pa_context_set_sink_volume_by_name(context, sink.c_str(), &volume, nullptr, nullptr));
    if (*levelSetLast_ > 0)
        forget(pa_context_set_sink_mute_by_name(context, sink.c_str(), 0, nullptr, nullptr));
}

} // namespace pulse

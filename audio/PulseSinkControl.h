#pragma once

#include "audio/AudioBackend.h"
#include "audio/PulseConnection.h"

#include <functional>
#include <optional>
#include <vector>

namespace pulse {

// Changes to the default sink's volume and mute. A change from the window waits for the
// server's acknowledgement only a short, bounded time, so a server that stops answering never
// holds up the window; the cache takes the new values once the server has acknowledged them.
class SinkControl {
public:
    explicit SinkControl(Connection& connection) : connection_(connection) {}

    // --- on the window's thread ---
    // Every channel to `value` (65535 and above: full), unmuting for a non-zero value.
    bool setVolume(std::uint32_t value);
    bool setMuted(bool muted);
    // Every channel and the mute as `levels` holds them, above full kept above.
    bool restore(const VolumeLevels& levels);

    // --- holding the server thread's lock ---
    // Puts the default sink back at the volume set last (if one was), unmuted when not zero:
    // after the server restarted, its output comes back at a level of its own choosing.
    void putBackLevelSetLast();
    // Ends every wait for an answer that will not come.
    void connectionLost();

private:
    struct Acks {
        int pending = 0;
        bool failed = false;
        bool lost = false;
    };
    // The channels to set, given the sink's channel count.
    using VolumeFor = std::function<pa_cvolume(std::uint8_t channels)>;

    bool change(const VolumeFor& volume, std::optional<bool> muted);
    // Waits until every issued acknowledgement is in, at most a short limit; cancels the rest.
    bool awaitAcks(std::vector<OperationPtr> operations);
    // One awaited answer is in; a success applies the change to the cache.
    void acknowledge(bool success, const std::function<void(ServerState&)>& apply);

    Connection& connection_;
    Shared<Acks> acks_;
    // Holding the server thread's lock: the values being set, written into the cache when the
    // server acknowledges them, and the volume the window set last.
    pa_cvolume requestedVolume_{};
    bool requestedMute_ = false;
    std::optional<std::uint32_t> levelSetLast_;
};

} // namespace pulse

/*
 * Converts levels between the program's scale and the server's by rounding to the nearest step. A
 * level below the server's maximum therefore survives the trip there and back: 32768 becomes 32769
 * and returns as 32768. The uncapped pair serves levels saved and restored channel by channel, and
 * the capped pair, built on it, serves the window.
 */
#include "audio/PulseVolume.h"

#include <algorithm>
#include <cmath>

namespace pulse {

namespace {

constexpr double FullScale = 65535.0;

} // namespace

std::uint32_t fromServerLevel(pa_volume_t volume) {
    return static_cast<std::uint32_t>(
        std::lround(static_cast<double>(volume) * FullScale / PA_VOLUME_NORM));
}

pa_volume_t toServerLevel(std::uint32_t value) {
    const double scaled = std::round(value * double{PA_VOLUME_NORM} / FullScale);
    // Capped while still a double, because the largest inputs scale past 32 bits and could not be
    // cast.
    return static_cast<pa_volume_t>(std::min(scaled, double{PA_VOLUME_MAX}));
}

std::uint32_t fromServerVolume(pa_volume_t volume) {
    return std::min<std::uint32_t>(fromServerLevel(volume), 65535);
}

pa_volume_t toServerVolume(std::uint32_t value) {
    return value >= 65535 ? PA_VOLUME_NORM : toServerLevel(value);
}

pa_volume_t frontLeft(const pa_cvolume& volume, const pa_channel_map& map) {
    // Stops at the smaller count, so a map and volume that disagree are never read past either's
    // channels.
    for (std::uint8_t channel = 0; channel < std::min(volume.channels, map.channels); ++channel)
        if (map.map[channel] == PA_CHANNEL_POSITION_FRONT_LEFT)
            return volume.values[channel];
    return volume.channels > 0 ? volume.values[0] : PA_VOLUME_MUTED;
}

std::vector<std::uint32_t> channelLevels(const pa_cvolume& volume) {
    std::vector<std::uint32_t> levels;
    for (std::uint8_t channel = 0; channel < volume.channels; ++channel)
        levels.push_back(fromServerLevel(volume.values[channel]));
    return levels;
}

pa_cvolume serverChannels(const std::vector<std::uint32_t>& levels, std::uint8_t channels) {
    pa_cvolume volume{};
    if (levels.size() == channels) {
        volume.channels = channels;
        std::ranges::transform(levels, volume.values, toServerLevel);
    } else if (!levels.empty()) {
        // Levels {65535, 32768} for six channels put 65536 on all six.
        pa_cvolume_set(&volume, channels, toServerLevel(std::ranges::max(levels)));
    }
    return volume;
}

} // namespace pulse

#pragma once

// Between the program's volume scale and the sound server's: ours puts full volume at 65535,
// the server's at PA_VOLUME_NORM (65536). Both go above full: the server up to PA_VOLUME_MAX.

#include <pulse/volume.h>

#include <cstdint>
#include <vector>

namespace pulse {

// A level on our scale, above full kept above (what is read to be put back later).
std::uint32_t fromServerLevel(pa_volume_t volume);
// A level on the server's scale, above full kept above, at most PA_VOLUME_MAX.
pa_volume_t toServerLevel(std::uint32_t value);
// The volume as the window reads it: at most full scale.
std::uint32_t fromServerVolume(pa_volume_t volume);
// The volume as the window sets it: 65535 and above is full.
pa_volume_t toServerVolume(std::uint32_t value);

// The front-left channel's volume, or the first channel's on an output without one.
pa_volume_t frontLeft(const pa_cvolume& volume, const pa_channel_map& map);
// Every channel on our scale.
std::vector<std::uint32_t> channelLevels(const pa_cvolume& volume);
// Levels of every channel for an output of `channels` channels: channel by channel when the
// counts agree, otherwise the loudest of them on every channel.
pa_cvolume serverChannels(const std::vector<std::uint32_t>& levels, std::uint8_t channels);

} // namespace pulse

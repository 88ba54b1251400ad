#include "audio/AlsaMixer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace {

constexpr const char* Device = "default";
constexpr std::array ControlNames{"Master", "PCM", "Speaker"};
constexpr double FullScale = 65535.0;

struct Range {
    long min = 0;
    long max = 0;
};

// The control's element if it has a playback volume.
snd_mixer_elem_t* speakerElement(snd_mixer_t* mixer, std::uint32_t control) {
    if (control == 0 || control > ControlNames.size())
        return nullptr;
    snd_mixer_selem_id_t* id = nullptr;
    snd_mixer_selem_id_alloca(&id);
    snd_mixer_selem_id_set_name(id, ControlNames[control - 1]);
    snd_mixer_elem_t* elem = snd_mixer_find_selem(mixer, id);
    return elem && snd_mixer_selem_has_playback_volume(elem) ? elem : nullptr;
}

// The first of the control names with a playback volume, 0 when there is none.
std::uint32_t firstSpeakerControl(snd_mixer_t* mixer) {
    for (std::uint32_t control = 1; mixer && control <= ControlNames.size(); ++control)
        if (speakerElement(mixer, control))
            return control;
    return 0;
}

bool switchedOff(snd_mixer_elem_t* elem) {
    if (!snd_mixer_selem_has_playback_switch(elem))
        return false;
    for (int channel = 0; channel <= SND_MIXER_SCHN_LAST; ++channel) {
        const auto id = static_cast<snd_mixer_selem_channel_id_t>(channel);
        int on = 1;
        if (snd_mixer_selem_has_playback_channel(elem, id) &&
            snd_mixer_selem_get_playback_switch(elem, id, &on) >= 0 && on == 0)
            return true;
    }
    return false;
}

// The element's playback channels, in ALSA's order.
std::vector<snd_mixer_selem_channel_id_t> playbackChannels(snd_mixer_elem_t* elem) {
    std::vector<snd_mixer_selem_channel_id_t> channels;
    for (int channel = 0; channel <= SND_MIXER_SCHN_LAST; ++channel) {
        const auto id = static_cast<snd_mixer_selem_channel_id_t>(channel);
        if (snd_mixer_selem_has_playback_channel(elem, id))
            channels.push_back(id);
    }
    return channels;
}

// Takes in every change made to the mixer so far. Through a sound server, change events reach
// the client asynchronously, so one made just before could still be on its way; a control read
// is a round trip to the server, after which all earlier changes have arrived as events.
bool refresh(snd_mixer_t* mixer) {
    snd_hctl_t* hctl = nullptr;
    if (snd_mixer_get_hctl(mixer, Device, &hctl) < 0)
        return false;
    if (snd_hctl_elem_t* any = snd_hctl_first_elem(hctl)) {
        snd_ctl_elem_value_t* value = nullptr;
        snd_ctl_elem_value_alloca(&value);
        // Only the round trip matters; a control that cannot be read is no failure of the mixer.
        static_cast<void>(snd_hctl_elem_read(any, value));
    }
    return snd_mixer_handle_events(mixer) >= 0;
}

} // namespace

long mixerStep(std::uint32_t value, long min, long max) {
    if (max <= min)
        return min;
    const double steps = static_cast<double>(max - min);
    const double exact = std::min(static_cast<double>(value), FullScale) / FullScale * steps;
    // A value read back lies up to half a unit of the 0..65535 scale off its step; that much
    // is taken back before rounding up, so it does not climb a step of its own.
    const double readBackError = 0.5 * steps / FullScale;
    return min + std::clamp(static_cast<long>(std::ceil(exact - readBackError)), 0L, max - min);
}

AlsaMixer::Handle AlsaMixer::open() {
    snd_mixer_t* raw = nullptr;
    if (snd_mixer_open(&raw, 0) < 0)
        return nullptr;
    Handle mixer(raw);
    if (snd_mixer_attach(raw, Device) < 0 || snd_mixer_selem_register(raw, nullptr, nullptr) < 0 ||
        snd_mixer_load(raw) < 0)
        return nullptr;
    return mixer;
}

void AlsaMixer::openAhead() {
    if (!handle_ && !opening_.valid())
        opening_ = std::async(std::launch::async, &AlsaMixer::open);
}

snd_mixer_t* AlsaMixer::current() {
    if (opening_.valid())
        handle_ = opening_.get();
    // A failing handle means the server went away: drop it and open afresh.
    if (handle_ && !refresh(handle_.get()))
        handle_.reset();
    if (!handle_)
        handle_ = open();
    return handle_.get();
}

std::uint32_t AlsaMixer::findSpeakerControl() {
    snd_mixer_t* mixer = current();
    if (mixer)
        lookedUpAt_ = std::chrono::steady_clock::now();
    return firstSpeakerControl(mixer);
}

namespace {

// A step of the range on 0..65535.
std::uint32_t fromStep(long value, const Range& range) {
    const double fraction =
        static_cast<double>(std::clamp(value, range.min, range.max) - range.min) /
        static_cast<double>(range.max - range.min);
    return static_cast<std::uint32_t>(std::lround(fraction * FullScale));
}

} // namespace

std::uint32_t AlsaMixer::readVolume(std::uint32_t control) {
    const auto lookedUpAt = std::exchange(lookedUpAt_, std::nullopt);
    const bool fresh =
        lookedUpAt && std::chrono::steady_clock::now() - *lookedUpAt < FreshFor && handle_;
    snd_mixer_t* mixer = control == 0 ? nullptr : fresh ? handle_.get() : current();
    snd_mixer_elem_t* elem = mixer ? speakerElement(mixer, control) : nullptr;
    Range range;
    long value = 0;
    if (!elem || snd_mixer_selem_get_playback_volume_range(elem, &range.min, &range.max) < 0 ||
        range.max <= range.min ||
        snd_mixer_selem_get_playback_volume(elem, SND_MIXER_SCHN_FRONT_LEFT, &value) < 0)
        return 0;
    return fromStep(value, range);
}

snd_mixer_elem_t* AlsaMixer::speaker() {
    lookedUpAt_.reset();
    snd_mixer_t* mixer = current();
    return mixer ? speakerElement(mixer, firstSpeakerControl(mixer)) : nullptr;
}

bool AlsaMixer::setVolume(std::uint32_t value) {
    snd_mixer_elem_t* elem = speaker();
    Range range;
    if (!elem || snd_mixer_selem_get_playback_volume_range(elem, &range.min, &range.max) < 0)
        return false;
    if (snd_mixer_selem_set_playback_volume_all(elem, mixerStep(value, range.min, range.max)) < 0)
        return false;
    // A muted output would silence the alarm however loud its volume.
    if (value > 0 && switchedOff(elem))
        return snd_mixer_selem_set_playback_switch_all(elem, 1) >= 0;
    return true;
}

bool AlsaMixer::isMuted() {
    snd_mixer_elem_t* elem = speaker();
    return elem && switchedOff(elem);
}

bool AlsaMixer::setMuted(bool muted) {
    snd_mixer_elem_t* elem = speaker();
    return elem && snd_mixer_selem_has_playback_switch(elem) &&
           snd_mixer_selem_set_playback_switch_all(elem, muted ? 0 : 1) >= 0;
}

std::vector<std::uint32_t> AlsaMixer::channelVolumes() {
    snd_mixer_elem_t* elem = speaker();
    Range range;
    if (!elem || snd_mixer_selem_get_playback_volume_range(elem, &range.min, &range.max) < 0 ||
        range.max <= range.min)
        return {};
    std::vector<std::uint32_t> volumes;
    for (const auto channel : playbackChannels(elem)) {
        long value = 0;
        if (snd_mixer_selem_get_playback_volume(elem, channel, &value) < 0)
            return {};
        volumes.push_back(fromStep(value, range));
    }
    return volumes;
}

bool AlsaMixer::setChannelVolumes(const std::vector<std::uint32_t>& volumes, bool muted) {
    snd_mixer_elem_t* elem = speaker();
    Range range;
    if (!elem || volumes.empty() ||
        snd_mixer_selem_get_playback_volume_range(elem, &range.min, &range.max) < 0)
        return false;
    const auto channels = playbackChannels(elem);
    bool written = true;
    if (channels.size() == volumes.size()) {
        for (std::size_t i = 0; i < channels.size(); ++i)
            written = snd_mixer_selem_set_playback_volume(
                          elem, channels[i], mixerStep(volumes[i], range.min, range.max)) >= 0 &&
                      written;
    } else {
        written = snd_mixer_selem_set_playback_volume_all(
                      elem, mixerStep(std::ranges::max(volumes), range.min, range.max)) >= 0;
    }
    if (snd_mixer_selem_has_playback_switch(elem))
        written = snd_mixer_selem_set_playback_switch_all(elem, muted ? 0 : 1) >= 0 && written;
    return written;
}

#pragma once

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

// The step of a mixer element whose range is min..max for a volume on 0..65535 (65535 and
// above: the top). Rounds up, so that on a mixer with few steps every non-zero value and every
// +1000 from a value read back moves at least one step; a value read back, within its rounding,
// gives the step it was read from.
long mixerStep(std::uint32_t value, long min, long max);

// The speakers' volume on ALSA's "default" mixer. One handle stays open between calls, since
// opening a mixer through a sound server costs milliseconds and a round of context switches;
// each call first takes in the server's pending change events so values are never stale.
// Only ever used from one thread.
class AlsaMixer {
public:
    AlsaMixer() = default;
    AlsaMixer(const AlsaMixer&) = delete;
    AlsaMixer& operator=(const AlsaMixer&) = delete;

    // Starts opening the mixer on another thread: connecting to a sound server takes a good
    // part of the program's start-up, and can run while the window is being built. The first
    // call below waits for it.
    void openAhead();

    // 1-based position of the first of "Master", "PCM", "Speaker" that has a playback
    // volume, 0 when there is none or no mixer.
    std::uint32_t findSpeakerControl();
    // Front-left playback volume of that control on 0..65535, 0 on any failure.
    std::uint32_t readVolume(std::uint32_t control);
    // Sets every channel of the speaker control from 0..65535 and unmutes it for a non-zero
    // value. True only when the write succeeded.
    bool setVolume(std::uint32_t value);
    // Whether any channel of the speaker control is switched off; false when unknown.
    bool isMuted();
    // Switches every channel of the speaker control off or on. True only when it succeeded.
    bool setMuted(bool muted);
    // Every playback channel of the speaker control on 0..65535, in ALSA's channel order, and
    // whether it is switched off; no channels when there is no such control.
    std::vector<std::uint32_t> channelVolumes();
    // Sets the channels from `volumes`, one by one when the counts agree (otherwise every
    // channel to the loudest of them), and the switch. True only when every write succeeded.
    bool setChannelVolumes(const std::vector<std::uint32_t>& volumes, bool muted);

private:
    struct Closer {
        void operator()(snd_mixer_t* mixer) const { snd_mixer_close(mixer); }
    };
    using Handle = std::unique_ptr<snd_mixer_t, Closer>;

    static Handle open();
    // The speaker control's element on the open, up-to-date mixer, or nullptr.
    snd_mixer_elem_t* speaker();
    // The open, up-to-date mixer, or nullptr when there is none now.
    snd_mixer_t* current();

    std::future<Handle> opening_;
    Handle handle_;
    // When the latest look-up took in the server's changes. A read straight after it (within
    // FreshFor) uses that instead of a second round trip, which through a sound server costs
    // two requests and a dozen context switches; a change made from outside in between could
    // not have reached us anyway. Any later read takes in the changes again.
    static constexpr std::chrono::milliseconds FreshFor{1};
    std::optional<std::chrono::steady_clock::time_point> lookedUpAt_;
};

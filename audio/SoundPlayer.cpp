#include "audio/SoundPlayer.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <memory>

namespace {

// The device wakes the player once per period, a quarter of this: a long buffer keeps a
// ringing alarm from waking the program and the sound server a hundred times a second. A stop
// drops what is buffered, so it is still heard at once.
constexpr unsigned LatencyMicroseconds = 500'000;
// Frames per write: the stop flag is checked between writes, so a stop waits at most one.
constexpr unsigned ChunksPerSecond = 10;

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

Pcm openPcm(const SoundReadAhead& sound) {
    snd_pcm_t* raw = nullptr;
    if (snd_pcm_open(&raw, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return nullptr;
    Pcm pcm(raw);
    if (snd_pcm_set_params(raw, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, sound.channels(),
                           sound.sampleRate(), 1, LatencyMicroseconds) < 0)
        return nullptr;
    return pcm;
}

// Writes all frames, riding out underruns and suspends. False when the device has failed.
bool writeAll(snd_pcm_t* pcm, const std::int16_t* data, snd_pcm_uframes_t frames,
              unsigned channels) {
    while (frames > 0) {
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm, data, frames);
        if (written == -EAGAIN) {
            snd_pcm_wait(pcm, 100);
        } else if (written < 0) {
            // Underrun (-EPIPE) prepares again; suspend (-ESTRPIPE) resumes, then prepares.
            if (snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0)
                return false;
        } else {
            const auto done = static_cast<snd_pcm_uframes_t>(written);
            data += done * channels;
            frames -= done;
        }
    }
    return true;
}

// Plays what is read ahead of the device, so that a stop never waits for a read: a read that
// stalls is heard as silence until it ends. A sound played once gives up after a second of it.
void play(SoundReadAhead& sound, bool repeat, const std::stop_token& stop) {
    const Pcm pcm = openPcm(sound);
    if (!pcm)
        return;
    const unsigned channels = sound.channels();
    const std::size_t chunkFrames = std::max(1U, sound.sampleRate() / ChunksPerSecond);
    std::vector<std::int16_t> chunk(chunkFrames * channels);
    unsigned silentChunks = 0;
    while (!stop.stop_requested()) {
        const std::size_t filled = sound.take(chunk.data(), chunkFrames);
        if (filled == 0 && (sound.finished() || (!repeat && ++silentChunks > ChunksPerSecond)))
            break;
        if (filled > 0)
            silentChunks = 0;
        // A chunk short of frames is padded with silence, never with the previous one's samples.
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(filled * channels), chunk.end(),
                  std::int16_t{0});
        if (!writeAll(pcm.get(), chunk.data(), chunkFrames, channels))
            return;
    }
    if (stop.stop_requested())
        snd_pcm_drop(pcm.get());
    else
        snd_pcm_drain(pcm.get());
}

} // namespace

bool SoundPlayer::deviceAnswers() {
    snd_pcm_t* raw = nullptr;
    if (snd_pcm_open(&raw, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return false;
    snd_pcm_close(raw);
    return true;
}

void SoundPlayer::playToEnd(std::unique_ptr<SoundStream> sound) {
    stop();
    SoundReadAhead ahead(std::move(sound), false);
    play(ahead, false, std::stop_token{});
}

void SoundPlayer::startLoop(std::unique_ptr<SoundStream> sound) {
    stop();
    looping_ = true;
    worker_ = std::jthread([this, looped = std::move(sound)](const std::stop_token& stop) mutable {
        SoundReadAhead ahead(std::move(looped), true);
        play(ahead, true, stop);
        looping_ = false;
    });
}

void SoundPlayer::stop() {
    worker_.request_stop();
    if (worker_.joinable())
        worker_.join();
    looping_ = false;
}

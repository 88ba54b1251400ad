#pragma once

#include "audio/SoundFiles.h"

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

// Plays sounds on ALSA's "default" PCM: to the end on the caller's thread, or repeated on a
// worker thread until stopped. Sounds are read ahead on threads of their own, so that neither
// waits for a read. Fails silently when there is no device.
class SoundPlayer {
public:
    SoundPlayer() = default;
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;
    // The worker thread is stopped and joined by its own destructor.
    ~SoundPlayer() = default;

    // Stops any loop, then returns once the sound has been heard to its end.
    void playToEnd(std::unique_ptr<SoundStream> sound);
    // Repeats the sound seamlessly on the worker thread until stopped, replacing any loop.
    void startLoop(std::unique_ptr<SoundStream> sound);
    // Silences the loop, if any, and waits for the worker to finish its write.
    void stop();
    bool isLooping() const { return looping_; }
    // Whether the "default" PCM can be opened for playback now.
    static bool deviceAnswers();

private:
    std::atomic<bool> looping_{false};
    // Declared last so that it is stopped and joined before the flag it writes goes away.
    std::jthread worker_;
};

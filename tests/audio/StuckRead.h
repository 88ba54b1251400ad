#pragma once

// A sound whose first read gives a tenth of a second of silence and whose next read does not
// end until it is let go, as a file on a share that has stopped answering: shows who waits for
// a slow read.

#include "audio/SoundFiles.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class StuckRead {
public:
    static constexpr unsigned Rate = 44100;

    // Lets go by itself after `limit`, so that a test which would wait for it for ever fails
    // instead.
    explicit StuckRead(std::chrono::milliseconds limit = std::chrono::seconds(5))
        : watchdog_([this, limit](const std::stop_token& stop) {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, stop, limit, [this] { return free_; })) {
                  free_ = byItself_ = true;
                  changed_.notify_all();
              }
          }) {}
    StuckRead(const StuckRead&) = delete;
    StuckRead& operator=(const StuckRead&) = delete;
    // Once every read under way has returned: a reader nobody waits for may still be in one.
    ~StuckRead() {
        letGo();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return reading_ == 0; });
    }

    // The read function for a SoundReadAhead of one channel at Rate.
    SoundReadAhead::Read read() {
        return [this](std::int16_t* out, std::size_t frames) {
            std::unique_lock lock(mutex_);
            ++reading_;
            if (reads_++ > 0) {
                changed_.notify_all();
                changed_.wait(lock, [this] { return free_; });
            }
            std::fill_n(out, frames, std::int16_t{0});
            --reading_;
            changed_.notify_all();
            return frames;
        };
    }
    // Whether the second read has begun and, unless let go, waits.
    bool stuck() const {
        const std::lock_guard lock(mutex_);
        return reads_ > 1;
    }
    bool letGoByItself() const {
        const std::lock_guard lock(mutex_);
        return byItself_;
    }
    void letGo() {
        {
            const std::lock_guard lock(mutex_);
            free_ = true;
        }
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    int reads_ = 0;
    int reading_ = 0;
    bool free_ = false;
    bool byItself_ = false;
    std::jthread watchdog_;
};

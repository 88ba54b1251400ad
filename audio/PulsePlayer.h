#pragma once

#include "audio/PulseConnection.h"
#include "audio/PulseStream.h"
#include "audio/SoundFiles.h"

#include <QString>

#include <memory>
#include <optional>

namespace pulse {

// Our sounds on the server: the loop, which plays on after the server comes back, and the
// sound played to its end. Sound files are opened and decoded ahead on threads of their own
// (openSound, SoundReadAhead), which nobody waits for: the server thread only takes what has
// been read, so a slow read never holds it, nor the window's volume changes, nor a stop. A
// sound that cannot be opened in time or that the server refuses plays as the default tone.
class Player {
public:
    explicit Player(Connection& connection) : connection_(connection) {}

    // --- on the window's thread ---
    // Whether a loop has been asked for and not stopped (it plays, or will once the server is
    // back). Written only on this thread, so reading needs no lock.
    bool isLooping() const { return loop_.has_value(); }
    // Starts a loop unless one plays or waits for the server.
    void startLoop(const QString& name);
    void stopLoop();
    // Stops the loop, plays the sound and returns once it has been heard to its end (bounded
    // by its length, for a server that stops taking it).
    void playToEnd(const QString& name);

    // --- holding the server thread's lock ---
    // A loop that is wanted and has no stream starts one.
    void resume();
    // Whether the server was lost while the loop was wanted (and it is still wanted), and the
    // output's level has not been put back since.
    bool lostMidLoop() const { return lostMidLoop_ && loop_.has_value(); }
    // The output's level has been put back: an output chosen later in the ring keeps its own.
    void levelPutBack() { lostMidLoop_ = false; }
    void connectionLost();
    // Another client may have changed one of our streams.
    void streamChanged(std::uint32_t index);
    // The default output changed: what plays goes there too.
    void followSink();

private:
    struct Loop {
        std::unique_ptr<SoundReadAhead> sound; // null when the file cannot be read
        std::unique_ptr<SoundReadAhead> tone;  // made once it is needed
        bool onTone = false;
    };
    struct Once {
        bool running = false;
        std::size_t frames = 0;
        bool done = false;
        bool refused = false; // ended before it ever ran
    };

    // Holding the server thread's lock.
    std::unique_ptr<Stream> startLoopStream();
    void onLoopEnded(bool refused);
    // Plays the sound to its end; false when the server would not take it.
    bool playOnce(SoundReadAhead& sound);
    // Takes the lock; whether the server took the sound.
    bool startOnce(SoundReadAhead& sound);
    // Waits until the sound started has been heard to its end; false when the server refused
    // its stream.
    bool awaitOnce(unsigned rate);

    Connection& connection_;
    std::optional<Loop> loop_;
    Shared<Once> once_;
    bool lostMidLoop_ = false;
    // After the sounds, so released before them: a stream reads its sound until it goes.
    std::unique_ptr<Stream> loopStream_;
    std::unique_ptr<Stream> onceStream_;
};

} // namespace pulse

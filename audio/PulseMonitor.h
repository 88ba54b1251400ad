#pragma once

#include "audio/PulseConnection.h"

#include <optional>
#include <string>

namespace pulse {

// What the default output plays, heard as a volume meter hears it: a record stream on the
// default sink's monitor source that the server itself boils down to a few peak readings a
// second (peak detection at a low rate, as pavucontrol's meters do), so listening costs next to
// nothing. It follows a new default output, and comes back with a server that restarts.
class Monitor {
public:
    explicit Monitor(Connection& connection) : connection_(connection) {}

    // --- on the window's thread ---
    // Starts listening; whether the output can be listened to now (a server with an output).
    bool start();
    void stop();
    // The loudest sample heard since the previous call, 0 (digital silence) to 1 (full scale);
    // nothing while no stream of the meter runs.
    std::optional<float> takePeak();

    // --- holding the server thread's lock ---
    // While listening is wanted, a stream on the current default output's monitor.
    void resume();
    void connectionLost();

private:
    void onRead(pa_stream* stream);
    void onState(pa_stream* stream);

    Connection& connection_;
    // Holding the server thread's lock.
    bool wanted_ = false;
    std::string source_;
    StreamPtr stream_;
    struct Reading {
        bool running = false;
        float peak = 0;
    };
    Shared<Reading> reading_;
};

} // namespace pulse

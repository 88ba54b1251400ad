// Writes the alarm's own sounds into the folder named on the command line.
//
// Every sound is built from enveloped tone bursts that start and end at zero amplitude, so a
// sound repeated end to start joins without a click.

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int SampleRate = 44100;
constexpr double TwoPi = 2.0 * std::numbers::pi;

using Samples = std::vector<float>;
// A waveform of one cycle: phase in [0, 1) to amplitude in [-1, 1].
using Wave = std::function<double(double phase)>;

double sine(double phase) {
    return std::sin(TwoPi * phase);
}

// Odd harmonics with falling weight: a square-like buzz without aliasing at these pitches.
double buzz(double phase) {
    double sum = 0.0;
    for (int k = 1; k <= 9; k += 2)
        sum += std::sin(TwoPi * k * phase) / k;
    return sum * 0.8;
}

// Hard-clipped sine: the harshest of the lot.
double harsh(double phase) {
    return std::clamp(2.5 * std::sin(TwoPi * phase), -1.0, 1.0);
}

struct Burst {
    double seconds;     // length of the burst, sound and trailing gap together
    double onSeconds;   // the audible part
    double startHz;     // pitch at the start of the audible part...
    double endHz;       // ...gliding to this one at its end
    double level;       // peak amplitude
    double fadeSeconds; // attack and release, which keep both ends at zero
    Wave wave;
};

void appendBurst(Samples& out, const Burst& burst) {
    const auto total = static_cast<std::size_t>(std::lround(burst.seconds * SampleRate));
    const auto on = static_cast<std::size_t>(std::lround(burst.onSeconds * SampleRate));
    const double fade = burst.fadeSeconds * SampleRate;
    double phase = 0.0;
    for (std::size_t i = 0; i < total; ++i) {
        if (i >= on) {
            out.push_back(0.0f);
            continue;
        }
        const double progress = static_cast<double>(i) / static_cast<double>(on);
        const double hz = burst.startHz + (burst.endHz - burst.startHz) * progress;
        const double fromStart = static_cast<double>(i) / fade;
        const double toEnd = static_cast<double>(on - 1 - i) / fade;
        const double envelope = std::min({1.0, fromStart, toEnd});
        out.push_back(static_cast<float>(burst.level * envelope * burst.wave(phase)));
        phase = std::fmod(phase + hz / SampleRate, 1.0);
    }
}

// A click: a short tone with a fast exponential decay.
Samples click(double hz) {
    constexpr double Seconds = 0.06;
    const auto total = static_cast<std::size_t>(std::lround(Seconds * SampleRate));
    Samples out;
    for (std::size_t i = 0; i < total; ++i) {
        const double t = static_cast<double>(i) / SampleRate;
        const double attack = std::min(1.0, t / 0.002);
        const double release = std::min(1.0, (Seconds - t) / 0.005);
        const double envelope = attack * release * std::exp(-t / 0.015);
        out.push_back(static_cast<float>(0.6 * envelope * sine(hz * t)));
    }
    return out;
}

Samples repeated(const std::vector<Burst>& pattern, int times) {
    Samples out;
    for (int n = 0; n < times; ++n)
        for (const Burst& burst : pattern)
            appendBurst(out, burst);
    return out;
}

struct SndFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

bool writeWav(const std::filesystem::path& path, const Samples& samples) {
    SF_INFO info{};
    info.samplerate = SampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) {
        std::fprintf(stderr, "make_sounds: %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    const auto frames = static_cast<sf_count_t>(samples.size());
    if (sf_writef_float(file.get(), samples.data(), frames) != frames) {
        std::fprintf(stderr, "make_sounds: %s: %s\n", path.c_str(), sf_strerror(file.get()));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sounds FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "make_sounds: %s: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }

    // Each step of Fastidio is faster, higher, harsher and louder than the one before.
    const std::vector<std::pair<std::string, Samples>> sounds = {
        {"Buzz.wav", repeated({{0.5, 0.3, 180, 180, 0.55, 0.008, buzz}}, 4)},
        {"Fastidio1.wav", repeated({{0.6, 0.25, 880, 880, 0.35, 0.008, sine}}, 5)},
        {"Fastidio2.wav", repeated({{0.2, 0.12, 1320, 1320, 0.6, 0.005, buzz},
                                    {0.2, 0.12, 990, 990, 0.6, 0.005, buzz}},
                                   8)},
        {"Fastidio3.wav", repeated({{0.25, 0.2, 900, 2400, 0.9, 0.004, harsh}}, 12)},
        {"Discreet.wav",
         repeated({{1.0, 0.6, 660, 660, 0.12, 0.2, sine}, {1.0, 0.6, 495, 495, 0.12, 0.2, sine}},
                  2)},
        {"beep1.wav", click(440)},
        {"beep2.wav", click(1320)},
    };
    for (const auto& [name, samples] : sounds)
        if (!writeWav(folder / name, samples))
            return 1;
    return 0;
}

// The custom ring: the media file opened with its program, and the output listened to until
// the snooze, so that the ring is heard: Buzz when the opener fails or the player stays silent.
#include "app/Unit1.h"
#include "audio/AudioBackend.h"

#include <QTimer>
#include <cstdio>
#include <utility>

namespace {
// During a custom ring: how often the output is listened to, how long it may stay silent
// before Buzz rings, and how Buzz then pauses now and then to hear whether the player has
// begun (what the monitor hears at first in a pause is still Buzz).
constexpr int ListenEveryMs = 250;
constexpr qint64 SilentAtMostMs = 5000;
constexpr qint64 BuzzBetweenPausesMs = 4000;
constexpr qint64 PauseEchoMs = 300;
constexpr qint64 PauseMs = 1000;
// Played more quietly than this (-60 dB of full scale), a sound goes unheard by a sleeper even
// at full volume: at the level of a quiet bedroom's own noise, on speakers that give some 85 dB
// at full scale. So at the ring's volume, which is at most full, it counts as silence. Measured
// with sox and parec on a null sink's monitor, at full volume: a 1 kHz tone made at -60 dB
// reads 0.001, one at -80 dB reads 0.0001, digital silence 0.
constexpr float HeardFrom = 0.001f;
} // namespace

void TForm1::OpenCustomFile() {
    const std::uint64_t ring = ++customRings_;
    customFileDoubted_ = true;
    const QString file = customFileName_;
    audio_.OpenWithShell(file, this, [this, ring, file](bool opened) {
        if (!opened)
            RingBuzzInstead(ring, QStringLiteral("nothing could open \"%1\" (it is gone, or no "
                                                 "program on this desktop opens it)")
                                      .arg(file));
    });
    // Where the output cannot be listened to, the opener's status alone decides.
    if (!audio_.StartListening())
        return;
    customSound_ = CustomSound::Player;
    customSoundSince_.start();
    customSilenceTold_ = false;
    listenTimer_->start(ListenEveryMs);
}

void TForm1::ListenToCustomRing() {
    // Where the meter gives no reading (not yet, or the server will not let us listen),
    // nothing is known: no Buzz for that, as where the output cannot be listened to at all.
    const std::optional<float> peak = audio_.OutputPeak();
    const bool heard = !peak || *peak >= HeardFrom;
    const QString buzz = QStringLiteral("Beep\\") + ComboBox1->itemText(0) + QStringLiteral(".wav");
    switch (customSound_) {
    case CustomSound::Player:
        if (heard) {
            customSoundSince_.start();
        } else if (customSoundSince_.hasExpired(SilentAtMostMs)) {
            if (!std::exchange(customSilenceTold_, true))
                std::fprintf(stderr,
                             "vexmorn-alarm: nothing was heard of \"%s\" for %lld s; ringing "
                             "with Buzz until it is\n",
                             qPrintable(customFileName_), SilentAtMostMs / 1000);
            customSound_ = CustomSound::Buzz;
            customSoundSince_.start();
            audio_.PlaySound(buzz, PlayMode::Looping);
        }
        break;
    case CustomSound::Buzz:
        if (customSoundSince_.hasExpired(BuzzBetweenPausesMs)) {
            customSound_ = CustomSound::Pause;
            customSoundSince_.start();
            audio_.PlaySound(StopRequest, PlayMode::Synchronous);
        }
        break;
    case CustomSound::Pause:
        if (!customSoundSince_.hasExpired(PauseEchoMs))
            break;
        if (heard) {
            // The player plays: Buzz stays off while it is heard.
            customSound_ = CustomSound::Player;
            customSoundSince_.start();
        } else if (customSoundSince_.hasExpired(PauseMs)) {
            customSound_ = CustomSound::Buzz;
            customSoundSince_.start();
            audio_.PlaySound(buzz, PlayMode::Looping);
        }
        break;
    }
}

void TForm1::StopListeningToCustomRing() {
    if (!listenTimer_->isActive())
        return;
    listenTimer_->stop();
    audio_.StopListening();
}

void TForm1::RingBuzzInstead(std::uint64_t ring, const QString& why) {
    // Only for the ring still under way with its file in doubt, and only once.
    if (ring != customRings_ || !customFileDoubted_ || !Button1->isEnabled() ||
        !CustomEntrySelected())
        return;
    customFileDoubted_ = false;
    // A silent ring would only ramp up and snooze itself: ring with Buzz instead, as the
    // rings after a custom one do anyway.
    std::fprintf(stderr, "vexmorn-alarm: %s; ringing with Buzz instead\n", qPrintable(why));
    StopListeningToCustomRing();
    ComboBox1->setCurrentIndex(0);
    audio_.PlaySound(SelectedSoundName(), PlayMode::Looping);
}

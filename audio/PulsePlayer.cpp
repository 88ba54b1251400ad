#include "audio/PulsePlayer.h"

namespace pulse {

namespace {

using namespace std::chrono_literals;

// How long a synchronous sound may take beyond its own length to be heard to its end.
constexpr auto PlayMargin = 1000ms;

std::unique_ptr<SoundReadAhead> readAhead(std::unique_ptr<SoundStream> sound, bool loop) {
    return sound ? std::make_unique<SoundReadAhead>(std::move(sound), loop) : nullptr;
}

std::unique_ptr<SoundReadAhead> tone(bool loop) {
    return readAhead(SoundStream::fromSound(defaultTone()), loop);
}

} // namespace

void Player::startLoop(const QString& name) {
    if (!connection_.valid())
        return;
    {
        // Playing, or to play once the server is back: nothing more to do.
        const auto lock = connection_.lock();
        if (loop_ && (loopStream_ || !connection_.readyContext()))
            return;
    }
    Loop loop;
    loop.sound = readAhead(openSound(name), true);
    loop.onTone = !loop.sound;
    // Released after the lock, which its release does not need.
    std::optional<Loop> released;
    const auto lock = connection_.lock();
    // A loop still wanted (its stream gone) is the same ring going on; otherwise a new one.
    if (!loop_)
        lostMidLoop_ = false;
    loopStream_.reset();
    released = std::exchange(loop_, std::move(loop));
    if (!connection_.readyContext())
        return; // started once the server is back
    loopStream_ = startLoopStream();
    // Nothing plays: nothing counts as started, so the next request tries again.
    if (!loopStream_)
        released = std::exchange(loop_, std::nullopt);
}

void Player::stopLoop() {
    if (!connection_.valid())
        return;
    // Released after the lock, which its release does not need.
    std::optional<Loop> released;
    const auto lock = connection_.lock();
    loopStream_.reset();
    released = std::exchange(loop_, std::nullopt);
    lostMidLoop_ = false;
}

std::unique_ptr<Stream> Player::startLoopStream() {
    pa_context* context = connection_.readyContext();
    if (!context || !loop_)
        return nullptr;
    const std::string sink = connection_.sinkName();
    Stream::Events events;
    events.ended = [this](bool refused) { onLoopEnded(refused); };
    if (!loop_->onTone)
        if (auto stream = Stream::start(context, connection_.api(), sink, *loop_->sound, events))
            return stream;
    loop_->onTone = true;
    if (!loop_->tone)
        loop_->tone = tone(true);
    return Stream::start(context, connection_.api(), sink, *loop_->tone, events);
}

void Player::onLoopEnded(bool refused) {
    // Released outside its own callback, unless a new loop has taken its place by then.
    const auto releaseEnded = [this] {
        const bool ended = loopStream_ && !loopStream_->isGood();
        if (ended)
            loopStream_.reset();
        return ended;
    };
    if (refused && loop_ && !loop_->onTone && connection_.readyContext()) {
        // The server would not take the sound: the default tone plays instead, at once.
        loop_->onTone = true;
        connection_.defer([this, releaseEnded] {
            if (releaseEnded())
                loopStream_ = startLoopStream();
        });
        return;
    }
    // Lost with its output, say: started again in a while if the loop is still wanted.
    connection_.defer([releaseEnded] { releaseEnded(); });
    connection_.scheduleRetry();
}

void Player::resume() {
    if (loop_ && !loopStream_)
        loopStream_ = startLoopStream();
}

void Player::connectionLost() {
    loopStream_.reset();
    lostMidLoop_ = loop_.has_value();
    once_.update([](Once& once) { once.done = true; });
}

void Player::streamChanged(std::uint32_t index) {
    for (Stream* stream : {loopStream_.get(), onceStream_.get()})
        if (stream)
            stream->keepFull(index);
}

void Player::followSink() {
    // A stream asked for on a named output stays there when the default changes on PipeWire
    // 1.4 (PulseAudio moves it): it is moved by hand.
    const std::string sink = connection_.sinkName();
    for (Stream* stream : {loopStream_.get(), onceStream_.get()})
        if (stream)
            stream->moveTo(sink);
}

bool Player::startOnce(SoundReadAhead& sound) {
    const auto lock = connection_.lock();
    once_.update([](Once& once) { once = {}; });
    onceStream_.reset();
    pa_context* context = connection_.readyContext();
    if (!context)
        return false;
    onceStream_ =
        Stream::start(context, connection_.api(), connection_.sinkName(), sound,
                      {.running = [this] { once_.update([](Once& once) { once.running = true; }); },
                       .fed =
                           [this](std::size_t frames) {
                               once_.update([&](Once& once) { once.frames += frames; });
                           },
                       .drained = [this] { once_.update([](Once& once) { once.done = true; }); },
                       .ended =
                           [this](bool refused) {
                               once_.update([&](Once& once) {
                                   once.done = true;
                                   once.refused = refused;
                               });
                           }});
    return onceStream_ != nullptr;
}

void Player::playToEnd(const QString& name) {
    stopLoop();
    if (!connection_.valid() || !connection_.isConnected())
        return;
    // A sound that cannot be read, or that the server will not take (at once, or once it has
    // seen the stream, as for a loop), is heard as the tone.
    if (const auto sound = readAhead(openSound(name), false); sound && playOnce(*sound))
        return;
    if (const auto played = tone(false))
        playOnce(*played);
}

bool Player::playOnce(SoundReadAhead& sound) {
    const bool taken = startOnce(sound) && awaitOnce(sound.sampleRate());
    // The stream goes before its sound, which the caller releases after the lock.
    const auto lock = connection_.lock();
    onceStream_.reset();
    return taken;
}

bool Player::awaitOnce(unsigned rate) {
    // The server takes the stream at once, unless it has stopped answering.
    const auto started = Clock::now();
    if (!once_.waitUntil(started + AnswerLimit,
                         [](const Once& once) { return once.running || once.done; }))
        return true;
    // Heard to its end: the frames handed over so far, plus a margin. A server that stops
    // taking them ends the wait that much later, never later than that.
    for (;;) {
        const auto [done, refused, frames] = once_.read(
            [](const Once& once) { return std::tuple(once.done, once.refused, once.frames); });
        if (done)
            return !refused;
        const auto deadline =
            started + std::chrono::microseconds(frames * 1'000'000 / rate) + PlayMargin;
        if (Clock::now() >= deadline)
            return true;
        once_.waitUntil(std::min(deadline, Clock::now() + 100ms),
                        [](const Once& once) { return once.done; });
    }
}

} // namespace pulse

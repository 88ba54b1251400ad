#include "alarm/RingKeys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <utility>

namespace {
// Keys already on their way to another program when the ring took the focus arrive within this.
constexpr qint64 HeldOffMs = 1000;
// A key held down repeats well within this (X11's default delay is 660 ms, then 25 a second).
// A press seen without its release (let go in another window, or a release the desktop did not
// pass on) no longer counts as down once this has passed.
constexpr qint64 StillDownMs = 1000;
// Nor does a key repeat this soon after it went down: a press seen again within this is the
// same press passed on twice (Xwayland under sway does so), not a repeat.
constexpr qint64 RepeatsAfterMs = 150;

bool IsAnswerKey(int key) {
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
}
} // namespace

void RingKeys::ringStarted() {
    holdOff();
    ringTakesFocus_.setRemainingTime(HeldOffMs);
}

void RingKeys::windowActivated(bool ringing) {
    if (ringing && !ringTakesFocus_.hasExpired())
        holdOff();
}

void RingKeys::windowDeactivated() {
    down_.clear();
    answering_.clear();
    pending_.reset();
}

void RingKeys::holdOff() {
    heldOff_.setRemainingTime(HeldOffMs);
    // Keys down from before are no answer, however long they are held.
    answering_.clear();
}

bool RingKeys::isRepeat(const QKeyEvent* key) const {
    // X11 servers may send a held key's repeats as presses alone, which Qt does not mark.
    const auto down = down_.constFind(key->key());
    const bool heldDown = down != down_.cend() && !down->seenLast.hasExpired(StillDownMs) &&
                          down->wentDown.hasExpired(RepeatsAfterMs);
    return key->isAutoRepeat() || heldDown ||
           (key->timestamp() != 0 && releasedAt_.value(key->key()) == key->timestamp());
}

bool RingKeys::pressed(const QKeyEvent* key) {
    const bool repeat = isRepeat(key);
    Down& down = down_[key->key()];
    if (!down.seenLast.isValid() || down.seenLast.hasExpired(StillDownMs))
        down.wentDown.start();
    down.seenLast.start();
    return repeat;
}

bool RingKeys::refused(const QEvent* event) {
    if (event->type() == QEvent::Shortcut) {
        // Alt+S: the press was seen as the shortcut's override just before.
        const bool repeat = pending_ && pending_->repeat;
        pending_.reset();
        return !heldOff_.hasExpired() || repeat;
    }
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress &&
        event->type() != QEvent::KeyRelease)
        return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Comes first with every press, on its way up from the focused control, maybe more than
        // once and not always with the press's time: once a press, until the press comes.
        if (!pending_ || pending_->key != key->key())
            pending_ = Press{key->key(), pressed(key)};
        return false;
    case QEvent::KeyPress: {
        bool repeat = false;
        if (pending_ && pending_->key == key->key())
            repeat = std::exchange(pending_, std::nullopt)->repeat;
        else
            repeat = pressed(key);
        if (!IsAnswerKey(key->key()))
            return false;
        if (repeat || !heldOff_.hasExpired())
            return true;
        answering_.insert(key->key());
        return false;
    }
    default: // a release
        if (pending_ && pending_->key == key->key())
            pending_.reset();
        releasedAt_.insert(key->key(), key->timestamp());
        if (!key->isAutoRepeat())
            down_.remove(key->key());
        // Only the release of a fresh press answers (Space clicks on its release).
        return IsAnswerKey(key->key()) && (key->isAutoRepeat() || !answering_.remove(key->key()));
    }
}

void RingKeys::clearTheWay() {
    // A popup takes every key and click of the program while it is open; hidden, it lets go.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->windowType() == Qt::Popup && widget->isVisible())
            widget->hide();
}

#pragma once

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <optional>

class QEvent;
class QKeyEvent;

// Which keys may answer a ring: Enter, Space and Alt+S press Snooze, but not when they were
// typed for another program just before the ring took the focus, nor when a key is only held
// down. They are ignored for a moment after the ring starts, and after the window gains the
// focus the ring asked for (a focus the person gives later holds nothing off); and only a fresh
// press answers, never a repeat of a key held down, whenever it went down.
class RingKeys {
public:
    // The ring starts and asks for the focus.
    void ringStarted();
    // The window has gained the focus during a ring (`ringing`) or at any other time.
    void windowActivated(bool ringing);
    // The window has lost the focus: keys let go elsewhere are never seen let go here.
    void windowDeactivated();
    // Whether `event` (a key press or release, a shortcut or its override) must not answer.
    bool refused(const QEvent* event);

    // Closes whatever of the program stands between a ring and its Snooze and takes its keys
    // and clicks: an open drop-down list, menu or completion list.
    static void clearTheWay();

private:
    void holdOff();
    // Whether this press of its key is a repeat: the key is still down from an earlier press,
    // or the press comes as the repeat of a release (X11 sends a held key's repeats as pairs
    // with one time), or Qt says so.
    bool isRepeat(const QKeyEvent* key) const;
    // Records a press seen: the key is down from now on.
    bool pressed(const QKeyEvent* key);

    // Until when Enter, Space and Alt+S do not answer.
    QDeadlineTimer heldOff_;
    // Until when a focus that comes is the one the ring's start asked for.
    QDeadlineTimer ringTakesFocus_;
    // Keys down now, as far as this window saw them go down: since when, and when a press or
    // repeat of each was last seen; and when each was last let go.
    struct Down {
        QElapsedTimer wentDown;
        QElapsedTimer seenLast;
    };
    QHash<int, Down> down_;
    QHash<int, quint64> releasedAt_;
    // Enter and Space pressed afresh while answering: their release presses Snooze.
    QSet<int> answering_;
    // The press whose shortcut override has been seen, and whether it is a repeat: the key
    // event or the shortcut that follows is the same press.
    struct Press {
        int key;
        bool repeat;
    };
    std::optional<Press> pending_;
};

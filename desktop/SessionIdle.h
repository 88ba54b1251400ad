#pragma once

#include <QDBusConnection>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Whether the person is away from the machine: neither keyboard nor mouse used for a while. A
// ring takes the keyboard only from a person who is away (a sleeper at 07:00); from one who is
// typing it would catch keys meant for another program.
class SessionIdle {
public:
    // How long without input counts as away.
    static constexpr std::chrono::milliseconds AwayAfter{15'000};

    virtual ~SessionIdle() = default;
    // Calls `answer` with true when the person is away, false when not, nothing when the
    // desktop does not tell; now or within a second, never after `context` is gone.
    virtual void askAway(QObject* context,
                         std::function<void(std::optional<bool> away)> answer) = 0;
};

// The desktop's own account: the Wayland compositor's idle protocol (the standard one where
// offered, else KWin's; the X server of a Wayland desktop, Xwayland, sees only its own clients'
// input), GNOME's idle monitor over D-Bus, or a plain X server's screen saver extension. The
// compositor is spoken to on a thread of its own: one that never answers holds up nothing.
class DesktopIdle : public QObject, public SessionIdle {
    Q_OBJECT

public:
    explicit DesktopIdle(QDBusConnection sessionBus, QObject* parent = nullptr);
    ~DesktopIdle() override;

    void askAway(QObject* context, std::function<void(std::optional<bool> away)> answer) override;

    // GNOME's idle monitor's answer in milliseconds: nothing where it is beyond any real time
    // without input.
    static std::optional<bool> AwayAfterIdleTime(quint64 idleMs);

private:
    class WaylandIdle;
    QDBusConnection bus_;
    std::unique_ptr<WaylandIdle> wayland_;
};

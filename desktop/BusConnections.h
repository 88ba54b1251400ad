#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>
#include <optional>

class QThread;

// The session and the system bus, each reached on a thread of its own, so that nothing a bus
// does can hold up the window, its timers or the program's end. libdbus waits without end on
// a bus daemon that accepts a connection and never answers, and Qt's D-Bus thread, which the
// program's exit waits for, waits with it: so a bus is connected to only once its daemon has
// answered a first greeting in time. A bus lost later (its daemon restarted) is reached again
// the same way, at a bounded pace, for as long as it stays away. Its threads end with it.
class BusConnections : public QObject {
    Q_OBJECT

public:
    // Starts reaching both buses at once: the session bus at `sessionBusAddress` (as
    // sessionAddress() gives it; empty: where libdbus finds it).
    explicit BusConnections(const QString& sessionBusAddress = sessionAddress(),
                            QObject* parent = nullptr);
    // Waits a little for its threads: each still greeting gives up at once.
    ~BusConnections() override;
    BusConnections(const BusConnections&) = delete;
    BusConnections& operator=(const BusConnections&) = delete;

    // How long a bus daemon has to answer the greeting.
    static constexpr int AnswerTimeoutMs = 5000;
    // The pause before reaching a lost bus again, doubled after each try up to the last.
    static constexpr int FirstRetryMs = 500;
    static constexpr int LastRetryMs = 30000;
    // How long the end waits for a thread that libdbus holds.
    static constexpr int JoinTimeoutMs = 500;

    // The session bus's address as libdbus would find it in the environment now; empty where
    // only libdbus can find it (autolaunch).
    static QString sessionAddress();
    // Qt's accessibility bridge reaches the session bus itself, on the GUI thread, at the first
    // widget, through the address in the environment. Greets the session bus daemon on the
    // calling thread for at most `timeoutMs`, and leaves in the environment the address entry
    // that answered, or "disabled:" if none did in time: Qt then neither waits without end nor
    // tries a silent entry first. An address left to libdbus to find (autolaunch) stays as it
    // is. Returns the address found before, for reaching the bus later. To be called before
    // any thread starts: setenv beside a thread that reads the environment is undefined.
    static QString settleSessionAddress(int timeoutMs);

    // Whether both buses are connected or given up; then the buses, one that could not be
    // reached, or is lost and not yet reached again, as a connection that is not connected.
    bool isReady() const { return session_.connection && system_.connection; }
    QDBusConnection sessionBus() const {
        return session_.connection.value_or(QDBusConnection(QString()));
    }
    QDBusConnection systemBus() const {
        return system_.connection.value_or(QDBusConnection(QString()));
    }

signals:
    // Told once, when isReady() becomes true, from the event loop.
    void ready();
    // A bus that was lost is connected again: sessionBus() or systemBus() is the new one.
    void reconnected(QDBusConnection::BusType type);

private slots:
    // The bus daemon went away (libdbus's local Disconnected signal).
    void sessionLost();
    void systemLost();

private:
    struct Bus {
        // The address read at the start, kept for reaching the bus again.
        QString address;
        std::optional<QDBusConnection> connection;
        // Lost, and not yet connected again.
        bool lost = false;
        int retryMs = FirstRetryMs;
    };
    Bus& bus(QDBusConnection::BusType type) {
        return type == QDBusConnection::SystemBus ? system_ : session_;
    }
    const Bus& bus(QDBusConnection::BusType type) const {
        return type == QDBusConnection::SystemBus ? system_ : session_;
    }
    void reach(QDBusConnection::BusType type);
    void arrived(QDBusConnection::BusType type, const QDBusConnection& connection);
    void lose(QDBusConnection::BusType type);

    Bus session_;
    Bus system_;
    // Told to the threads when this ends; each thread's shares it, as this may go first.
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    QList<QPointer<QThread>> workers_;
};

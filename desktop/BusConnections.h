#pragma once

#include <QDBusConnection>
#include <QObject>
#include <optional>

// The session and the system bus, each reached on a thread of its own, so that nothing a bus
// does can hold up the window, its timers or the program's end. libdbus waits without end on
// a bus daemon that accepts a connection and never answers, and Qt's D-Bus thread, which the
// program's exit waits for, waits with it: so a bus is connected to only once its daemon has
// answered a first greeting in time.
class BusConnections : public QObject {
    Q_OBJECT

public:
    // Starts reaching both buses at once.
    explicit BusConnections(QObject* parent = nullptr);

    // How long a bus daemon has to answer the greeting.
    static constexpr int AnswerTimeoutMs = 5000;

signals:
    // Once both buses are connected or given up; one that could not be reached comes as a
    // connection that is not connected.
    void ready(QDBusConnection sessionBus, QDBusConnection systemBus);

private:
    void reach(QDBusConnection::BusType type);
    void arrived(QDBusConnection::BusType type, const QDBusConnection& connection);

    std::optional<QDBusConnection> session_;
    std::optional<QDBusConnection> system_;
};

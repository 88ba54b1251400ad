#pragma once

#include "app/FileDescriptor.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <functional>
#include <optional>
#include <sys/types.h>

// The asking side of a short exchange over a stream socket: connect, send a request, read the
// one line answered, each step within a deadline, on the calling thread and without an event
// loop. Plain sockets, so that a local socket or two do not bring in a network stack's
// libraries. Waits in slices, between which `stopping` may end it early.
class LineClient {
public:
    explicit LineClient(std::function<bool()> stopping = {});

    // A socket in the file system, or in Linux's abstract namespace.
    bool connectLocal(const QByteArray& name, bool abstract, const QDeadlineTimer& deadline);
    // The first address of `host` that takes the connection.
    bool connectTcp(const QString& host, quint16 port, const QDeadlineTimer& deadline);

    // The user the server on a local socket runs as; -1 when unknown.
    uid_t peerUser() const;

    // Sends `request` whole and returns the answer's first line, without its end; none if the
    // connection failed or closed or the deadline passed first.
    std::optional<QByteArray> ask(const QByteArray& request, const QDeadlineTimer& deadline);

private:
    // Waits until the socket is ready for `events`; false on the deadline or when stopping.
    bool wait(short events, const QDeadlineTimer& deadline) const;
    // Completes a connection started without blocking.
    bool connected(const QDeadlineTimer& deadline);

    std::function<bool()> stopping_;
    FileDescriptor socket_;
};

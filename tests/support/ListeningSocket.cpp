/*
 * Binds a unix stream socket to the path and listens on it, handing the descriptor to the caller
 * to close; a failing step ends the process.
 */
#include "ListeningSocket.h"

#include <QByteArray>
#include <QtGlobal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

int ListeningSocket(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toUtf8();
    // The extra byte is QByteArray's terminating null.
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()) + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0)
        qFatal("cannot listen on %s", name.constData());
    return fd;
}

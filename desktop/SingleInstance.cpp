#include "desktop/SingleInstance.h"

#include <QDir>
#include <QLocalSocket>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// A running copy accepts at once; a socket file with nobody behind it refuses at once. The
// wait only matters for a copy too busy to answer, which must not hold this start up long.
constexpr int ConnectTimeoutMs = 300;

// Under /tmp another user could put a socket of that name first: only a server of this user
// counts as a running copy.
bool SameUser(const QLocalSocket& socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                        &size) == 0 &&
           peer.uid == ::getuid();
}
} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
    // No access options: with them Qt renames its socket over any file of that name, and a
    // running copy's socket must make the listen fail instead.
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* caller = server_.nextPendingConnection()) {
            caller->disconnectFromServer();
            caller->deleteLater();
            emit showRequested();
        }
    });
}

QString SingleInstance::socketName() {
    const QString name = QStringLiteral("vexmorn-alarm-%1").arg(::getuid());
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Without a runtime folder Qt makes the name a socket in the temporary folder.
    return runtime.isEmpty() ? name : QDir(runtime).filePath(name);
}

bool SingleInstance::claim() {
    const QString name = socketName();
    if (server_.listen(name))
        return true;
    if (server_.serverError() == QAbstractSocket::AddressInUseError) {
        if (askRunningCopy())
            return false;
        // Left by a copy that was killed: nobody listens behind it.
        QLocalServer::removeServer(name);
        server_.listen(name);
    }
    return true;
}

bool SingleInstance::askRunningCopy() const {
    QLocalSocket socket;
    socket.connectToServer(socketName());
    if (!socket.waitForConnected(ConnectTimeoutMs))
        return false;
    const bool ours = SameUser(socket);
    socket.disconnectFromServer();
    return ours;
}

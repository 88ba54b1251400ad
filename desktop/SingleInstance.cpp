#include "desktop/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// A running copy answers within milliseconds; one that holds its GUI thread (a synchronous
// sound) must not hold this start up long, and is then reported as not answering.
constexpr int AnswerTimeoutMs = 2000;

// The request: an activation token, which is short, and its line's end.
constexpr qint64 MaxRequestBytes = 4096;

constexpr auto LockName = "vexmorn-alarm.lock";
constexpr auto SocketName = "vexmorn-alarm.socket";

// The longest socket path the kernel takes, without the terminating zero.
constexpr std::size_t MaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Whether `path` is a folder (not a symbolic link) that only this user may enter, and the
// socket's full name fits. `makeOwn` makes a missing folder and narrows a folder of ours
// whose mode is wider.
bool PrivateFolder(const QString& path, bool makeOwn) {
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    const QByteArray name = QFile::encodeName(path);
    if (name.size() + 1 + std::char_traits<char>::length(SocketName) > MaxSocketPath)
        return false;
    if (makeOwn)
        ::mkdir(name.constData(), 0700);
    const FileDescriptor folder(
        ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!folder.valid() || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::getuid())
        return false;
    if ((status.st_mode & 07777) != 0700 && !(makeOwn && ::fchmod(folder.get(), 0700) == 0))
        return false;
    // Not through access(): it lets root write anywhere; the mode is what the owner allows.
    return true;
}

// Under /tmp another user could listen first: only a server of this user counts.
bool SameUser(const QLocalSocket& socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                        &size) == 0 &&
           peer.uid == ::getuid();
}

QString InFolder(const QString& folder, const char* name) {
    return folder.isEmpty() ? QString() : QDir(folder).filePath(QString::fromLatin1(name));
}

QString ActivationToken() {
    // Wayland's launchers hand over the first, X11's startup notification the second.
    QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    if (token.isEmpty())
        token = qEnvironmentVariable("DESKTOP_STARTUP_ID");
    return token.simplified();
}
} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
    // No access options: with them Qt renames its socket over any file of that name.
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::answerCaller);
}

namespace {
// The private folders in the order they are tried, each made or checked when reached; `use`
// is given each in turn until it takes one.
template <typename Use> QString FirstPrivateFolder(Use use) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (PrivateFolder(runtime, false) && use(runtime))
        return runtime;
    const QString temporary =
        QDir(QDir::tempPath()).filePath(QStringLiteral("vexmorn-alarm-%1").arg(::getuid()));
    if (PrivateFolder(temporary, true) && use(temporary))
        return temporary;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (!cache.isEmpty() && QDir().mkpath(cache)) {
        const QString own = QDir(cache).filePath(QStringLiteral("vexmorn-alarm"));
        if (PrivateFolder(own, true) && use(own))
            return own;
    }
    return {};
}
} // namespace

QString SingleInstance::folder() {
    return FirstPrivateFolder([](const QString&) { return true; });
}

QString SingleInstance::lockPath() {
    return InFolder(folder(), LockName);
}

QString SingleInstance::socketPath() {
    return InFolder(folder(), SocketName);
}

bool SingleInstance::claim() {
    // A lock's name taken by something else than a file of ours (a link, a folder) is not
    // cleared away, but the next folder is used; a later start finds it the same way.
    QString lock;
    const QString base = FirstPrivateFolder([this, &lock](const QString& candidate) {
        lock = InFolder(candidate, LockName);
        lock_ = FileDescriptor(::open(QFile::encodeName(lock).constData(),
                                      O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat status {};
        if (lock_.valid() && ::fstat(lock_.get(), &status) == 0 && S_ISREG(status.st_mode))
            return true;
        lock_ = FileDescriptor();
        return false;
    });
    if (base.isEmpty()) {
        std::fputs("vexmorn-alarm: no private folder for the lock that keeps to one copy "
                   "($XDG_RUNTIME_DIR, the temporary and the cache folder are unusable); "
                   "running without it\n",
                   stderr);
        return true;
    }
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        lock_ = FileDescriptor();
        if (held) {
            askRunningCopy(InFolder(base, SocketName));
            return false;
        }
        std::fprintf(stderr,
                     "vexmorn-alarm: cannot lock %s to keep to one copy; running "
                     "without it\n",
                     qPrintable(lock));
        return true;
    }
    // This copy is the one: whatever is at the socket's name was left behind (a killed copy's
    // socket) or put in the way, and nobody else listens there.
    const QString socket = InFolder(base, SocketName);
    const QByteArray socketName = QFile::encodeName(socket);
    if (::unlink(socketName.constData()) != 0 && errno == EISDIR)
        ::rmdir(socketName.constData());
    if (!server_.listen(socket))
        std::fprintf(stderr, "vexmorn-alarm: later starts cannot reach this copy (%s: %s)\n",
                     qPrintable(socket), qPrintable(server_.errorString()));
    return true;
}

void SingleInstance::askRunningCopy(const QString& socketPath) {
    const QDeadlineTimer deadline(AnswerTimeoutMs);
    const auto left = [&deadline] { return static_cast<int>(deadline.remainingTime()); };
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(left()) || !SameUser(socket))
        return;
    QByteArray token = ActivationToken().toUtf8();
    // One too long to be taken is not sent: the window is still asked to come up.
    if (token.size() >= MaxRequestBytes)
        token.clear();
    socket.write(token + '\n');
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(left()))
            return;
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(left()))
            return;
    answer_ = QString::fromUtf8(socket.readLine()).simplified();
}

void SingleInstance::answerCaller() {
    while (QLocalSocket* caller = server_.nextPendingConnection()) {
        connect(caller, &QLocalSocket::disconnected, caller, &QObject::deleteLater);
        // No more is read than a request may hold, however much is sent.
        caller->setReadBufferSize(MaxRequestBytes);
        // The request is one line; a caller that sends none is let go with the socket.
        connect(caller, &QLocalSocket::readyRead, caller, [this, caller] {
            if (!caller->canReadLine()) {
                if (caller->bytesAvailable() >= MaxRequestBytes) {
                    caller->abort();
                    caller->deleteLater();
                }
                return;
            }
            const QString token = QString::fromUtf8(caller->readLine()).simplified();
            // A caller that gave up meanwhile is gone, and so is its reply.
            const Reply reply = [caller = QPointer<QLocalSocket>(caller)](const QString& said) {
                if (!caller || caller->state() != QLocalSocket::ConnectedState)
                    return;
                caller->write(said.simplified().toUtf8() + '\n');
                caller->disconnectFromServer();
            };
            if (showHandler_)
                showHandler_(token, reply);
            else
                reply(QString());
        });
    }
}

#include "desktop/SingleInstance.h"

#include "desktop/LineClient.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QPointer>
#include <QStandardPaths>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
constexpr qsizetype MaxRequestBytes = 4096;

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

QString InFolder(const QString& folder, const char* name) {
    return folder.isEmpty() ? QString() : QDir(folder).filePath(QString::fromLatin1(name));
}

} // namespace

// A later start that asked, until it is answered or hangs up.
class SingleInstance::Caller : public QObject {
public:
    Caller(FileDescriptor socket, QObject* parent)
        : QObject(parent), socket_(std::move(socket)),
          readable_(socket_.get(), QSocketNotifier::Read) {}

    int socket() const { return socket_.get(); }
    bool waiting() const { return socket_.valid(); }
    QSocketNotifier& readable() { return readable_; }

    // Sends the answer line, if any, and lets the caller go.
    void finish(const QByteArray& line = {}) {
        if (!line.isEmpty())
            ::send(socket_.get(), line.constData(), static_cast<std::size_t>(line.size()),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        readable_.setEnabled(false);
        socket_ = FileDescriptor();
        deleteLater();
    }

    // The request as far as it came; once it is whole, whatever follows is not kept.
    QByteArray request;
    bool asked = false;

private:
    FileDescriptor socket_;
    QSocketNotifier readable_;
};

SingleInstance::SocketFile::~SocketFile() {
    if (!path.isEmpty())
        ::unlink(path.constData());
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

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

bool SingleInstance::claim(const QString& activationToken) {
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
            askRunningCopy(InFolder(base, SocketName), activationToken);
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
    if (!listen(socket))
        std::fprintf(stderr, "vexmorn-alarm: later starts cannot reach this copy (%s: %s)\n",
                     qPrintable(socket), std::strerror(errno));
    return true;
}

bool SingleInstance::listen(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<std::size_t>(name.size()) > MaxSocketPath) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::copy(name.begin(), name.end(), address.sun_path);
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid() ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return false;
    // Bound: the name is this copy's own from now on.
    socketFile_.path = name;
    if (::listen(socket.get(), SOMAXCONN) != 0)
        return false;
    listening_ = std::move(socket);
    callers_ = std::make_unique<QSocketNotifier>(listening_.get(), QSocketNotifier::Read);
    connect(callers_.get(), &QSocketNotifier::activated, this, &SingleInstance::acceptCallers);
    return true;
}

void SingleInstance::askRunningCopy(const QString& socketPath, const QString& activationToken) {
    const QDeadlineTimer deadline(AnswerTimeoutMs);
    LineClient client;
    // Under /tmp another user could listen first: only a copy of this user counts.
    if (!client.connectLocal(QFile::encodeName(socketPath), false, deadline) ||
        client.peerUser() != ::getuid())
        return;
    QByteArray token = activationToken.toUtf8();
    // One too long to be taken is not sent: the window is still asked to come up.
    if (token.size() >= MaxRequestBytes)
        token.clear();
    if (const std::optional<QByteArray> line = client.ask(token + '\n', deadline))
        answer_ = QString::fromUtf8(*line).simplified();
}

void SingleInstance::acceptCallers() {
    for (;;) {
        FileDescriptor accepted(
            ::accept4(listening_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!accepted.valid()) {
            if (errno == EINTR)
                continue;
            return;
        }
        auto* caller = new Caller(std::move(accepted), this);
        connect(&caller->readable(), &QSocketNotifier::activated, caller,
                [this, caller] { hear(*caller); });
    }
}

void SingleInstance::hear(Caller& caller) {
    for (;;) {
        char chunk[MaxRequestBytes];
        // No more is read than a request may hold, however much is sent.
        const std::size_t room =
            caller.asked ? sizeof chunk
                         : static_cast<std::size_t>(MaxRequestBytes - caller.request.size());
        const ssize_t read = ::recv(caller.socket(), chunk, room, 0);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0 && errno == EAGAIN)
            return;
        // Hung up: a caller that gave up is gone, and so is its reply.
        if (read <= 0) {
            caller.finish();
            return;
        }
        if (caller.asked)
            continue;
        caller.request.append(chunk, read);
        const qsizetype end = caller.request.indexOf('\n');
        if (end < 0) {
            // The request is one line; a caller that sends none is let go.
            if (caller.request.size() >= MaxRequestBytes) {
                caller.finish();
                return;
            }
            continue;
        }
        caller.asked = true;
        const QString token = QString::fromUtf8(caller.request.left(end)).simplified();
        caller.request.clear();
        const Reply reply = [answering = QPointer<Caller>(&caller)](const QString& said) {
            if (answering && answering->waiting())
                answering->finish(said.simplified().toUtf8() + '\n');
        };
        if (showHandler_)
            showHandler_(token, reply);
        else
            reply(QString());
        return;
    }
}

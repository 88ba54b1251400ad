/*
 * Carries one request and one answer line over a non-blocking stream socket. A connect function
 * has to succeed first, since it leaves in socket_ the descriptor that ask() then sends and
 * receives on. Whatever would block goes through a poll limited by the caller's deadline, and is
 * tried again once the socket is ready. The stopping function is asked between polls, so a caller
 * on another thread can end a long wait early. Failures come back without their cause.
 */
#include "desktop/LineClient.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {
// With a way to stop, a wait runs in slices this long, between which it asks.
constexpr int WaitSliceMs = 50;

// The milliseconds left before `deadline`, at most `slice` (none: no limit), for poll().
int Timeout(const QDeadlineTimer& deadline, std::optional<int> slice) {
    // -1 here means a deadline that never expires, which poll() also takes as no limit; an expired
    // one gives 0, so poll() looks once without waiting.
    const qint64 left = deadline.remainingTime();
    if (left < 0)
        return slice.value_or(-1);
    // With a slice of 50, 5000 ms left gives 50 and 20 ms left gives 20.
    return static_cast<int>(std::min<qint64>(left, slice.value_or(left)));
}

struct AddressesFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
} // namespace

LineClient::LineClient(std::function<bool()> stopping) : stopping_(std::move(stopping)) {}

bool LineClient::wait(short events, const QDeadlineTimer& deadline) const {
    const std::optional<int> slice =
        stopping_ ? std::optional<int>(WaitSliceMs) : std::optional<int>();
    for (;;) {
        pollfd ready{socket_.get(), events, 0};
        const int result = ::poll(&ready, 1, Timeout(deadline, slice));
        // An error or hang-up on the socket counts as ready too; the caller's next socket call
        // finds out which.
        if (result > 0)
            return true;
        if (result < 0 && errno != EINTR)
            return false;
        if (deadline.hasExpired() || (stopping_ && stopping_()))
            return false;
    }
}

bool LineClient::connected(const QDeadlineTimer& deadline) {
    int error = 0;
    socklen_t size = sizeof error;
    // Writable only means that the attempt is over: SO_ERROR tells whether it succeeded.
    return wait(POLLOUT, deadline) &&
           ::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool LineClient::connectLocal(const QByteArray& name, bool abstract,
                              const QDeadlineTimer& deadline) {
    // Zeroed, as only the name is copied in: this supplies the zero before an abstract name or
    // after a path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts with a zero and is as long as it is; a path ends with one.
    const std::size_t offset = abstract ? 1 : 0;
    // With Linux's 108 bytes of sun_path, a path may have 107 and an abstract name 106.
    if (name.isEmpty() || offset + name.size() >= sizeof address.sun_path)
        return false;
    std::copy(name.begin(), name.end(), address.sun_path + offset);
    // Either way the name takes one byte more: the zero before or after it.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    socket_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_.valid())
        return false;
    // A full queue leaves no attempt under way to poll for, so connect() itself is repeated after
    // a short sleep.
    for (;;) {
        if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0)
            return true;
        if (errno == EINPROGRESS)
            return connected(deadline);
        // A server whose queue of callers is full: it may yet take more.
        if (errno != EAGAIN && errno != EINTR)
            return false;
        ::poll(nullptr, 0, Timeout(deadline, WaitSliceMs));
        if (deadline.hasExpired() || (stopping_ && stopping_()))
            return false;
    }
}

bool LineClient::connectTcp(const QString& host, quint16 port, const QDeadlineTimer& deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints,
                      &found) != 0)
        return false;
    const std::unique_ptr<addrinfo, AddressesFree> addresses(found);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        socket_ = FileDescriptor(::socket(entry->ai_family,
                                          entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                          entry->ai_protocol));
        if (!socket_.valid())
            continue;
        if (::connect(socket_.get(), entry->ai_addr, entry->ai_addrlen) == 0 ||
            (errno == EINPROGRESS && connected(deadline)))
            return true;
        // The addresses share one deadline, so once it has passed the remaining ones are not
        // tried.
        if (deadline.hasExpired() || (stopping_ && stopping_()))
            break;
    }
    socket_ = FileDescriptor();
    return false;
}

uid_t LineClient::peerUser() const {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return static_cast<uid_t>(-1);
    return peer.uid;
}

std::optional<QByteArray> LineClient::ask(const QByteArray& request,
                                          const QDeadlineTimer& deadline) {
    if (!socket_.valid())
        return std::nullopt;
    // send() may take only part: after 3 of 7 bytes, the next round sends the other 4.
    for (qsizetype sent = 0; sent < request.size();) {
        const ssize_t written =
            ::send(socket_.get(), request.constData() + sent,
                   static_cast<std::size_t>(request.size() - sent), MSG_NOSIGNAL);
        if (written > 0)
            sent += written;
        else if (errno == EAGAIN ? !wait(POLLOUT, deadline) : errno != EINTR)
            return std::nullopt;
    }
    QByteArray answer;
    for (;;) {
        char chunk[512];
        const ssize_t read = ::recv(socket_.get(), chunk, sizeof chunk, 0);
        if (read > 0) {
            answer.append(chunk, read);
            // Searched from the start each time, as a line may come in pieces. A carriage return
            // before the newline stays in the result, and anything after it is dropped.
            if (const qsizetype end = answer.indexOf('\n'); end >= 0)
                return answer.left(end);
        } else if (read == 0 || (errno == EAGAIN ? !wait(POLLIN, deadline) : errno != EINTR)) {
            // Closed by the server before a newline: the partial line is discarded.
            return std::nullopt;
        }
    }
}

#pragma once

#include "app/FileDescriptor.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <functional>
#include <memory>

// One running copy per user. The copy that holds a lock on a file in a private folder of the
// user is the one; the kernel drops the lock with its process, however that ends. The running
// copy listens on a socket beside the lock, through which a later start passes its activation
// token and asks it to show its window; its one-line answer says what it did.
//
// The folder is $XDG_RUNTIME_DIR when that is this user's own (mode 0700), leaves room for a
// socket's name and can be written; else vexmorn-alarm-<uid> in the temporary folder, or else
// vexmorn-alarm in the user's cache folder, each made or checked to be the user's own. A folder
// where the lock's name is taken by something else than a file (a link, a folder) is passed
// over for the next one.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // Sends the start that asked one line saying what was done; at most once, and only while
    // it still waits.
    using Reply = std::function<void(const QString& said)>;
    // Answers a show request, given the activation token of the start that asked (empty if
    // its launcher gave none), through `reply`, now or once the desktop has answered.
    using ShowHandler = std::function<void(const QString& activationToken, const Reply& reply)>;

    explicit SingleInstance(QObject* parent = nullptr);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this is the only copy: it holds the lock and listens (if the socket cannot be
    // made, later starts learn only that it runs). False when another copy holds the lock;
    // it has then been asked to show itself, with `activationToken` (this start's launcher's,
    // if any), and `answer` holds what it said. Without any private folder this copy runs on
    // alone rather than never ring.
    bool claim(const QString& activationToken = {});

    // The running copy's answer to this start's show request; empty when it gave none in time.
    QString answer() const { return answer_; }

    void setShowHandler(ShowHandler handler) { showHandler_ = std::move(handler); }

    // The first private folder, made if need be: it holds the lock and the socket unless the
    // lock's name there is taken by something else than a file; empty if there is none.
    static QString folder();
    static QString lockPath();
    static QString socketPath();

private:
    class Caller;
    // A listening socket's name in the file system, removed when it goes.
    struct SocketFile {
        QByteArray path;
        SocketFile() = default;
        SocketFile(const SocketFile&) = delete;
        SocketFile& operator=(const SocketFile&) = delete;
        ~SocketFile();
    };

    void askRunningCopy(const QString& socketPath, const QString& activationToken);
    // Listens at `path`; false with errno set when it cannot.
    bool listen(const QString& path);
    void acceptCallers();
    void hear(Caller& caller);

    // Declared first, destroyed last: the socket file goes while the lock is still held, and
    // so cannot be taken from a copy that starts meanwhile.
    FileDescriptor lock_;
    SocketFile socketFile_;
    FileDescriptor listening_;
    std::unique_ptr<QSocketNotifier> callers_;
    ShowHandler showHandler_;
    QString answer_;
};

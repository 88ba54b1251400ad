#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

// One running copy per user. The first copy listens on a local socket whose name holds the
// user id, under $XDG_RUNTIME_DIR when that is set; a later start connects to it, which asks
// the running copy to show its window, and then ends.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(QObject* parent = nullptr);

    // True when this is the only copy (it now listens); false when a running copy answered and
    // was asked to show itself. A socket left behind by a killed copy is replaced. If the
    // socket cannot be made at all, this copy runs on alone rather than never ring.
    bool claim();

    // The socket's name for this user.
    static QString socketName();

signals:
    // Another start asked this copy to show its window.
    void showRequested();

private:
    bool askRunningCopy() const;

    QLocalServer server_;
};

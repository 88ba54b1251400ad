#include "desktop/BusConnections.h"

#include "desktop/LineClient.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <memory>

namespace {
// One entry of a D-Bus address such as "unix:path=/run/user/1000/bus".
struct AddressEntry {
    QString text;
    QString transport;
    QString path;     // unix
    QString abstract; // unix, Linux's abstract namespace
    QString host;     // tcp
    quint16 port = 0; // tcp
};

AddressEntry ParseEntry(const QString& text) {
    AddressEntry entry;
    entry.text = text;
    const qsizetype colon = text.indexOf(u':');
    entry.transport = text.left(colon);
    for (const QString& pair : text.mid(colon + 1).split(u',', Qt::SkipEmptyParts)) {
        const QString key = pair.section(u'=', 0, 0);
        const QString value = QUrl::fromPercentEncoding(pair.section(u'=', 1).toUtf8());
        if (key == QLatin1String("path"))
            entry.path = value;
        else if (key == QLatin1String("abstract"))
            entry.abstract = value;
        else if (key == QLatin1String("host"))
            entry.host = value;
        else if (key == QLatin1String("port"))
            entry.port = value.toUShort();
    }
    return entry;
}

// The address libdbus would use; empty for a session bus only libdbus can find (autolaunch).
QString Address(QDBusConnection::BusType type) {
    if (type == QDBusConnection::SystemBus) {
        const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
        return address.isEmpty() ? QStringLiteral("unix:path=/var/run/dbus/system_bus_socket")
                                 : address;
    }
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString bus = QDir(runtime).filePath(QStringLiteral("bus"));
    if (!runtime.isEmpty() && QFileInfo(bus).exists())
        return QStringLiteral("unix:path=") +
               QString::fromLatin1(QUrl::toPercentEncoding(bus, "/"));
    return {};
}

enum class Greeting { Answered, Silent, NotTried };

// Whether the server at `entry` answers the opening of the authentication before `deadline`:
// "AUTH" without a mechanism asks it for the list of its mechanisms. Given up as soon as
// `stopping` is set.
Greeting Greet(const AddressEntry& entry, const QDeadlineTimer& deadline,
               const std::atomic<bool>& stopping) {
    LineClient client([&stopping] { return stopping.load(); });
    bool connected = false;
    if (entry.transport == QLatin1String("unix") && !entry.path.isEmpty())
        connected = client.connectLocal(QFile::encodeName(entry.path), false, deadline);
    else if (entry.transport == QLatin1String("unix") && !entry.abstract.isEmpty())
        connected = client.connectLocal(QFile::encodeName(entry.abstract), true, deadline);
    else if (entry.transport == QLatin1String("tcp") && entry.port != 0)
        connected = client.connectTcp(
            entry.host.isEmpty() ? QStringLiteral("localhost") : entry.host, entry.port, deadline);
    else
        // Transports that cannot keep a caller waiting at the door (or that libdbus refuses).
        return Greeting::NotTried;
    return connected && client.ask(QByteArray("\0AUTH\r\n", 7), deadline) ? Greeting::Answered
                                                                          : Greeting::Silent;
}

// Qt keeps one connection per name and hands out the one it has, also once its bus has gone
// away: that one is let go, so that the bus is reached anew.
void LetGoIfLost(const QString& name) {
    if (!QDBusConnection(name).isConnected())
        QDBusConnection::disconnectFromBus(name);
}

// The entry of `address` (Address's) that answers first, each given the answer time, all
// together no longer than `all`; "disabled:" if none does.
QString AnsweringEntry(const QString& address, const QDeadlineTimer& all,
                       const std::atomic<bool>& stopping) {
    for (const QString& text : address.split(u';', Qt::SkipEmptyParts)) {
        const QDeadlineTimer deadline(
            all.isForever()
                ? BusConnections::AnswerTimeoutMs
                : std::min<qint64>(BusConnections::AnswerTimeoutMs, all.remainingTime()));
        if (Greet(ParseEntry(text), deadline, stopping) != Greeting::Silent)
            return text;
    }
    return QStringLiteral("disabled:");
}

// On the calling thread, which may wait up to the answer time for each entry of `address`
// (Address's).
QDBusConnection Connect(QDBusConnection::BusType type, const QString& address,
                        const std::atomic<bool>& stopping) {
    if (address.isEmpty()) {
        const QString name = QStringLiteral("vexmorn-session");
        LetGoIfLost(name);
        return QDBusConnection::connectToBus(type, name);
    }
    // libdbus tries the entries in turn: so does this, and gives Qt the first that answers.
    // Qt keeps one connection per name, and this one is to that address.
    const QString entry =
        AnsweringEntry(address, QDeadlineTimer(QDeadlineTimer::Forever), stopping);
    if (entry == QLatin1String("disabled:"))
        return QDBusConnection(QString());
    const QString name = QStringLiteral("vexmorn ") + entry;
    LetGoIfLost(name);
    return QDBusConnection::connectToBus(entry, name);
}
} // namespace

QString BusConnections::sessionAddress() {
    return Address(QDBusConnection::SessionBus);
}

QString BusConnections::settleSessionAddress(int timeoutMs) {
    const QString address = sessionAddress();
    if (address.isEmpty())
        return address;
    const std::atomic<bool> never(false);
    const QString entry = AnsweringEntry(address, QDeadlineTimer(timeoutMs), never);
    qputenv("DBUS_SESSION_BUS_ADDRESS", entry.toUtf8());
    return address;
}

BusConnections::BusConnections(const QString& sessionBusAddress, QObject* parent)
    : QObject(parent) {
    // Kept for reaching a lost bus again.
    session_.address = sessionBusAddress;
    system_.address = Address(QDBusConnection::SystemBus);
    reach(QDBusConnection::SessionBus);
    reach(QDBusConnection::SystemBus);
}

BusConnections::~BusConnections() {
    // A thread still greeting gives up within a slice; one that libdbus holds in its own
    // connecting (a daemon that answered, then froze) is left to the exit.
    *stopping_ = true;
    const QDeadlineTimer deadline(JoinTimeoutMs);
    for (const QPointer<QThread>& worker : std::as_const(workers_))
        if (worker)
            worker->wait(deadline);
}

void BusConnections::reach(QDBusConnection::BusType type) {
    auto result = std::make_shared<QDBusConnection>(QString());
    QThread* worker =
        QThread::create([type, result, stopping = stopping_, address = bus(type).address] {
            *result = Connect(type, address, *stopping);
        });
    connect(worker, &QThread::finished, this, [this, type, result] { arrived(type, *result); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    workers_.removeAll(nullptr);
    workers_.append(worker);
    worker->start();
}

void BusConnections::arrived(QDBusConnection::BusType type, const QDBusConnection& connection) {
    Bus& arrival = bus(type);
    if (QDBusConnection watched = connection; watched.isConnected())
        watched.connect(
            QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
            QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), this,
            type == QDBusConnection::SystemBus ? SLOT(systemLost()) : SLOT(sessionLost()));
    if (!arrival.lost) {
        const bool wasReady = isReady();
        arrival.connection = connection;
        if (!wasReady && isReady())
            emit ready();
        return;
    }
    if (!connection.isConnected()) {
        // Still away: tried again later, less and less often.
        QTimer::singleShot(arrival.retryMs, this, [this, type] { reach(type); });
        arrival.retryMs = std::min(2 * arrival.retryMs, LastRetryMs);
        return;
    }
    arrival.lost = false;
    arrival.retryMs = FirstRetryMs;
    arrival.connection = connection;
    emit reconnected(type);
}

void BusConnections::sessionLost() {
    lose(QDBusConnection::SessionBus);
}

void BusConnections::systemLost() {
    lose(QDBusConnection::SystemBus);
}

void BusConnections::lose(QDBusConnection::BusType type) {
    Bus& gone = bus(type);
    if (gone.lost || !gone.connection)
        return;
    gone.lost = true;
    QTimer::singleShot(gone.retryMs, this, [this, type] { reach(type); });
    gone.retryMs = std::min(2 * gone.retryMs, LastRetryMs);
}

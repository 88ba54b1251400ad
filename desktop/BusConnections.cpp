#include "desktop/BusConnections.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>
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
QString BusAddress(QDBusConnection::BusType type) {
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

// Whether the server on `socket` answers the opening of the authentication before `deadline`:
// "AUTH" without a mechanism asks it for the list of its mechanisms.
template <typename Socket> bool Answers(Socket& socket, const QDeadlineTimer& deadline) {
    const auto left = [&deadline] { return static_cast<int>(deadline.remainingTime()); };
    if (!socket.waitForConnected(left()))
        return false;
    socket.write(QByteArray("\0AUTH\r\n", 7));
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(left()))
            return false;
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(left()))
            return false;
    return true;
}

enum class Greeting { Answered, Silent, NotTried };

Greeting Greet(const AddressEntry& entry) {
    const QDeadlineTimer deadline(BusConnections::AnswerTimeoutMs);
    if (entry.transport == QLatin1String("unix") && !entry.path.isEmpty()) {
        QLocalSocket socket;
        socket.connectToServer(entry.path);
        return Answers(socket, deadline) ? Greeting::Answered : Greeting::Silent;
    }
    if (entry.transport == QLatin1String("unix") && !entry.abstract.isEmpty()) {
        QLocalSocket socket;
        socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
        socket.connectToServer(entry.abstract);
        return Answers(socket, deadline) ? Greeting::Answered : Greeting::Silent;
    }
    if (entry.transport == QLatin1String("tcp") && entry.port != 0) {
        QTcpSocket socket;
        socket.connectToHost(entry.host.isEmpty() ? QStringLiteral("localhost") : entry.host,
                             entry.port);
        return Answers(socket, deadline) ? Greeting::Answered : Greeting::Silent;
    }
    // Transports that cannot keep a caller waiting at the door (or that libdbus refuses).
    return Greeting::NotTried;
}

// Qt keeps one connection per name and hands out the one it has, also once its bus has gone
// away: that one is let go, so that the bus is reached anew.
void LetGoIfLost(const QString& name) {
    if (!QDBusConnection(name).isConnected())
        QDBusConnection::disconnectFromBus(name);
}

// On the calling thread, which may wait up to the answer time for each entry of `address`
// (BusAddress's). `greeted` learns the entry that answered first, before the connection is
// made.
QDBusConnection Connect(QDBusConnection::BusType type, const QString& address,
                        std::promise<QString>* greeted) {
    const auto tell = [greeted](const QString& entry) {
        if (greeted != nullptr)
            greeted->set_value(entry);
    };
    if (address.isEmpty()) {
        tell(QString());
        const QString name = QStringLiteral("vexmorn-session");
        LetGoIfLost(name);
        return QDBusConnection::connectToBus(type, name);
    }
    // libdbus tries the entries in turn: so does this, and gives Qt the first that answers.
    // Qt keeps one connection per name, and this one is to that address.
    for (const QString& text : address.split(u';', Qt::SkipEmptyParts)) {
        const AddressEntry entry = ParseEntry(text);
        if (Greet(entry) != Greeting::Silent) {
            tell(entry.text);
            const QString name = QStringLiteral("vexmorn ") + entry.text;
            LetGoIfLost(name);
            return QDBusConnection::connectToBus(entry.text, name);
        }
    }
    tell(QStringLiteral("disabled:"));
    return QDBusConnection(QString());
}
} // namespace

BusConnections::BusConnections(QObject* parent) : QObject(parent) {
    // Read here, before anything changes the environment, and kept for reaching a lost bus
    // again.
    session_.address = BusAddress(QDBusConnection::SessionBus);
    system_.address = BusAddress(QDBusConnection::SystemBus);
    auto greeted = std::make_shared<std::promise<QString>>();
    sessionGreeted_ = greeted->get_future().share();
    reach(QDBusConnection::SessionBus, std::move(greeted));
    reach(QDBusConnection::SystemBus, nullptr);
}

void BusConnections::settleSessionAddress(int timeoutMs) const {
    const bool answered =
        sessionGreeted_.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    const QString entry = answered ? sessionGreeted_.get() : QStringLiteral("disabled:");
    if (!entry.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", entry.toUtf8());
}

void BusConnections::reach(QDBusConnection::BusType type,
                           std::shared_ptr<std::promise<QString>> greeted) {
    auto result = std::make_shared<QDBusConnection>(QString());
    // The thread ends itself; one still waiting when the program ends is left to the exit.
    QThread* worker = QThread::create([type, result, greeted, address = bus(type).address] {
        *result = Connect(type, address, greeted.get());
    });
    connect(worker, &QThread::finished, this, [this, type, result] { arrived(type, *result); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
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
        QTimer::singleShot(arrival.retryMs, this, [this, type] { reach(type, nullptr); });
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
    QTimer::singleShot(gone.retryMs, this, [this, type] { reach(type, nullptr); });
    gone.retryMs = std::min(2 * gone.retryMs, LastRetryMs);
}

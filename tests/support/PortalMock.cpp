/*
 * Calls the mock's Held method on the session bus, waits for the reply and unpacks its array of
 * structures into strings.
 */
#include "PortalMock.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>

QStringList PortalLocks() {
    const QDBusMessage reply = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("Held")));
    const auto list = reply.arguments().value(0).value<QDBusArgument>();
    QStringList locks;
    list.beginArray();
    while (!list.atEnd()) {
        uint flags = 0;
        QString reason;
        list.beginStructure();
        list >> flags >> reason;
        list.endStructure();
        // Flags 8 with the reason "Alarm set" gives "8|Alarm set".
        locks << QString::number(flags) + u'|' + reason;
    }
    list.endArray();
    return locks;
}

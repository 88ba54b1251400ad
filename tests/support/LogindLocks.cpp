/*
 * Asks logind on the system bus for its inhibitors, waits for the reply and turns the entries of
 * one holder into strings.
 */
#include "LogindLocks.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>

QStringList LogindLocks() {
    const QDBusMessage reply = QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors")));
    const auto list = reply.arguments().value(0).value<QDBusArgument>();
    QStringList locks;
    list.beginArray();
    while (!list.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0;
        uint pid = 0;
        list.beginStructure();
        // Extraction follows the order of the reply's fields, so uid and pid are read although
        // nothing uses them.
        list >> what >> who >> why >> mode >> uid >> pid;
        list.endStructure();
        if (who == u"Vexmorn Alarm")
            locks << what + u'|' + why + u'|' + mode;
    }
    list.endArray();
    return locks;
}

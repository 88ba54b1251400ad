/*
 * Moves both launcher tokens out of the environment into one value, from which a running copy or
 * Qt's X11 plugin is then served.
 */
#include "desktop/LaunchToken.h"

#include <QGuiApplication>
#include <cstdlib>
#include <qpa/qplatformnativeinterface.h>

namespace {
// The text is copied before the variable is removed; an unset variable gives an empty string.
QString TakeVariable(const char* name) {
    const QString value = qEnvironmentVariable(name);
    ::unsetenv(name);
    return value;
}
} // namespace

LaunchToken LaunchToken::Take() {
    LaunchToken token;
    token.activationToken = TakeVariable("XDG_ACTIVATION_TOKEN");
    token.startupId = TakeVariable("DESKTOP_STARTUP_ID");
    return token;
}

QString LaunchToken::forRunningCopy() const {
    // Line breaks and runs of spaces become single spaces, so the result is always one line.
    return (activationToken.isEmpty() ? startupId : activationToken).simplified();
}

void LaunchToken::giveStartupIdToQt() const {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    if (startupId.isEmpty() || native == nullptr)
        return;
    // Qt's X11 plugin offers this function (Qt 6.4 and 6.8 alike); other plugins do not.
    using SetStartupId = void (*)(const char*);
    const auto function = reinterpret_cast<void (*)()>(
        native->nativeResourceFunctionForIntegration(QByteArrayLiteral("setstartupid")));
    // The UTF-8 bytes are a temporary, valid only until this call returns.
    if (function != nullptr)
        reinterpret_cast<SetStartupId>(function)(startupId.toUtf8().constData());
}

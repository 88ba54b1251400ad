#include "app/PlatformStart.h"

#include <QList>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace {
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QByteArray file;
    QByteArray function;
    int line;
    QString text;
};

// Only while an instance lives, which is before any other thread uses Qt's messages.
QList<HeldMessage> held;

void Hold(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        held.append({type, context.category, context.file, context.function, context.line, text});
        return;
    }
    // The platform plugin's own words say what is wrong; Qt's fatal message adds advice on
    // reinstalling, which does not apply to a display that is missing.
    QString reason = text.section(u'\n', 0, 0);
    for (const HeldMessage& message : held) {
        if (message.category.startsWith("qt.qpa")) {
            reason = message.text;
            break;
        }
    }
    std::fflush(stdout);
    std::fprintf(stderr, "vexmorn-alarm: cannot open a window: %s\n",
                 qPrintable(reason.simplified()));
    std::fflush(stderr);
    // Where Qt would abort: nothing of the program has started yet.
    std::_Exit(1);
}
} // namespace

QByteArray PlatformStart::SessionPlatform() {
    // Tried here rather than by Qt's fallback list, whose failed first choice prints warnings.
    if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
        const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> x(
            xcb_connect(nullptr, nullptr), &xcb_disconnect);
        if (xcb_connection_has_error(x.get()) == 0)
            return QByteArrayLiteral("xcb");
    }
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QByteArrayLiteral("wayland");
    return {};
}

PlatformStart::PlatformStart() : previous_(qInstallMessageHandler(Hold)) {}

PlatformStart::~PlatformStart() {
    qInstallMessageHandler(previous_);
    for (const HeldMessage& message : std::exchange(held, {})) {
        const QMessageLogContext context(message.file.constData(), message.line,
                                         message.function.constData(),
                                         message.category.constData());
        qt_message_output(message.type, context, message.text);
    }
}

/*
 * Builds a locale in a temporary folder, switches LC_TIME to it, and goes back to "C" on
 * destruction.
 */
#include "TwelveHourLocale.h"

#include <QProcess>
#include <clocale>

TwelveHourLocale::TwelveHourLocale() {
    const int built = QProcess::execute(QStringLiteral("localedef"),
                                        {QStringLiteral("-i"), QStringLiteral("en_US"),
                                         QStringLiteral("-f"), QStringLiteral("UTF-8"),
                                         folder_.filePath(QStringLiteral("en_US.UTF-8"))});
    // Set before setlocale, which looks in this folder for the compiled locale.
    qputenv("LOCPATH", folder_.path().toLocal8Bit());
    active_ = built == 0 && std::setlocale(LC_TIME, "en_US.UTF-8") != nullptr;
}

TwelveHourLocale::~TwelveHourLocale() {
    std::setlocale(LC_TIME, "C");
    qunsetenv("LOCPATH");
}

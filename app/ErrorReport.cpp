#include "app/ErrorReport.h"

#include <QApplication>
#include <QMessageBox>

namespace {
// A bad value as the report shows it: unprintable characters (a binary file's NULs) as the
// replacement character, and a long one cut short, so the report stays a readable line.
QString ShownValue(const QString& text) {
    constexpr qsizetype Longest = 32;
    QString shown = text.left(Longest);
    for (QChar& c : shown) {
        if (!c.isPrint())
            c = QChar::ReplacementCharacter;
    }
    return text.size() > Longest ? shown + u'\u2026' : shown;
}
} // namespace

int StrToInt(const QString& text) {
    bool ok = false;
    // Only plain decimal digits with an optional sign, as typed or stored; no blanks.
    const int value = text.trimmed() == text ? text.toInt(&ok, 10) : 0;
    if (!ok)
        throw AppError(QStringLiteral("\"%1\" is not a valid integer value").arg(ShownValue(text)));
    return value;
}

void ShowErrorReport(QWidget* parent, const QString& message) {
    const QString title =
        parent ? parent->window()->windowTitle() : QApplication::applicationDisplayName();
    QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("ErrorReport"));
    box.exec();
}

#include "app/ErrorReport.h"

#include <QApplication>
#include <QMessageBox>

int StrToInt(const QString& text) {
    bool ok = false;
    // Only plain decimal digits with an optional sign, as typed or stored; no blanks.
    const int value = text.trimmed() == text ? text.toInt(&ok, 10) : 0;
    if (!ok)
        throw AppError(QStringLiteral("\"%1\" is not a valid integer value").arg(text));
    return value;
}

void ShowErrorReport(QWidget* parent, const QString& message) {
    const QString title =
        parent ? parent->window()->windowTitle() : QApplication::applicationDisplayName();
    QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("ErrorReport"));
    box.exec();
}

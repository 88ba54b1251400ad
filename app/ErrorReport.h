#pragma once

#include <QString>
#include <stdexcept>

class QWidget;

// An error raised by a handler. It leaves the handler at that point and is shown by the
// standard error report; the program then carries on.
class AppError : public std::runtime_error {
public:
    explicit AppError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    // The whole text; what() would end at the first NUL character.
    const QString& message() const { return message_; }

private:
    QString message_;
};

// The decimal integer in text, or an AppError naming the bad value.
int StrToInt(const QString& text);

// The standard error report: a modal message box with the error's text.
void ShowErrorReport(QWidget* parent, const QString& message);

// Runs one handler; an exception ends that handler only and is shown by the error report,
// so it never crosses Qt's event loop.
template <typename Handler> void RunReported(QWidget* parent, Handler&& handler) {
    try {
        handler();
    } catch (const AppError& error) {
        ShowErrorReport(parent, error.message());
    } catch (const std::exception& error) {
        ShowErrorReport(parent, QString::fromStdString(error.what()));
    }
}

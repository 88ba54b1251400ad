#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <optional>

// The program's own options, -h/--help and -v/--version. Qt's options (-platform, -style,
// -session with which a session manager restarts the program, ...) are known here too, left
// to QApplication and keep working; anything else is refused with the usage.
class CommandLine {
public:
    // Before the application object exists, so that nothing here needs a display: prints the
    // help or the version, or the error and the usage when anything is neither the program's
    // nor Qt's; the exit status then, nothing when the program is to start. A start without
    // arguments, the usual one, has nothing to read: no parser is made for it.
    static std::optional<int> AnswerBeforeWindow(int argc, char* argv[]);

private:
    CommandLine();
    std::optional<int> answer(int argc, char* argv[]);

    QCommandLineParser parser_;
    QCommandLineOption help_;
    QCommandLineOption version_;
};

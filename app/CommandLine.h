#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

// The program's own options, -h/--help and -v/--version. Qt's options (-platform, -style,
// -session with which a session manager restarts the program, ...) are taken by QApplication
// and keep working; anything else is refused with the usage.
class CommandLine {
public:
    CommandLine();

    // Before the application object exists, so that neither needs a display: prints the help
    // or the version and ends the program when one of them is asked for.
    void AnswerHelpOrVersion(int& argc, char* argv[]);

    // Once QApplication has taken out its own options: false, after printing the error and the
    // usage on stderr, when anything is left.
    bool AcceptRest(const QStringList& arguments);

private:
    QCommandLineParser parser_;
    QCommandLineOption help_;
    QCommandLineOption version_;
};

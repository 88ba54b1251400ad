#include "app/CommandLine.h"

#include <QCoreApplication>

#include <cstdio>
#include <vector>

namespace {
// The options that Qt's core, GUI and widgets libraries and its X11 plugin take out of the
// command line, those with a value first.
const char* const QtValueOptions[] = {"platform",        "platformpluginpath",
                                      "platformtheme",   "plugin",
                                      "qwindowgeometry", "geometry",
                                      "qwindowicon",     "icon",
                                      "qwindowtitle",    "title",
                                      "session",         "style",
                                      "stylesheet",      "qmljsdebugger",
                                      "display",         "name",
                                      "visual"};
const char* const QtFlagOptions[] = {"reverse", "testability", "widgetcount", "nograb", "dograb"};

void AddQtOption(QCommandLineParser& parser, const char* name, bool takesValue) {
    QCommandLineOption option(QString::fromLatin1(name));
    if (takesValue)
        option.setValueName(QStringLiteral("value"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
}
} // namespace

CommandLine::CommandLine()
    : help_({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")),
      version_({QStringLiteral("v"), QStringLiteral("version")},
               QStringLiteral("Show the version.")) {
    parser_.setApplicationDescription(
        QStringLiteral("A desktop alarm clock that gets you out of bed: the ring can only be "
                       "snoozed,\nand once it has rung, leaving needs a typed-back code."));
    // Qt's own options are single-dash words: read as strings of one-letter options, -reverse
    // would ask for the version and -platformpluginpath for the help.
    parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser_.addOption(help_);
    parser_.addOption(version_);
    for (const char* name : QtValueOptions)
        AddQtOption(parser_, name, true);
    for (const char* name : QtFlagOptions)
        AddQtOption(parser_, name, false);
}

std::optional<int> CommandLine::AnswerBeforeWindow(int argc, char* argv[]) {
    if (argc <= 1)
        return std::nullopt;
    return CommandLine().answer(argc, argv);
}

std::optional<int> CommandLine::answer(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // A core application, which needs no display, gives the usage line the program's name.
    // On a copy of the arguments, as it takes out those of Qt's core, which QApplication
    // must still see.
    std::vector<char*> copy(argv, argv + argc + 1);
    int count = argc;
    const QCoreApplication application(count, copy.data());
    QString error;
    if (!parser_.parse(arguments))
        error = parser_.errorText();
    else if (!parser_.positionalArguments().isEmpty())
        error =
            QStringLiteral("Unexpected argument '%1'.").arg(parser_.positionalArguments().first());
    // An error wins over a request for help, whatever the order: the command was not right.
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s: %s\n\n%s", qPrintable(QCoreApplication::applicationName()),
                     qPrintable(error), qPrintable(parser_.helpText()));
        return 1;
    }
    if (parser_.isSet(version_))
        parser_.showVersion();
    if (parser_.isSet(help_))
        parser_.showHelp();
    return std::nullopt;
}

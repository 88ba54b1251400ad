#include "app/CommandLine.h"

#include <QCoreApplication>

#include <cstdio>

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
}

void CommandLine::AnswerHelpOrVersion(int& argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // Qt's options are still in the list and unknown here, so a failed parse means nothing
    // yet: AcceptRest judges what is left of them.
    parser_.parse(arguments);
    if (!parser_.isSet(help_) && !parser_.isSet(version_))
        return;
    // A core application, which needs no display, gives the usage line the program's name.
    const QCoreApplication application(argc, argv);
    if (parser_.isSet(version_))
        parser_.showVersion();
    parser_.showHelp();
}

bool CommandLine::AcceptRest(const QStringList& arguments) {
    QString error;
    if (!parser_.parse(arguments))
        error = parser_.errorText();
    else if (!parser_.positionalArguments().isEmpty())
        error =
            QStringLiteral("Unexpected argument '%1'.").arg(parser_.positionalArguments().first());
    if (error.isEmpty())
        return true;
    std::fprintf(stderr, "%s: %s\n\n%s", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(error), qPrintable(parser_.helpText()));
    return false;
}

// Opening the custom file: the desktop's opener with the file as its one argument, and its
// exit status as the answer, in the environment the program was given. Each case opens in a
// copy of this test started with the case's environment, which then changes its own as the
// program does.
#include "audio/OpenFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <optional>

namespace {
// What the opener on PATH is in a case.
enum class Opener {
    None,          // no xdg-open at all
    RealNoHandler, // the desktop's real xdg-open, with no program for any file
    Succeeds,      // a stand-in that notes its arguments and ends with status 0
    Fails,         // the same, ending with status 4 like xdg-open when the open failed
};

void WriteFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}
} // namespace

class TestOpenWithShell : public QObject {
    Q_OBJECT

private slots:
    void opens_data();
    void opens();

private:
    QTemporaryDir folder_;
};

void TestOpenWithShell::opens_data() {
    QTest::addColumn<int>("opener");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("opened");
    QTest::newRow("plain") << int(Opener::Succeeds) << "alarm notes.txt" << true << true;
    QTest::newRow("shell characters") << int(Opener::Succeeds) << "a;touch x.mp3" << true << true;
    QTest::newRow("quotes and dollar")
        << int(Opener::Succeeds) << "it's $HOME `id`.wav" << true << true;
    QTest::newRow("like an option") << int(Opener::Succeeds) << "--help" << true << true;
    QTest::newRow("gone") << int(Opener::Succeeds) << "gone.mp3" << false << false;
    QTest::newRow("empty name") << int(Opener::Succeeds) << "" << false << false;
    QTest::newRow("opener fails") << int(Opener::Fails) << "song.mp3" << true << false;
    QTest::newRow("no opener") << int(Opener::None) << "song.mp3" << true << false;
    QTest::newRow("real xdg-open, no handler")
        << int(Opener::RealNoHandler) << "song.vexmorn-test" << true << false;
}

namespace {
// The session bus address the program is given.
const QByteArray GivenBus = "unix:path=/run/vexmorn-test/bus";

// The copy of the test that opens: as the program, it turns the session bus off for Qt (its
// address did not answer in time) before it opens the file. Its status: 0 opened, 1 not, 2
// answered within the call.
int OpenAsTheProgram(int argc, char* argv[]) {
    const QCoreApplication application(argc, argv);
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    std::optional<bool> answer;
    openLocalFile(QString::fromLocal8Bit(argv[2]), QCoreApplication::instance(),
                  [&answer](bool opened) {
                      answer = opened;
                      QCoreApplication::quit();
                  });
    if (answer)
        return 2;
    QCoreApplication::exec();
    return *answer ? 0 : 1;
}
} // namespace

void TestOpenWithShell::opens() {
    QFETCH(int, opener);
    QFETCH(QString, fileName);
    QFETCH(bool, exists);
    QFETCH(bool, opened);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString bin = dir.filePath(QStringLiteral("bin"));
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString log = dir.filePath(QStringLiteral("arguments"));
    QVERIFY(QDir().mkpath(bin) && QDir().mkpath(data));

    const QString given = dir.filePath(QStringLiteral("environment"));
    QVERIFY(QDir().mkpath(bin) && QDir().mkpath(data));

    // Only the case's opener, and no program on this machine for any file type.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), data);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), data);
    environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    environment.remove(QStringLiteral("BROWSER"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(GivenBus));
    switch (static_cast<Opener>(opener)) {
    case Opener::None:
        environment.insert(QStringLiteral("PATH"), bin);
        break;
    case Opener::RealNoHandler:
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty(),
                 "xdg-open (xdg-utils) is not installed");
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        break;
    case Opener::Succeeds:
    case Opener::Fails: {
        const QString script = bin + QStringLiteral("/xdg-open");
        WriteFile(script,
                  QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >'%1'\n"
                                 "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" >'%2'\nexit %3\n")
                      .arg(log, given)
                      .arg(static_cast<Opener>(opener) == Opener::Succeeds ? 0 : 4)
                      .toUtf8());
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
        environment.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
        break;
    }
    }

    const QString name = fileName.isEmpty() ? QString() : dir.filePath(fileName);
    if (exists)
        WriteFile(name, QByteArray());
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--open"), name});
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() != 2, "answered within the call");
    QCOMPARE(program.exitCode() == 0, opened);

    // The stand-in ran exactly when the file is there, with the file as its one argument.
    QCOMPARE(QFile::exists(log), exists && static_cast<Opener>(opener) >= Opener::Succeeds);
    if (QFile::exists(log)) {
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("1\n") + name + u'\n');
        // With the address the program was given, not the one it left for Qt.
        QFile environmentSeen(given);
        QVERIFY(environmentSeen.open(QIODevice::ReadOnly));
        QCOMPARE(environmentSeen.readAll(), GivenBus);
    }
}

int main(int argc, char* argv[]) {
    if (argc == 3 && std::strcmp(argv[1], "--open") == 0)
        return OpenAsTheProgram(argc, argv);
    const QCoreApplication application(argc, argv);
    TestOpenWithShell test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_open_with_shell.moc"

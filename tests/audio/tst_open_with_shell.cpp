// Opening the custom file: the desktop's opener with the file as its one argument, and its
// exit status as the answer.
#include "audio/OpenFile.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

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

    const QStringList saved{QStringLiteral("PATH"),
                            QStringLiteral("XDG_DATA_HOME"),
                            QStringLiteral("XDG_DATA_DIRS"),
                            QStringLiteral("XDG_CONFIG_HOME"),
                            QStringLiteral("XDG_CURRENT_DESKTOP"),
                            QStringLiteral("BROWSER")};
    QList<std::optional<QByteArray>> old;
    for (const QString& name : saved)
        old.append(qEnvironmentVariableIsSet(qPrintable(name))
                       ? std::optional(qgetenv(qPrintable(name)))
                       : std::nullopt);
    const auto restore = qScopeGuard([&] {
        for (qsizetype i = 0; i < saved.size(); ++i) {
            if (old[i])
                qputenv(qPrintable(saved[i]), *old[i]);
            else
                qunsetenv(qPrintable(saved[i]));
        }
    });
    // Only the case's opener, and no program on this machine for any file type.
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    qputenv("XDG_DATA_DIRS", QFile::encodeName(data));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(data));
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("BROWSER");
    switch (static_cast<Opener>(opener)) {
    case Opener::None:
        qputenv("PATH", QFile::encodeName(bin));
        break;
    case Opener::RealNoHandler:
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty(),
                 "xdg-open (xdg-utils) is not installed");
        qputenv("PATH", "/usr/bin:/bin");
        break;
    case Opener::Succeeds:
    case Opener::Fails: {
        const QString script = bin + QStringLiteral("/xdg-open");
        WriteFile(script, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >'%1'\nexit %2\n")
                              .arg(log)
                              .arg(static_cast<Opener>(opener) == Opener::Succeeds ? 0 : 4)
                              .toUtf8());
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
        qputenv("PATH", QFile::encodeName(bin) + ":/usr/bin:/bin");
        break;
    }
    }

    const QString name = fileName.isEmpty() ? QString() : dir.filePath(fileName);
    if (exists)
        WriteFile(name, QByteArray());
    QObject context;
    std::optional<bool> answer;
    openLocalFile(name, &context, [&answer](bool result) { answer = result; });
    QVERIFY(!answer); // never within the call
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 20000);
    QCOMPARE(*answer, opened);

    // The stand-in ran exactly when the file is there, with the file as its one argument.
    QCOMPARE(QFile::exists(log), exists && static_cast<Opener>(opener) >= Opener::Succeeds);
    if (QFile::exists(log)) {
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("1\n") + name + u'\n');
    }
}

QTEST_MAIN(TestOpenWithShell)
#include "tst_open_with_shell.moc"

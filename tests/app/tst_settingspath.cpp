// Where the settings file lives: beside the program when its folder is writable, otherwise in
// the user's config folder. Run once in place and once as a user who cannot write there; the
// folder layouts of a build, a portable copy and an installed program are made on the side.
#include "app/SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class SettingsPathTest : public QObject {
    Q_OBJECT

private slots:
    void pathAndRoundTrip();
    void layouts_data();
    void layouts();
};

void SettingsPathTest::pathAndRoundTrip() {
    const QFileInfo program(QCoreApplication::applicationFilePath());
    const QString where = qEnvironmentVariable("EXPECT_SETTINGS_IN");
    QString expected;
    if (where == QStringLiteral("program")) {
        expected = program.absolutePath() + QStringLiteral("/tst_settingspath.ini");
    } else {
        QCOMPARE(where, QStringLiteral("config"));
        QVERIFY(!QFileInfo(program.absolutePath()).isWritable());
        expected = qEnvironmentVariable("XDG_CONFIG_HOME") +
                   QStringLiteral("/vexmorn-alarm/tst_settingspath.ini");
    }
    const QString path = SettingsFilePath();
    QCOMPARE(path, expected);

    // The config folder need not exist yet; the content is kept byte for byte.
    const auto removeAfter = qScopeGuard([&] { QFile::remove(path); });
    WriteSettingsFile(path, QStringLiteral("06\r\n45"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("06\r\n45"));
    QCOMPARE(ReadSettingsFile(path), std::optional<QString>(QStringLiteral("06\n45")));
}

void SettingsPathTest::layouts_data() {
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("inConfig");
    // XDG_CONFIG_HOME relative to the current folder, which the base-directory rules ignore:
    // then the config folder is $HOME/.config.
    QTest::addColumn<bool>("relativeConfigHome");
    QTest::newRow("build tree") << QStringList{QStringLiteral("build/Beep")}
                                << QStringLiteral("build/vexmorn-alarm") << false << false;
    QTest::newRow("portable copy")
        << QStringList{QStringLiteral("usb/alarm/Beep"), QStringLiteral("usb/share")}
        << QStringLiteral("usb/alarm/vexmorn-alarm") << false << false;
    // Writable, as /usr/bin is for root, and still not the place.
    QTest::newRow("installed") << QStringList{QStringLiteral("usr/bin"),
                                              QStringLiteral("usr/share/vexmorn-alarm/Beep")}
                               << QStringLiteral("usr/bin/vexmorn-alarm") << true << false;
    QTest::newRow("installed, relative XDG_CONFIG_HOME")
        << QStringList{QStringLiteral("usr/bin"), QStringLiteral("usr/share/vexmorn-alarm/Beep")}
        << QStringLiteral("usr/bin/vexmorn-alarm") << true << true;
    QTest::newRow("another program's data")
        << QStringList{QStringLiteral("opt/bin"), QStringLiteral("opt/share/other")}
        << QStringLiteral("opt/bin/vexmorn-alarm") << false << false;
}

void SettingsPathTest::layouts() {
    QFETCH(QStringList, folders);
    QFETCH(QString, program);
    QFETCH(bool, inConfig);
    QFETCH(bool, relativeConfigHome);
    const QTemporaryDir root;
    QVERIFY(root.isValid());
    for (const QString& folder : folders)
        QVERIFY(QDir(root.path()).mkpath(folder));
    const auto restore = qScopeGuard([wasSet = qEnvironmentVariableIsSet("XDG_CONFIG_HOME"),
                                      old = qgetenv("XDG_CONFIG_HOME"), home = qgetenv("HOME")] {
        if (wasSet)
            qputenv("XDG_CONFIG_HOME", old);
        else
            qunsetenv("XDG_CONFIG_HOME");
        qputenv("HOME", home);
    });
    qputenv("HOME", QFile::encodeName(root.filePath(QStringLiteral("home"))));
    qputenv("XDG_CONFIG_HOME", relativeConfigHome
                                   ? QByteArray("rel/cfg")
                                   : QFile::encodeName(root.filePath(QStringLiteral("config"))));

    const QString configHome =
        relativeConfigHome ? QStringLiteral("home/.config") : QStringLiteral("config");
    const QString expected =
        inConfig ? root.filePath(configHome + QStringLiteral("/vexmorn-alarm/vexmorn-alarm.ini"))
                 : QFileInfo(root.filePath(program)).absolutePath() +
                       QStringLiteral("/vexmorn-alarm.ini");
    QCOMPARE(QDir::cleanPath(SettingsFilePathFor(root.filePath(program))), expected);
}

QTEST_GUILESS_MAIN(SettingsPathTest)
#include "tst_settingspath.moc"

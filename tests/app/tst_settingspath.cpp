// Where the settings file lives: beside the program when its folder is writable, otherwise in
// the user's config folder. Run once in place and once as a user who cannot write there.
#include "app/SettingsFile.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class SettingsPathTest : public QObject {
    Q_OBJECT

private slots:
    void pathAndRoundTrip();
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

QTEST_GUILESS_MAIN(SettingsPathTest)
#include "tst_settingspath.moc"

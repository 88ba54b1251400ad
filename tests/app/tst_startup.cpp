// Start-up: the settings file, the alarm-time rule and the volume displays.
#include "FormFixture.h"
#include "ModalAnswerer.h"

#include <QDir>
#include <QtTest>
#include <sys/stat.h>

// Each test builds the whole form through FormFixture and then checks what start-up left behind.
// The input, either a settings file or the state of the simulated audio, is put in place before
// create(), because the form takes it in while it is being built. The outcome is read from two
// places, the form's widgets and the global Alarm, since a field may show a text that differs from
// the time the alarm compares. Where start-up reports an error in a modal dialog, a ModalAnswerer
// is armed first and afterwards yields the text it saw.
class StartupTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its "_data" slot by name and runs it once per row, so both names
    // must change together.
    void settingsFile_data();
    void settingsFile();
    void oddSettingsFiles_data();
    void oddSettingsFiles();
    void finalVolumeRule();
    void currentVolumeShown();
};

void StartupTest::settingsFile_data() {
    // False means no file at all, which is a different case from a file with empty content.
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("hourField");
    QTest::addColumn<QString>("minuteField");
    QTest::addColumn<QString>("alarmHour");
    QTest::addColumn<QString>("alarmMinute");
    // The full text of the one dialog expected; empty means that none may appear.
    QTest::addColumn<QString>("error");

    // No file is the normal first run: no error, 07:00.
    QTest::newRow("missing") << false << QByteArray() << "07"
                             << "00"
                             << "07"
                             << "00"
                             << "";
    QTest::newRow("crlf") << true << QByteArray("06\r\n45") << "06"
                          << "45"
                          << "06"
                          << "45"
                          << "";
    QTest::newRow("lone cr") << true << QByteArray("06\r45") << "06"
                             << "45"
                             << "06"
                             << "45"
                             << "";
    QTest::newRow("lone lf") << true << QByteArray("06\n45") << "06"
                             << "45"
                             << "06"
                             << "45"
                             << "";
    QTest::newRow("extra lines") << true << QByteArray("06\r\n45\r\nzz\r\n") << "06"
                                 << "45"
                                 << "06"
                                 << "45"
                                 << "";
    // The hour follows the file; the empty minute line leaves the alarm minute as it was.
    QTest::newRow("one line") << true << QByteArray("06") << "06"
                              << ""
                              << "06"
                              << "00"
                              << "";
    // Too large a value becomes 00 and is not wrapped round: 25 gives 00, not 01, and minute 75
    // gives 00, not 15.
    QTest::newRow("hour too big") << true << QByteArray("25\r\n30") << "00"
                                  << "30"
                                  << "00"
                                  << "30"
                                  << "";
    QTest::newRow("minute too big") << true << QByteArray("06\r\n75") << "06"
                                    << "00"
                                    << "06"
                                    << "00"
                                    << "";
    // Below zero the result is the largest value, however far below: minute -5 gives 59, not 55.
    QTest::newRow("negative") << true << QByteArray("-1\r\n-5") << "23"
                              << "59"
                              << "23"
                              << "59"
                              << "";
    // One digit keeps its text but rings at the two-digit hour.
    QTest::newRow("one digit") << true << QByteArray("7\r\n5") << "7"
                               << "5"
                               << "07"
                               << "05"
                               << "";
    // A bad first line ends start-up there: the minute field keeps its design text.
    QTest::newRow("not a number") << true << QByteArray("x7\r\n45") << "x7"
                                  << "00"
                                  << "07"
                                  << "00"
                                  << "\"x7\" is not a valid integer value";
}

void StartupTest::settingsFile() {
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(QString, error);

    FormFixture fixture;
    ModalAnswerer answerer;
    // This has to come before create(): the dialog runs inside it, and create() cannot return
    // until the dialog is answered.
    if (!error.isEmpty())
        answerer.expect(ModalAnswerer::acceptMessage());
    TForm1& form = fixture.create(exists ? std::optional(content) : std::nullopt);

    // QTEST looks up the expected value in the current row by column name, so these columns need
    // no QFETCH.
    QTEST(form.Edit1->text(), "hourField");
    QTEST(form.Edit2->text(), "minuteField");
    QTEST(Alarm.AlarmHour, "alarmHour");
    QTEST(Alarm.AlarmMinute, "alarmMinute");
    QCOMPARE(answerer.texts, error.isEmpty() ? QStringList() : QStringList{error});
    QVERIFY(!answerer.unexpected);
}

void StartupTest::oddSettingsFiles_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error"); // "PATH" stands for the settings file's path
    const QString notRegular = QStringLiteral("\"PATH\" is not a regular file");
    // These three are refused by file type. Reading on would wait for a writer on the FIFO and
    // never reach an end of /dev/zero. For the link, the message names the link's own path, not
    // its target.
    QTest::newRow("directory") << "directory" << notRegular;
    QTest::newRow("fifo") << "fifo" << notRegular;
    QTest::newRow("link to /dev/zero") << "zero" << notRegular;
    // Only the first 4 KiB are read: NULs, which are no number, shown as a short readable value.
    QTest::newRow("200 MB of zeros")
        << "sparse"
        << QStringLiteral("\"") + QString(32, QChar::ReplacementCharacter) +
               QStringLiteral("\u2026\" is not a valid integer value");
    // The two good lines take 8 bytes, so a 4 KiB read ends among the x's of the third line, which
    // is ignored.
    QTest::newRow("long file, good first lines") << "long" << QString();
}

void StartupTest::oddSettingsFiles() {
    QFETCH(QString, kind);
    QFETCH(QString, error);
    FormFixture fixture;
    const QString path = fixture.settingsPath();
    const QByteArray name = QFile::encodeName(path);
    if (kind == QStringLiteral("directory")) {
        // The name must be the one settingsPath() ends in, or start-up would find no file.
        QVERIFY(QDir(fixture.folder.path()).mkdir(QStringLiteral("vexmorn-alarm.ini")));
    } else if (kind == QStringLiteral("fifo")) {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (kind == QStringLiteral("zero")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (kind == QStringLiteral("long"))
            QVERIFY(file.write("06\r\n45\r\n" + QByteArray(8192, 'x')) > 0);
        // Growing the file leaves a hole that reads as zeros, so 200 MB need not be written.
        // "sparse" has nothing else; "long" has its text first.
        QVERIFY(file.resize(qint64{200} * 1024 * 1024));
    }

    ModalAnswerer answerer;
    if (!error.isEmpty())
        answerer.expect(ModalAnswerer::acceptMessage());
    // Called without content, so that what was just put at the path is what start-up meets.
    TForm1& form = fixture.create();

    QVERIFY(!answerer.unexpected);
    QCOMPARE(answerer.texts,
             error.isEmpty() ? QStringList()
                             : QStringList{QString(error).replace(QStringLiteral("PATH"), path)});
    // In every other kind the hour is never accepted, so the alarm stays at 07:00 and the minute
    // field keeps its design text.
    const bool fromFile = kind == QStringLiteral("long");
    QCOMPARE(Alarm.AlarmHour, fromFile ? QStringLiteral("06") : QStringLiteral("07"));
    QCOMPARE(Alarm.AlarmMinute, fromFile ? QStringLiteral("45") : QStringLiteral("00"));
    QCOMPARE(form.Edit2->text(), fromFile ? QStringLiteral("45") : QStringLiteral("00"));
}

void StartupTest::finalVolumeRule() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    QCOMPARE(form.Label7->text(), QStringLiteral("30%"));

    // Positions under 7000 are pushed up to 7000. Percentages are cut, not rounded: 7000 of 65535
    // is 10.68, shown as 10%, and 20000 is 30.5, shown as 30%.
    const struct {
        int moveTo;
        int position;
        const char* shown;
    } cases[] = {
        {6999, 7000, "10%"}, {0, 7000, "10%"}, {20000, 20000, "30%"}, {65535, 65535, "100%"}};
    for (const auto& c : cases) {
        form.TrackBar1->setValue(c.moveTo);
        QCOMPARE(form.TrackBar1->value(), c.position);
        QCOMPARE(form.Label7->text(), QString::fromLatin1(c.shown));
    }
}

void StartupTest::currentVolumeShown() {
    const struct {
        bool mixer;
        std::uint32_t volume;
        const char* shown;
    } cases[] = {{true, 32768, "50%"}, {true, 65535, "100%"}, {false, 32768, "0%"}};
    // A new fixture for each case, as the label is checked straight after create(). Without a
    // mixer it shows 0%, even though the backend holds 32768.
    for (const auto& c : cases) {
        FormFixture fixture;
        fixture.audio.hasMixer = c.mixer;
        fixture.audio.volume = c.volume;
        QCOMPARE(fixture.create().Label6->text(), QString::fromLatin1(c.shown));
    }
}

// The form is made of widgets, so this needs the QApplication that QTEST_MAIN creates, not the
// guiless variant.
QTEST_MAIN(StartupTest)
#include "tst_startup.moc"

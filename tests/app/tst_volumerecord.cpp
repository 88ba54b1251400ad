// The record of a volume that is the program's: kept while it rings, gone once the volume is
// back, and the repair a later start makes from one that a crash left behind.
#include "FormFixture.h"
#include "ModalAnswerer.h"
#include "app/VolumeRecord.h"

#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QtTest>
#include <sys/stat.h>

namespace {
const VolumeLevels UserVolume{{30000, 80000}, true}; // channels apart, one above 100%, muted
const VolumeLevels RingLevel{{2500, 2500}, false};
} // namespace

class VolumeRecordTest : public QObject {
    Q_OBJECT

private slots:
    void keptPrivatelyAndWhole();
    void repairAtStart_data();
    void repairAtStart();
    void followsTheRing();
    void crashRepairedAtTheNextStart();
};

void VolumeRecordTest::keptPrivatelyAndWhole() {
    const QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("record"));
    VolumeRecord record(path);
    QVERIFY(!record.Read());
    QVERIFY(record.Keep({UserVolume, RingLevel}));
    QVERIFY(record.Keep({UserVolume, {{3500, 3500}, false}}));
    QCOMPARE(record.Read(), (VolumeRecord::Content{UserVolume, {{3500, 3500}, false}}));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, 0600U);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"record"});
    record.Remove();
    QVERIFY(!QFile::exists(path));
    // Nowhere to keep it: no absolute XDG_RUNTIME_DIR.
    qputenv("XDG_RUNTIME_DIR", "relative/run");
    QVERIFY(!VolumeRecord().Keep({UserVolume, RingLevel}));
    QVERIFY(!QFile::exists(QStringLiteral("relative/run/vexmorn-alarm-volume")));
}

void VolumeRecordTest::repairAtStart_data() {
    QTest::addColumn<QByteArray>("record"); // empty: none
    QTest::addColumn<VolumeLevels>("now");  // no channels: the output cannot be read
    QTest::addColumn<bool>("restored");
    QTest::addColumn<bool>("recordStays");
    const QByteArray left(
        "vexmorn-alarm volume 1\nrestore 30000 80000 muted\nset 2500 2500 unmuted\n");
    QTest::newRow("untouched since") << left << RingLevel << true << false;
    QTest::newRow("volume changed by hand")
        << left << VolumeLevels{{40000, 40000}, false} << false << false;
    QTest::newRow("muted by hand") << left << VolumeLevels{{2500, 2500}, true} << false << false;
    QTest::newRow("no output yet") << left << VolumeLevels{} << false << true;
    QTest::newRow("not a record") << QByteArray("restore 0 muted\n") << RingLevel << false << false;
    QTest::newRow("no record") << QByteArray() << RingLevel << false << false;
}

void VolumeRecordTest::repairAtStart() {
    QFETCH(QByteArray, record);
    QFETCH(VolumeLevels, now);
    QFETCH(bool, restored);
    QFETCH(bool, recordStays);
    const QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("record"));
    if (!record.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(record);
    }
    SimulatedBackend audio;
    audio.RestoreVolumeLevels(now.channels.empty() ? RingLevel : now);
    audio.hasMixer = !now.channels.empty();

    VolumeRecord left(path);
    QCOMPARE(left.RepairLeftOver(audio), restored);
    audio.hasMixer = true;
    QCOMPARE(audio.ReadVolumeLevels(),
             restored ? UserVolume : (now.channels.empty() ? RingLevel : now));
    QCOMPARE(QFile::exists(path), recordStays);
}

void VolumeRecordTest::followsTheRing() {
    FormFixture fixture;
    fixture.audio.RestoreVolumeLevels(UserVolume);
    TForm1& form = fixture.create(QByteArray("07\r\n00"));
    const VolumeRecord record(fixture.runtime.filePath(QStringLiteral("vexmorn-alarm-volume")));
    fixture.clock.set(QTime(6, 59, 58));
    form.Timer2Timer();
    QVERIFY(!record.Read()); // the volume is still the user's

    fixture.tick(); // the ring: 500, then the ramp's first step
    QCOMPARE(record.Read(), (VolumeRecord::Content{UserVolume, {{1500, 1500}, false}}));
    fixture.tick();
    QCOMPARE(record.Read()->setLast, (VolumeLevels{{2500, 2500}, false}));
    form.Button1->click();
    QCOMPARE(record.Read()->setLast, (VolumeLevels{{0, 0}, false}));

    // The right code puts the volume back, and the record goes.
    ModalAnswerer answerer;
    answerer.expect([](QWidget* dialog) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        input->setTextValue(input->labelText().right(5));
        input->accept();
    });
    answerer.expect(ModalAnswerer::acceptMessage());
    QVERIFY(form.close());
    QVERIFY(answerer.allAnswered());
    QCOMPARE(fixture.audio.ReadVolumeLevels(), UserVolume);
    QVERIFY(!QFile::exists(fixture.runtime.filePath(QStringLiteral("vexmorn-alarm-volume"))));
}

void VolumeRecordTest::crashRepairedAtTheNextStart() {
    FormFixture fixture;
    fixture.audio.RestoreVolumeLevels(UserVolume);
    fixture.create(QByteArray("07\r\n00"));
    fixture.clock.set(QTime(7, 0, 2));
    fixture.form->Timer2Timer();
    fixture.tick();
    QCOMPARE(fixture.audio.volume, 2500U);
    // Gone without putting anything back, as after SIGKILL; the next start repairs it.
    TForm1& next = fixture.create();
    QCOMPARE(fixture.audio.ReadVolumeLevels(), UserVolume);
    QCOMPARE(next.Label6->text(), QStringLiteral("45%"));
    QVERIFY(!QFile::exists(fixture.runtime.filePath(QStringLiteral("vexmorn-alarm-volume"))));
}

QTEST_MAIN(VolumeRecordTest)
#include "tst_volumerecord.moc"

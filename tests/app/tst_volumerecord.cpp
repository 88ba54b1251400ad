// The record of a volume that is the program's: kept while it rings, gone once the volume is
// back, and the repair a later start makes from one that a crash left behind.
#include "FormFixture.h"
#include "ModalAnswerer.h"
#include "app/VolumeRecord.h"

#include "desktop/SingleInstance.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>

#include <QtTest>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// What `run` writes to standard error.
template <typename Run> QByteArray StandardError(Run run) {
    QTemporaryFile captured;
    if (!captured.open())
        qFatal("no temporary file");
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(captured.handle(), 2);
    run();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    captured.seek(0);
    return captured.readAll();
}

const VolumeLevels UserVolume{{30000, 80000}, true}; // channels apart, one above 100%, muted
const VolumeLevels RingLevel{{2500, 2500}, false};
} // namespace

class VolumeRecordTest : public QObject {
    Q_OBJECT

private slots:
    void keptPrivatelyAndWhole();
    void neverWrittenThroughALink();
    void repairAtStart_data();
    void repairAtStart();
    void followsTheRing();
    void crashRepairedAtTheNextStart();
    void forgedRecordIgnored_data();
    void forgedRecordIgnored();
    void noPrivateFolderSaidAtStart();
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
    // No usable XDG_RUNTIME_DIR: kept in the private folder the one-copy lock uses instead.
    const QTemporaryDir temporary;
    qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    qputenv("XDG_RUNTIME_DIR", "relative/run");
    QVERIFY(VolumeRecord().Keep({UserVolume, RingLevel}));
    QVERIFY(!QFile::exists(QStringLiteral("relative/run/vexmorn-alarm-volume")));
    QVERIFY(QFile::exists(QDir(SingleInstance::folder()).filePath("vexmorn-alarm-volume")));
    QVERIFY(SingleInstance::folder().startsWith(temporary.path()));
    qunsetenv("TMPDIR");
}

// A link put at the record's path during a ring: the record replaces the link, and the file
// it pointed to keeps its content.
void VolumeRecordTest::neverWrittenThroughALink() {
    const QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("record"));
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("someone's own\n");
    }
    VolumeRecord record(path);
    QVERIFY(record.Keep({UserVolume, RingLevel}));
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::link(target, path));
    QVERIFY(record.Keep({UserVolume, {{3500, 3500}, false}}));
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(record.Read(), (VolumeRecord::Content{UserVolume, {{3500, 3500}, false}}));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("someone's own\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"elsewhere", "record"}));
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

void VolumeRecordTest::forgedRecordIgnored_data() {
    QTest::addColumn<QByteArray>("levels"); // the record's "restore" line's levels
    QTest::addColumn<QString>("kind");      // "file", "fifo", "symlink", or "file" in a
    QTest::addColumn<bool>("shared");       // runtime folder shared by every user (1777)
    QTest::addColumn<bool>("told");         // a line on standard error
    QTest::newRow("10^9") << QByteArray("1000000000 1000000000") << "file" << false << true;
    QTest::newRow("2^32-1") << QByteArray("4294967295 4294967295") << "file" << false << true;
    QTest::newRow("305%") << QByteArray("200000 200000") << "file" << false << true;
    QTest::newRow("in a shared runtime folder")
        << QByteArray("30000 30000") << "file" << true << false;
    QTest::newRow("a FIFO") << QByteArray() << "fifo" << false << true;
    QTest::newRow("a symbolic link") << QByteArray("30000 30000") << "symlink" << false << true;
    QTest::newRow("too large") << QByteArray("30000 30000") << "large" << false << true;
}

void VolumeRecordTest::forgedRecordIgnored() {
    QFETCH(QByteArray, levels);
    QFETCH(QString, kind);
    QFETCH(bool, shared);
    QFETCH(bool, told);
    FormFixture fixture;
    // A fallback folder of the test's own, for the shared runtime folder.
    const QTemporaryDir temporary;
    qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    const auto restore = qScopeGuard([] { qunsetenv("TMPDIR"); });
    const QString folder = fixture.runtime.path();
    if (shared)
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
    const QString path = QDir(folder).filePath(QStringLiteral("vexmorn-alarm-volume"));
    const QByteArray record =
        "vexmorn-alarm volume 1\nrestore " + levels + " unmuted\nset 2500 2500 unmuted\n";
    const auto write = [](const QString& to, const QByteArray& bytes) {
        QFile file(to);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    if (kind == QStringLiteral("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QStringLiteral("symlink")) {
        const QString target = fixture.folder.filePath(QStringLiteral("elsewhere"));
        QVERIFY(write(target, record));
        QVERIFY(QFile::link(target, path));
    } else {
        QVERIFY(write(path,
                      kind == QStringLiteral("large") ? record + QByteArray(2000, '\n') : record));
    }
    fixture.audio.RestoreVolumeLevels(RingLevel);

    // A start: it neither blocks nor puts back a level it was not given by this user.
    const QByteArray said = StandardError([&] { fixture.create(); });
    QCOMPARE(fixture.audio.ReadVolumeLevels(), RingLevel);
    QCOMPARE(said.count('\n'), told ? 1 : 0);
    if (told)
        QVERIFY2(said.startsWith("vexmorn-alarm: ignoring the volume record "), said.constData());
    // Only a file of ours in our own folder goes; anything else is left as it is.
    struct stat status {};
    const bool stays = ::lstat(QFile::encodeName(path).constData(), &status) == 0;
    QCOMPARE(stays, shared || kind == QStringLiteral("fifo") || kind == QStringLiteral("symlink"));
}

void VolumeRecordTest::noPrivateFolderSaidAtStart() {
    FormFixture fixture;
    // Neither the runtime folder (open to others), nor the temporary or the cache folder
    // (beneath a file) can hold a private folder.
    QCOMPARE(::chmod(QFile::encodeName(fixture.runtime.path()).constData(), 0755), 0);
    qputenv("TMPDIR", "/dev/null/tmp");
    qputenv("XDG_CACHE_HOME", "/dev/null/cache");
    const auto restore = qScopeGuard([] {
        qunsetenv("TMPDIR");
        qunsetenv("XDG_CACHE_HOME");
    });
    fixture.audio.RestoreVolumeLevels(UserVolume);
    const QByteArray said = StandardError([&] { fixture.create(QByteArray("07\r\n00")); });
    QCOMPARE(said.count('\n'), 1);
    QVERIFY2(said.startsWith("vexmorn-alarm: no private folder for the volume record "),
             said.constData());
    // Said once: the ring and the snooze add nothing, and the alarm rings as ever.
    fixture.clock.set(QTime(7, 0, 2));
    const QByteArray later = StandardError([&] {
        fixture.form->Timer2Timer();
        fixture.tick();
        fixture.form->Button1->click();
    });
    QCOMPARE(later, QByteArray());
    QCOMPARE(fixture.audio.volume, 0U);
    QVERIFY(QDir(fixture.runtime.path()).entryList(QDir::Files).isEmpty());
}

QTEST_MAIN(VolumeRecordTest)
#include "tst_volumerecord.moc"

// The ring-and-snooze cycle: the watcher tick, the volume ramp and the snooze.
#include "FormFixture.h"
#include "ModalAnswerer.h"
#include "TwelveHourLocale.h"
#include "app/TimeText.h"

#include <QApplication>
#include <QDialog>
#include <QtTest>
#include <ctime>

using Play = SimulatedBackend::PlayRequest;

class AlarmCycleTest : public QObject {
    Q_OBJECT

private slots:
    void splitClockText_data();
    void splitClockText();
    void ringRampAndSnooze();
    void snoozeLengths_data();
    void snoozeLengths();
    void snoozeWrapsPastMidnight();
    void oneDigitHourRings();
    void customEntryOpensFileAndSnoozesItself();
    void customFileUnheardRingsBuzz_data();
    void customFileUnheardRingsBuzz();
    void customRingNeverSilent_data();
    void customRingNeverSilent();
    void onlyTheFirstRingSavesTheVolume();
    void twelveHourFormatRingsAtTheRightHour();
    void missedWhileAsleep_data();
    void missedWhileAsleep();
    void snoozedAlarmMissedWhileAsleepRings();
    void snoozedAlarmMissedTooLateGoesBackToTheFields_data();
    void snoozedAlarmMissedTooLateGoesBackToTheFields();
    void alarmSetAfterItsMinuteBeganDoesNotRing();
    void sleepBeforeTheFirstTick();
    void daylightSavingGap_data();
    void daylightSavingGap();
    void daylightSavingGapAsleep_data();
    void daylightSavingGapAsleep();
    void onlyFreshKeysAnswer_data();
    void onlyFreshKeysAnswer();
    void nothingStandsBeforeSnooze();
    void alarmEditedOntoTheRunningMinute_data();
    void alarmEditedOntoTheRunningMinute();
    void alarmTimeAnnounced();
    void resumeAndOverdueTickStepOnce_data();
    void resumeAndOverdueTickStepOnce();

private:
    // Rings at the alarm time now held and snoozes; the snooze's length in minutes.
    static qint64 ringAndSnooze(FormFixture& fixture);
    // Chooses a new media file for the custom entry in the real file dialog; its path.
    static QString chooseCustomFile(FormFixture& fixture, ModalAnswerer& answerer);
};

void AlarmCycleTest::splitClockText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hour");
    QTest::addColumn<QString>("minute");
    // Hour and minute start as "h"/"m": a test that does not match leaves them so.
    QTest::newRow("one-digit hour") << "7:05:03"
                                    << "07"
                                    << "05";
    QTest::newRow("two-digit hour") << "07:05:03"
                                    << "07"
                                    << "05";
    QTest::newRow("afternoon") << "17:05:03"
                               << "17"
                               << "05";
    QTest::newRow("no separator") << "170503"
                                  << "h"
                                  << "m";
    QTest::newRow("separator elsewhere") << "1705:03"
                                         << "h"
                                         << "m";
    QTest::newRow("short after separator") << "7:0"
                                           << "07"
                                           << "0";
    QTest::newRow("ends at separator") << "17:"
                                       << "17"
                                       << "";
    QTest::newRow("one character") << "7"
                                   << "h"
                                   << "m";
    QTest::newRow("empty") << ""
                           << "h"
                           << "m";
}

void AlarmCycleTest::splitClockText() {
    QFETCH(QString, text);
    QString hour = QStringLiteral("h");
    QString minute = QStringLiteral("m");
    SplitClockText(text, u':', hour, minute);
    QTEST(hour, "hour");
    QTEST(minute, "minute");
}

void AlarmCycleTest::ringRampAndSnooze() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    fixture.audio.volume = 30000;

    fixture.clock.set(QTime(6, 59, 58));
    form.Timer2Timer();
    QVERIFY(!form.Button1->isEnabled());
    QVERIFY(fixture.audio.plays.empty());
    QVERIFY(fixture.audio.volumesSet.empty());

    fixture.tick(); // 07:00:02, the first tick of the minute
    QCOMPARE(Alarm.SavedVolume.channels.front(), 30000U);
    QCOMPARE(fixture.audio.volumesSet, (std::vector<std::uint32_t>{500, 1500}));
    QCOMPARE(fixture.audio.looping, QStringLiteral("Beep\\Buzz.wav"));
    QVERIFY(form.Button1->isEnabled());
    QVERIFY(form.Button1->hasFocus());
    QCOMPARE(form.Button1->text(), QStringLiteral("&Snooze"));
    for (QWidget* locked : {static_cast<QWidget*>(form.Button2), static_cast<QWidget*>(form.Edit1),
                            static_cast<QWidget*>(form.Edit2)})
        QVERIFY(!locked->isEnabled());

    // The rest of the minute raises the volume and repeats only the looping request.
    fixture.tick();
    fixture.tick();
    QCOMPARE(fixture.audio.volumesSet, (std::vector<std::uint32_t>{500, 1500, 2500, 3500}));
    QCOMPARE(Alarm.SavedVolume.channels.front(), 30000U);
    const Play loop{QStringLiteral("Beep\\Buzz.wav"), PlayMode::Looping};
    QCOMPARE(fixture.audio.plays, (std::vector<Play>{loop, loop, loop}));

    // The ramp stops at the final volume.
    form.TrackBar1->setValue(7000);
    for (int i = 0; i < 5; ++i)
        fixture.tick();
    QCOMPARE(fixture.audio.volume, 7500U);

    const QDateTime snoozedAt = fixture.clock.now();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(fixture.audio.volumesSet.back(), 0U);
    QCOMPARE(fixture.audio.plays.back(), (Play{StopRequest, PlayMode::Synchronous}));
    QVERIFY(fixture.audio.looping.isEmpty());
    QCOMPARE(form.Label6->text(), QStringLiteral("0%"));
    QVERIFY(!form.Button1->isEnabled());
    QVERIFY(form.Button2->isEnabled());
    QVERIFY(!form.Edit1->isEnabled());
    QCOMPARE(Alarm.NextAlarmTime, snoozedAt.addSecs(8 * 60));
    QCOMPARE(form.Button1->text(), LongTimeText(snoozedAt.addSecs(8 * 60).time()));
    QCOMPARE(Alarm.AlarmHour, QStringLiteral("07"));
    QCOMPARE(Alarm.AlarmMinute, QStringLiteral("08"));
    QCOMPARE(Alarm.SnoozeMinutes, 6);
    QVERIFY(Alarm.RingStartPending);
    // The saved time is the one in the fields, not the snooze.
    QCOMPARE(form.Edit2->text(), QStringLiteral("00"));

    // No second ring in the snoozed minute, a new one at the snooze time.
    fixture.tick();
    QVERIFY(!form.Button1->isEnabled());
    fixture.clock.current = Alarm.NextAlarmTime;
    fixture.clock.current.setTime(QTime(7, 8, 1));
    form.Timer2Timer();
    QVERIFY(form.Button1->isEnabled());
    QCOMPARE(fixture.audio.volumesSet.back(), 1500U);
}

qint64 AlarmCycleTest::ringAndSnooze(FormFixture& fixture) {
    fixture.clock.current.setTime(QTime(Alarm.AlarmHour.toInt(), Alarm.AlarmMinute.toInt(), 1));
    fixture.form->Timer2Timer();
    if (!fixture.form->Button1->isEnabled())
        return -1;
    const QDateTime snoozedAt = fixture.clock.now();
    fixture.form->Button1->click();
    return snoozedAt.secsTo(Alarm.NextAlarmTime) / 60;
}

QString AlarmCycleTest::chooseCustomFile(FormFixture& fixture, ModalAnswerer& answerer) {
    const QString media = fixture.createFile(QStringLiteral("wake up.mp3"));
    answerer.expect(ModalAnswerer::chooseFile(media));
    fixture.form->ComboBox1->setCurrentIndex(fixture.form->ComboBox1->count() - 1);
    fixture.form->ComboBox1Change();
    if (!answerer.allAnswered())
        qFatal("the file dialog was not answered");
    return media;
}

void AlarmCycleTest::snoozeLengths_data() {
    QTest::addColumn<int>("mercilessBefore"); // snooze before which it is chosen; 0: never
    QTest::addColumn<QList<qint64>>("lengths");
    QTest::newRow("default") << 0 << QList<qint64>{8, 6, 4, 2, 2};
    QTest::newRow("merciless from the start") << 1 << QList<qint64>{8, 6, 4, 1, 1};
    QTest::newRow("merciless after the third") << 4 << QList<qint64>{8, 6, 4, 2, 1};
}

void AlarmCycleTest::snoozeLengths() {
    QFETCH(int, mercilessBefore);
    FormFixture fixture;
    TForm1& form = fixture.create();
    QList<qint64> lengths;
    for (int snooze = 1; snooze <= 5; ++snooze) {
        if (snooze == mercilessBefore)
            form.Merciless->click();
        lengths.append(ringAndSnooze(fixture));
    }
    QTEST(lengths, "lengths");
}

void AlarmCycleTest::snoozeWrapsPastMidnight() {
    FormFixture fixture;
    TForm1& form = fixture.create(QByteArray("23\r\n57"));
    QCOMPARE(ringAndSnooze(fixture), 8);
    QCOMPARE(Alarm.AlarmHour, QStringLiteral("00"));
    QCOMPARE(Alarm.AlarmMinute, QStringLiteral("05"));
    QCOMPARE(form.Button1->text(), QStringLiteral("00:05:01"));
}

void AlarmCycleTest::oneDigitHourRings() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    form.Edit1->setText(QStringLiteral("7"));
    emit form.Edit1->textEdited(form.Edit1->text());
    QCOMPARE(form.Edit1->text(), QStringLiteral("7"));
    fixture.clock.set(QTime(7, 0, 3));
    form.Timer2Timer();
    QVERIFY(form.Button1->isEnabled());
}

void AlarmCycleTest::customEntryOpensFileAndSnoozesItself() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    ModalAnswerer answerer;
    const QString media = chooseCustomFile(fixture, answerer);
    QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("Custom MP3"));

    fixture.audio.volume = 40000;
    form.TrackBar1->setValue(7000);
    fixture.clock.set(QTime(7, 0, 1));
    form.Timer2Timer();
    QCOMPARE(fixture.audio.opened, QStringList{media});
    QVERIFY(fixture.audio.plays.empty());
    QCOMPARE(Alarm.SavedVolume.channels.front(), 40000U);
    // 500 then the ramp up to the final volume, where the watcher snoozes by itself.
    for (int i = 0; i < 10 && form.Button1->isEnabled(); ++i)
        fixture.tick();
    QVERIFY(!form.Button1->isEnabled());
    QCOMPARE(fixture.audio.volume, 7500U);
    QCOMPARE(fixture.audio.opened.size(), 1);
    QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("Buzz"));
    QVERIFY(std::find(fixture.audio.volumesSet.begin(), fixture.audio.volumesSet.end(), 0U) ==
            fixture.audio.volumesSet.end());
    QCOMPARE(fixture.audio.plays, (std::vector<Play>{{StopRequest, PlayMode::Synchronous}}));
    QVERIFY(!answerer.unexpected);
}

void AlarmCycleTest::customFileUnheardRingsBuzz_data() {
    QTest::addColumn<bool>("realOpener"); // the desktop's xdg-open, with no program for the file
    QTest::addColumn<bool>("opens");      // the simulated opener ends well
    QTest::addColumn<bool>("listened");   // the output can be listened to
    QTest::addColumn<bool>("buzz");
    QTest::newRow("real xdg-open, no handler") << true << false << true << true;
    QTest::newRow("opener fails") << false << false << true << true;
    QTest::newRow("not listened to, opener fails") << false << false << false << true;
    QTest::newRow("not listened to, opened") << false << true << false << false;
}

void AlarmCycleTest::customFileUnheardRingsBuzz() {
    QFETCH(bool, realOpener);
    QFETCH(bool, opens);
    QFETCH(bool, listened);
    QFETCH(bool, buzz);
    FormFixture fixture;
    TForm1& form = fixture.create();
    ModalAnswerer answerer;
    const QString media = chooseCustomFile(fixture, answerer);
    fixture.audio.realOpener = realOpener;
    fixture.audio.opens = opens;
    fixture.audio.canListen = listened;
    // The player, when there is one, is heard throughout: only the opener decides here.
    fixture.audio.otherOutput = 0.5f;
    // Only the desktop's own opener, and no program on this machine for any file.
    const QTemporaryDir empty;
    const QByteArray oldPath = qgetenv("PATH");
    const auto restore = qScopeGuard([&] {
        qputenv("PATH", oldPath);
        for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME"})
            qunsetenv(name);
    });
    qputenv("PATH", "/usr/bin:/bin");
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME"})
        qputenv(name, QFile::encodeName(empty.path()));

    form.TrackBar1->setValue(7000);
    fixture.clock.set(QTime(7, 0, 1));
    form.Timer2Timer();
    QCOMPARE(fixture.audio.opened, QStringList{media});
    QVERIFY(fixture.audio.looping.isEmpty());

    const Play buzzLoop{QStringLiteral("Beep\\Buzz.wav"), PlayMode::Looping};
    if (buzz) {
        QTRY_COMPARE_WITH_TIMEOUT(fixture.audio.looping, buzzLoop.name, 7000);
        QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("Buzz"));
        QVERIFY(form.Button1->isEnabled());
    } else {
        QTest::qWait(6000);
        QVERIFY(fixture.audio.looping.isEmpty());
        QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("Custom MP3"));
    }
    QTest::qWait(100); // a late second verdict would change nothing
    QCOMPARE(std::count(fixture.audio.plays.begin(), fixture.audio.plays.end(), buzzLoop),
             buzz ? 1 : 0);
    // A ring with Buzz no longer listens.
    QCOMPARE(fixture.audio.listening, listened && !buzz);
    if (!buzz)
        return;

    // Then the normal ring: it stays at the final volume until it is snoozed.
    for (int i = 0; i < 10; ++i)
        fixture.tick();
    QVERIFY(form.Button1->isEnabled());
    QCOMPARE(fixture.audio.volume, 7500U);
    QCOMPARE(fixture.audio.opened.size(), 1);
    QCOMPARE(fixture.audio.looping, buzzLoop.name);
    form.Button1->click();
    QCOMPARE(fixture.audio.volume, 0U);
    QVERIFY(fixture.audio.looping.isEmpty());
    QVERIFY(!answerer.unexpected);
}

void AlarmCycleTest::customRingNeverSilent_data() {
    // When other programs are heard on the output, in ms after the ring's start (-1: never;
    // until -1: from then on), and what the ring then plays.
    QTest::addColumn<int>("heardFrom");
    QTest::addColumn<int>("heardUntil");
    QTest::addColumn<int>("buzzNotBefore"); // -1: no Buzz at all
    QTest::addColumn<int>("buzzBy");
    QTest::addColumn<bool>("buzzStops");
    QTest::addColumn<bool>("meterRuns"); // the output's meter gives readings
    QTest::addColumn<float>("level");    // of the other programs, while heard
    // Silence counts from the last reading that heard the chime, up to a reading early.
    QTest::newRow("a 1 s chime at 2 s, then silence")
        << 2000 << 3000 << 7500 << 9500 << false << true << 0.5f;
    QTest::newRow("a player from 6 s") << 6000 << -1 << 4800 << 6000 << true << true << 0.5f;
    QTest::newRow("the player from the start") << 0 << -1 << -1 << 0 << false << true << 0.5f;
    QTest::newRow("the player from the start, at -50 dB")
        << 0 << -1 << -1 << 0 << false << true << 0.00316f;
    // Too quiet to be heard by anyone asleep: as silence.
    QTest::newRow("the player from the start, at -80 dB")
        << 0 << -1 << 4800 << 6000 << false << true << 0.0001f;
    // As where the output cannot be listened to: nothing known, no Buzz.
    QTest::newRow("no readings") << -1 << -1 << -1 << 0 << false << false << 0.5f;
}

void AlarmCycleTest::customRingNeverSilent() {
    QFETCH(int, heardFrom);
    QFETCH(int, heardUntil);
    QFETCH(int, buzzNotBefore);
    QFETCH(int, buzzBy);
    QFETCH(bool, buzzStops);
    QFETCH(bool, meterRuns);
    QFETCH(float, level);
    FormFixture fixture;
    fixture.audio.meterRuns = meterRuns;
    TForm1& form = fixture.create();
    ModalAnswerer answerer;
    chooseCustomFile(fixture, answerer);
    form.TrackBar1->setValue(60000); // no snooze by itself during the test

    fixture.clock.set(QTime(7, 0, 1));
    form.Timer2Timer();
    QElapsedTimer sinceRing;
    sinceRing.start();
    QVERIFY(fixture.audio.listening);
    if (heardFrom >= 0)
        QTimer::singleShot(heardFrom, &form, [&] { fixture.audio.otherOutput = level; });
    if (heardUntil >= 0)
        QTimer::singleShot(heardUntil, &form, [&] { fixture.audio.otherOutput = 0; });

    const Play buzzLoop{QStringLiteral("Beep\\Buzz.wav"), PlayMode::Looping};
    const auto buzzStarts = [&] {
        return std::count(fixture.audio.plays.begin(), fixture.audio.plays.end(), buzzLoop);
    };
    if (buzzNotBefore < 0) {
        QTest::qWait(7000);
        QCOMPARE(buzzStarts(), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(fixture.audio.looping, buzzLoop.name, buzzBy);
        QVERIFY2(sinceRing.elapsed() >= buzzNotBefore,
                 qPrintable(QString::number(sinceRing.elapsed())));
        if (buzzStops) {
            // Heard in Buzz's next pause: off, and it stays off while the player plays.
            QTRY_VERIFY_WITH_TIMEOUT(fixture.audio.looping.isEmpty(), 5500);
            QTest::qWait(6000);
            QVERIFY(fixture.audio.looping.isEmpty());
            QCOMPARE(buzzStarts(), 1);
        } else {
            // Nothing heard in its pauses: Buzz goes on.
            QTRY_VERIFY_WITH_TIMEOUT(buzzStarts() >= 2, 6000);
        }
    }
    // The custom ring all along: it still snoozes by itself at the final volume.
    QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("Custom MP3"));
    QVERIFY(form.Button1->isEnabled());
    form.Button1->click();
    QVERIFY(!fixture.audio.listening);
    QVERIFY(fixture.audio.looping.isEmpty());
    QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("Buzz"));
    QVERIFY(!answerer.unexpected);
}

void AlarmCycleTest::onlyTheFirstRingSavesTheVolume() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    fixture.audio.volume = 30000;
    fixture.audio.muted = true;
    for (int ring = 1; ring <= 3; ++ring) {
        QVERIFY(ringAndSnooze(fixture) > 0);
        QCOMPARE(fixture.audio.volume, 0U);
        QCOMPARE(Alarm.SavedVolume.channels.front(), 30000U);
        QVERIFY(Alarm.SavedVolume.muted);
    }
    // Every ring is heard: its start unmutes the output.
    fixture.clock.current.setTime(QTime(Alarm.AlarmHour.toInt(), Alarm.AlarmMinute.toInt(), 1));
    form.Timer2Timer();
    QVERIFY(form.Button1->isEnabled());
    QVERIFY(!fixture.audio.muted);
    QCOMPARE(fixture.audio.volume, 1500U);
}

void AlarmCycleTest::twelveHourFormatRingsAtTheRightHour() {
    const TwelveHourLocale locale;
    QVERIFY(locale.active());
    QCOMPARE(LongTimeText(QTime(19, 5, 3)), QStringLiteral("07:05:03 PM"));

    const struct {
        const char* alarm;
        QTime now;
        bool rings;
    } cases[] = {{"19\r\n00", QTime(19, 0, 2), true},
                 {"19\r\n00", QTime(7, 0, 2), false},
                 {"07\r\n00", QTime(19, 0, 2), false},
                 {"07\r\n00", QTime(7, 0, 2), true}};
    for (const auto& c : cases) {
        FormFixture fixture;
        TForm1& form = fixture.create(QByteArray(c.alarm));
        fixture.clock.set(c.now);
        form.Timer2Timer();
        QCOMPARE(form.Button1->isEnabled(), c.rings);
    }

    // The snooze button keeps the user's format.
    FormFixture fixture;
    TForm1& form = fixture.create(QByteArray("19\r\n00"));
    QCOMPARE(ringAndSnooze(fixture), 8);
    QCOMPARE(form.Button1->text(), QStringLiteral("07:08:01 PM"));
    QCOMPARE(Alarm.AlarmHour, QStringLiteral("19"));
}

namespace {
// The process's time zone, for one test: the local time of the clock follows it.
class TimeZoneSet {
public:
    explicit TimeZoneSet(const char* zone) : before_(qgetenv("TZ")) {
        qputenv("TZ", zone);
        tzset();
    }
    ~TimeZoneSet() {
        if (before_.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", before_);
        tzset();
    }
    TimeZoneSet(const TimeZoneSet&) = delete;
    TimeZoneSet& operator=(const TimeZoneSet&) = delete;

private:
    const QByteArray before_;
};
QDateTime At(int day, int hour, int minute, int second) {
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute, second));
}
} // namespace

void AlarmCycleTest::missedWhileAsleep_data() {
    QTest::addColumn<QByteArray>("alarm");
    QTest::addColumn<QDateTime>("previousTick");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<bool>("rings");
    QTest::addColumn<bool>("told"); // missed, too long ago to ring
    const QByteArray seven("07\r\n00");
    QTest::newRow("10 min late") << seven << At(14, 6, 59, 58) << At(14, 7, 10, 30) << true
                                 << false;
    QTest::newRow("30 min late") << seven << At(14, 6, 50, 0) << At(14, 7, 30, 0) << true << false;
    QTest::newRow("a second over 30 min")
        << seven << At(14, 6, 50, 0) << At(14, 7, 30, 1) << false << true;
    QTest::newRow("45 min late") << seven << At(14, 6, 59, 58) << At(14, 7, 45, 0) << false << true;
    QTest::newRow("woke before the alarm")
        << seven << At(14, 6, 10, 0) << At(14, 6, 59, 30) << false << false;
    QTest::newRow("woke in the alarm minute")
        << seven << At(14, 6, 10, 0) << At(14, 7, 0, 30) << true << false;
    QTest::newRow("no jump, before")
        << seven << At(14, 6, 59, 54) << At(14, 6, 59, 58) << false << false;
    QTest::newRow("no jump, in the minute")
        << seven << At(14, 6, 59, 58) << At(14, 7, 0, 2) << true << false;
    QTest::newRow("no jump, after")
        << seven << At(14, 7, 1, 0) << At(14, 7, 1, 4) << false << false;
    QTest::newRow("slept a day and 10 min")
        << seven << At(14, 6, 0, 0) << At(15, 7, 10, 0) << true << false;
    QTest::newRow("alarm before midnight, woke after")
        << QByteArray("23\r\n55") << At(14, 23, 50, 0) << At(15, 0, 5, 0) << true << false;
    QTest::newRow("alarm after midnight, slept before")
        << QByteArray("00\r\n02") << At(14, 23, 58, 0) << At(15, 0, 10, 0) << true << false;
    QTest::newRow("alarm before midnight, 45 min late")
        << QByteArray("23\r\n55") << At(14, 23, 50, 0) << At(15, 0, 40, 0) << false << true;
    QTest::newRow("clock set back")
        << seven << At(14, 7, 20, 0) << At(14, 6, 50, 0) << false << false;
}

void AlarmCycleTest::missedWhileAsleep() {
    QFETCH(QByteArray, alarm);
    QFETCH(QDateTime, previousTick);
    QFETCH(QDateTime, now);
    QFETCH(bool, rings);
    QFETCH(bool, told);
    FormFixture fixture;
    fixture.clock.current = previousTick;
    TForm1& form = fixture.create(alarm);
    QSignalSpy missed(&form, &TForm1::alarmMissed);
    fixture.audio.volume = 30000;
    form.Timer2Timer();
    QVERIFY(!form.Button1->isEnabled());
    fixture.clock.current = now;
    form.Timer2Timer();
    QCOMPARE(form.Button1->isEnabled(), rings);
    QCOMPARE(missed.count(), told ? 1 : 0);
    if (told)
        QCOMPARE(missed.first(), (QVariantList{QString::fromLatin1(alarm).replace("\r\n", ":"),
                                               previousTick, now}));
    if (!rings) {
        form.Timer2Timer(); // told once only
        QCOMPARE(missed.count(), told ? 1 : 0);
        QVERIFY(fixture.audio.volumesSet.empty());
        QVERIFY(fixture.audio.plays.empty());
        QVERIFY(form.Edit1->isEnabled());
        return;
    }
    // The usual ring: volume saved and lowered, the sound looping, the ramp, the fields locked.
    QCOMPARE(Alarm.SavedVolume.channels.front(), 30000U);
    QCOMPARE(fixture.audio.volumesSet, (std::vector<std::uint32_t>{500, 1500}));
    QCOMPARE(fixture.audio.looping, QStringLiteral("Beep\\Buzz.wav"));
    QVERIFY(!form.Edit1->isEnabled());
    QVERIFY(!Alarm.RingStartPending);
    fixture.tick();
    QCOMPARE(fixture.audio.volumesSet.back(), 2500U);
    form.Button1->click();
    QCOMPARE(Alarm.NextAlarmTime, now.addSecs(4 + 8 * 60));
    QCOMPARE(Alarm.SnoozeMinutes, 6);
}

void AlarmCycleTest::snoozedAlarmMissedWhileAsleepRings() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    fixture.audio.volume = 30000;
    QCOMPARE(ringAndSnooze(fixture), 8); // at 07:00:01, back at 07:08
    fixture.audio.volume = 20000;
    fixture.clock.set(QTime(7, 3, 0));
    form.Timer2Timer();
    QVERIFY(!form.Button1->isEnabled());
    fixture.clock.set(QTime(7, 18, 30));
    form.Timer2Timer();
    QVERIFY(form.Button1->isEnabled());
    QCOMPARE(Alarm.SavedVolume.channels.front(),
             30000U); // still the volume from before the first ring
    QCOMPARE(fixture.audio.volumesSet.back(), 1500U);
    QCOMPARE(fixture.audio.looping, QStringLiteral("Beep\\Buzz.wav"));
    const QDateTime snoozedAt = fixture.clock.now();
    form.Button1->click();
    QCOMPARE(Alarm.NextAlarmTime, snoozedAt.addSecs(6 * 60));
    QCOMPARE(form.AlarmTimeText(), QStringLiteral("07:24"));
}

void AlarmCycleTest::snoozedAlarmMissedTooLateGoesBackToTheFields_data() {
    QTest::addColumn<int>("snoozes");
    QTest::addColumn<QString>("missed");
    QTest::newRow("first snooze") << 1 << QStringLiteral("07:08");
    QTest::newRow("second snooze") << 2 << QStringLiteral("07:14");
    QTest::newRow("third snooze") << 3 << QStringLiteral("07:18");
}

void AlarmCycleTest::snoozedAlarmMissedTooLateGoesBackToTheFields() {
    QFETCH(int, snoozes);
    QFETCH(QString, missed);
    FormFixture fixture;
    TForm1& form = fixture.create();
    for (int snooze = 0; snooze < snoozes; ++snooze)
        QVERIFY(ringAndSnooze(fixture) > 0);
    QCOMPARE(form.AlarmTimeText(), missed);
    QSignalSpy told(&form, &TForm1::alarmMissed);
    QSignalSpy changed(&form, &TForm1::alarmTimeChanged);
    // Asleep from a minute after the snooze until 45 minutes after the snoozed ring was due.
    fixture.clock.current = fixture.clock.current.addSecs(60);
    form.Timer2Timer();
    const QTime due = QTime::fromString(missed, u"HH:mm");
    fixture.clock.set(due.addSecs(45 * 60));
    form.Timer2Timer();
    QVERIFY(!form.Button1->isEnabled());
    QCOMPARE(told.count(), 1);
    // The next ring is the alarm the fields show, tomorrow, and the button says so.
    QCOMPARE(form.Edit1->text() + u':' + form.Edit2->text(), QStringLiteral("07:00"));
    QCOMPARE(form.AlarmTimeText(), QStringLiteral("07:00"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toString(), QStringLiteral("07:00"));
    QCOMPARE(Alarm.NextAlarmTime, QDateTime(QDate(2026, 12, 15), QTime(7, 0)));
    QCOMPARE(form.Button1->text(), QStringLiteral("07:00:00"));
    QVERIFY(!form.Edit1->isEnabled());

    // The next morning: 07:00 rings, not the missed snooze's minute.
    fixture.clock.current = QDateTime(QDate(2026, 12, 15), QTime(6, 59, 58));
    form.Timer2Timer();
    QVERIFY(!form.Button1->isEnabled());
    fixture.tick();
    QVERIFY(form.Button1->isEnabled());
    QCOMPARE(told.count(), 1);
}

void AlarmCycleTest::alarmSetAfterItsMinuteBeganDoesNotRing() {
    // Ticks four seconds apart with the alarm set to the minute of the earlier one, just
    // after it: that minute has passed, as it always did.
    FormFixture fixture;
    TForm1& form = fixture.create(QByteArray("08\r\n00"));
    fixture.clock.set(QTime(7, 0, 58));
    form.Timer2Timer();
    form.Edit1->setText(QStringLiteral("07"));
    emit form.Edit1->textEdited(form.Edit1->text());
    QCOMPARE(form.AlarmTimeText(), QStringLiteral("07:00"));
    fixture.tick();
    QVERIFY(!form.Button1->isEnabled());
}

void AlarmCycleTest::sleepBeforeTheFirstTick() {
    // Started at 06:59:58, asleep before the watcher ever ran, woken at 07:10.
    FormFixture fixture;
    fixture.clock.set(QTime(6, 59, 58));
    TForm1& form = fixture.create();
    fixture.clock.set(QTime(7, 10, 0));
    form.Timer2Timer();
    QVERIFY(form.Button1->isEnabled());
    QCOMPARE(fixture.audio.looping, QStringLiteral("Beep\\Buzz.wav"));
}

void AlarmCycleTest::daylightSavingGap_data() {
    QTest::addColumn<QByteArray>("alarm");
    QTest::addColumn<bool>("rings");
    // Berlin, 2027-03-28: the clock goes from 01:59:59 to 03:00:00.
    QTest::newRow("02:00") << QByteArray("02\r\n00") << true;
    QTest::newRow("02:15") << QByteArray("02\r\n15") << true;
    QTest::newRow("02:59") << QByteArray("02\r\n59") << true;
    QTest::newRow("03:00") << QByteArray("03\r\n00") << true;
    QTest::newRow("03:05") << QByteArray("03\r\n05") << false;
    QTest::newRow("01:30") << QByteArray("01\r\n30") << false;
}

void AlarmCycleTest::daylightSavingGap() {
    QFETCH(QByteArray, alarm);
    QFETCH(bool, rings);
    const TimeZoneSet berlin("Europe/Berlin");
    FormFixture fixture;
    fixture.clock.current = QDateTime(QDate(2027, 3, 28), QTime(1, 59, 54));
    TForm1& form = fixture.create(alarm);
    form.Timer2Timer();
    QVERIFY(!form.Button1->isEnabled());
    fixture.tick(); // four seconds later, 01:59:58
    QVERIFY(!form.Button1->isEnabled());
    fixture.tick();
    QCOMPARE(fixture.clock.now().time(), QTime(3, 0, 2)); // the time zone is in force
    QCOMPARE(form.Button1->isEnabled(), rings);
}

void AlarmCycleTest::daylightSavingGapAsleep_data() {
    QTest::addColumn<QByteArray>("alarm");
    QTest::addColumn<QTime>("asleepFrom");
    QTest::addColumn<QTime>("wokeAt");
    QTest::addColumn<bool>("rings");
    // Berlin, 2027-03-28: a minute the change skipped came due at the change, 03:00.
    QTest::newRow("02:15, woken 03:25")
        << QByteArray("02\r\n15") << QTime(1, 50) << QTime(3, 25) << true;
    QTest::newRow("02:15, woken 03:30")
        << QByteArray("02\r\n15") << QTime(1, 50) << QTime(3, 30) << true;
    QTest::newRow("02:15, woken 03:31")
        << QByteArray("02\r\n15") << QTime(1, 50) << QTime(3, 31) << false;
    QTest::newRow("01:45, woken 03:10")
        << QByteArray("01\r\n45") << QTime(1, 30) << QTime(3, 10) << true;
    QTest::newRow("01:35, woken 03:10")
        << QByteArray("01\r\n35") << QTime(1, 30) << QTime(3, 10) << false;
}

void AlarmCycleTest::daylightSavingGapAsleep() {
    QFETCH(QByteArray, alarm);
    QFETCH(QTime, asleepFrom);
    QFETCH(QTime, wokeAt);
    QFETCH(bool, rings);
    const TimeZoneSet berlin("Europe/Berlin");
    FormFixture fixture;
    fixture.clock.current = QDateTime(QDate(2027, 3, 28), asleepFrom);
    TForm1& form = fixture.create(alarm);
    QSignalSpy missed(&form, &TForm1::alarmMissed);
    form.Timer2Timer();
    fixture.clock.current = QDateTime(QDate(2027, 3, 28), wokeAt);
    QCOMPARE(fixture.clock.current.offsetFromUtc(), 2 * 3600); // summer time in force
    form.Timer2Timer();
    QCOMPARE(form.Button1->isEnabled(), rings);
    QCOMPARE(missed.count(), rings ? 0 : 1);
}

// How a key held down repeats: not at all (pressed once), as repeats Qt marks (press and
// release pairs), as presses alone that Qt does not mark (an X server's detectable repeat),
// or as unmarked pairs that carry one time, as an X server sends them.
enum class Repeats { None, Marked, UnmarkedPresses, UnmarkedPairs };
Q_DECLARE_METATYPE(Repeats)

void AlarmCycleTest::onlyFreshKeysAnswer_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("alt");
    QTest::addColumn<int>("pressMs");     // the press, since the ring took the focus; -1: none
                                          // (down before the ring, or only its repeats seen)
    QTest::addColumn<Repeats>("repeats"); // then, from afterMs on
    QTest::addColumn<int>("afterMs");     // the repeats, if any, and the release
    QTest::addColumn<bool>("onWindow");   // no control has the focus, the window has
    QTest::addColumn<bool>("snoozes");
    const int enter = Qt::Key_Return;
    const int space = Qt::Key_Space;
    const int s = Qt::Key_S;
    QTest::newRow("Enter") << enter << false << 1100 << Repeats::None << 1100 << false << true;
    QTest::newRow("Enter, repeated")
        << enter << false << -1 << Repeats::Marked << 1100 << false << false;
    QTest::newRow("Enter held from the first second, unmarked repeats")
        << enter << false << 300 << Repeats::UnmarkedPresses << 1100 << false << false;
    QTest::newRow("Enter held from the first second, unmarked pairs")
        << enter << false << 300 << Repeats::UnmarkedPairs << 1100 << false << false;
    QTest::newRow("Enter held from the first second, no control focused")
        << enter << false << 300 << Repeats::UnmarkedPresses << 1100 << true << false;
    QTest::newRow("Space") << space << false << 1100 << Repeats::None << 1100 << false << true;
    QTest::newRow("Space, repeated")
        << space << false << -1 << Repeats::Marked << 1100 << false << false;
    QTest::newRow("Space, down before the ring")
        << space << false << -1 << Repeats::None << 1100 << false << false;
    QTest::newRow("Space held from the first second, unmarked repeats")
        << space << false << 300 << Repeats::UnmarkedPresses << 1100 << false << false;
    QTest::newRow("Alt+S in the first second")
        << s << true << 200 << Repeats::None << 200 << false << false;
    QTest::newRow("Alt+S") << s << true << 1100 << Repeats::None << 1100 << false << true;
    QTest::newRow("Alt+S, repeated")
        << s << true << -1 << Repeats::Marked << 1100 << false << false;
    QTest::newRow("Alt+S held from the first second, unmarked repeats")
        << s << true << 300 << Repeats::UnmarkedPresses << 1100 << false << false;
    QTest::newRow("Alt+S, repeated, no control focused")
        << s << true << -1 << Repeats::Marked << 1100 << true << false;
}

void AlarmCycleTest::onlyFreshKeysAnswer() {
    QFETCH(int, key);
    QFETCH(bool, alt);
    QFETCH(int, pressMs);
    QFETCH(Repeats, repeats);
    QFETCH(int, afterMs);
    QFETCH(bool, onWindow);
    QFETCH(bool, snoozes);
    FormFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    fixture.clock.set(QTime(7, 0, 1));
    QElapsedTimer sinceRing;
    sinceRing.start();
    form.Timer2Timer();
    QVERIFY(form.Button1->hasFocus());
    if (onWindow) {
        QTest::mouseClick(form.Merciless, Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(&form));
    }
    const auto waitUntil = [&](int ms) {
        QTest::qWait(int(std::max<qint64>(0, ms - sinceRing.elapsed())));
    };

    const Qt::KeyboardModifiers modifiers = alt ? Qt::AltModifier : Qt::NoModifier;
    const QString text = key == Qt::Key_Space ? QStringLiteral(" ")
                         : key == Qt::Key_S   ? QStringLiteral("s")
                                              : QStringLiteral("\r");
    const auto send = [&](bool press, bool repeat) {
        QTest::simulateEvent(QApplication::focusWidget(), press, key, modifiers, text, repeat);
    };
    // As the X server's time of the key event.
    const auto sendAt = [&](QEvent::Type type, quint64 time) {
        QKeyEvent event(type, key, modifiers, text);
        event.setTimestamp(time);
        QApplication::sendEvent(QApplication::focusWidget(), &event);
    };
    if (pressMs >= 0) {
        waitUntil(pressMs);
        send(true, false);
    }
    waitUntil(afterMs);
    for (int i = 0; i < 3; ++i) {
        switch (repeats) {
        case Repeats::None:
            break;
        case Repeats::Marked:
            send(true, true);
            send(false, true);
            break;
        case Repeats::UnmarkedPresses:
            send(true, false);
            break;
        case Repeats::UnmarkedPairs:
            sendAt(QEvent::KeyRelease, 2000 + i);
            sendAt(QEvent::KeyPress, 2000 + i);
            break;
        }
    }
    sendAt(QEvent::KeyRelease, 3000);
    // Alt+S clicks the button as an animation that takes a moment.
    if (snoozes) {
        QTRY_VERIFY_WITH_TIMEOUT(!form.Button1->isEnabled(), 1000);
        return;
    }
    QTest::qWait(300);
    QVERIFY(form.Button1->isEnabled());
    // The next fresh press answers.
    waitUntil(1100);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(!form.Button1->isEnabled());
}

// The file chooser's completion list, left up by a name typed and taken with Return, and a
// drop-down list open at the ring: neither takes Enter from Snooze.
void AlarmCycleTest::nothingStandsBeforeSnooze() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    const QString media = fixture.createFile(QStringLiteral("wake up.mp3"));
    fixture.createFile(QStringLiteral("wake up too.mp3"));
    const auto popups = [] {
        QWidgetList shown;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget->windowType() == Qt::Popup)
                shown.append(widget);
        return shown;
    };
    ModalAnswerer answerer;
    bool completed = false;
    answerer.expect([&](QWidget* dialog) {
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        name->setFocus();
        QTest::keyClicks(name, media.chopped(4));
        // The list of names that begin so, once the folder has been read.
        completed = QTest::qWaitFor([&] { return !popups().isEmpty(); }, 3000);
        QTest::keyClicks(name, QStringLiteral(".mp3"));
        QTest::keyClick(name, Qt::Key_Return);
        // Where the key did not end it (say, the chooser still reads the folder), as a second
        // Return would.
        if (dialog->isVisible())
            qobject_cast<QDialog*>(dialog)->accept();
    });
    form.ComboBox1->setCurrentIndex(form.ComboBox1->count() - 1);
    form.ComboBox1Change();
    QVERIFY(answerer.allAnswered());
    QVERIFY(completed);
    QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("Custom MP3"));
    QCOMPARE(popups(), QWidgetList{});

    form.ComboBox1->setCurrentIndex(0);
    form.ComboBox1->showPopup();
    QCOMPARE(popups().size(), 1);
    fixture.clock.set(QTime(7, 0, 1));
    form.Timer2Timer();
    QCOMPARE(popups(), QWidgetList{});
    QTest::qWait(1100);
    QTest::keyClick(form.windowHandle(), Qt::Key_Return);
    QVERIFY(!form.Button1->isEnabled());
}

void AlarmCycleTest::alarmEditedOntoTheRunningMinute_data() {
    // At 01:30, a click on a field (which steps it up and selects it), then what is typed.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("hourField");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("alarm");
    QTest::addColumn<bool>("ringsNow"); // at the next tick, in the same minute
    // The user means to type 10: no ring for the half-typed 01:30.
    QTest::newRow("half-typed hour") << QByteArray("07\r\n30") << true << "1"
                                     << "01:30" << false;
    QTest::newRow("whole hour") << QByteArray("07\r\n30") << true << "10"
                                << "10:30" << false;
    QTest::newRow("whole hour onto this minute") << QByteArray("07\r\n30") << true << "01"
                                                 << "01:30" << true;
    QTest::newRow("a click onto this minute") << QByteArray("01\r\n29") << false << ""
                                              << "01:30" << true;
}

void AlarmCycleTest::alarmEditedOntoTheRunningMinute() {
    QFETCH(QByteArray, before);
    QFETCH(bool, hourField);
    QFETCH(QString, typed);
    QFETCH(QString, alarm);
    QFETCH(bool, ringsNow);
    FormFixture fixture;
    fixture.clock.set(QTime(1, 30, 0));
    TForm1& form = fixture.create(before);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.Timer2Timer();
    QLineEdit* field = hourField ? form.Edit1 : form.Edit2;
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::keyClicks(field, typed);
    QCOMPARE(form.AlarmTimeText(), alarm);

    fixture.tick();
    fixture.tick();
    QCOMPARE(form.Button1->isEnabled(), ringsNow);
    if (ringsNow)
        return;
    QVERIFY(form.Edit1->isEnabled());
    QVERIFY(fixture.audio.volumesSet.empty());
    // The alarm is set all the same: it rings when the clock reaches it next.
    fixture.clock.current = QDateTime(fixture.clock.current.date().addDays(1), QTime(1, 30, 1));
    form.Timer2Timer();
    QCOMPARE(form.Button1->isEnabled(), alarm == QStringLiteral("01:30"));
}

void AlarmCycleTest::alarmTimeAnnounced() {
    FormFixture fixture;
    TForm1& form = fixture.create(QByteArray("06\r\n45"));
    QCOMPARE(form.AlarmTimeText(), QStringLiteral("06:45"));
    QSignalSpy announced(&form, &TForm1::alarmTimeChanged);

    // A field typed as one digit is the same two-digit time as before: nothing to tell.
    form.Edit1->setText(QStringLiteral("6"));
    emit form.Edit1->textEdited(form.Edit1->text());
    QCOMPARE(announced.count(), 0);
    form.Edit1->setText(QStringLiteral("07"));
    emit form.Edit1->textEdited(form.Edit1->text());
    QCOMPARE(announced.count(), 1);
    QCOMPARE(announced.last().at(0).toString(), QStringLiteral("07:45"));

    // The snooze time, each time.
    QCOMPARE(ringAndSnooze(fixture), 8);
    QCOMPARE(announced.last().at(0).toString(), QStringLiteral("07:53"));
    QCOMPARE(ringAndSnooze(fixture), 6);
    QCOMPARE(announced.count(), 3);
    QCOMPARE(announced.last().at(0).toString(), QStringLiteral("07:59"));
}

void AlarmCycleTest::resumeAndOverdueTickStepOnce_data() {
    QTest::addColumn<int>("ticksBeforeSleep"); // from 06:59:58, 4 s apart
    QTest::addColumn<QTime>("woken");
    QTest::addColumn<bool>("resumeFirst"); // the resume's run before the overdue tick, or after
    QTest::addColumn<std::uint32_t>("volume");
    // Asleep from 06:59:58, woken in the alarm minute: the ring begins at 500 and one step.
    QTest::newRow("ring begins, resume first") << 1 << QTime(7, 0, 30) << true << 1500U;
    QTest::newRow("ring begins, tick first") << 1 << QTime(7, 0, 30) << false << 1500U;
    // Asleep from 07:00:06 at 2500, mid-ring: one more step.
    QTest::newRow("mid-ring, resume first") << 3 << QTime(7, 0, 40) << true << 3500U;
    QTest::newRow("mid-ring, tick first") << 3 << QTime(7, 0, 40) << false << 3500U;
}

void AlarmCycleTest::resumeAndOverdueTickStepOnce() {
    QFETCH(int, ticksBeforeSleep);
    QFETCH(QTime, woken);
    QFETCH(bool, resumeFirst);
    QFETCH(std::uint32_t, volume);
    FormFixture fixture;
    TForm1& form = fixture.create();
    fixture.audio.volume = 30000;
    fixture.clock.set(QTime(6, 59, 58));
    form.Timer2Timer();
    for (int tick = 1; tick < ticksBeforeSleep; ++tick)
        fixture.tick();
    // The resume signal and the timer's overdue tick, a tenth of a second apart.
    fixture.clock.set(woken);
    const auto first = resumeFirst ? &TForm1::RunWatcherNow : &TForm1::Timer2Timer;
    const auto second = resumeFirst ? &TForm1::Timer2Timer : &TForm1::RunWatcherNow;
    (form.*first)();
    fixture.clock.current = fixture.clock.current.addMSecs(100);
    (form.*second)();
    QVERIFY(form.Button1->isEnabled());
    QCOMPARE(fixture.audio.volume, volume);
    // No step is lost: the next tick, a period later, raises it again.
    fixture.tick();
    QCOMPARE(fixture.audio.volume, volume + 1000);
}

QTEST_MAIN(AlarmCycleTest)
#include "tst_alarmcycle.moc"

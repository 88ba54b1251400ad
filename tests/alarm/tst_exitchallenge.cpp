// Leaving the program: at once before the first ring, afterwards only with the typed-back code.
#include "FormFixture.h"
#include "ModalAnswerer.h"
#include "app/TimeText.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QInputDialog>
#include <QMessageBox>
#include <QRegularExpression>
#include <QWindow>
#include <QtTest>
#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

using Play = SimulatedBackend::PlayRequest;

namespace {
// The trailing space belongs to the prefix. Without it CodeOf would return the code with a blank
// in front, and the checks for exactly five letters would fail.
const QString Prompt = QStringLiteral("Enter this password to exit: ");
// Hour and minute on two lines, with no line end after the minute. Tests that must tell a
// rewritten file from an untouched one start it with an extra third line, which is gone once the
// file equals these six bytes.
const QByteArray Settings("06\r\n45");
// Differs from the 0 that a snooze sets and from the 1500 of a ring just begun, so a restored
// volume cannot be mistaken for either.
constexpr std::uint32_t VolumeBeforeRing = 30000;

// The code shown by the prompt, empty when the text is not the prompt's.
QString CodeOf(const QString& promptText) {
    // A text without the prefix gives an empty code, so another dialog's text fails the length and
    // pattern checks.
    return promptText.startsWith(Prompt) ? promptText.mid(Prompt.size()) : QString();
}

// Types into the prompt the answer made from the code it shows.
ModalAnswerer::Answer AnswerWith(std::function<QString(const QString& code)> answerFor) {
    // The code exists only once the prompt is open, so answerFor runs inside the dialog's answer,
    // not when the answer is queued. Queue it only for the code prompt, as the dialog must be a
    // QInputDialog.
    return [answerFor = std::move(answerFor)](QWidget* dialog) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        input->setTextValue(answerFor(CodeOf(input->labelText())));
        input->accept();
    };
}

// The marker keeps a missing or unreadable file apart from an empty one in the comparisons.
QByteArray FileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Rings the alarm of the settings 06:45 with the device at VolumeBeforeRing.
void Ring(FormFixture& fixture) {
    // The volume must be in place before the timer call, which starts the ring and so fixes what
    // counts as the volume before it.
    fixture.audio.volume = VolumeBeforeRing;
    // Two seconds into the minute: the ring does not depend on a tick at second zero.
    fixture.clock.set(QTime(6, 45, 2));
    fixture.form->Timer2Timer();
}

// Widget is QWidget::close(), Window is QWindow::close() on the native window, and Event is a bare
// QCloseEvent sent to the form.
enum class CloseBy { Widget, Window, Event };
enum class WriteFault { FolderReplaced, PathIsFolder, DiskFull, ConfigIsDevNull };

// Every write of this process past `bytes` fails, as on a full disk; root is no exception.
class FileSizeLimit {
public:
    // The limit holds for the whole process, not for one file, so keep the object alive only
    // around the write that has to fail.
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN); // the write fails instead of ending the process
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limited = saved_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
    // A copy would set the saved limit a second time, possibly while another object still needs
    // the lowered one.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
};
} // namespace

// close() does not return while a modal prompt is open, so a test that reaches the prompt queues
// its answers in a ModalAnswerer beforehand. Those answers run inside close(), and what they
// record is checked after it returns.
class ExitChallengeTest : public QObject {
    Q_OBJECT

private slots:
    void closeBeforeFirstRing_data();
    void closeBeforeFirstRing();
    void closeWhileRingingSnoozesFirst();
    void answers_data();
    void answers();
    void onlyAsciiLettersAreCapitalised();
    void everyCloseHasANewCode();
    void unwritableSettingsFile_data();
    void unwritableSettingsFile();
    void closeBeforeFirstRingEndsTheEventLoop();
    void rightCodeRestoresTheVolumeFromBeforeTheFirstRing_data();
    void rightCodeRestoresTheVolumeFromBeforeTheFirstRing();
    void ringUnderThePrompt_data();
    void ringUnderThePrompt();
};

void ExitChallengeTest::closeBeforeFirstRing_data() {
    QTest::addColumn<CloseBy>("how");
    QTest::addColumn<bool>("withFile");
    // Without a file at the start, the close must not create one either.
    QTest::newRow("widget close, no file") << CloseBy::Widget << false;
    QTest::newRow("widget close, file") << CloseBy::Widget << true;
    QTest::newRow("window close, as the close box") << CloseBy::Window << true;
    QTest::newRow("close event") << CloseBy::Event << true;
}

void ExitChallengeTest::closeBeforeFirstRing() {
    QFETCH(CloseBy, how);
    QFETCH(bool, withFile);
    FormFixture fixture;
    TForm1& form = fixture.create(withFile ? std::optional(Settings + "\r\nrest") : std::nullopt);
    form.show();
    // The window close below goes through windowHandle(), which is null until the native window
    // exists.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // No answer is queued: before the first ring, no dialog may appear.
    ModalAnswerer answerer;

    bool accepted = false;
    if (how == CloseBy::Widget) {
        accepted = form.close();
    } else if (how == CloseBy::Window) {
        accepted = form.windowHandle()->close();
    } else {
        // A QCloseEvent starts out accepted, so the result turns false only if the form ignores
        // the event.
        QCloseEvent event;
        QApplication::sendEvent(&form, &event);
        accepted = event.isAccepted();
    }

    QVERIFY(accepted);
    QVERIFY(answerer.titles.isEmpty());
    QVERIFY(!answerer.unexpected);
    if (withFile)
        QCOMPARE(FileBytes(fixture.settingsPath()), Settings + "\r\nrest");
    else
        QVERIFY(!QFile::exists(fixture.settingsPath()));
    // Counts the files to catch one left beside the settings: one with a settings file, none
    // without.
    QCOMPARE(QDir(fixture.folder.path()).entryList(QDir::Files).size(), withFile ? 1 : 0);
    QVERIFY(fixture.audio.volumesSet.empty());
}

void ExitChallengeTest::closeWhileRingingSnoozesFirst() {
    FormFixture fixture;
    TForm1& form = fixture.create(Settings);
    Ring(fixture);
    QVERIFY(form.Button1->isEnabled());
    // Moves the clock between ring and close, so that a snooze counted from the ring would show a
    // different time on the button.
    fixture.clock.advance(60); // the snooze counts from the close

    // What the prompt finds: the snooze has run to its end.
    struct {
        // The starting values of modal, ringing and volume are ones the checks below reject, so a
        // prompt that never opens cannot pass.
        bool modal = false;
        bool oneLine = false;
        QString startText = QStringLiteral("<not shown>");
        bool ringing = true;
        QString button;
        std::uint32_t volume = 1;
        Play lastPlay;
    } seen;
    ModalAnswerer answerer;
    answerer.expect([&](QWidget* dialog) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        // The values follow the order of the struct's members; a member added or moved there must
        // be added or moved here.
        seen = {dialog->isModal(),         input->inputMode() == QInputDialog::TextInput,
                input->textValue(),        form.Button1->isEnabled(),
                form.Button1->text(),      fixture.audio.volumesSet.back(),
                fixture.audio.plays.back()};
        input->reject();
    });
    const QDateTime closedAt = fixture.clock.now();
    QVERIFY(!form.close());

    QVERIFY(!answerer.unexpected);
    QCOMPARE(answerer.titles, QStringList{QStringLiteral("Check")});
    QVERIFY(seen.modal);
    QVERIFY(seen.oneLine);
    QCOMPARE(seen.startText, QString());
    QVERIFY(!seen.ringing);
    // The first snooze lasts eight minutes: a close at 06:46:02 gives 06:54:02, where counting
    // from the ring at 06:45:02 would give 06:53:02.
    QCOMPARE(seen.button, LongTimeText(closedAt.addSecs(8 * 60).time()));
    QCOMPARE(seen.volume, 0U);
    QCOMPARE(seen.lastPlay, (Play{StopRequest, PlayMode::Synchronous}));
    QVERIFY(fixture.audio.looping.isEmpty());
    // value(0) yields an empty text if no prompt came, which fails the match instead of reading
    // past the list.
    QVERIFY2(QRegularExpression(QStringLiteral("^[A-Z]{5}$"))
                 .match(CodeOf(answerer.texts.value(0)))
                 .hasMatch(),
             qPrintable(answerer.texts.value(0)));
    // The eight-minute snooze has been used up by the close; the next one will last six.
    QCOMPARE(Alarm.SnoozeMinutes, 6);
}

void ExitChallengeTest::answers_data() {
    // The answer is made from the shown code: "CODE" stands for it, "code" for it in small
    // letters. Cancel leaves the answer empty.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("right");
    QTest::newRow("capitals") << "CODE" << false << true;
    QTest::newRow("small letters") << "code" << false << true;
    // The two rows with a blank check that the answer is not trimmed before it is compared.
    QTest::newRow("blank before") << " CODE" << false << false;
    QTest::newRow("blank after") << "code " << false << false;
    // For the code ABCDE this types ABCDEA: beginning with the code is not enough.
    QTest::newRow("one letter more") << "CODEA" << false << false;
    // Confirmed with OK, unlike the cancel row, whose answer text is never typed.
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("cancel") << "CODE" << true << false;
}

void ExitChallengeTest::answers() {
    QFETCH(QString, answer);
    QFETCH(bool, cancel);
    QFETCH(bool, right);

    FormFixture fixture;
    TForm1& form = fixture.create(Settings + "\r\nold");
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // A second name for the old file: replacing the file by a new one leaves it as it was.
    const QString oldName = fixture.folder.filePath(QStringLiteral("old"));
    // A hard link needs both names on one file system, hence the same folder. Writing into the old
    // file in place would change what both names show.
    QCOMPARE(::link(QFile::encodeName(fixture.settingsPath()).constData(),
                    QFile::encodeName(oldName).constData()),
             0);
    Ring(fixture);

    ModalAnswerer answerer;
    if (cancel)
        answerer.expect(ModalAnswerer::cancel());
    else
        answerer.expect(AnswerWith([answer](const QString& code) {
            // Both replacements are case-sensitive and the code is in capitals, so the second
            // cannot touch what the first put in. For ABCDE, "code " becomes "abcde ".
            return QString(answer)
                .replace(QStringLiteral("CODE"), code)
                .replace(QStringLiteral("code"), code.toLower());
        }));
    // The file written before the greeting, the volume back after it.
    QByteArray fileAtGreeting;
    // Starts at 1 because 0 is the value expected at the greeting.
    std::uint32_t volumeAtGreeting = 1;
    bool modalMessageBox = false;
    if (right)
        answerer.expect([&](QWidget* dialog) {
            modalMessageBox = qobject_cast<QMessageBox*>(dialog) && dialog->isModal();
            fileAtGreeting = FileBytes(fixture.settingsPath());
            volumeAtGreeting = fixture.audio.volume;
            qobject_cast<QDialog*>(dialog)->accept();
        });

    QCOMPARE(form.close(), right);
    QVERIFY(answerer.allAnswered());
    QVERIFY(!answerer.unexpected);
    QCOMPARE(answerer.titles.value(0), QStringLiteral("Check"));
    // Holds for right and wrong answers alike: the old file is replaced or left alone, never
    // written into.
    QCOMPARE(FileBytes(oldName), Settings + "\r\nold");
    if (right) {
        QCOMPARE(answerer.texts.value(1), QStringLiteral("Buongiorno! :)"));
        QVERIFY(modalMessageBox);
        QCOMPARE(fileAtGreeting, Settings);
        QCOMPARE(volumeAtGreeting, 0U); // still the snooze's
        QCOMPARE(FileBytes(fixture.settingsPath()), Settings);
        QCOMPARE(fixture.audio.volumesSet.back(), VolumeBeforeRing);
        QVERIFY(form.isHidden());
        return;
    }

    // Refused: minimized with the alarm set to the snooze time, nothing written.
    QCOMPARE(answerer.titles.size(), 1);
    QVERIFY(form.isVisible());
    QVERIFY(form.isMinimized());
    QCOMPARE(form.windowType(), Qt::Window); // a taskbar entry to restore it from
    QCOMPARE(FileBytes(fixture.settingsPath()), Settings + "\r\nold");
    QCOMPARE(fixture.audio.volumesSet.back(), 0U);
    QVERIFY(!form.Button1->isEnabled());
    // One minute early must stay silent and the exact time must ring. Together the two ticks show
    // that the refused close left the snooze time in force.
    fixture.clock.current = Alarm.NextAlarmTime.addSecs(-60);
    fixture.tick();
    QVERIFY(!form.Button1->isEnabled());
    fixture.clock.current = Alarm.NextAlarmTime;
    fixture.tick();
    QVERIFY(form.Button1->isEnabled());
    QCOMPARE(fixture.audio.plays.back(),
             (Play{QStringLiteral("Beep\\Buzz.wav"), PlayMode::Looping}));
}

void ExitChallengeTest::onlyAsciiLettersAreCapitalised() {
    // Letters outside a to z whose capital is I or S ("ı", "ſ") must not match the code.
    FormFixture fixture;
    TForm1& form = fixture.create(Settings);
    Ring(fixture);
    ModalAnswerer answerer;
    const auto lookAlike = [](QString code) {
        return code.replace(u'I', QChar(0x0131)).replace(u'S', QChar(0x017F));
    };
    QString code;
    for (int attempt = 0; attempt < 60 && lookAlike(code) == code; ++attempt) {
        answerer.expect(AnswerWith([&](const QString& shown) {
            // Stored before the answer is given, as the loop condition and the checks below work
            // on the last code shown.
            code = shown;
            // A code without I or S gets an empty answer, which must be refused as well.
            return lookAlike(shown) != shown ? lookAlike(shown) : QString();
        }));
        QVERIFY(!form.close());
    }
    QVERIFY2(lookAlike(code) != code, "no code held an I or an S");
    // Proves the test has force: a comparison through QString::toUpper() would have let this
    // answer pass.
    QCOMPARE(lookAlike(code).toUpper(), code);
    QVERIFY(!answerer.unexpected);
    QCOMPARE(FileBytes(fixture.settingsPath()), Settings);
}

void ExitChallengeTest::everyCloseHasANewCode() {
    FormFixture fixture;
    TForm1& form = fixture.create(Settings);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    Ring(fixture);
    ModalAnswerer answerer;
    answerer.expect(ModalAnswerer::cancel());
    answerer.expect(ModalAnswerer::cancel());
    QVERIFY(!form.close());
    QVERIFY(!form.windowHandle()->close()); // as the close box or Alt+F4
    QVERIFY(!answerer.unexpected);
    // Checked before the texts are indexed, since operator[] needs an existing entry.
    QCOMPARE(answerer.texts.size(), 2);
    const QString first = CodeOf(answerer.texts[0]);
    const QString second = CodeOf(answerer.texts[1]);
    QCOMPARE(first.size(), 5);
    QCOMPARE(second.size(), 5);
    // With five evenly drawn letters, two codes agree by chance once in 26^5 = 11,881,376 pairs.
    QVERIFY2(first != second, qPrintable(first));
}

void ExitChallengeTest::unwritableSettingsFile_data() {
    QTest::addColumn<WriteFault>("fault");
    QTest::newRow("folder replaced by a file") << WriteFault::FolderReplaced;
    QTest::newRow("settings path is a folder") << WriteFault::PathIsFolder;
    QTest::newRow("disk full") << WriteFault::DiskFull;
    // XDG_CONFIG_HOME=/dev/null
    QTest::newRow("config folder is a device") << WriteFault::ConfigIsDevNull;
}

void ExitChallengeTest::unwritableSettingsFile() {
    QFETCH(WriteFault, fault);
    FormFixture fixture;
    fixture.create(Settings + "\r\nold");
    // Nothing can be created below a device, not even by root, so this fault does not depend on
    // who runs the tests.
    const QString devNullPath = QStringLiteral("/dev/null/vexmorn-alarm/vexmorn-alarm.ini");
    if (fault == WriteFault::ConfigIsDevNull) {
        // The new form is constructed before the assignment destroys the old one, so no reference
        // to the first form may be kept across this line.
        fixture.form = std::make_unique<TForm1>(fixture.audio, fixture.clock, devNullPath);
        // From here on only the test's own calls drive the alarm.
        fixture.form->Timer2->stop();
        // Nothing to read there: the alarm time of the settings, typed in.
        fixture.form->Edit1->setText(QStringLiteral("06"));
        // setText() does not emit textEdited, which Qt reserves for typing, so the signal is sent
        // by hand.
        emit fixture.form->Edit1->textEdited(fixture.form->Edit1->text());
        fixture.form->Edit2->setText(QStringLiteral("45"));
        emit fixture.form->Edit2->textEdited(fixture.form->Edit2->text());
    }
    // Bound only now, because the branch above may have replaced the form.
    TForm1& form = *fixture.form;
    const QString settingsPath =
        fault == WriteFault::ConfigIsDevNull ? devNullPath : fixture.settingsPath();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    Ring(fixture);

    const QString folder = fixture.folder.path();
    const QString moved = folder + QStringLiteral("-moved");
    // The folder is moved aside, not deleted, so that the old settings can be checked once it is
    // back.
    if (fault == WriteFault::FolderReplaced) {
        QVERIFY(QDir().rename(folder, moved));
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    } else if (fault == WriteFault::PathIsFolder) {
        // The file has to go first, as mkdir cannot create a folder under a name in use.
        QVERIFY(QFile::remove(fixture.settingsPath()));
        QVERIFY(QDir(folder).mkdir(QStringLiteral("vexmorn-alarm.ini")));
    }

    // Empty for the other faults. It lives outside the answer that fills it, so the limit lasts
    // until close() has returned.
    std::optional<FileSizeLimit> limit;
    ModalAnswerer answerer;
    answerer.expect(AnswerWith([&](const QString& code) {
        // Set as late as the answer, so that only what follows the right code meets the full disk.
        // Three bytes are fewer than the six of the settings, so the write breaks off midway.
        if (fault == WriteFault::DiskFull)
            limit.emplace(3);
        return code;
    }));
    QString reportName;
    answerer.expect([&](QWidget* dialog) {
        reportName = dialog->objectName();
        qobject_cast<QDialog*>(dialog)->accept();
    });
    // Kept for later: a failing QVERIFY returns at once and would leave the limit or the moved
    // folder in place, so both are undone before the first check.
    const bool accepted = form.close();
    limit.reset();
    if (fault == WriteFault::FolderReplaced) {
        QVERIFY(QFile::remove(folder));
        QVERIFY(QDir().rename(moved, folder));
    }

    // The user is let out all the same, with the volume back, told plainly what was lost
    // and why; no greeting.
    QVERIFY(accepted);
    QVERIFY(form.isHidden());
    QVERIFY(answerer.allAnswered());
    QVERIFY(!answerer.unexpected);
    QCOMPARE(reportName, QStringLiteral("ErrorReport"));
    const QString report = answerer.texts.value(1);
    QVERIFY2(report.contains(QStringLiteral("The alarm time was not saved")), qPrintable(report));
    QVERIFY2(report.contains(settingsPath), qPrintable(report));
    // The prompt and the report; a greeting would make it three.
    QCOMPARE(answerer.titles.size(), 2);
    QCOMPARE(fixture.audio.volume, VolumeBeforeRing);
    if (fault == WriteFault::ConfigIsDevNull) {
        QVERIFY2(report.contains(QStringLiteral("Not a directory")), qPrintable(report));
    } else if (fault == WriteFault::PathIsFolder) {
        // The failed write must not remove the folder that stands in its way.
        QVERIFY(QFileInfo(fixture.settingsPath()).isDir());
    } else {
        QCOMPARE(FileBytes(fixture.settingsPath()), Settings + "\r\nold");
        // No half-written file left beside it either.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("vexmorn-alarm.ini")});
    }
}

void ExitChallengeTest::closeBeforeFirstRingEndsTheEventLoop() {
    // With the window's own closing not ending the loop, only the request to terminate can.
    FormFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QApplication::setQuitOnLastWindowClosed(false);
    bool accepted = false;
    // Closes from inside the running loop, because a request to quit made before exec() has no
    // effect on it.
    QTimer::singleShot(0, &form, [&] { accepted = form.close(); });
    // If the close does not end the loop, this does after ten seconds with result 1, and the test
    // fails instead of hanging.
    QTimer::singleShot(10000, &form, [] { QCoreApplication::exit(1); });
    const int result = QCoreApplication::exec();
    // The setting belongs to the whole application, so it is put back before any check can leave
    // the function.
    QApplication::setQuitOnLastWindowClosed(true);
    QCOMPARE(result, 0);
    QVERIFY(accepted);
    QVERIFY(!QFile::exists(fixture.settingsPath()));
}

void ExitChallengeTest::rightCodeRestoresTheVolumeFromBeforeTheFirstRing_data() {
    QTest::addColumn<bool>("muted");
    QTest::addColumn<std::uint32_t>("right"); // the right channel
    QTest::newRow("output on") << false << VolumeBeforeRing;
    QTest::newRow("output muted") << true << VolumeBeforeRing;
    // Unequal channels show that each is restored by itself, and that the higher one is not cut
    // down.
    QTest::newRow("right channel above 100%") << false << 80000U;
}

void ExitChallengeTest::rightCodeRestoresTheVolumeFromBeforeTheFirstRing() {
    QFETCH(bool, muted);
    QFETCH(std::uint32_t, right);
    FormFixture fixture;
    TForm1& form = fixture.create(Settings);
    fixture.audio.muted = muted;
    fixture.audio.volume = VolumeBeforeRing;
    fixture.audio.rightVolume = right;
    fixture.clock.set(QTime(6, 45, 2));
    form.Timer2Timer();
    // The ring switches a muted output on, so the mute has to be restored along with the volume.
    QVERIFY(!fixture.audio.muted);
    form.Button1->click();
    // The second ring starts from the snooze's 0, and is ringing at the close.
    fixture.clock.current = Alarm.NextAlarmTime;
    fixture.tick();
    QVERIFY(form.Button1->isEnabled());
    // One tick has raised the volume from 0 to 1500. Were the volume to restore taken again at
    // this ring, the snooze's 0 would come back instead of 30000.
    QCOMPARE(fixture.audio.volume, 1500U);

    ModalAnswerer answerer;
    answerer.expect(AnswerWith([](const QString& code) { return code; }));
    answerer.expect(ModalAnswerer::acceptMessage());
    QVERIFY(form.close());
    QVERIFY(answerer.allAnswered());
    QCOMPARE(fixture.audio.ReadVolumeLevels(), (VolumeLevels{{VolumeBeforeRing, right}, muted}));
}

void ExitChallengeTest::ringUnderThePrompt_data() {
    QTest::addColumn<QString>("answer"); // "CODE" for the code shown
    QTest::addColumn<bool>("cancel");
    QTest::newRow("right code") << "CODE" << false;
    QTest::newRow("Enter, meant for Snooze") << "" << false;
    QTest::newRow("cancel") << "" << true;
}

void ExitChallengeTest::ringUnderThePrompt() {
    QFETCH(QString, answer);
    QFETCH(bool, cancel);
    // The two rows with an empty answer are the ones refused, so the answer itself tells the
    // expected outcome.
    const bool right = !answer.isEmpty();
    FormFixture fixture;
    TForm1& form = fixture.create(Settings);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    Ring(fixture);
    form.Button1->click();
    QVERIFY(fixture.audio.looping.isEmpty());

    // The snoozed ring comes due while the prompt is open.
    const Play buzz{QStringLiteral("Beep\\Buzz.wav"), PlayMode::Looping};
    ModalAnswerer answerer;
    answerer.expect([&](QWidget* dialog) {
        fixture.clock.current = Alarm.NextAlarmTime;
        // Called while the prompt is open and before it is answered, so the answer meets an alarm
        // that is already ringing.
        fixture.form->Timer2Timer();
        auto* input = qobject_cast<QInputDialog*>(dialog);
        input->setTextValue(
            QString(answer).replace(QStringLiteral("CODE"), CodeOf(input->labelText())));
        cancel ? input->reject() : input->accept();
    });
    // Silence is an empty name, so the starting text must be something else for a missing greeting
    // to be noticed.
    QString soundAtGreeting = QStringLiteral("<no greeting>");
    std::uint32_t volumeAtGreeting = 1;
    QByteArray fileAtGreeting;
    if (right)
        answerer.expect([&](QWidget* dialog) {
            soundAtGreeting = fixture.audio.looping;
            volumeAtGreeting = fixture.audio.volume;
            fileAtGreeting = FileBytes(fixture.settingsPath());
            qobject_cast<QDialog*>(dialog)->accept();
        });
    QCOMPARE(form.close(), right);
    QVERIFY(answerer.allAnswered());
    QVERIFY(!answerer.unexpected);

    if (right) {
        // Silent before the greeting, the settings written, the volume back after it.
        QCOMPARE(soundAtGreeting, QString());
        QCOMPARE(volumeAtGreeting, 0U);
        QCOMPARE(fileAtGreeting, Settings);
        QCOMPARE(fixture.audio.volume, VolumeBeforeRing);
        // The alarm that started under the prompt has ended, not just lost its sound.
        QVERIFY(!form.Button1->isEnabled());
        return;
    }
    // Still ringing, in sight, with Snooze at hand.
    QCOMPARE(fixture.audio.looping, buzz.name);
    QVERIFY(form.Button1->isEnabled());
    // A refused close during a snooze minimizes the form; with the alarm ringing that would hide
    // the Snooze button.
    QVERIFY(!form.isMinimized());
    QVERIFY(form.isVisible());
    // The next key press then goes to Snooze.
    QCOMPARE(form.focusWidget(), form.Button1);
}

// The form needs a QApplication, which this macro creates. The moc file is included below because
// the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(ExitChallengeTest)
#include "tst_exitchallenge.moc"

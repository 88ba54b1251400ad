// The alarm time fields: stepping by mouse presses with click sounds, and the digit-only keys.
#include "FormFixture.h"
#include "ModalAnswerer.h"

#include <QMenu>
#include <QtTest>

using Play = SimulatedBackend::PlayRequest;

namespace {
const QString UpClick = QStringLiteral("Beep\\beep2.wav");
const QString DownClick = QStringLiteral("Beep\\beep1.wav");

// Mouse actions sent to the window as the platform sends them, so that Qt itself turns the second
// press of a double click into a double-click event and a right press into a context menu request.
void windowMouse(QTest::MouseAction action, QLineEdit* field, Qt::MouseButton button) {
    QWidget* window = field->window();
    const QPoint at = field->mapTo(window, field->rect().center());
    switch (action) {
    case QTest::MouseClick:
        QTest::mouseClick(window->windowHandle(), button, {}, at);
        break;
    case QTest::MouseDClick:
        QTest::mouseDClick(window->windowHandle(), button, {}, at);
        break;
    default:
        QFAIL("not a mouse action of these tests");
    }
}

TForm1& shownForm(FormFixture& fixture, const std::optional<QByteArray>& settings = std::nullopt) {
    TForm1& form = fixture.create(settings);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        qFatal("the window was not shown");
    return form;
}
} // namespace

class TimeFieldsTest : public QObject {
    Q_OBJECT

private slots:
    void pressSteps_data();
    void pressSteps();
    void doubleClickStepsTwice();
    void rightClickShowsNoMenu();
    void typedDigits();
    void nonDigitKeys_data();
    void nonDigitKeys();
    void tabMovesOnWithoutClearing();
    void pressOnEmptyFieldIsReported();
    void fieldsLockedAfterRing();
};

void TimeFieldsTest::pressSteps_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<bool>("hourField");
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sound");

    QTest::newRow("hour 23 up") << QByteArray("23\r\n30") << true << Qt::LeftButton << "00"
                                << UpClick;
    QTest::newRow("hour 00 down") << QByteArray("00\r\n30") << true << Qt::RightButton << "23"
                                  << DownClick;
    QTest::newRow("minute 00 down")
        << QByteArray("06\r\n00") << false << Qt::RightButton << "59" << DownClick;
    QTest::newRow("minute 59 up") << QByteArray("06\r\n59") << false << Qt::LeftButton << "00"
                                  << UpClick;
    QTest::newRow("hour 08 up") << QByteArray("08\r\n30") << true << Qt::LeftButton << "09"
                                << UpClick;
    QTest::newRow("hour 09 up") << QByteArray("09\r\n30") << true << Qt::LeftButton << "10"
                                << UpClick;
    QTest::newRow("minute 05 down")
        << QByteArray("06\r\n05") << false << Qt::RightButton << "04" << DownClick;
    // Only a right button down steps down: the middle one steps up like the left.
    QTest::newRow("middle button")
        << QByteArray("06\r\n30") << false << Qt::MiddleButton << "31" << UpClick;
}

void TimeFieldsTest::pressSteps() {
    QFETCH(QByteArray, settings);
    QFETCH(bool, hourField);
    QFETCH(Qt::MouseButton, button);
    QFETCH(QString, text);
    QFETCH(QString, sound);

    FormFixture fixture;
    TForm1& form = shownForm(fixture, settings);
    QLineEdit* field = hourField ? form.Edit1 : form.Edit2;
    QLineEdit* other = hourField ? form.Edit2 : form.Edit1;
    const QString otherText = other->text();
    // How many sounds had been heard when the field's text first changed.
    std::vector<std::size_t> heardAtChange;
    connect(field, &QLineEdit::textChanged, this,
            [&] { heardAtChange.push_back(fixture.audio.plays.size()); });

    QTest::mouseClick(field, button);

    QCOMPARE(field->text(), text);
    QCOMPARE(other->text(), otherText);
    QCOMPARE(fixture.audio.plays, (std::vector<Play>{{sound, PlayMode::Synchronous}}));
    QVERIFY(!heardAtChange.empty());
    QCOMPARE(heardAtChange.front(), 1U);
    // The whole text is selected, so that a digit typed next replaces it.
    QCOMPARE(field->selectedText(), text);
    QCOMPARE(hourField ? Alarm.AlarmHour : Alarm.AlarmMinute, text);
    QCOMPARE(hourField ? Alarm.AlarmMinute : Alarm.AlarmHour, otherText);
}

void TimeFieldsTest::doubleClickStepsTwice() {
    FormFixture fixture;
    TForm1& form = shownForm(fixture);
    windowMouse(QTest::MouseDClick, form.Edit1, Qt::LeftButton);
    QCOMPARE(form.Edit1->text(), QStringLiteral("09"));
    QCOMPARE(Alarm.AlarmHour, QStringLiteral("09"));
    const Play up{UpClick, PlayMode::Synchronous};
    QCOMPARE(fixture.audio.plays, (std::vector<Play>{up, up}));

    windowMouse(QTest::MouseDClick, form.Edit2, Qt::RightButton);
    QCOMPARE(form.Edit2->text(), QStringLiteral("58"));
    QCOMPARE(Alarm.AlarmMinute, QStringLiteral("58"));
    const Play down{DownClick, PlayMode::Synchronous};
    QCOMPARE(fixture.audio.plays, (std::vector<Play>{up, up, down, down}));
}

void TimeFieldsTest::rightClickShowsNoMenu() {
    FormFixture fixture;
    TForm1& form = shownForm(fixture);
    for (QLineEdit* field : {form.Edit1, form.Edit2}) {
        windowMouse(QTest::MouseClick, field, Qt::RightButton);
        QVERIFY(!QApplication::activePopupWidget());
        QVERIFY(form.findChildren<QMenu*>().isEmpty());
    }
    // The right press itself stepped each field down.
    QCOMPARE(form.Edit1->text(), QStringLiteral("06"));
    QCOMPARE(form.Edit2->text(), QStringLiteral("59"));
}

void TimeFieldsTest::typedDigits() {
    FormFixture fixture;
    TForm1& form = shownForm(fixture);

    // A press selects the text; the digit typed replaces it and gets no leading zero, while
    // the alarm still compares two digits.
    QTest::mouseClick(form.Edit1, Qt::LeftButton);
    QTest::keyClick(form.Edit1, Qt::Key_7);
    QCOMPARE(form.Edit1->text(), QStringLiteral("7"));
    QCOMPARE(Alarm.AlarmHour, QStringLiteral("07"));

    QTest::mouseClick(form.Edit1, Qt::LeftButton);
    QCOMPARE(form.Edit1->text(), QStringLiteral("08"));
    QTest::keyClick(form.Edit1, Qt::Key_9);
    QCOMPARE(form.Edit1->text(), QStringLiteral("9"));
    QTest::keyClick(form.Edit1, Qt::Key_9);
    // "99" is out of range: the alarm-time rule makes it "00".
    QCOMPARE(form.Edit1->text(), QStringLiteral("00"));
    QCOMPARE(Alarm.AlarmHour, QStringLiteral("00"));
    // No third character.
    QTest::keyClick(form.Edit1, Qt::Key_1);
    QCOMPARE(form.Edit1->text(), QStringLiteral("00"));

    QTest::mouseClick(form.Edit2, Qt::LeftButton);
    QTest::keyClicks(form.Edit2, QStringLiteral("45"));
    QCOMPARE(form.Edit2->text(), QStringLiteral("45"));
    QCOMPARE(Alarm.AlarmMinute, QStringLiteral("45"));
}

void TimeFieldsTest::nonDigitKeys_data() {
    QTest::addColumn<bool>("hourField");
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("text");

    const Qt::KeyboardModifiers none;
    // A non-digit empties the hour field and leaves the minute field as it was.
    QTest::newRow("hour keypad digit")
        << true << Qt::Key_5 << Qt::KeyboardModifiers(Qt::KeypadModifier) << "";
    QTest::newRow("hour backspace") << true << Qt::Key_Backspace << none << "";
    QTest::newRow("hour letter") << true << Qt::Key_A << none << "";
    QTest::newRow("hour shift") << true << Qt::Key_Shift << none << "";
    QTest::newRow("minute keypad digit")
        << false << Qt::Key_5 << Qt::KeyboardModifiers(Qt::KeypadModifier) << "00";
    QTest::newRow("minute backspace") << false << Qt::Key_Backspace << none << "00";
    QTest::newRow("minute delete") << false << Qt::Key_Delete << none << "00";
    QTest::newRow("minute left arrow") << false << Qt::Key_Left << none << "00";
}

void TimeFieldsTest::nonDigitKeys() {
    QFETCH(bool, hourField);
    QFETCH(Qt::Key, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);

    FormFixture fixture;
    TForm1& form = shownForm(fixture);
    QLineEdit* field = hourField ? form.Edit1 : form.Edit2;
    // Selected, so that a key that got through would replace the text.
    field->selectAll();
    QTest::keyClick(field, key, modifiers);
    QTEST(field->text(), "text");
    QVERIFY(field->isReadOnly());
    // An emptied field leaves the alarm time as it was.
    QCOMPARE(Alarm.AlarmHour, QStringLiteral("07"));
    QCOMPARE(Alarm.AlarmMinute, QStringLiteral("00"));

    // A digit of the main keyboard makes the field editable again.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_3);
    QVERIFY(!field->isReadOnly());
    QCOMPARE(field->text(), QStringLiteral("3"));
    QCOMPARE(hourField ? Alarm.AlarmHour : Alarm.AlarmMinute, QStringLiteral("03"));
}

void TimeFieldsTest::tabMovesOnWithoutClearing() {
    FormFixture fixture;
    TForm1& form = shownForm(fixture);
    form.Edit1->setFocus();
    QTest::keyClick(form.Edit1, Qt::Key_Tab);
    QVERIFY(form.Edit2->hasFocus());
    QTest::keyClick(form.Edit2, Qt::Key_Backtab);
    QVERIFY(form.Edit1->hasFocus());
    QCOMPARE(form.Edit1->text(), QStringLiteral("07"));
    QVERIFY(!form.Edit1->isReadOnly());
    QCOMPARE(Alarm.AlarmHour, QStringLiteral("07"));
}

void TimeFieldsTest::pressOnEmptyFieldIsReported() {
    FormFixture fixture;
    TForm1& form = shownForm(fixture);
    QTest::keyClick(form.Edit1, Qt::Key_Backspace);
    QVERIFY(form.Edit1->text().isEmpty());

    ModalAnswerer answerer;
    answerer.expect(ModalAnswerer::acceptMessage());
    QTest::mouseClick(form.Edit1, Qt::LeftButton);
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("\"\" is not a valid integer value")});
    QVERIFY(!answerer.unexpected);
    // The click was heard before the conversion failed; the field stays empty.
    QCOMPARE(fixture.audio.plays, (std::vector<Play>{{UpClick, PlayMode::Synchronous}}));
    QVERIFY(form.Edit1->text().isEmpty());
    QCOMPARE(Alarm.AlarmHour, QStringLiteral("07"));
}

void TimeFieldsTest::fieldsLockedAfterRing() {
    FormFixture fixture;
    TForm1& form = shownForm(fixture);
    fixture.clock.set(QTime(7, 0, 1));
    form.Timer2Timer();
    QVERIFY(form.Button1->isEnabled());
    const std::vector<Play> ringing = fixture.audio.plays;

    for (QLineEdit* field : {form.Edit1, form.Edit2}) {
        QVERIFY(!field->isEnabled());
        QTest::mouseClick(field, Qt::LeftButton);
        QTest::mouseClick(field, Qt::RightButton);
        windowMouse(QTest::MouseClick, field, Qt::LeftButton);
        windowMouse(QTest::MouseDClick, field, Qt::RightButton);
    }
    QCOMPARE(form.Edit1->text(), QStringLiteral("07"));
    QCOMPARE(form.Edit2->text(), QStringLiteral("00"));
    QCOMPARE(fixture.audio.plays, ringing);
}

QTEST_MAIN(TimeFieldsTest)
#include "tst_timefields.moc"

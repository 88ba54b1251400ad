// The window under the keyboard, a clock text that fits its panel, and a machine that cannot
// sound being told to the user.
#include "FormFixture.h"
#include "ModalAnswerer.h"
#include "TwelveHourLocale.h"
#include "app/TimeText.h"
#include "desktop/SessionIdle.h"

#include <QApplication>
#include <QScreen>
#include <QtTest>

namespace {
// What a stray key could change.
struct Controls {
    int finalVolume;
    QString hour;
    QString minute;
    int sound;
    bool merciless;
    bool ringing;
    bool operator==(const Controls&) const = default;
};

Controls ControlsOf(const TForm1& form) {
    return {form.TrackBar1->value(),        form.Edit1->text(),          form.Edit2->text(),
            form.ComboBox1->currentIndex(), form.Merciless->isChecked(), form.Button1->isEnabled()};
}

// Keys as the keyboard sends them: to whichever widget has the focus.
void PressKey(Qt::Key key) {
    QTest::keyClick(static_cast<QWidget*>(nullptr), key);
}

// Rings at 07:00, the alarm time a fresh window holds.
void Ring(FormFixture& fixture) {
    fixture.clock.set(QTime(7, 0, 1));
    fixture.form->Timer2Timer();
}

// A person who is away from the machine, or typing at it.
struct FixedIdle : SessionIdle {
    explicit FixedIdle(bool isAway) : away(isAway) {}
    void askAway(QObject* /*context*/, std::function<void(std::optional<bool>)> answer) override {
        answer(away);
    }
    bool away;
};

// The widest clock text of the day in this font.
int WidestClockText(const QFont& font) {
    const QFontMetrics metrics(font);
    int widest = 0;
    for (int hour = 0; hour < 24; ++hour) {
        for (const QTime time : {QTime(hour, 0, 0), QTime(hour, 58, 58), QTime(hour, 44, 44)})
            widest = std::max(widest, metrics.horizontalAdvance(LongTimeText(time)));
    }
    return widest;
}
} // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void focusAtStartAndTabOrder();
    void volumeLabelsAsDesigned();
    void disabledControlLeavesFocusWithWindow_data();
    void disabledControlLeavesFocusWithWindow();
    void enterSnoozesWithFocusOnWindow();
    void clickSnoozesAtOnce();
    void focusGivenLaterTakesEnterAtOnce();
    void clockTextFitsPanel_data();
    void clockTextFitsPanel();
    void clockTickShowsWhatAWholeRepaintShows_data();
    void clockTickShowsWhatAWholeRepaintShows();
    void ringTakesTheKeyboardOnlyFromAPersonAway_data();
    void ringTakesTheKeyboardOnlyFromAPersonAway();
    void silentMachineIsToldOnce();
    void silenceReportFollowsSettingsError();
};

void WindowTest::focusAtStartAndTabOrder() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QCOMPARE(QApplication::focusWidget(), form.TrackBar1);

    // Snooze (disabled) and the hidden settings buffer are passed over; the chain goes round.
    const QList<QWidget*> order{form.ComboBox1, form.Button2,   form.Edit1,
                                form.Edit2,     form.Merciless, form.TrackBar1};
    QList<QWidget*> visited;
    for (qsizetype i = 0; i < order.size(); ++i) {
        PressKey(Qt::Key_Tab);
        visited.append(QApplication::focusWidget());
    }
    QCOMPARE(visited, order);
    QCOMPARE(form.Edit1->text(), QStringLiteral("07"));
}

void WindowTest::volumeLabelsAsDesigned() {
    // Each percentage at its designed distance from its caption.
    FormFixture fixture;
    TForm1& form = fixture.create();
    const struct {
        QLabel* label;
        QPoint place;
    } labels[] = {{form.Label5, {112, 8}},
                  {form.Label6, {219, 8}},
                  {form.Label1, {112, 32}},
                  {form.Label7, {206, 32}}};
    for (const auto& l : labels)
        QCOMPARE(l.label->pos(), l.place);
}

void WindowTest::disabledControlLeavesFocusWithWindow_data() {
    QTest::addColumn<QString>("control");
    QTest::newRow("Snooze, by Space") << "Button1";
    QTest::newRow("T, by a click") << "Button2";
    QTest::newRow("Merciless mode, by a click") << "Merciless";
}

void WindowTest::disabledControlLeavesFocusWithWindow() {
    QFETCH(QString, control);
    FormFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));

    if (control == u"Button1") {
        Ring(fixture);
        QCOMPARE(QApplication::focusWidget(), form.Button1);
        // Past the first second, in which keys do not snooze.
        QTest::qWait(1100);
        PressKey(Qt::Key_Space);
        QVERIFY(!form.Button1->isEnabled());
        QVERIFY(fixture.audio.looping.isEmpty());
    } else {
        auto* button = form.findChild<QAbstractButton*>(control);
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(control == u"Button2" ? fixture.audio.plays.size() == 1
                                      : form.Merciless->isChecked());
    }
    // The window keeps the focus, and no control has it.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(&form));

    // Stray keys change nothing.
    const Controls before = ControlsOf(form);
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Right, Qt::Key_Left, Qt::Key_Up,
                              Qt::Key_PageDown, Qt::Key_End, Qt::Key_A, Qt::Key_5}) {
        PressKey(key);
        QVERIFY2(ControlsOf(form) == before, qPrintable(QKeySequence(key).toString()));
    }
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(&form));

    // Tab goes on from the start of the chain.
    PressKey(Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form.TrackBar1);
}

void WindowTest::enterSnoozesWithFocusOnWindow() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    Ring(fixture);
    QTest::mouseClick(form.Merciless, Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(&form));
    QVERIFY(form.Button1->isEnabled());

    // Keys typed for another program as the ring took the focus do not snooze.
    PressKey(Qt::Key_Return);
    PressKey(Qt::Key_Space);
    QVERIFY(form.Button1->isEnabled());
    QTest::qWait(1100);
    PressKey(Qt::Key_Return);
    QVERIFY(!form.Button1->isEnabled());
    QCOMPARE(Alarm.AlarmMinute, QStringLiteral("08"));
    // Once snoozed, Enter does nothing more.
    PressKey(Qt::Key_Return);
    QCOMPARE(Alarm.AlarmMinute, QStringLiteral("08"));
}

void WindowTest::clickSnoozesAtOnce() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    Ring(fixture);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QVERIFY(!form.Button1->isEnabled());
}

void WindowTest::focusGivenLaterTakesEnterAtOnce() {
    FormFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // The person works elsewhere, and comes back to the ringing window later.
    FixedIdle typing(false);
    form.SetSessionIdle(&typing);
    Ring(fixture);
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QTest::qWait(1100);
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    PressKey(Qt::Key_Return);
    QVERIFY(!form.Button1->isEnabled());
}

void WindowTest::clockTextFitsPanel_data() {
    QTest::addColumn<bool>("twelveHour");
    QTest::addColumn<QString>("evening");
    QTest::newRow("24-hour") << false << "19:05:10";
    QTest::newRow("12-hour") << true << "07:05:10 PM";
}

void WindowTest::clockTextFitsPanel() {
    QFETCH(bool, twelveHour);
    QFETCH(QString, evening);
    std::optional<TwelveHourLocale> locale;
    if (twelveHour) {
        locale.emplace();
        QVERIFY(locale->active());
    }
    QCOMPARE(LongTimeText(QTime(19, 5, 10)), evening);

    FormFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QFont font = form.Panel1->font();
    // The designed font; its size only as small as the locale's text needs.
    QCOMPARE(font.family(), form.Button1->font().family());
    QCOMPARE(font.bold(), false);
    const int available = form.Panel1->contentsRect().width();
    QCOMPARE(available, 97 - 2 * 2);
    if (twelveHour)
        QVERIFY2(font.pixelSize() < 19 && font.pixelSize() >= 8,
                 qPrintable(QString::number(font.pixelSize())));
    else
        QCOMPARE(font.pixelSize(), 19);
    QVERIFY2(WidestClockText(font) <= available, qPrintable(QString::number(font.pixelSize())));
    // The largest size that fits.
    if (twelveHour) {
        QFont larger = font;
        larger.setPixelSize(font.pixelSize() + 1);
        QVERIFY(WidestClockText(larger) > available);
    }

    // Panel1 has the double raised bevel, Panel2 the single one.
    QCOMPARE(form.Panel1->frameShadow(), QFrame::Raised);
    QCOMPARE(form.Panel1->lineWidth(), 2);
    QCOMPARE(form.Panel2->frameShadow(), QFrame::Raised);
    QCOMPARE(form.Panel2->lineWidth(), 1);

    // The clock and merciless mode keep the fitted size.
    fixture.clock.set(QTime(19, 5, 10));
    form.Timer1Timer();
    QCOMPARE(form.Panel1->text(), evening);
    QTest::mouseClick(form.Merciless, Qt::LeftButton);
    form.Timer1Timer();
    QCOMPARE(form.Panel1->font(), font);
}

void WindowTest::clockTickShowsWhatAWholeRepaintShows_data() {
    clockTextFitsPanel_data();
}

void WindowTest::clockTickShowsWhatAWholeRepaintShows() {
    // A tick repaints only part of the clock panel: what the window then shows is what
    // painting the panel whole shows, in black and in merciless mode's blue.
    QFETCH(bool, twelveHour);
    std::optional<TwelveHourLocale> locale;
    if (twelveHour) {
        locale.emplace();
        QVERIFY(locale->active());
    }
    FormFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QRect panel = form.Panel1->geometry();
    const auto shownAndWhole = [&] {
        QCoreApplication::processEvents();
        const QImage shown = form.screen()->grabWindow(form.winId()).toImage().copy(panel);
        const QImage whole = form.grab(panel).toImage();
        return std::pair(shown.convertToFormat(QImage::Format_RGB32),
                         whole.convertToFormat(QImage::Format_RGB32));
    };
    const QTime times[] = {QTime(11, 59, 58), QTime(11, 59, 59), QTime(12, 0, 0),
                           QTime(12, 0, 1),   QTime(0, 0, 0),    QTime(23, 59, 59),
                           QTime(9, 10, 11),  QTime(19, 5, 10)};
    for (const QTime time : times) {
        fixture.clock.set(time);
        form.Timer1Timer();
        const auto [shown, whole] = shownAndWhole();
        QVERIFY2(shown == whole, qPrintable(form.Panel1->text()));
        if (time == QTime(23, 59, 59))
            QTest::mouseClick(form.Merciless, Qt::LeftButton);
    }
}

void WindowTest::ringTakesTheKeyboardOnlyFromAPersonAway_data() {
    QTest::addColumn<bool>("away");
    QTest::newRow("away: the window comes up with Snooze focused") << true;
    QTest::newRow("typing elsewhere: the window stays where it is") << false;
}

void WindowTest::ringTakesTheKeyboardOnlyFromAPersonAway() {
    QFETCH(bool, away);
    FormFixture fixture;
    TForm1& form = fixture.create();
    FixedIdle idle(away);
    form.SetSessionIdle(&idle);
    QWidget other;
    other.show();
    form.showMinimized();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    Ring(fixture);
    if (away) {
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QVERIFY(!form.isMinimized());
        QCOMPARE(QApplication::focusWidget(), form.Button1);
    } else {
        QTest::qWait(1000);
        QVERIFY(form.isMinimized());
        QVERIFY(other.isActiveWindow());
    }
    QVERIFY(form.Button1->isEnabled());
}

void WindowTest::silentMachineIsToldOnce() {
    FormFixture fixture;
    ModalAnswerer answerer;
    fixture.audio.canPlay = false;
    answerer.expect(ModalAnswerer::acceptMessage());
    TForm1& form = fixture.create();
    // Not inside start-up: once the window is up.
    QVERIFY(answerer.titles.isEmpty());
    QTRY_VERIFY(answerer.allAnswered());
    QCOMPARE(answerer.titles, QStringList{form.windowTitle()});
    QVERIFY2(answerer.texts.constFirst().contains(QStringLiteral("sound"), Qt::CaseInsensitive),
             qPrintable(answerer.texts.constFirst()));

    // A ring start checks again; the user hears of it again only after sound worked between.
    const struct {
        bool canPlay;
        bool told;
    } rings[] = {{false, false}, {true, false}, {false, true}, {false, false}};
    QTime at(7, 0, 1);
    for (const auto& ring : rings) {
        fixture.audio.canPlay = ring.canPlay;
        if (ring.told)
            answerer.expect(ModalAnswerer::acceptMessage());
        const qsizetype shown = answerer.titles.size();
        fixture.clock.set(at);
        form.Timer2Timer();
        QVERIFY(form.Button1->isEnabled());
        // The ring is under way before the report.
        QCOMPARE(answerer.titles.size(), shown);
        QVERIFY(!fixture.audio.looping.isEmpty());
        QTest::qWait(200);
        QCOMPARE(answerer.titles.size(), shown + (ring.told ? 1 : 0));
        QVERIFY(answerer.allAnswered());
        form.Button1Click();
        at = Alarm.NextAlarmTime.time();
    }
    QVERIFY(!answerer.unexpected);
}

void WindowTest::silenceReportFollowsSettingsError() {
    FormFixture fixture;
    ModalAnswerer answerer;
    fixture.audio.canPlay = false;
    answerer.expect(ModalAnswerer::acceptMessage());
    answerer.expect(ModalAnswerer::acceptMessage());
    fixture.create(QByteArray("x7\r\n00"));
    // Start-up's own report comes first, while the window is built; the silence after it.
    QCOMPARE(answerer.titles.size(), 1);
    QTRY_VERIFY(answerer.allAnswered());
    QCOMPARE(answerer.texts.size(), 2);
    QVERIFY(answerer.texts[0].contains(QStringLiteral("x7")));
    QVERIFY(answerer.texts[1].contains(QStringLiteral("sound")));
    QVERIFY(!answerer.unexpected);
}

QTEST_MAIN(WindowTest)
#include "tst_window.moc"

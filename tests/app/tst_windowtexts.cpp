// The window's texts on the screens people use, at the scales of high-density screens as well:
// each drawn whole inside its own widget, and no widget over another. The offscreen platform
// offers one screen per scale (screens.json); the window is shown on each in turn.
#include "FormFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyleOptionButton>
#include <QtTest>

namespace {
// A text and the rectangle of its widget it is drawn in, with the font and alignment it is
// drawn with.
struct DrawnText {
    QString what;
    QString text;
    QRect room;
    QFont font;
    int alignment;
};

QString WithoutMnemonic(QString text) {
    return text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
}

// Every text of the window and where it goes: labels, the check box's and the buttons' texts
// beside their marks and inside their frames. (The sound list's field is narrower than its
// entry "Custom MP3" at every scale alike, as designed; the clock's widest text is the clock
// panel's own test.)
std::vector<DrawnText> TextsOf(QWidget& window) {
    std::vector<DrawnText> texts;
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (label->isVisible() && !label->text().isEmpty())
            texts.push_back({label->objectName(), label->text(), label->contentsRect(),
                             label->font(), int(label->alignment())});
    }
    for (QCheckBox* box : window.findChildren<QCheckBox*>()) {
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        texts.push_back({box->objectName(), WithoutMnemonic(box->text()),
                         box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box),
                         box->font(), Qt::AlignLeft | Qt::AlignVCenter});
    }
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        texts.push_back(
            {button->objectName(), WithoutMnemonic(button->text()),
             button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button),
             button->font(), Qt::AlignCenter});
    }
    return texts;
}

// Where the text's ink falls, relative to its room, when drawn unclipped at this pixel ratio.
QRectF InkOf(const DrawnText& drawn, qreal pixelRatio) {
    const int margin = 40;
    QImage image((drawn.room.size() + QSize(2 * margin, 2 * margin)) * pixelRatio,
                 QImage::Format_RGB32);
    image.setDevicePixelRatio(pixelRatio);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setFont(drawn.font);
        painter.setPen(Qt::black);
        painter.drawText(QRectF(QPointF(margin, margin), drawn.room.size()),
                         drawn.alignment | Qt::TextDontClip, drawn.text);
    }
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(line[x]) < 224) {
                left = std::min(left, x);
                right = std::max(right, x + 1);
                top = std::min(top, y);
                bottom = std::max(bottom, y + 1);
            }
        }
    }
    if (right < 0)
        return {};
    return QRectF(QPointF(left, top) / pixelRatio, QPointF(right, bottom) / pixelRatio)
        .translated(-margin, -margin);
}

QString Describe(const QRectF& r) {
    return QStringLiteral("%1..%2 x %3..%4")
        .arg(r.left())
        .arg(r.right())
        .arg(r.top())
        .arg(r.bottom());
}
} // namespace

class WindowTextsTest : public QObject {
    Q_OBJECT

private slots:
    void textsFitAtEveryScale_data();
    void textsFitAtEveryScale();
};

void WindowTextsTest::textsFitAtEveryScale_data() {
    QTest::addColumn<qreal>("scale");
    // Plain screens; KDE's 125 % and 150 %; GNOME's 200 %.
    for (const qreal scale : {1.0, 1.25, 1.5, 2.0})
        QTest::addRow("%d %%", qRound(scale * 100)) << scale;
}

void WindowTextsTest::textsFitAtEveryScale() {
    QFETCH(qreal, scale);
    QScreen* screen = nullptr;
    for (QScreen* s : QGuiApplication::screens()) {
        if (qFuzzyCompare(s->devicePixelRatio(), scale))
            screen = s;
    }
    QVERIFY2(screen, "no screen of that scale: run with screens.json");

    FormFixture fixture;
    // The widest percentages.
    fixture.audio.volume = 65535;
    TForm1& form = fixture.create();
    form.setScreen(screen);
    form.move(screen->geometry().center() - form.rect().center());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.devicePixelRatioF(), scale);
    form.TrackBar1->setValue(form.TrackBar1->maximum());
    QCOMPARE(form.Label6->text(), QStringLiteral("100%"));
    QCOMPARE(form.Label7->text(), QStringLiteral("100%"));

    // Every fault at once, so that a failure shows the whole window's state.
    QStringList faults;
    for (const DrawnText& drawn : TextsOf(form)) {
        const QString where = drawn.what + QStringLiteral(" \"") + drawn.text +
                              QStringLiteral("\" in ") +
                              Describe(QRectF(QPointF(0, 0), drawn.room.size()));
        // As laid out: the text's advance.
        const qreal advance = QFontMetricsF(drawn.font).horizontalAdvance(drawn.text);
        if (advance > drawn.room.width())
            faults << where + QStringLiteral(": needs %1").arg(advance);
        // As drawn at this scale: every pixel of ink.
        const QRectF ink = InkOf(drawn, scale);
        if (ink.isEmpty() || !QRectF(QPointF(0, 0), drawn.room.size()).contains(ink))
            faults << where + QStringLiteral(": ink at ") + Describe(ink);
    }

    // No widget over another, none past its parent's edge.
    QList<QWidget*> parents = form.findChildren<QWidget*>();
    parents.append(&form);
    for (QWidget* parent : parents) {
        QList<QWidget*> shown;
        for (QObject* child : parent->children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            if (widget && widget->isVisible() && !widget->isWindow())
                shown.append(widget);
        }
        for (qsizetype i = 0; i < shown.size(); ++i) {
            const QRect place = shown[i]->geometry();
            if (!parent->rect().contains(place))
                faults << shown[i]->objectName() + QStringLiteral(" leaves ") +
                              parent->objectName();
            for (qsizetype j = i + 1; j < shown.size(); ++j) {
                if (place.intersects(shown[j]->geometry()))
                    faults << shown[i]->objectName() + QStringLiteral(" overlaps ") +
                                  shown[j]->objectName();
            }
        }
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
}

QTEST_MAIN(WindowTextsTest)
#include "tst_windowtexts.moc"

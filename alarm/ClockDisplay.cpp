// The running clock and merciless mode, in which the clock shows ten minutes ahead.
#include "app/Clock.h"
#include "app/TimeText.h"
#include "app/Unit1.h"

#include <QFontMetrics>
#include <QPalette>
#include <algorithm>

namespace {
constexpr qint64 MercilessLeadSeconds = 10 * 60;
// Below this the clock would no longer be read at a glance.
constexpr int SmallestClockPixelSize = 8;

// The widest long time text of the day in this font: each hour once, for the hour's own digits
// and any AM/PM mark, with every digit made the font's widest.
int WidestClockTextWidth(const QFontMetrics& metrics) {
    QChar widestDigit = u'0';
    for (char16_t digit = u'1'; digit <= u'9'; ++digit) {
        if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widestDigit))
            widestDigit = QChar(digit);
    }
    int widest = 0;
    for (int hour = 0; hour < 24; ++hour) {
        QString text = LongTimeText(QTime(hour, 0));
        std::replace_if(
            text.begin(), text.end(), [](QChar c) { return c.isDigit(); }, widestDigit);
        widest = std::max(widest, metrics.horizontalAdvance(text));
    }
    return widest;
}
} // namespace

void TForm1::FitClockFont() {
    Panel1->ensurePolished();
    QFont font = Panel1->font();
    const int designed = font.pixelSize();
    const int available = Panel1->contentsRect().width();
    int size = designed;
    while (size > SmallestClockPixelSize && WidestClockTextWidth(QFontMetrics(font)) > available) {
        --size;
        font.setPixelSize(size);
    }
    if (size != designed)
        Panel1->setFont(font);
}

void TForm1::Timer1Timer() {
    const QDateTime now = clock_.now();
    const QDateTime shown = Alarm.MercilessMode ? now.addSecs(MercilessLeadSeconds) : now;
    Panel1->setText(LongTimeText(shown.time()));
}

void TForm1::MercilessClick() {
    Merciless->setEnabled(false);
    Alarm.MercilessMode = true;
    QPalette palette = Panel1->palette();
    palette.setColor(QPalette::WindowText, Qt::blue);
    Panel1->setPalette(palette);
}

// The running clock and merciless mode, in which the clock shows ten minutes ahead.
#include "app/Clock.h"
#include "app/TimeText.h"
#include "app/Unit1.h"

namespace {
constexpr qint64 MercilessLeadSeconds = 10 * 60;
} // namespace

void TForm1::Timer1Timer() {
    const QDateTime now = clock_.now();
    const QDateTime shown = Alarm.MercilessMode ? now.addSecs(MercilessLeadSeconds) : now;
    Panel1->setText(LongTimeText(shown.time()));
}

void TForm1::MercilessClick() {
    Merciless->setEnabled(false);
    Alarm.MercilessMode = true;
    Panel1->setStyleSheet(QStringLiteral("color: blue;"));
}

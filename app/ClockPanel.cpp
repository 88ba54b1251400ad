#include "app/ClockPanel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>

namespace {
// Read by a screen reader as the label it looks like.
class AccessibleClockPanel final : public QAccessibleWidget {
public:
    explicit AccessibleClockPanel(ClockPanel* panel)
        : QAccessibleWidget(panel, QAccessible::StaticText) {}

    QString text(QAccessible::Text kind) const override {
        const QString given = QAccessibleWidget::text(kind);
        if (kind == QAccessible::Name && given.isEmpty())
            return static_cast<const ClockPanel*>(widget())->text();
        return given;
    }
};

QAccessibleInterface* AccessibleFor(const QString& className, QObject* object) {
    auto* panel = qobject_cast<ClockPanel*>(object);
    return className == QLatin1String("ClockPanel") && panel != nullptr
               ? new AccessibleClockPanel(panel)
               : nullptr;
}

// Characters that sit on the line one after the other in the panel's own font: no combining
// marks, no pairs, no script that another font draws on a taller line. The characters of most
// clock texts.
bool PlainLatin(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x300; });
}

// The rows that the glyphs of `text` cover, in `metrics`, below a baseline at 0.
QRectF InkRows(const QFontMetricsF& metrics, const QString& text) {
    QRectF rows;
    for (const QChar c : text)
        rows |= metrics.boundingRect(c);
    return rows;
}
} // namespace

ClockPanel::ClockPanel(QWidget* parent) : QFrame(parent) {
    static const bool accessible = [] {
        QAccessible::installFactory(AccessibleFor);
        return true;
    }();
    Q_UNUSED(accessible)
}

void ClockPanel::setText(const QString& text) {
    if (text == text_)
        return;
    const QRect changed = changedArea(text_, text);
    text_ = text;
    update(changed);
    if (accessibleName().isEmpty()) {
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

int ClockPanel::textFlags(const QString& text) const {
    return Qt::AlignCenter |
           (text.isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight);
}

QRect ClockPanel::changedArea(const QString& before, const QString& after) const {
    // The caption is drawn centred on one line: its baseline lies where a label puts it. Only
    // the rows its glyphs cover change, across the panel's inside; the "-- Time --" above them
    // and the bevel around stay as they are.
    const QRect inside = contentsRect();
    if (!PlainLatin(before) || !PlainLatin(after))
        return inside;
    const QFontMetricsF metrics(font(), this);
    const qreal baseline = inside.top() +
                           (inside.height() - metrics.ascent() - metrics.descent()) / 2 +
                           metrics.ascent();
    const QRectF rows = InkRows(metrics, before) | InkRows(metrics, after);
    // A pixel more each way for antialiasing and rounding.
    const QRect band = QRectF(inside.left(), baseline + rows.top(), inside.width(), rows.height())
                           .toAlignedRect()
                           .adjusted(0, -1, 0, 1);
    return band & inside;
}

void ClockPanel::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The bevel lies outside the caption: a new caption leaves it as it is.
    if (!contentsRect().contains(event->rect()))
        drawFrame(&painter);
    QStyleOption option;
    option.initFrom(this);
    style()->drawItemText(&painter, contentsRect(), textFlags(text_), option.palette, isEnabled(),
                          text_, foregroundRole());
}

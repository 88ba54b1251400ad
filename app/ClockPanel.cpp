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

QRect ClockPanel::changedArea(const QString& before, const QString& after) {
    const QRect inside = contentsRect();
    if (!PlainLatin(before) || !PlainLatin(after))
        return inside;
    const auto known = [this](QChar c) { return bandCharacters_.contains(c); };
    if (std::all_of(before.begin(), before.end(), known) &&
        std::all_of(after.begin(), after.end(), known) && inside == bandInside_)
        return band_;
    bandInside_ = inside;
    for (const QString& text : {before, after}) {
        for (const QChar c : text) {
            if (!known(c))
                bandCharacters_ += c;
        }
    }
    // The caption is drawn centred on one line: its baseline lies where a label puts it. Only
    // the rows its glyphs cover change, across the panel's inside; the "-- Time --" above them
    // and the bevel around stay as they are.
    const QFontMetricsF metrics(font(), this);
    const qreal baseline = inside.top() +
                           (inside.height() - metrics.ascent() - metrics.descent()) / 2 +
                           metrics.ascent();
    QRectF rows;
    for (const QChar c : std::as_const(bandCharacters_))
        rows |= metrics.boundingRect(c);
    // A pixel more each way for antialiasing and rounding.
    band_ = QRectF(inside.left(), baseline + rows.top(), inside.width(), rows.height())
                .toAlignedRect()
                .adjusted(0, -1, 0, 1) &
            inside;
    return band_;
}

void ClockPanel::changeEvent(QEvent* event) {
    // Another font, or a style that may bring one or move the inside: the rows are found anew.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::ContentsRectChange)
        bandCharacters_.clear();
    QFrame::changeEvent(event);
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

#pragma once

#include <QFrame>
#include <QString>

// The clock panel (Panel1): a raised panel whose caption is the running clock, centred and
// drawn as a label draws its text, and read by screen readers as a label. A new caption
// repaints only the rows its glyphs cover: a label repaints its whole inside, and with it the
// "-- Time --" above the clock and the bevel, once a second all night.
class ClockPanel : public QFrame {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)

public:
    explicit ClockPanel(QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The caption's text flags, as a label gives them for a centred text.
    int textFlags(const QString& text) const;
    // The part of the panel that drawing `after` in place of `before` may change.
    QRect changedArea(const QString& before, const QString& after);

    QString text_;
    // The rows across the panel's inside that the glyphs of these characters cover, in its
    // font: found once for the characters a clock shows, anew when font or size change.
    QString bandCharacters_;
    QRect bandInside_;
    QRect band_;
};

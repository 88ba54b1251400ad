#pragma once

#include <QTime>
#include <QWidget>

class QLabel;

// The floor the alarm window is measured against: the least a Qt Widgets clock can cost, one
// window of the alarm window's size with one label showing the time.
class FloorWindow : public QWidget {
public:
    explicit FloorWindow(QWidget* parent = nullptr);

    // One clock tick: the label shows `time`.
    void showTime(QTime time);

private:
    QLabel* label_;
};

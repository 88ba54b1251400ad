/*
 * Builds a fixed-size window around one child label and writes the time it is given there.
 */
#include "bench/floor/FloorWindow.h"

#include <QLabel>

FloorWindow::FloorWindow(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
    setWindowTitle(QStringLiteral("Floor"));
    setFixedSize(248, 200);
    label_->setGeometry(8, 8, 232, 32);
}

void FloorWindow::showTime(QTime time) {
    label_->setText(time.toString(QStringLiteral("HH:mm:ss")));
}

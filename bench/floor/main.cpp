/*
 * Runs a one-window clock: a timer passes on the current time each second, and a direct call fills
 * the label before the first timeout.
 */
#include "bench/floor/FloorWindow.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    FloorWindow window;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &window,
                     [&window] { window.showTime(QTime::currentTime()); });
    timer.start(1000);
    window.showTime(QTime::currentTime());
    window.show();
    return QApplication::exec();
}

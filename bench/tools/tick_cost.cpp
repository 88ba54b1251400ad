// Usage: bench-tick-cost floor-clock|clock|watcher N SETTINGS_FILE
//
// Runs one kind of tick N times with callgrind's collection switched on around each tick only
// (run it under valgrind --tool=callgrind --collect-atstart=no): the floor window's clock tick,
// or the alarm window's clock tick (Timer1Timer) or watcher tick (Timer2Timer) on the program's
// own audio (the sound server when one answers). Each tick sees a clock one interval later, so
// every tick changes what it shows, and includes the repaint it causes; a minute of ticks
// comes first, uncounted.
#include "app/Clock.h"
#include "app/Unit1.h"
#include "audio/SystemAudio.h"
#include "bench/floor/FloorWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <valgrind/callgrind.h>

#include <cstdio>
#include <functional>

namespace {

class SteppedClock final : public Clock {
public:
    QDateTime now() const override { return now_; }
    void advance(int seconds) { now_ = now_.addSecs(seconds); }

private:
    QDateTime now_ = QDateTime::currentDateTime();
};

// Lets the window map, paint and be activated by the window manager (which repaints the
// widget with the focus), outside the measured ticks.
void settle() {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1000 || (!QApplication::activeWindow() && timer.elapsed() < 5000))
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    const qint64 active = timer.elapsed();
    while (timer.elapsed() < active + 500)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
}

// A minute of ticks before the counted ones: a program that has waited a while has its
// glyphs rendered at every place the clock's changing digits take, as the floor has its own.
constexpr int WarmTicks = 60;

void measure(int count, const std::function<void()>& tick) {
    settle();
    for (int i = 0; i < WarmTicks; ++i) {
        tick();
        QApplication::processEvents();
    }
    for (int i = 0; i < count; ++i) {
        CALLGRIND_TOGGLE_COLLECT;
        tick();
        QApplication::processEvents();
        CALLGRIND_TOGGLE_COLLECT;
    }
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const QStringList arguments = QApplication::arguments();
    const QString kind = arguments.value(1);
    const int count = arguments.value(2).toInt();
    if (count <= 0 || (kind != "floor-clock" && kind != "clock" && kind != "watcher")) {
        std::fputs("usage: bench-tick-cost floor-clock|clock|watcher N SETTINGS_FILE\n", stderr);
        return 2;
    }

    SteppedClock clock;
    if (kind == "floor-clock") {
        FloorWindow window;
        window.showTime(clock.now().time());
        window.show();
        measure(count, [&] {
            clock.advance(1);
            window.showTime(clock.now().time());
        });
        return 0;
    }

    SystemAudio audio;
    TForm1 form(audio, clock, arguments.value(3));
    form.Timer1->stop();
    form.Timer2->stop();
    form.show();
    if (kind == "clock") {
        measure(count, [&] {
            clock.advance(1);
            form.Timer1Timer();
        });
    } else {
        measure(count, [&] {
            clock.advance(4);
            form.Timer2Timer();
        });
    }
    return 0;
}

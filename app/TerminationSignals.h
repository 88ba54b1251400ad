#pragma once

#include "app/FileDescriptor.h"

#include <QObject>
#include <array>
#include <csignal>

// The ways the program can be told to end, turned into an orderly end: SIGTERM, SIGINT, SIGHUP
// (logout, shutdown, Ctrl+C), SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM. The signal handler only
// writes to a pipe, and the event loop reads it, announces `received` and then ends with
// status 0, so that every destructor runs. A signal that the program was started with
// ignored (nohup) stays ignored. An exit() from inside the event loop, as Qt's X11 plugin
// makes when the display goes away, is announced too, before the process ends. One instance
// per process; the signals' inherited actions come back when it is destroyed.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Whether the end has been announced. The request to end is lost on an event loop that
    // only starts afterwards, so the caller looks here before starting its own.
    bool ending() const { return ending_; }

signals:
    // Emitted once, at the first signal before the event loop is told to end, or at an exit()
    // (signalNumber 0) while this instance lives.
    void received(int signalNumber);

private:
    void readPipe();
    static void AtExit();

    // The actions in place before, for each signal handled, to put back at the end.
    std::array<struct sigaction, 7> inherited_{};
    FileDescriptor readEnd_;
    FileDescriptor writeEnd_;
    bool ending_ = false;
};

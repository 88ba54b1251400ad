#pragma once

#include "app/FileDescriptor.h"

#include <QObject>

// SIGTERM, SIGINT and SIGHUP (logout, shutdown, Ctrl+C) turned into an orderly end: the signal
// handler only writes to a pipe, and the event loop reads it, announces `received` and then
// ends with status 0, so that every destructor runs. One instance per process; the signals'
// default actions come back when it is destroyed.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Whether a signal has been handled. The request to end is lost on an event loop that only
    // starts afterwards, so the caller looks here before starting its own.
    bool ending() const { return ending_; }

signals:
    // Emitted at the first signal, before the event loop is told to end.
    void received(int signalNumber);

private:
    void readPipe();

    FileDescriptor readEnd_;
    FileDescriptor writeEnd_;
    bool ending_ = false;
};

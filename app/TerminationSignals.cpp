#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr std::array HandledSignals{SIGTERM, SIGINT, SIGHUP};

// The handler's only way out; -1 while no instance exists.
std::atomic<int> signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

extern "C" void OnTerminationSignal(int signalNumber) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a request to end; nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe.load(), &byte, 1);
    errno = savedErrno;
}

void SetAction(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : HandledSignals)
        ::sigaction(signalNumber, &action, nullptr);
}
} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    std::array<int, 2> ends{-1, -1};
    // Without a pipe the signals keep their default action: the program ends at once.
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    readEnd_ = FileDescriptor(ends[0]);
    writeEnd_ = FileDescriptor(ends[1]);
    auto* notifier = new QSocketNotifier(readEnd_.get(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    signalPipe.store(writeEnd_.get());
    SetAction(OnTerminationSignal);
}

TerminationSignals::~TerminationSignals() {
    if (!writeEnd_.valid())
        return;
    SetAction(SIG_DFL);
    signalPipe.store(-1);
}

void TerminationSignals::readPipe() {
    unsigned char byte = 0;
    bool any = false;
    int first = 0;
    while (::read(readEnd_.get(), &byte, 1) == 1) {
        if (!any)
            first = byte;
        any = true;
    }
    if (!any || ending_)
        return;
    ending_ = true;
    emit received(first);
    QCoreApplication::exit(0);
}

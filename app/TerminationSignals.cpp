#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {
constexpr std::array HandledSignals{SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// The handler's only way out; -1 while no instance exists.
std::atomic<int> signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

// The live instance, for the exit-time hook; null while none exists.
std::atomic<TerminationSignals*> liveInstance{nullptr};

extern "C" void OnTerminationSignal(int signalNumber) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a request to end; nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe.load(), &byte, 1);
    errno = savedErrno;
}
} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    static_assert(std::tuple_size_v<decltype(inherited_)> == HandledSignals.size());
    std::array<int, 2> ends{-1, -1};
    // Without a pipe the signals keep their default action: the program ends at once.
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    readEnd_ = FileDescriptor(ends[0]);
    writeEnd_ = FileDescriptor(ends[1]);
    auto* notifier = new QSocketNotifier(readEnd_.get(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    signalPipe.store(writeEnd_.get());

    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < HandledSignals.size(); ++i) {
        ::sigaction(HandledSignals[i], nullptr, &inherited_[i]);
        // Whoever started the program ignored it on purpose, as nohup does with SIGHUP.
        if (inherited_[i].sa_handler != SIG_IGN)
            ::sigaction(HandledSignals[i], &action, nullptr);
    }

    liveInstance.store(this);
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(AtExit); });
}

TerminationSignals::~TerminationSignals() {
    liveInstance.store(nullptr);
    if (!writeEnd_.valid())
        return;
    for (std::size_t i = 0; i < HandledSignals.size(); ++i)
        ::sigaction(HandledSignals[i], &inherited_[i], nullptr);
    signalPipe.store(-1);
}

void TerminationSignals::AtExit() {
    // Only an exit() while the instance lives: a normal end has destroyed it by now.
    TerminationSignals* instance = liveInstance.exchange(nullptr);
    if (instance == nullptr || instance->ending_)
        return;
    instance->ending_ = true;
    emit instance->received(0);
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

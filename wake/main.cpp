// vexmorn-alarm-wake: holds one wake-up timer for Vexmorn Alarm, and nothing else.
//
// A timer on CLOCK_REALTIME_ALARM is handed to the real-time clock when the machine suspends,
// so the machine wakes when it expires. Creating and setting one needs CAP_WAKE_ALARM, which the
// program itself must not hold: this helper is given that one capability (setcap), creates the
// timer at start and then drops every other capability (all of them, when run by root). It
// keeps CAP_WAKE_ALARM permitted but not effective, raised only while it sets the timer.
//
// Orders come on standard input, one a line; answers go to standard output, one a line:
//   arm SECONDS  ->  armed UNIX-SECONDS   expires SECONDS from now (at once if 0), SECONDS
//                                         from 0 to ten years
//   disarm       ->  disarmed
//   (anything else -> error TEXT)
// and by themselves:
//   ready             the timer exists, at start
//   error TEXT        at start: no timer can be made (then the helper ends with status 1)
//   expired           the timer went off
//   clock-changed     the wall clock was set, or the machine resumed: arm again
// The delay is relative so that the order means the same whatever clock the program reads;
// the timer itself is absolute on the wall clock, so that a clock change is told.
// The helper ends when standard input closes, and when the program that started it dies.
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace {

// The descriptor, closed however main is left.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void Answer(std::string_view line) {
    std::string text(line);
    text += '\n';
    // One write per line: the program reads whole lines. A closed pipe ends the helper at the
    // next read of its standard input.
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += static_cast<std::size_t>(n);
    }
}

std::string CreateError(int error) {
    if (error == EPERM)
        return "error no permission to set a wake-up timer (the helper lacks the capability "
               "cap_wake_alarm)";
    if (error == EINVAL)
        return "error this system has no wake-up clock (CLOCK_REALTIME_ALARM)";
    return std::string("error cannot create a wake-up timer: ") + std::strerror(error);
}

// Keeps CAP_WAKE_ALARM, which setting an alarm timer needs as well, among the permitted
// capabilities only, effective while the timer is set; every other capability goes.
bool KeepWakeAlarm(bool effective) {
    cap_t kept = cap_init();
    if (kept == nullptr)
        return false;
    const cap_value_t wakeAlarm[] = {CAP_WAKE_ALARM};
    bool done = cap_set_flag(kept, CAP_PERMITTED, 1, wakeAlarm, CAP_SET) == 0 &&
                (!effective || cap_set_flag(kept, CAP_EFFECTIVE, 1, wakeAlarm, CAP_SET) == 0) &&
                cap_set_proc(kept) == 0;
    cap_free(kept);
    return done;
}

int SetTimer(int timer, int flags, const itimerspec& when) {
    if (!KeepWakeAlarm(true))
        return -1;
    const int result = timerfd_settime(timer, flags, &when, nullptr);
    const int error = errno;
    KeepWakeAlarm(false);
    errno = error;
    return result;
}

// The furthest an order may set the timer: far beyond any alarm, and far from overflowing.
constexpr std::int64_t LongestDelay = std::int64_t{10} * 366 * 24 * 60 * 60;
// The longest order: anything longer is dropped, up to its newline.
constexpr std::size_t LongestOrder = 4096;

// Arms the timer `seconds` (0 to LongestDelay) from now on the wall clock; returns its expiry,
// or -1.
std::int64_t Arm(int timer, std::int64_t seconds) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    itimerspec when{};
    // Now at the earliest, which expires at once: a zero time would disarm the timer.
    when.it_value.tv_sec = now.tv_sec + seconds;
    when.it_value.tv_nsec = now.tv_nsec;
    if (SetTimer(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, when) != 0)
        return -1;
    return when.it_value.tv_sec;
}

void Obey(int timer, std::string_view order) {
    if (order == "disarm") {
        const itimerspec off{};
        Answer(SetTimer(timer, 0, off) == 0
                   ? "disarmed"
                   : std::string("error cannot disarm: ") + std::strerror(errno));
        return;
    }
    constexpr std::string_view ArmOrder = "arm ";
    if (order.starts_with(ArmOrder)) {
        const std::string_view number = order.substr(ArmOrder.size());
        std::int64_t seconds = 0;
        const auto [end, error] =
            std::from_chars(number.data(), number.data() + number.size(), seconds);
        if (error != std::errc() || end != number.data() + number.size()) {
            Answer("error not a number of seconds: " + std::string(number));
            return;
        }
        if (seconds < 0 || seconds > LongestDelay) {
            Answer("error seconds out of range (0 to " + std::to_string(LongestDelay) +
                   "): " + std::string(number));
            return;
        }
        const std::int64_t expiry = Arm(timer, seconds);
        Answer(expiry >= 0 ? "armed " + std::to_string(expiry)
                           : std::string("error cannot arm: ") + std::strerror(errno));
        return;
    }
    Answer("error unknown order: " + std::string(order));
}

// Tells what the timer has to say: it went off, or the wall clock changed under it.
void ReadTimer(int timer) {
    std::uint64_t expirations = 0;
    const ssize_t n = read(timer, &expirations, sizeof expirations);
    if (n == sizeof expirations)
        Answer("expired");
    else if (n < 0 && errno == ECANCELED)
        Answer("clock-changed");
}

} // namespace

int main() {
    const pid_t parent = getppid();
    // Answers to a program that has gone are no reason to die by SIGPIPE before reading EOF.
    std::signal(SIGPIPE, SIG_IGN);

    const Descriptor timer(timerfd_create(CLOCK_REALTIME_ALARM, TFD_CLOEXEC | TFD_NONBLOCK));
    if (timer.get() < 0) {
        Answer(CreateError(errno));
        return 1;
    }
    // From here on the timer is all this process may do beyond what its user may.
    if (!KeepWakeAlarm(false)) {
        Answer(std::string("error cannot drop capabilities: ") + std::strerror(errno));
        return 1;
    }
    // Not cleared by dropping capabilities: that changes no user or group id.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
        return 1;
    Answer("ready");

    std::string pending;
    // Within an order too long to keep: the rest of it, up to its newline, is dropped too.
    bool dropping = false;
    pollfd watched[] = {{STDIN_FILENO, POLLIN, 0}, {timer.get(), POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if ((watched[1].revents & POLLIN) != 0)
            ReadTimer(timer.get());
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[512];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return 0; // the program closed the pipe, or is gone
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                if (!dropping)
                    Obey(timer.get(), std::string_view(pending).substr(0, end));
                dropping = false;
                pending.erase(0, end + 1);
            }
            // A line this long is no order: dropped whole rather than grown without end.
            if (pending.size() > LongestOrder) {
                pending.clear();
                if (!std::exchange(dropping, true))
                    Answer("error an order longer than " + std::to_string(LongestOrder) +
                           " bytes, dropped");
            }
        }
    }
}

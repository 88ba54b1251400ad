// Usage: bench-launch RESULT_FILE PROGRAM [ARG...]
//
// Becomes PROGRAM (exec, same process id, so the caller's $! is the program) after forking a
// watcher that writes to RESULT_FILE the milliseconds from the exec to the moment a window of
// that process (_NET_WM_PID) is viewable on the X display, or "timeout" after 20 s.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>

namespace {

constexpr double TimeoutMs = 20'000;

double nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long windowPid(Display* display, Window window, Atom pidAtom) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data && format == 32 && items == 1)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data)
        XFree(data);
    return pid;
}

// True when a window of `pid` at most `depth` levels below `parent` is viewable.
bool viewableWindowOf(Display* display, Window parent, long pid, Atom pidAtom, int depth) {
    Window root = 0;
    Window up = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count))
        return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        found = windowPid(display, children[i], pidAtom) == pid ||
                (depth > 1 && viewableWindowOf(display, children[i], pid, pidAtom, depth - 1));
    }
    if (children)
        XFree(children);
    return found;
}

int ignoreXError(Display*, XErrorEvent*) {
    return 0; // windows come and go while we look at them
}

void watch(pid_t pid, int readyFd, int startFd, const char* resultPath) {
    Display* display = XOpenDisplay(nullptr);
    FILE* result = std::fopen(resultPath, "w");
    if (!display || !result)
        _exit(1);
    XSetErrorHandler(ignoreXError);
    const Window root = DefaultRootWindow(display);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    const char ready = 1;
    if (write(readyFd, &ready, 1) != 1)
        _exit(1);
    double start = 0;
    if (read(startFd, &start, sizeof start) != sizeof start)
        _exit(1);

    const int fd = ConnectionNumber(display);
    while (nowMs() - start < TimeoutMs) {
        double seen = nowMs();
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            seen = nowMs();
            // Also hear each new top-level window's own map, not just its frame's.
            if (event.type == CreateNotify)
                XSelectInput(display, event.xcreatewindow.window, StructureNotifyMask);
        }
        if (viewableWindowOf(display, root, pid, pidAtom, 3)) {
            std::fprintf(result, "%.1f\n", seen - start);
            std::fclose(result);
            _exit(0);
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        timeval wait{0, 20'000};
        select(fd + 1, &fds, nullptr, nullptr, &wait);
    }
    std::fputs("timeout\n", result);
    std::fclose(result);
    _exit(0);
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fputs("usage: bench-launch RESULT_FILE PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    int ready[2];
    int start[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(start, O_CLOEXEC) != 0)
        return 1;
    const pid_t self = getpid();
    const pid_t middle = fork();
    if (middle < 0)
        return 1;
    if (middle == 0) {
        // Twice forked, so that the program never has to reap the watcher.
        if (fork() == 0)
            watch(self, ready[1], start[0], argv[1]);
        _exit(0);
    }
    waitpid(middle, nullptr, 0);
    // Only the watcher writes "ready" and reads the start: a watcher that failed then shows as
    // the end of the pipe rather than a wait forever.
    close(ready[1]);
    close(start[0]);
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1)
        return 1;
    const double t0 = nowMs();
    if (write(start[1], &t0, sizeof t0) != sizeof t0)
        return 1;
    execvp(argv[2], argv + 2);
    std::perror("bench-launch: exec");
    return 127;
}

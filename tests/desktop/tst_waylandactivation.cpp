// Asking a Wayland compositor to bring the window up: against a compositor the test plays
// (libwayland-server) with or without xdg-activation, one that grants the tokens asked for and
// one that never answers, on a connection that another thread reads, as Qt's does.
#include "desktop/WaylandActivation.h"

#include "ListeningSocket.h"
#include "xdg-activation-v1-server-protocol.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland-server.h>

namespace {
// A compositor of the test's own, on a thread: surfaces, a seat and, where the case offers it,
// xdg-activation, whose requests it writes down. It grants every token asked for, or, silent,
// never answers.
class Compositor {
public:
    // None leaves the xdg-activation global out altogether; Granting and Silent both offer it and
    // differ only in what commit does.
    enum class Activation { None, Granting, Silent };

    // The socket listens and the globals are registered before the thread starts, so a Client made
    // right after this returns can connect at once: its connection waits in the backlog until the
    // loop accepts it. From then until the join in the destructor, only the thread touches
    // display_.
    Compositor(const QString& socket, Activation activation)
        : socket_(socket), display_(wl_display_create()), activation_(activation) {
        // The display takes over the descriptor and closes it when destroyed, but it does not know
        // the path, so the socket's file is left to the destructor.
        wl_display_add_socket_fd(display_, ListeningSocket(socket));
        wl_global_create(display_, &wl_compositor_interface, 1, this, bindCompositor);
        wl_global_create(display_, &wl_seat_interface, 1, this, bindSeat);
        if (activation != Activation::None)
            wl_global_create(display_, &xdg_activation_v1_interface, 1, this, bindActivation);
        // Handlers run on this thread. The 10 ms limit on a dispatch bounds how long a set stop_
        // goes unnoticed, and the flush sends out events that handlers have only queued, such as a
        // token's done.
        thread_ = std::thread([this] {
            wl_event_loop* loop = wl_display_get_event_loop(display_);
            while (!stop_) {
                wl_event_loop_dispatch(loop, 10);
                wl_display_flush_clients(display_);
            }
        });
    }
    // The thread is joined first because the display must not be used from two threads. Destroying
    // the clients destroys their remaining resources, which can still call note through the
    // token's destroy callback, so asked_ and mutex_ have to be alive here. The socket's file goes
    // last: the next case binds the same path, and bind fails on one that exists.
    ~Compositor() {
        stop_ = true;
        thread_.join();
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
        QFile::remove(socket_);
    }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // What the client asked, in order: "token", "surface 3", "serial 42", "commit",
    // "token gone", "activate granted-1 on 3".
    QStringList asked() const {
        // Copied under the lock, since the test polls this from its own thread while the handlers
        // append.
        const std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    // Holds for every resource made here, because each is given the Compositor as its user data,
    // whether by its bind function or by the object it was created from.
    static Compositor& self(wl_resource* resource) {
        return *static_cast<Compositor*>(wl_resource_get_user_data(resource));
    }
    void note(const QString& request) {
        const std::lock_guard lock(mutex_);
        asked_ << request;
    }
    static void destroyResource(wl_client* /*client*/, wl_resource* resource) {
        wl_resource_destroy(resource);
    }
    static void bindCompositor(wl_client* client, void* data, uint32_t version, uint32_t id) {
        wl_resource_set_implementation(
            wl_resource_create(client, &wl_compositor_interface, static_cast<int>(version), id),
            &CompositorImpl, data, nullptr);
    }
    static void createSurface(wl_client* client, wl_resource* compositor, uint32_t id) {
        wl_resource_set_implementation(wl_resource_create(client, &wl_surface_interface, 1, id),
                                       &SurfaceImpl, &self(compositor), nullptr);
    }
    static void createRegion(wl_client* /*client*/, wl_resource* /*compositor*/, uint32_t /*id*/) {}
    // The seat has no handlers and announces no capabilities: it is there to be named as an
    // argument of a token's serial, and the client must send it no requests.
    static void bindSeat(wl_client* client, void* data, uint32_t version, uint32_t id) {
        wl_resource_set_implementation(
            wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id), nullptr,
            data, nullptr);
    }
    static void bindActivation(wl_client* client, void* data, uint32_t version, uint32_t id) {
        wl_resource_set_implementation(
            wl_resource_create(client, &xdg_activation_v1_interface, static_cast<int>(version), id),
            &ActivationImpl, data, nullptr);
    }
    // The "token gone" note hangs on the destruction of the resource, not on the destroy request,
    // so it is also written when a client disconnects with a token still open.
    static void getToken(wl_client* client, wl_resource* activation, uint32_t id) {
        Compositor& compositor = self(activation);
        compositor.note(QStringLiteral("token"));
        wl_resource_set_implementation(
            wl_resource_create(client, &xdg_activation_token_v1_interface, 1, id), &TokenImpl,
            &compositor,
            [](wl_resource* token) { self(token).note(QStringLiteral("token gone")); });
    }
    // Writes down the token's text without checking that it was ever granted, which lets a test
    // hand over a made-up one such as launch-1. The surface's id is the same number on both ends
    // of the connection, so it can be compared with Client::surfaceId().
    static void activate(wl_client* /*client*/, wl_resource* activation, const char* token,
                         wl_resource* surface) {
        self(activation)
            .note(QStringLiteral("activate %1 on %2").arg(token).arg(wl_resource_get_id(surface)));
    }
    static void setSerial(wl_client* /*client*/, wl_resource* token, uint32_t serial,
                          wl_resource* /*seat*/) {
        self(token).note(QStringLiteral("serial %1").arg(serial));
    }
    static void setAppId(wl_client* /*client*/, wl_resource* token, const char* appId) {
        self(token).note(QStringLiteral("app %1").arg(appId));
    }
    static void setSurface(wl_client* /*client*/, wl_resource* token, wl_resource* surface) {
        self(token).note(QStringLiteral("surface %1").arg(wl_resource_get_id(surface)));
    }
    // Granting answers at once with a numbered token: the first commit gives granted-1, the second
    // granted-2. The count needs no lock, being used on the compositor's thread alone. Silent
    // writes the commit down and sends nothing, leaving the client to wait.
    static void commit(wl_client* /*client*/, wl_resource* token) {
        Compositor& compositor = self(token);
        compositor.note(QStringLiteral("commit"));
        if (compositor.activation_ == Activation::Granting)
            xdg_activation_token_v1_send_done(
                token, QByteArray("granted-" + QByteArray::number(++compositor.granted_)).data());
    }

    // These tables are matched by position: each slot must stand in the order of the protocol's
    // requests, or a request reaches the wrong handler.
    static constexpr struct wl_compositor_interface CompositorImpl { createSurface, createRegion };
    // Only destroy, the first request, has a handler. The client may create and destroy surfaces
    // but must not attach to or commit one.
    static constexpr struct wl_surface_interface SurfaceImpl {
        destroyResource, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr
    };
    static constexpr struct xdg_activation_v1_interface ActivationImpl {
        destroyResource, getToken, activate
    };
    static constexpr struct xdg_activation_token_v1_interface TokenImpl {
        setSerial, setAppId, setSurface, commit, destroyResource
    };

    const QString socket_;
    wl_display* display_;
    const Activation activation_;
    int granted_ = 0;
    mutable std::mutex mutex_;
    QStringList asked_;
    // Set by the test's thread and read by the compositor's, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The program's side: a connection, its surface and seat, and a thread that reads the
// connection and dispatches its default queue, as Qt's event thread does.
class Client {
public:
    // The first round trip brings in the globals, so compositor_ and seat_ are set before the
    // surface is created; the second returns once the compositor has handled that creation.
    explicit Client(const QString& socket)
        : display_(wl_display_connect(socket.toUtf8().constData())), wake_(::eventfd(0, 0)) {
        if (display_ == nullptr)
            qFatal("cannot connect to the test's compositor");
        // Static because libwayland keeps the pointer to the listener rather than a copy, and the
        // registry outlives this constructor.
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t /*version*/) {
                auto* self = static_cast<Client*>(data);
                if (std::strcmp(interface, wl_compositor_interface.name) == 0)
                    self->compositor_ = static_cast<wl_compositor*>(
                        wl_registry_bind(registry, name, &wl_compositor_interface, 1));
                else if (std::strcmp(interface, wl_seat_interface.name) == 0)
                    self->seat_ = static_cast<wl_seat*>(
                        wl_registry_bind(registry, name, &wl_seat_interface, 1));
            },
            [](void*, wl_registry*, uint32_t) {}};
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &listener, this);
        wl_display_roundtrip(display_);
        surface_ = wl_compositor_create_surface(compositor_);
        wl_display_roundtrip(display_);
        // Started only after the round trips, which dispatch the default queue themselves; from
        // here on that is the reader's work.
        reader_ = std::thread([this] { read(); });
    }
    // The reader sleeps in poll without a time limit, so setting stop_ is not enough: the write to
    // wake_ rouses it. Proxies are destroyed only after the join, when nothing dispatches events
    // to them, and before the disconnect, which frees the connection they belong to.
    ~Client() {
        stop_ = true;
        // An eventfd takes a whole eight-byte number, and one above zero makes it readable.
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        reader_.join();
        wl_surface_destroy(surface_);
        wl_seat_destroy(seat_);
        wl_compositor_destroy(compositor_);
        wl_registry_destroy(registry_);
        wl_display_disconnect(display_);
        ::close(wake_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    wl_display* display() const { return display_; }
    wl_surface* surface() const { return surface_; }
    wl_seat* seat() const { return seat_; }
    uint32_t surfaceId() const { return wl_proxy_get_id(reinterpret_cast<wl_proxy*>(surface_)); }

private:
    // Follows libwayland's protocol for several reading threads. Preparing fails while the default
    // queue still holds events, so those are dispatched first. Each successful prepare must end in
    // a read or a cancel: a reader that did neither would keep other threads waiting in their own
    // read.
    void read() {
        while (!stop_) {
            while (wl_display_prepare_read(display_) != 0)
                wl_display_dispatch_pending(display_);
            // Requests still buffered must leave before the sleep, or the answer that would end it
            // never comes.
            wl_display_flush(display_);
            pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) > 0 && (fds[0].revents & POLLIN) != 0 && !stop_)
                wl_display_read_events(display_);
            else
                wl_display_cancel_read(display_);
            // Reading only sorts events into their queues; this runs the handlers of the default
            // queue. Events of any other queue are left for whoever dispatches it.
            wl_display_dispatch_pending(display_);
        }
    }

    wl_display* display_;
    int wake_;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_surface* surface_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};
} // namespace

class WaylandActivationTest : public QObject {
    Q_OBJECT

private slots:
    void tokenGivenIsHandedOver();
    void ownTokenIsAskedForAndHandedOver_data();
    void ownTokenIsAskedForAndHandedOver();
    void silentCompositorHoldsUpNothing();
    void compositorWithoutActivation();

private:
    // One path serves every case, so a case's compositor must be gone before the next one starts.
    QString socket() const { return folder_.filePath(QStringLiteral("wayland-test")); }
    QTemporaryDir folder_;
};

// Locals are destroyed in reverse, here and in the other cases: the activation before the
// connection it uses, and the client before its compositor.
void WaylandActivationTest::tokenGivenIsHandedOver() {
    const Compositor compositor(socket(), Compositor::Activation::Granting);
    const Client client(socket());
    // Asked before the compositor has told its globals: sent once it has.
    WaylandActivation activation(client.display());
    activation.activate([&client] { return client.surface(); }, QStringLiteral("launch-1"));
    QTRY_COMPARE(compositor.asked(),
                 QStringList{QStringLiteral("activate launch-1 on %1").arg(client.surfaceId())});
    QVERIFY(activation.offered());
    // A window without a surface (hidden) sends nothing.
    activation.activate([] { return nullptr; }, QStringLiteral("launch-2"));
    // An absent request gives nothing to wait for, so the test allows time for a stray one to
    // arrive and then checks that the count is still 1.
    QTest::qWait(200);
    QCOMPARE(compositor.asked().size(), 1);
}

void WaylandActivationTest::ownTokenIsAskedForAndHandedOver_data() {
    QTest::addColumn<bool>("withLastInput");
    // The person asked for the window: the compositor judges by the last input.
    QTest::newRow("with the last input") << true;
    // Only the mark: the compositor has nothing to grant the focus by.
    QTest::newRow("without") << false;
}

void WaylandActivationTest::ownTokenIsAskedForAndHandedOver() {
    QFETCH(bool, withLastInput);
    const Compositor compositor(socket(), Compositor::Activation::Granting);
    const Client client(socket());
    WaylandActivation activation(client.display());
    const auto surface = [&client] { return client.surface(); };
    if (withLastInput)
        activation.requestActivation(surface, [&client] {
            // The 42 is arbitrary: setSerial writes down whatever number arrives.
            return WaylandActivation::Input{client.seat(), 42};
        });
    else
        activation.requestActivation(surface);
    const QString id = QString::number(client.surfaceId());
    // The list fixes the order as well. For surface 3 with an input it reads token, surface 3,
    // serial 42, commit, token gone, activate granted-1 on 3; without one, serial 42 drops out.
    QStringList expected{QStringLiteral("token"), QStringLiteral("surface ") + id};
    if (withLastInput)
        expected << QStringLiteral("serial 42");
    expected << QStringLiteral("commit") << QStringLiteral("token gone")
             << QStringLiteral("activate granted-1 on ") + id;
    QTRY_COMPARE(compositor.asked(), expected);
}

void WaylandActivationTest::silentCompositorHoldsUpNothing() {
    const Compositor compositor(socket(), Compositor::Activation::Silent);
    const Client client(socket());
    WaylandActivation activation(client.display());
    // Waits for the global first, so that the request below goes out at once and the times
    // measured cover only the wait for an answer.
    QTRY_VERIFY(activation.offered());
    int ticks = 0;
    QTimer tick;
    // The ticks come from the test thread's own event loop, so they stop if anything blocks it.
    connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
    tick.start(10);
    QElapsedTimer asking;
    asking.start();
    activation.requestActivation([&client] { return client.surface(); });
    // The call itself must return without waiting for the token.
    QVERIFY(asking.elapsed() < 50);
    // The window's thread goes on meanwhile, and the request is given up, never answered.
    QTRY_VERIFY_WITH_TIMEOUT(compositor.asked().contains(QStringLiteral("token gone")),
                             2 * WaylandActivation::AnswerTimeoutMs);
    QVERIFY(asking.elapsed() >= WaylandActivation::AnswerTimeoutMs);
    // Half the ideal number of 10 ms ticks, to allow for a busy machine: a timeout of 1000 ms
    // would need more than 50.
    QVERIFY(ticks > WaylandActivation::AnswerTimeoutMs / 10 / 2);
    QCOMPARE(
        compositor.asked(),
        (QStringList{QStringLiteral("token"), QStringLiteral("surface %1").arg(client.surfaceId()),
                     QStringLiteral("commit"), QStringLiteral("token gone")}));
}

void WaylandActivationTest::compositorWithoutActivation() {
    const Compositor compositor(socket(), Compositor::Activation::None);
    const Client client(socket());
    WaylandActivation activation(client.display());
    const auto surface = [&client] { return client.surface(); };
    activation.activate(surface, QStringLiteral("launch-1"));
    activation.requestActivation(surface);
    // Time for requests that should not come; creating the surface is not written down, so the
    // list stays empty.
    QTest::qWait(300);
    QVERIFY(!activation.offered());
    QVERIFY(compositor.asked().isEmpty());
}

// Runs on a QCoreApplication, so the event loop and timers work without a display.
QTEST_GUILESS_MAIN(WaylandActivationTest)
#include "tst_waylandactivation.moc"

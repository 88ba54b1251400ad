// The signals that would end the program end the event loop in order, with status 0, also from
// inside a modal dialog; one the program was started with ignored stays ignored; an exit()
// from inside is announced before the process ends.
#include "app/TerminationSignals.h"

#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

class TerminationSignalsTest : public QObject {
    Q_OBJECT

private slots:
    void endsTheEventLoop_data();
    void endsTheEventLoop();
    void ignoredStaysIgnored();
    void inheritedActionComesBack();
    void exitIsAnnounced();
};

void TerminationSignalsTest::endsTheEventLoop_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("underDialog");
    QTest::newRow("SIGTERM") << SIGTERM << false;
    QTest::newRow("SIGINT") << SIGINT << false;
    QTest::newRow("SIGHUP") << SIGHUP << false;
    QTest::newRow("SIGQUIT") << SIGQUIT << false;
    QTest::newRow("SIGUSR1") << SIGUSR1 << false;
    QTest::newRow("SIGUSR2") << SIGUSR2 << false;
    QTest::newRow("SIGALRM") << SIGALRM << false;
    QTest::newRow("SIGTERM under a modal dialog") << SIGTERM << true;
}

void TerminationSignalsTest::endsTheEventLoop() {
    QFETCH(int, signalNumber);
    QFETCH(bool, underDialog);
    TerminationSignals termination;
    QSignalSpy received(&termination, &TerminationSignals::received);
    bool dialogEnded = !underDialog;
    QTimer::singleShot(0, [&] {
        if (!underDialog) {
            std::raise(signalNumber);
            return;
        }
        QMessageBox box(QMessageBox::Information, QStringLiteral("t"), QStringLiteral("t"));
        QTimer::singleShot(50, [signalNumber] { std::raise(signalNumber); });
        box.exec();
        dialogEnded = true;
    });
    // A loop that the signal failed to end fails the test instead of hanging it.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(10000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(dialogEnded);
    QVERIFY(termination.ending());
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.front().front().toInt(), signalNumber);
}

void TerminationSignalsTest::ignoredStaysIgnored() {
    // As nohup starts a program.
    std::signal(SIGHUP, SIG_IGN);
    {
        const TerminationSignals termination;
        QSignalSpy received(&termination, &TerminationSignals::received);
        std::raise(SIGHUP);
        QTest::qWait(100);
        QVERIFY(received.isEmpty());
        QVERIFY(!termination.ending());
    }
    struct sigaction action {};
    QCOMPARE(::sigaction(SIGHUP, nullptr, &action), 0);
    QVERIFY(action.sa_handler == SIG_IGN);
    std::signal(SIGHUP, SIG_DFL);
}

void TerminationSignalsTest::inheritedActionComesBack() {
    const std::array handled{SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};
    std::array<struct sigaction, handled.size()> before{};
    for (std::size_t i = 0; i < handled.size(); ++i)
        QCOMPARE(::sigaction(handled[i], nullptr, &before[i]), 0);
    {
        const TerminationSignals termination;
        struct sigaction during {};
        QCOMPARE(::sigaction(SIGUSR1, nullptr, &during), 0);
        QVERIFY(during.sa_handler != before[4].sa_handler);
    }
    for (std::size_t i = 0; i < handled.size(); ++i) {
        struct sigaction after {};
        QCOMPARE(::sigaction(handled[i], nullptr, &after), 0);
        QVERIFY(after.sa_handler == before[i].sa_handler);
    }
}

void TerminationSignalsTest::exitIsAnnounced() {
    // In a child, which exit() ends as Qt's X11 plugin ends the program when the display goes.
    std::array<int, 2> pipe{};
    QCOMPARE(::pipe(pipe.data()), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(pipe[0]);
        const TerminationSignals termination;
        connect(&termination, &TerminationSignals::received, [&pipe](int signalNumber) {
            const char said = signalNumber == 0 ? 'x' : 's';
            [[maybe_unused]] const ssize_t written = ::write(pipe[1], &said, 1);
        });
        // Qt's own warnings while exit() takes it down go to standard error: Qt Test's logger
        // is gone by then (Qt 6.8 warns there), and its handler would crash the child.
        qInstallMessageHandler(nullptr);
        std::exit(1);
    }
    ::close(pipe[1]);
    char said = 0;
    const ssize_t read = ::read(pipe[0], &said, 1);
    ::close(pipe[0]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QCOMPARE(read, 1);
    QCOMPARE(said, 'x');
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

QTEST_MAIN(TerminationSignalsTest)
#include "tst_terminationsignals.moc"

// SIGTERM, SIGINT and SIGHUP end the event loop in order, with status 0, also from inside a
// modal dialog.
#include "app/TerminationSignals.h"

#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <csignal>

class TerminationSignalsTest : public QObject {
    Q_OBJECT

private slots:
    void endsTheEventLoop_data();
    void endsTheEventLoop();
    void defaultActionComesBack();
};

void TerminationSignalsTest::endsTheEventLoop_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("underDialog");
    QTest::newRow("SIGTERM") << SIGTERM << false;
    QTest::newRow("SIGINT") << SIGINT << false;
    QTest::newRow("SIGHUP") << SIGHUP << false;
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

void TerminationSignalsTest::defaultActionComesBack() {
    { const TerminationSignals termination; }
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction action {};
        QCOMPARE(::sigaction(signalNumber, nullptr, &action), 0);
        QVERIFY(action.sa_handler == SIG_DFL);
    }
}

QTEST_MAIN(TerminationSignalsTest)
#include "tst_terminationsignals.moc"

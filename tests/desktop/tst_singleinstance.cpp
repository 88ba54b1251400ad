// One copy per user: a second start reaches the first, which shows its window; a socket left
// by a killed copy is replaced.
#include "desktop/SingleInstance.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class SingleInstanceTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void nameHoldsTheUserAndTheRuntimeFolder();
    void secondStartAsksTheFirst();
    void staleSocketIsReplaced();

private:
    std::unique_ptr<QTemporaryDir> runtime_;
};

void SingleInstanceTest::init() {
    // Each test its own runtime folder, as each session has its own.
    runtime_ = std::make_unique<QTemporaryDir>();
    qputenv("XDG_RUNTIME_DIR", runtime_->path().toLocal8Bit());
}

void SingleInstanceTest::nameHoldsTheUserAndTheRuntimeFolder() {
    const QString name = SingleInstance::socketName();
    QCOMPARE(QFileInfo(name).absolutePath(), runtime_->path());
    QVERIFY2(QFileInfo(name).fileName().contains(QString::number(::getuid())), qPrintable(name));
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(SingleInstance::socketName(), QStringLiteral("vexmorn-alarm-%1").arg(::getuid()));
}

void SingleInstanceTest::secondStartAsksTheFirst() {
    auto first = std::make_unique<SingleInstance>();
    QSignalSpy shown(first.get(), &SingleInstance::showRequested);
    QVERIFY(first->claim());
    QVERIFY(QFileInfo::exists(SingleInstance::socketName()));

    SingleInstance second;
    QVERIFY(!second.claim());
    QTRY_COMPARE(shown.size(), 1);

    // Once the first has ended, the next start is the only copy again.
    first.reset();
    SingleInstance third;
    QVERIFY(third.claim());
}

void SingleInstanceTest::staleSocketIsReplaced() {
    // A socket file with nobody listening, as a killed copy leaves it.
    const QByteArray path = QFile::encodeName(SingleInstance::socketName());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QVERIFY(static_cast<size_t>(path.size()) < sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    QCOMPARE(::listen(fd, 1), 0);
    ::close(fd);
    QVERIFY(QFileInfo::exists(SingleInstance::socketName()));

    SingleInstance instance;
    QSignalSpy shown(&instance, &SingleInstance::showRequested);
    QVERIFY(instance.claim());
    SingleInstance second;
    QVERIFY(!second.claim());
    QTRY_COMPARE(shown.size(), 1);
}

QTEST_MAIN(SingleInstanceTest)
#include "tst_singleinstance.moc"

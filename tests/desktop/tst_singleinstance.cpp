// One copy per user: a lock in a private folder decides, and a second start reaches the first,
// which answers it. Nothing in the socket's way, and no folder that is not the user's own, lets
// two copies run.
#include "desktop/SingleInstance.h"

#include "desktop/LaunchToken.h"

#include <QtTest>
#include <chrono>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
struct SecondStart {
    bool only;
    QString answer;
};

// A second start on a thread of its own, so that the first can answer on this one, with the
// token its launcher gave it.
std::future<SecondStart> StartSecond(const QString& token = {}) {
    return std::async(std::launch::async, [token] {
        SingleInstance second;
        const bool only = second.claim(token);
        return SecondStart{only, second.answer()};
    });
}

bool Ready(const std::future<SecondStart>& start) {
    return start.wait_for(0s) == std::future_status::ready;
}

// A socket at `path` that listens and never accepts; its descriptor, to close.
int SilentSocket(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool Private(const QString& folder) {
    struct stat status {};
    return ::lstat(QFile::encodeName(folder).constData(), &status) == 0 &&
           S_ISDIR(status.st_mode) && status.st_uid == ::getuid() &&
           (status.st_mode & 07777) == 0700;
}
} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void runtimeFolderHoldsLockAndSocket();
    void secondStartIsAnswered();
    void oneCopyWhatever_data();
    void oneCopyWhatever();
    void silentCopyIsNotAnsweredFor();
    void overLongRequestIsDropped();

private:
    // The temporary folder the test was started with; each test sets its own.
    QString outerTemporary_;
    std::unique_ptr<QTemporaryDir> base_;
    QString runtime_;
};

void SingleInstanceTest::initTestCase() {
    outerTemporary_ = QDir::tempPath();
}

void SingleInstanceTest::init() {
    // Each test its own runtime, temporary and cache folders, as each session has its own.
    base_ = std::make_unique<QTemporaryDir>(
        QDir(outerTemporary_).filePath(QStringLiteral("vexmorn-test-XXXXXX")));
    const QDir base(base_->path());
    runtime_ = base.filePath(QStringLiteral("runtime"));
    QVERIFY(base.mkdir(QStringLiteral("runtime")) && base.mkdir(QStringLiteral("tmp")));
    QVERIFY(
        QFile::setPermissions(runtime_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_));
    qputenv("TMPDIR", QFile::encodeName(base.filePath(QStringLiteral("tmp"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(base.filePath(QStringLiteral("cache"))));
    qunsetenv("XDG_ACTIVATION_TOKEN");
    qunsetenv("DESKTOP_STARTUP_ID");
}

void SingleInstanceTest::runtimeFolderHoldsLockAndSocket() {
    QCOMPARE(SingleInstance::folder(), runtime_);
    SingleInstance first;
    QVERIFY(first.claim());
    QVERIFY(QFileInfo(SingleInstance::lockPath()).isFile());
    QCOMPARE(QFileInfo(SingleInstance::socketPath()).absolutePath(), runtime_);
    QVERIFY(QFileInfo::exists(SingleInstance::socketPath()));
}

void SingleInstanceTest::secondStartIsAnswered() {
    auto first = std::make_unique<SingleInstance>();
    QStringList tokens;
    // The answer comes once the desktop has answered, after the request's own handling.
    first->setShowHandler([&tokens](const QString& token, const SingleInstance::Reply& reply) {
        tokens.append(token);
        QTimer::singleShot(100, [reply] { reply(QStringLiteral("showed it")); });
    });
    QVERIFY(first->claim());

    // Launchers hand their activation token over in the environment, which the start takes
    // it out of, Wayland's before X11's.
    const QList<QList<QByteArray>> launches = {{"XDG_ACTIVATION_TOKEN"},
                                               {"DESKTOP_STARTUP_ID"},
                                               {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}};
    for (const QList<QByteArray>& variables : launches) {
        for (const QByteArray& variable : variables)
            qputenv(variable.constData(), " token-of-" + variable + '\n');
        const LaunchToken launch = LaunchToken::Take();
        for (const QByteArray& variable : variables)
            QVERIFY(!qEnvironmentVariableIsSet(variable.constData()));
        std::future<SecondStart> second = StartSecond(launch.forRunningCopy());
        QTRY_VERIFY(Ready(second));
        const SecondStart result = second.get();
        QVERIFY(!result.only);
        QCOMPARE(result.answer, QStringLiteral("showed it"));
    }
    QCOMPARE(tokens, QStringList({QStringLiteral("token-of-XDG_ACTIVATION_TOKEN"),
                                  QStringLiteral("token-of-DESKTOP_STARTUP_ID"),
                                  QStringLiteral("token-of-XDG_ACTIVATION_TOKEN")}));

    // Once the first has ended, the next start is the only copy again.
    first.reset();
    SingleInstance third;
    QVERIFY(third.claim());
}

void SingleInstanceTest::oneCopyWhatever_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("answered");
    // At the socket's name, as a killed copy or a careless hand leaves it.
    QTest::newRow("dead socket") << "dead socket" << true;
    QTest::newRow("silent socket") << "silent socket" << true;
    QTest::newRow("empty folder") << "empty folder" << true;
    // Cannot be cleared: the first copy runs without the socket, the lock still decides.
    QTest::newRow("folder with a file") << "folder with a file" << false;
    // Runtime folders that cannot be used.
    QTest::newRow("runtime not writable") << "runtime not writable" << true;
    QTest::newRow("runtime open to others") << "runtime open to others" << true;
    QTest::newRow("runtime too long") << "runtime too long" << true;
    QTest::newRow("runtime unset") << "runtime unset" << true;
    QTest::newRow("other user's temporary folder") << "other user's temporary folder" << true;
    // At the lock's name: not cleared away, the next folder holds the lock.
    QTest::newRow("lock a link") << "lock a link" << true;
    QTest::newRow("lock a folder") << "lock a folder" << true;
}

void SingleInstanceTest::oneCopyWhatever() {
    QFETCH(QString, situation);
    QFETCH(bool, answered);
    const QString socket = SingleInstance::socketPath();
    int silent = -1;
    if (situation == QLatin1String("dead socket")) {
        ::close(SilentSocket(socket));
    } else if (situation == QLatin1String("silent socket")) {
        silent = SilentSocket(socket);
        QVERIFY(silent >= 0);
    } else if (situation == QLatin1String("empty folder")) {
        QVERIFY(QDir().mkdir(socket));
    } else if (situation == QLatin1String("folder with a file")) {
        QVERIFY(QDir().mkdir(socket));
        QFile file(QDir(socket).filePath(QStringLiteral("keep")));
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (situation == QLatin1String("runtime not writable")) {
        QVERIFY(QFile::setPermissions(runtime_, QFile::ReadOwner | QFile::ExeOwner));
    } else if (situation == QLatin1String("runtime open to others")) {
        QVERIFY(::chmod(QFile::encodeName(runtime_).constData(), 0755) == 0);
    } else if (situation == QLatin1String("runtime too long")) {
        const QString longer = QDir(runtime_).filePath(QString(100, u'r'));
        QVERIFY(QDir().mkdir(longer));
        QVERIFY(::chmod(QFile::encodeName(longer).constData(), 0700) == 0);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(longer));
    } else if (situation == QLatin1String("runtime unset")) {
        qunsetenv("XDG_RUNTIME_DIR");
    } else if (situation == QLatin1String("other user's temporary folder")) {
        if (::getuid() != 0)
            QSKIP("needs root to give a folder to another user");
        qunsetenv("XDG_RUNTIME_DIR");
        const QString taken = QDir(QDir::tempPath()).filePath(QStringLiteral("vexmorn-alarm-0"));
        QVERIFY(::mkdir(QFile::encodeName(taken).constData(), 0700) == 0);
        QVERIFY(::chown(QFile::encodeName(taken).constData(), 65534, 65534) == 0);
        QVERIFY(SingleInstance::folder() != taken);
    } else if (situation == QLatin1String("lock a link")) {
        const QString target = QDir(base_->path()).filePath(QStringLiteral("elsewhere"));
        QVERIFY(QFile::link(target, SingleInstance::lockPath()));
    } else if (situation == QLatin1String("lock a folder")) {
        QVERIFY(QDir().mkdir(SingleInstance::lockPath()));
    }
    const QString folder = SingleInstance::folder();
    QVERIFY2(Private(folder), qPrintable(folder));

    SingleInstance first;
    first.setShowHandler(
        [](const QString&, const SingleInstance::Reply& reply) { reply(QStringLiteral("here")); });
    QVERIFY(first.claim());
    std::future<SecondStart> second = StartSecond();
    QTRY_VERIFY_WITH_TIMEOUT(Ready(second), 10000);
    const SecondStart result = second.get();
    QVERIFY(!result.only);
    QCOMPARE(result.answer, answered ? QStringLiteral("here") : QString());
    if (silent >= 0)
        ::close(silent);
    QFile::setPermissions(runtime_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void SingleInstanceTest::silentCopyIsNotAnsweredFor() {
    // The first copy's thread is busy (here: with the second start itself) and cannot answer.
    SingleInstance first;
    first.setShowHandler(
        [](const QString&, const SingleInstance::Reply& reply) { reply(QStringLiteral("here")); });
    QVERIFY(first.claim());
    SingleInstance second;
    QVERIFY(!second.claim());
    QVERIFY(second.answer().isEmpty());
}

void SingleInstanceTest::overLongRequestIsDropped() {
    SingleInstance first;
    QStringList tokens;
    first.setShowHandler([&tokens](const QString& token, const SingleInstance::Reply& reply) {
        tokens.append(token);
        reply(QStringLiteral("here"));
    });
    QVERIFY(first.claim());

    // A 20 MB line, from a thread of its own so that the first copy can read on this one. The
    // first copy hangs up long before the end.
    const QByteArray name = QFile::encodeName(SingleInstance::socketPath());
    std::future<qint64> flood = std::async(std::launch::async, [name] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(name.begin(), name.end(), address.sun_path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return qint64{-1};
        }
        const QByteArray line = QByteArray(20 * 1024 * 1024, 'x') + '\n';
        qint64 sent = 0;
        while (sent < line.size()) {
            const ssize_t written =
                ::send(fd, line.constData() + sent, static_cast<std::size_t>(line.size() - sent),
                       MSG_NOSIGNAL);
            if (written <= 0)
                break;
            sent += written;
        }
        ::close(fd);
        return sent;
    });
    QTRY_VERIFY_WITH_TIMEOUT(flood.wait_for(0s) == std::future_status::ready, 20000);
    const qint64 sent = flood.get();
    QVERIFY(sent >= 0);
    QVERIFY2(sent < 20 * 1024 * 1024, qPrintable(QString::number(sent)));
    QVERIFY(tokens.isEmpty());

    // It still answers a proper second start.
    std::future<SecondStart> second = StartSecond();
    QTRY_VERIFY(Ready(second));
    const SecondStart result = second.get();
    QVERIFY(!result.only);
    QCOMPARE(result.answer, QStringLiteral("here"));
    QCOMPARE(tokens, QStringList{QString()});
}

QTEST_MAIN(SingleInstanceTest)
#include "tst_singleinstance.moc"

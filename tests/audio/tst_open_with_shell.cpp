#include "audio/AlsaBackend.h"

#include <QDesktopServices>
#include <QTest>
#include <QUrl>

// Stands in for the desktop's file associations.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }
};

class TestOpenWithShell : public QObject {
    Q_OBJECT

private slots:
    void init() { QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder_, "open"); }
    void cleanup() {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        recorder_.opened.clear();
    }

    void opensTheFileItself_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("opens");
        QTest::newRow("plain") << "/home/user/alarm notes.txt" << 1;
        QTest::newRow("shell characters") << "/tmp/a;touch x.mp3" << 1;
        QTest::newRow("quotes and dollar") << "/tmp/it's $HOME `id`.wav" << 1;
        QTest::newRow("empty") << "" << 0;
    }

    void opensTheFileItself() {
        QFETCH(QString, name);
        QFETCH(int, opens);
        AlsaBackend backend;
        backend.OpenWithShell(name);
        QCOMPARE(recorder_.opened.size(), opens);
        if (opens > 0) {
            QCOMPARE(recorder_.opened.front(), QUrl::fromLocalFile(name));
            QVERIFY(recorder_.opened.front().isLocalFile());
            QCOMPARE(recorder_.opened.front().toLocalFile(), name);
        }
    }

private:
    UrlRecorder recorder_;
};

QTEST_MAIN(TestOpenWithShell)
#include "tst_open_with_shell.moc"

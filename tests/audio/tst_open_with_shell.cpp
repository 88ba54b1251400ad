#include "audio/OpenFile.h"

#include <QDesktopServices>
#include <QFile>
#include <QTemporaryDir>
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
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("exists");
        QTest::newRow("plain") << "alarm notes.txt" << true;
        QTest::newRow("shell characters") << "a;touch x.mp3" << true;
        QTest::newRow("quotes and dollar") << "it's $HOME `id`.wav" << true;
        QTest::newRow("gone") << "gone.mp3" << false;
    }

    void opensTheFileItself() {
        QFETCH(QString, fileName);
        QFETCH(bool, exists);
        const QString name = folder_.filePath(fileName);
        if (exists) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QCOMPARE(openLocalFile(name), exists);
        const int opens = exists ? 1 : 0;
        QCOMPARE(recorder_.opened.size(), opens);
        if (opens > 0) {
            QCOMPARE(recorder_.opened.front(), QUrl::fromLocalFile(name));
            QVERIFY(recorder_.opened.front().isLocalFile());
            QCOMPARE(recorder_.opened.front().toLocalFile(), name);
        }
    }

    void emptyNameOpensNothing() {
        QVERIFY(!openLocalFile(QString()));
        QVERIFY(recorder_.opened.isEmpty());
    }

private:
    UrlRecorder recorder_;
    QTemporaryDir folder_;
};

QTEST_MAIN(TestOpenWithShell)
#include "tst_open_with_shell.moc"

// The application object in the test process: identity, the proxy switch and
// the shared network manager, the seed copy, credential reuse, the main-window
// list, and the hand-over from a second, real lumaview process.
#include "shell/BrowserApplication.h"
#include "ShellTestSupport.h"
#include "shell/BrowserMainWindow.h"
#include "shell/ProxyHolder.h"
#include "shell/TabWidget.h"
#include "shell/WebView.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebEngineProfile>
#include <QtTest>

namespace {

BrowserApplication* app()
{
    return BrowserApplication::instance();
}

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QString decoded(const QUrl& url)
{
    return QUrl::fromPercentEncoding(url.toEncoded());
}

QString seedDestination()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/Pepper Data/Shockwave Flash/WritableRoot/#SharedObjects/2N8VG4TE");
}

} // namespace

class BrowserApplicationTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void identity();
    void proxyRunsAndSharedManagerUsesIt();
    void copyDirectoryTree();
    void seedCopiedOnce();
    void credentialKeys();
    void proxyCredentialsReusedOnlyForTheSameKey();
    void mainWindowListNewestFirstAndPruned();
    void secondInstanceHandsItsUrlOver_data();
    void secondInstanceHandsItsUrlOver();
};

void BrowserApplicationTest::initTestCase()
{
    // postLaunch is the first thing the event loop runs.
    QTest::qWait(0);
    QTRY_VERIFY(QDir(seedDestination()).exists());
}

void BrowserApplicationTest::identity()
{
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("lumaview.example.org"));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("client"));
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("0.1"));
    QCOMPARE(BrowserApplication::instanceServerName(),
        QStringLiteral("client") + QString::fromLatin1(qVersion()).remove(QLatin1Char('.'))
            + QStringLiteral("webengine"));
    if (QLatin1String(qVersion()) == QLatin1String("5.15.8"))
        QCOMPARE(BrowserApplication::instanceServerName(), QStringLiteral("client5158webengine"));
    QVERIFY(app()->ownsInstanceServer());
    QVERIFY(app()->fallbackIcon().availableSizes().contains(QSize(32, 32)));
}

void BrowserApplicationTest::proxyRunsAndSharedManagerUsesIt()
{
    const ProxyHolder& holder = ProxyHolder::instance();
    QVERIFY(holder.enabled);
    QVERIFY(holder.port() > 0);
    QVERIFY(holder.port() != 28080); // the test override lets the system choose

    const QNetworkProxy proxy = app()->sharedNetworkManager()->proxy();
    QCOMPARE(proxy.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(proxy.hostName(), QStringLiteral("127.0.0.1"));
    QCOMPARE(int(proxy.port()), holder.port());

    // A fetch through the shared manager reaches a loopback origin through
    // the proxy, which marks the request it forwards.
    QTcpServer origin;
    QVERIFY(origin.listen(QHostAddress::LocalHost, 0));
    QByteArray request;
    connect(&origin, &QTcpServer::newConnection, this, [&] {
        QTcpSocket* socket = origin.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket, [&request, socket] {
            request += socket->readAll();
            if (request.contains("\r\n\r\n")) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
                socket->disconnectFromHost();
            }
        });
    });
    QNetworkReply* reply = app()->sharedNetworkManager()->get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/icon.png").arg(origin.serverPort()))));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 15000);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray("hello"));
    QVERIFY2(request.contains("X-Ncm-Proxy:"), request.constData());
    reply->deleteLater();
}

void BrowserApplicationTest::copyDirectoryTree()
{
    QTemporaryDir dir;
    const QString from = dir.filePath(QStringLiteral("from"));
    const QString to = dir.filePath(QStringLiteral("to"));
    QVERIFY(!BrowserApplication::copyDirectoryTree(from, to, true)); // no source

    writeFile(from + "/top.sol", "top");
    writeFile(from + "/.hidden", "hidden");
    writeFile(from + "/a/b/deep.sol", "deep");
    QDir().mkpath(from + "/empty");
    writeFile(to + "/top.sol", "kept"); // an existing file is not replaced
    QFile::setPermissions(to + "/top.sol", QFile::ReadOwner);

    QVERIFY(BrowserApplication::copyDirectoryTree(from, to, true));
    QFile kept(to + "/top.sol");
    QVERIFY(kept.open(QIODevice::ReadOnly)); // still readable after write was granted
    QCOMPARE(kept.readAll(), QByteArray("kept"));
    QVERIFY(QFile::permissions(to + "/top.sol") & QFile::WriteOwner);
    QVERIFY(QFile::exists(to + "/.hidden"));
    QFile deep(to + "/a/b/deep.sol");
    QVERIFY(deep.open(QIODevice::ReadOnly));
    QCOMPARE(deep.readAll(), QByteArray("deep"));
    QVERIFY(QDir(to + "/empty").exists());
}

void BrowserApplicationTest::seedCopiedOnce()
{
    const QString destination = seedDestination();
    QVERIFY(QFile::exists(destination + "/settings.sol"));
    QVERIFY(QFile::exists(destination + "/site/lesson.sol"));
    QCOMPARE(QWebEngineProfile::defaultProfile()->persistentStoragePath(),
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    QCOMPARE(QWebEngineProfile::defaultProfile()->persistentCookiesPolicy(),
        QWebEngineProfile::AllowPersistentCookies);

    // The destination exists now: applying the settings again copies nothing.
    QVERIFY(QFile::remove(destination + "/settings.sol"));
    app()->applyWebEngineSettings();
    QVERIFY(!QFile::exists(destination + "/settings.sol"));
}

void BrowserApplicationTest::credentialKeys()
{
    QCOMPARE(BrowserApplication::credentialKey(
                 QUrl("http://ann:secret@lessons.example.org:8080/a/b?x=1"), QStringLiteral("Staff")),
        QByteArray("auth:http://ann@lessons.example.org:8080#Staff"));
    QCOMPARE(BrowserApplication::proxyCredentialKey("bob", "127.0.0.1:3128", "Proxy realm"),
        QByteArray("auth:proxy-http://bob@127.0.0.1:3128#Proxy%20realm"));
    // Every part of the proxy key tells proxies apart.
    const QByteArray base = BrowserApplication::proxyCredentialKey("bob", "127.0.0.1:3128", "r");
    QVERIFY(base != BrowserApplication::proxyCredentialKey("bob", "127.0.0.1:8080", "r"));
    QVERIFY(base != BrowserApplication::proxyCredentialKey("bob", "127.0.0.2:3128", "r"));
    QVERIFY(base != BrowserApplication::proxyCredentialKey("eve", "127.0.0.1:3128", "r"));
    QVERIFY(base != BrowserApplication::proxyCredentialKey("bob", "127.0.0.1:3128", "s"));
}

void BrowserApplicationTest::proxyCredentialsReusedOnlyForTheSameKey()
{
    QAuthenticator remembered;
    remembered.setUser(QStringLiteral("bob"));
    remembered.setPassword(QStringLiteral("pw"));
    remembered.setOption(QStringLiteral("key"),
        BrowserApplication::proxyCredentialKey("bob", "127.0.0.1:3128", "Proxy realm"));
    app()->rememberProxyAuthenticator(remembered);

    QAuthenticator same;
    same.setRealm(QStringLiteral("Proxy realm"));
    app()->proxyAuthenticationRequired(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 3128, QStringLiteral("bob")), &same);
    QCOMPARE(same.password(), QStringLiteral("pw"));

    QAuthenticator otherPort;
    otherPort.setRealm(QStringLiteral("Proxy realm"));
    app()->proxyAuthenticationRequired(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 8080, QStringLiteral("bob")), &otherPort);
    QVERIFY(otherPort.password().isEmpty());
}

void BrowserApplicationTest::mainWindowListNewestFirstAndPruned()
{
    QPointer<BrowserMainWindow> first = app()->newMainWindow();
    QPointer<BrowserMainWindow> second = app()->newMainWindow();
    QCOMPARE(app()->allMainWindows().mid(0, 2), (QList<BrowserMainWindow*> { second, first }));
    QCOMPARE(app()->currentMainWindow(), second.data());
    QVERIFY(second->isVisible());
    QCOMPARE(second->windowTitle(), QStringLiteral("lumaview.example.org"));
    QCOMPARE(second->tabWidget()->count(), 1); // the placeholder

    second->close();
    QTRY_VERIFY(second.isNull());
    QCOMPARE(app()->currentMainWindow(), first.data());
    first->close();
    QTRY_VERIFY(first.isNull());
    QVERIFY(app()->allMainWindows().isEmpty());
}

void BrowserApplicationTest::secondInstanceHandsItsUrlOver_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("openLinksIn");
    QTest::addColumn<QString>("opened"); // empty: nothing opened
    QTest::addColumn<bool>("newWindow");

    const QString lesson = QStringLiteral("data:text/html,<title>Lesson</title>");
    QTest::newRow("URL in a new tab") << QStringList { lesson } << 0 << lesson << false;
    QTest::newRow("URL in a new window") << QStringList { lesson } << 1 << lesson << true;
    QTest::newRow("cut at white space") << QStringList { lesson + " and more" } << 0 << lesson << false;
    QTest::newRow("no URL") << QStringList {} << 0 << QString() << false;
    QTest::newRow("invalid URL") << QStringList { QString() } << 0 << QString() << false;
}

void BrowserApplicationTest::secondInstanceHandsItsUrlOver()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, openLinksIn);
    QFETCH(QString, opened);
    QFETCH(bool, newWindow);

    {
        QSettings settings;
        settings.setValue(QStringLiteral("general/openLinksIn"), openLinksIn);
    }
    BrowserMainWindow* window = app()->currentMainWindow();
    const int windowsBefore = app()->allMainWindows().size();
    const int tabsBefore = window->tabWidget()->count();

    // The second process is the real client; it finds this process's
    // instance server in the same temp folder.
    QProcess second;
    second.start(QStringLiteral(LUMAVIEW_BINARY), arguments);
    QVERIFY(second.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 20000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(!second.readAllStandardOutput().contains("port =")); // it never started a proxy

    if (opened.isEmpty()) {
        QTest::qWait(300);
        QCOMPARE(app()->allMainWindows().size(), windowsBefore);
        QCOMPARE(window->tabWidget()->count(), tabsBefore);
        return;
    }
    if (newWindow) {
        QTRY_COMPARE(app()->allMainWindows().size(), windowsBefore + 1);
        BrowserMainWindow* created = app()->currentMainWindow();
        QVERIFY(created != window);
        QTRY_COMPARE(decoded(created->currentTab()->url()), opened);
        QCOMPARE(window->tabWidget()->count(), tabsBefore);
        created->close();
    } else {
        QTRY_COMPARE(window->tabWidget()->count(), tabsBefore + 1);
        QCOMPARE(app()->allMainWindows().size(), windowsBefore);
        QTRY_COMPARE(decoded(window->currentTab()->url()), opened);
        QTRY_COMPARE(window->windowTitle(), QStringLiteral("Lesson - lumaview.example.org"));
    }
}

int runBrowserApplicationTest(int argc, char** argv)
{
    BrowserApplicationTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "BrowserApplicationTest.moc"

#pragma once
// A loopback web origin, plain or HTTPS (self-signed), keeping request heads (not /favicon.ico). It
// answers /auth/ only the pupil (realm "Lessons <b>"); *.png a red square; *.bin its page as an
// attachment; other paths their page, else a teal page titled after the path ("/handed": "Handed");
// /endless/ a PNG that never ends (1 MiB ahead, 256 MiB at most). Nothing may be cached.
#include <QBuffer>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>

class LoopbackOrigin : public QObject {
public:
    static QByteArray credentials() { return "Basic " + QByteArray("pupil:secret").toBase64(); }
    static QByteArray png(const QColor& colour)
    {
        QImage image(16, 16, QImage::Format_RGB32);
        image.fill(colour);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }

    explicit LoopbackOrigin(const QString& host = QStringLiteral("127.0.0.1"), bool tls = false)
        : m_host(host)
    {
        m_server.tls = tls;
        m_server.listen(
            QHostAddress(host == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : host), 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
    }
    QString url(const QString& path) const
    {
        return QStringLiteral("%1://%2:%3/%4")
            .arg(m_server.tls ? QStringLiteral("https") : QStringLiteral("http"), m_host)
            .arg(m_server.serverPort())
            .arg(path);
    }
    // Requests for the path whose heads contain every text.
    int count(const QByteArray& path, const QList<QByteArray>& texts = {}) const
    {
        return std::count_if(heads.begin(), heads.end(), [&](const QByteArray& head) {
            return head.startsWith("GET " + path + " ")
                && std::all_of(
                    texts.begin(), texts.end(), [&](const QByteArray& text) { return head.contains(text); });
        });
    }
    // The held rest goes out, and later requests get it whole.
    void release(const QByteArray& path)
    {
        cut.remove(path);
        for (const Held& held : m_held) {
            if (held.path == path && held.socket) {
                held.socket->write(held.rest);
                held.socket->disconnectFromHost();
            }
        }
    }

    QList<QByteArray> heads;
    QHash<QByteArray, QByteArray> pages;
    QHash<QByteArray, QByteArray> dispositions;
    // n > 0 sends n bytes of the body and holds the rest until release(); n < 0 sends -n and closes.
    QHash<QByteArray, qint64> cut;
    qint64 endlessSent = 0;
    bool endlessClosed = false;

private:
    // For 127.0.0.1 to 127.0.0.4, valid for a century.
    class Server : public QTcpServer {
    public:
        bool tls = false;

    protected:
        void incomingConnection(qintptr descriptor) override
        {
            if (!tls) {
                QTcpServer::incomingConnection(descriptor);
                return;
            }
            auto* socket = new QSslSocket(this);
            socket->setSocketDescriptor(descriptor);
            socket->setLocalCertificate(QSslCertificate(Certificate));
            socket->setPrivateKey(QSslKey(Key, QSsl::Ec));
            addPendingConnection(socket);
            socket->startServerEncryption();
        }

    private:
        static constexpr char Certificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBojCCAUigAwIBAgIUcc4CpdqmqG5wpA2on+VySAh8h90wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIwNzEzNTY1NFoYDzIxMjYxMTEz
MTM1NjU0WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAATBiCjuozdy/3AqkhzgA1E+zdvSj2Zvenybm5l0J7v1qY5+8ZffSwO+
h6qM9DrYaE9dmC5OhumSRF3UbU936MKQo3YwdDAdBgNVHQ4EFgQUUJWaHMEGjhQK
Xzb/oNOt+LSN+AYwHwYDVR0jBBgwFoAUUJWaHMEGjhQKXzb/oNOt+LSN+AYwDwYD
VR0TAQH/BAUwAwEB/zAhBgNVHREEGjAYhwR/AAABhwR/AAAChwR/AAADhwR/AAAE
MAoGCCqGSM49BAMCA0gAMEUCIQCkffMREz/Kv0C4Pc+jnb0opvdAH8zFIjxmaPmN
gRro1wIgUDHuGGvIXAtPDUDYRQyFDMJmeyRX6p9u5iklVmNjXCo=
-----END CERTIFICATE-----
)";
        static constexpr char Key[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgD6zTzsNVXOW1Tifs
I4skVD2td6nzqfU/kUQ7mkWNLG6hRANCAATBiCjuozdy/3AqkhzgA1E+zdvSj2Zv
enybm5l0J7v1qY5+8ZffSwO+h6qM9DrYaE9dmC5OhumSRF3UbU936MKQ
-----END PRIVATE KEY-----
)";
    };

    struct Held {
        QPointer<QTcpSocket> socket;
        QByteArray path;
        QByteArray rest;
    };

    void serve(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = buffer.left(end);
        m_buffers.remove(socket);
        const QByteArray path = head.split(' ').value(1);
        if (path != "/favicon.ico")
            heads << head;
        if (path.startsWith("/endless/")) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n" + png(Qt::black).left(33));
            auto more = [this, socket] {
                while (socket->bytesToWrite() < (1 << 20) && endlessSent < (256 << 20))
                    endlessSent += socket->write(QByteArray(64 * 1024, 'x'));
            };
            connect(socket, &QTcpSocket::bytesWritten, socket, more);
            connect(socket, &QTcpSocket::disconnected, this, [this] { endlessClosed = true; });
            return more();
        }
        const QByteArray title
            = path.size() < 2 ? QByteArray("Root") : path.mid(1, 1).toUpper() + path.mid(2);
        QByteArray status = "200 OK";
        QByteArray extra = "Content-Type: text/html\r\n";
        QByteArray body = pages.value(
            path, "<title>" + title + "</title><body style='background:#2a9d8f'>" + title + "</body>");
        if (path.startsWith("/auth/") && !head.contains("Authorization: " + credentials())) {
            status = "401 Unauthorized";
            extra += "WWW-Authenticate: Basic realm=\"Lessons <b>\"\r\n";
            body = "<title>Unauthorized</title>";
        } else if (path.endsWith(".png")) {
            body = png(Qt::red);
            extra = "Content-Type: image/png\r\n";
        } else if (path.endsWith(".bin")) {
            extra = "Content-Type: application/octet-stream\r\nContent-Disposition: "
                + dispositions.value(path, "attachment; filename=\"" + path.mid(1) + "\"") + "\r\n";
        }
        const QByteArray response = "HTTP/1.1 " + status + "\r\n" + extra
            + "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        const qint64 sent
            = cut.contains(path) ? response.size() - body.size() + qAbs(cut[path]) : response.size();
        socket->write(response.left(sent));
        if (cut.value(path) > 0)
            m_held.append({ socket, path, response.mid(sent) });
        else
            socket->disconnectFromHost();
    }

    QString m_host;
    Server m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<Held> m_held;
};

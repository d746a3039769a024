#include "launcher/app/one_window.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#include "platform/disk.h"

namespace launcher {
namespace {

// Long enough for a window that is busy painting; a second start that waits
// this long for nobody costs the player little.
const int ANSWER_MS = 1000;
const QByteArray RAISE = "raise\n";

}  // namespace

QString WindowServerName(const std::wstring& installFolder) {
    const std::string path = disk::Utf8(installFolder);
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray::fromStdString(path), QCryptographicHash::Sha256).toHex().left(24);
    return QStringLiteral("brevarn-window-") + QString::fromLatin1(hash);
}

TWindowClaim::TWindowClaim() = default;

TWindowClaim::~TWindowClaim() = default;

bool TWindowClaim::raiseOtherOrClaim(const QString& name, QWidget* window) {
    QLocalSocket other;
    other.connectToServer(name);
    if (other.waitForConnected(ANSWER_MS)) {
        other.write(RAISE);
        // The answer says the window took the request, not merely the socket.
        if (other.waitForBytesWritten(ANSWER_MS) && other.waitForReadyRead(ANSWER_MS) && other.readAll() == RAISE) {
            return true;
        }
    }
    // Nobody answers: a name a killed launcher left is stale.
    QLocalServer::removeServer(name);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        server_.reset();
        return false;
    }
    QLocalServer* server = server_.get();
    QObject::connect(server, &QLocalServer::newConnection, window, [server, window] {
        while (QLocalSocket* asking = server->nextPendingConnection()) {
            QObject::connect(asking, &QLocalSocket::disconnected, asking, &QObject::deleteLater);
            QObject::connect(asking, &QLocalSocket::readyRead, window, [asking, window] {
                if (!asking->canReadLine()) {
                    return;
                }
                (void)asking->readLine();
                window->show();
                window->raise();
                window->activateWindow();
                asking->write(RAISE);
                asking->flush();
            });
        }
    });
    return false;
}

}  // namespace launcher

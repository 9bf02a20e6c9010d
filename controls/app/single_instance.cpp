#include "controls/app/single_instance.h"

#include <QDir>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QTimer>

namespace kibo::controls {
namespace {

// Sends the line to a listening instance; whether it took it.
bool hand_over(const QString& path, const QString& url) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(kHandOverMs)) return false;
  QByteArray line = url.toUtf8();
  line.append('\n');
  socket.write(line);
  if (!socket.waitForBytesWritten(kHandOverMs)) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kHandOverMs);
  return true;
}

}  // namespace

SingleInstance::SingleInstance(QString runtime_folder, QObject* parent)
    : QObject(parent), path_(QDir(runtime_folder).filePath("vorn-controls.instance")) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept_connection);
}

SingleInstance::Start SingleInstance::start(const QString& url) {
  // Two launches at the same moment: the lock lets one of them decide at a time.
  QLockFile lock(path_ + ".lock");
  if (!lock.tryLock(kHandOverMs * 2)) return Start::Failed;
  if (hand_over(path_, url)) return Start::HandedOver;
  // Nobody answers: a socket file left behind by an instance that ended.
  QLocalServer::removeServer(path_);
  return server_.listen(path_) ? Start::First : Start::Failed;
}

void SingleInstance::accept_connection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    socket->setReadBufferSize(kLargestForwardedUrl + 2);
    QPointer<QLocalSocket> guard(socket);
    // An idle or slow peer is dropped.
    QTimer::singleShot(kHandOverMs, socket, [guard] {
      if (guard) guard->abort();
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->canReadLine()) {
        QByteArray line = socket->readLine(kLargestForwardedUrl + 2);
        socket->abort();
        if (!line.endsWith('\n')) return;  // longer than allowed
        line.chop(1);
        if (line.isEmpty()) {
          emit activationRequested();
        } else {
          emit urlReceived(QString::fromUtf8(line));
        }
        return;
      }
      // No line end within the limit: too long, dropped.
      if (socket->bytesAvailable() > kLargestForwardedUrl) socket->abort();
    });
  }
}

}  // namespace kibo::controls

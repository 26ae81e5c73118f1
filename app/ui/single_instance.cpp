#include "app/ui/single_instance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include <memory>

namespace tolvane {
namespace {

// Links carry one-time sign-in codes: they go only to, and are taken only
// from, a process of this same user. Root may reach anyone's socket, so the
// folder's permissions alone do not settle it.
bool peerIsThisUser(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  const qintptr fd = socket.socketDescriptor();
  if (fd < 0 || ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid();
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::isForwardable(const QString& url) {
  return url.startsWith(QStringLiteral("tolvane://")) && url.toUtf8().size() <= kMaxUrlBytes &&
         !url.contains(QLatin1Char('\n'));
}

bool SingleInstance::listen(const QString& name) {
  // The lock, held for the instance's life, decides who runs: binding alone
  // would not, since a socket made with access options replaces an existing
  // one. A dead instance's lock is taken over (its process is gone).
  auto lock = std::make_unique<QLockFile>(name + QStringLiteral(".lock"));
  lock->setStaleLockTime(0);
  if (!lock->tryLock(0)) return false;
  QLocalServer::removeServer(name);  // a dead instance's socket
  if (!server_.listen(name)) return false;
  lock_ = std::move(lock);
  return true;
}

bool SingleInstance::forward(const QString& name, const QStringList& urls, int deadlineMs) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(deadlineMs)) return false;
  if (!peerIsThisUser(socket)) {
    socket.abort();
    return false;
  }
  QByteArray message;
  for (const auto& url : urls) {
    if (isForwardable(url) && message.size() + url.toUtf8().size() + 1 <= kMaxMessageBytes) {
      message += url.toUtf8() + '\n';
    }
  }
  socket.write(message);
  if (!socket.waitForBytesWritten(deadlineMs) && socket.bytesToWrite() > 0) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(deadlineMs);
  return true;
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    socket->setParent(this);
    if (!peerIsThisUser(*socket)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto buffer = std::make_shared<QByteArray>();
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, &QLocalSocket::abort);
    deadline->start(kConnectionDeadlineMs);
    auto deliver = [this, buffer] {
      Q_EMIT activationRequested();
      // Only whole lines count: a cut-off last piece is not a link.
      const auto lines = buffer->split('\n');
      for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QString url = QString::fromUtf8(lines[i]);
        if (isForwardable(url)) Q_EMIT urlReceived(url);
      }
      buffer->clear();
    };
    connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
      const QByteArray chunk = socket->readAll();
      if (buffer->size() + chunk.size() > kMaxMessageBytes) {
        buffer->clear();
        socket->abort();
        return;
      }
      buffer->append(chunk);
    });
    connect(socket, &QLocalSocket::disconnected, socket, [socket, buffer, deliver] {
      const QByteArray rest = socket->readAll();
      if (buffer->size() + rest.size() <= kMaxMessageBytes) buffer->append(rest);
      deliver();
      socket->deleteLater();
    });
  }
}

}  // namespace tolvane

// One running app per user: the first instance listens on a local socket and
// later starts hand their tolvane:// links to it and end. Links (one-time
// sign-in codes among them) pass only between processes of the same user:
// both ends check the other's uid (SO_PEERCRED) before anything is sent or
// taken.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLockFile;

namespace tolvane {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // A link longer than this is not a sign-in link and is dropped.
  static constexpr qsizetype kMaxUrlBytes = 8 * 1024;
  // What one connection may send, and how long it may take.
  static constexpr qsizetype kMaxMessageBytes = 64 * 1024;
  static constexpr int kConnectionDeadlineMs = 5000;

  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  // Starts listening as the running instance; false when another instance
  // holds the name or the socket cannot be made. What a dead instance left is
  // taken over.
  bool listen(const QString& name);

  // Sends `urls` (only tolvane:// links within the size limit) to the running
  // instance; false when none answers within the deadline or the listener is
  // another user's (nothing is sent to it then).
  static bool forward(const QString& name, const QStringList& urls, int deadlineMs = kConnectionDeadlineMs);

  static bool isForwardable(const QString& url);

 Q_SIGNALS:
  void urlReceived(const QString& url);
  // Another start of the app reached this one (with or without links): the
  // app is being re-opened and should show its window.
  void activationRequested();

 private:
  void accept();
  QLocalServer server_;
  std::unique_ptr<QLockFile> lock_;
};

}  // namespace tolvane

// One Vorn Controls per user: the first instance listens on a local socket in the user's
// runtime folder (user-only); a later launch hands its URL to it and ends. A socket left by an
// instance that died is removed.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace kibo::controls {

// The longest URL handed over; a longer one is dropped unread.
inline constexpr qsizetype kLargestForwardedUrl = 4096;
// How long a connection may take to deliver its line.
inline constexpr int kHandOverMs = 2000;

class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  // `runtime_folder`: where the socket lives (the user's XDG runtime folder).
  explicit SingleInstance(QString runtime_folder, QObject* parent = nullptr);

  QString socket_path() const { return path_; }

  enum class Start { First, HandedOver, Failed };
  // Hands `url` (may be empty: the window is only to come forward) to a running instance, or
  // becomes the running instance.
  Start start(const QString& url);

 signals:
  // A later launch without a URL: the window comes forward.
  void activationRequested();
  // A later launch's URL, at most kLargestForwardedUrl bytes.
  void urlReceived(const QString& url);

 private:
  void accept_connection();

  QString path_;
  QLocalServer server_;
};

}  // namespace kibo::controls

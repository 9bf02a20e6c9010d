/*
 * Carries the core's tasks, URLs and image bytes into Qt: post() queues a task on the context
 * object's thread, and post_after() goes through post() first, so its delay counts from when that
 * thread's event loop takes the task up.
 */
#include "controls/app/qt_services.h"

#include <QDesktopServices>
#include <QMetaObject>
#include <QTimer>
#include <QUrl>

namespace kibo::controls {

EventLoopQueue::EventLoopQueue(QObject* context) : context_(context) {}

void EventLoopQueue::post(Task task) {
  QObject* context = context_.data();
  if (context == nullptr) return;
  QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

void EventLoopQueue::post_after(std::chrono::milliseconds delay, Task task) {
  // Timers belong to the GUI thread, so the timer is started there.
  QPointer<QObject> context = context_;
  post([context, delay, task = std::move(task)] {
    if (context) QTimer::singleShot(delay, context.data(), task);
  });
}

MainQueue::TimePoint EventLoopQueue::now() const { return std::chrono::system_clock::now(); }

// StrictMode turns a malformed URL into an invalid QUrl instead of one Qt has quietly corrected.
bool DesktopUrlOpener::open(const std::string& url) {
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

std::shared_ptr<const DecodedImage> QtImageDecoder::decode(const std::string& bytes) {
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                          static_cast<int>(bytes.size())) ||
      image.isNull()) {
    return nullptr;
  }
  return std::make_shared<QtDecodedImage>(std::move(image));
}

}  // namespace kibo::controls

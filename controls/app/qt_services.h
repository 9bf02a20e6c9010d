// The Qt side of what the core asks of the platform: the main thread as the event loop's queue,
// the default browser, image decoding, and the decoded image the QR sheet draws.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>

#include "controls/core/main_queue.h"
#include "controls/core/platform_services.h"

namespace kibo::controls {

// Tasks run on the thread of `context` (the GUI thread) through its event loop; callable from
// any thread. Tasks posted after the context is gone are dropped.
class EventLoopQueue final : public MainQueue {
 public:
  explicit EventLoopQueue(QObject* context);
  void post(Task task) override;
  void post_after(std::chrono::milliseconds delay, Task task) override;
  TimePoint now() const override;

 private:
  QPointer<QObject> context_;
};

// Opens URLs through QDesktopServices (the desktop's default browser).
class DesktopUrlOpener final : public UrlOpener {
 public:
  bool open(const std::string& url) override;
};

class QtDecodedImage final : public DecodedImage {
 public:
  explicit QtDecodedImage(QImage image) : image(std::move(image)) {}
  QImage image;
};

// Decodes the bytes with QImage's readers; none when they are not an image.
class QtImageDecoder final : public ImageDecoder {
 public:
  std::shared_ptr<const DecodedImage> decode(const std::string& bytes) override;
};

}  // namespace kibo::controls

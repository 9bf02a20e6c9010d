// Vorn Controls: one window over the runner's owner socket. A later launch hands its
// `vorn-controls` URL to the running instance and ends.
//
// vorn-controls [--runner <program>] [<url>]
//   --runner: the runner program the owner service must run (default kibo-mcp beside this
//   program, else /usr/local/bin/kibo-mcp), for a runner started from a build folder.
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "controls/app/code_paths.h"
#include "controls/app/command_line.h"
#include "controls/app/controls_model_object.h"
#include "controls/app/single_instance.h"
#include "controls/core/owner_ipc.h"

// Window events for a person or a test to follow: QT_LOGGING_RULES="vorn.controls.info=true".
Q_LOGGING_CATEGORY(lcControls, "vorn.controls", QtWarningMsg)

namespace {

// An unset variable gives nullopt while one set to nothing gives an empty string, so callers can
// tell them apart. The value is copied because the pointer from getenv can go stale when the
// environment changes.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Exits with 2 for a command line it can't read, 1 when a start step fails and 0 after help or a
// hand-over; otherwise the event loop's own code is returned.
int main(int argc, char** argv) {
  using namespace kibo::controls;
  if (!confine_start()) {
    std::fprintf(stderr, "vorn-controls: could not set its group aside\n");
    return 1;
  }
  const kibo::Result<CommandLine> line = read_command_line(argc, argv);
  if (!line) {
    std::fprintf(stderr, "%s\n", line.error().c_str());
    return 2;
  }
  if (line->help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  // Qt reads its own switches from the vector it is given: it gets the program's name only.
  QGuiApplication app(qt_argument_count(), qt_arguments());
  confine_library_paths();
  QGuiApplication::setApplicationName("vorn-controls");
  QGuiApplication::setApplicationDisplayName("Vorn Controls");
  QGuiApplication::setDesktopFileName("vorn-controls");
  const QString url = QString::fromStdString(line->link);

  SingleInstance instance(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
  // This comes before the model and the QML engine are built, so a launch that hands its URL over
  // ends without creating either. For the first instance the server listens from here on, but its
  // connections are taken up by the event loop, after the signals below are connected.
  switch (instance.start(url)) {
    case SingleInstance::Start::HandedOver:
      return 0;
    case SingleInstance::Start::Failed:
      std::fprintf(stderr, "vorn-controls: could not claim %s\n",
                   instance.socket_path().toLocal8Bit().constData());
      return 1;
    case SingleInstance::Start::First:
      break;
  }

  const auto socket = default_socket_path(environment);
  if (!socket) {
    std::fprintf(stderr, "vorn-controls: no home folder to find the owner socket in\n");
    return 1;
  }

  // Qt Quick Controls takes its style when its QML is first loaded, so this has to stay ahead of
  // engine.load().
  QQuickStyle::setStyle("Fusion");
  auto images = std::make_shared<LinkQRImages>();
  // Declared before the engine, so it is destroyed after it: the QML objects that hold this
  // pointer go first.
  ControlsModelObject controls(*socket, line->runner.string(), images);

  QQmlApplicationEngine engine;
  confine_engine(engine);
  // The engine owns the provider object; the model keeps its own reference to the images.
  class Provider final : public QQuickImageProvider {
   public:
    explicit Provider(std::shared_ptr<LinkQRImages> images)
        : QQuickImageProvider(QQuickImageProvider::Image), images_(std::move(images)) {}
    // Qt may call this from an image loading thread when the QML image is asynchronous, so the
    // shared images must not count on being read on the GUI thread.
    QImage requestImage(const QString& id, QSize* size, const QSize& requested) override {
      return images_->requestImage(id, size, requested);
    }

   private:
    std::shared_ptr<LinkQRImages> images_;
  };
  engine.addImageProvider("linkqr", new Provider(images));
  // Initial properties apply to root objects made by a later load(), so they are set first; the
  // root's bindings then find the model from the start.
  engine.setInitialProperties({{"controls", QVariant::fromValue(static_cast<QObject*>(&controls))}});
  engine.load(QUrl("qrc:/vorn/qml/VornControlsApp.qml"));
  // load() returns nothing; an empty root list is how a failure to create the window shows.
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());

  // The window is shown first, since a hidden one can't be raised or given focus.
  auto bring_to_front = [window] {
    if (window == nullptr) return;
    window->show();
    window->raise();
    window->requestActivate();
    qCInfo(lcControls, "window raised");
  };
  // The connections from here to the password one only write to the log. qCInfo skips its
  // arguments while the category is off, so the getters then cost nothing.
  QObject::connect(&controls, &ControlsModelObject::selectionChanged, &controls, [&controls] {
    qCInfo(lcControls, "selection %s %s", qUtf8Printable(controls.selectionKind()),
           qUtf8Printable(controls.selectionId()));
  });
  QObject::connect(&controls, &ControlsModelObject::stateChanged, &controls, [&controls] {
    qCInfo(lcControls, "state: %lld repositories, %d pending or running actions",
           static_cast<long long>(controls.repositories().size()), controls.inFlightCount());
  });
  QObject::connect(&controls, &ControlsModelObject::connectedChanged, &controls, [&controls] {
    qCInfo(lcControls, "%s", controls.connected() ? "connected" : "disconnected");
  });
  QObject::connect(&controls, &ControlsModelObject::errorMessageChanged, &controls, [&controls] {
    const QVariant message = controls.errorMessage();
    // The signal also comes when the message is cleared; the value is then invalid and nothing is
    // logged.
    if (message.isValid()) qCInfo(lcControls, "alert: %s", qUtf8Printable(message.toString()));
  });
  QObject::connect(&controls, &ControlsModelObject::busyChanged, &controls, [&controls] {
    qCInfo(lcControls, "%s", controls.busy() ? "busy" : "idle");
  });
  QObject::connect(&controls, &ControlsModelObject::linkPreviewChanged, &controls, [&controls] {
    qCInfo(lcControls, "%s", controls.linkPreview().isValid() ? "link QR shown" : "link QR closed");
  });
  QObject::connect(&controls, &ControlsModelObject::draftChanged, &controls, [&controls] {
    qCInfo(lcControls, "%s", controls.draft().isValid() ? "editor shown" : "editor closed");
  });
  QObject::connect(&controls, &ControlsModelObject::folderChoiceRequested, &controls,
                   [] { qCInfo(lcControls, "folder chooser shown"); });
  QObject::connect(&controls, &ControlsModelObject::passwordRequestChanged, &controls, [&controls] {
    qCInfo(lcControls, "%s", controls.passwordRequested() ? "password asked" : "password answered");
  });
  std::string names;
  // Each name brings its own leading space, which is why the format below has none after the
  // colon.
  for (const std::string& name : environment_names()) names += " " + name;
  qCInfo(lcControls, "environment:%s", names.c_str());
  qCInfo(lcControls, "Qt's arguments: %s", qUtf8Printable(app.arguments().join(' ')));
  qCInfo(lcControls, "runner: %s", line->runner.c_str());
  qCInfo(lcControls, "library paths: %s", qUtf8Printable(QCoreApplication::libraryPaths().join(' ')));
  qCInfo(lcControls, "listening on %s", qUtf8Printable(instance.socket_path()));
  QObject::connect(&controls, &ControlsModelObject::raiseRequested, window, bring_to_front);
  QObject::connect(&instance, &SingleInstance::activationRequested, window, bring_to_front);
  QObject::connect(&instance, &SingleInstance::urlReceived, &controls,
                   [&controls](const QString& forwarded) { controls.open(forwarded); });
  if (!url.isEmpty()) {
    // A zero timer fires once the event loop runs, so this launch's own URL is opened after the
    // window and all connections are in place, by the same open() as a forwarded one.
    QTimer::singleShot(0, &controls, [&controls, url] { controls.open(url); });
  }
  return QGuiApplication::exec();
}

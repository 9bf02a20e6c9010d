// Qt Quick Test of the Vorn Controls views, offscreen, against the scripted owner service: each
// test case serves a fixed owner state, builds the views over a fresh model object and finds
// their items by object name. Owner authentication is the real PAM check under pam_wrapper
// (run_views_test.sh sets it up).
#include <QFile>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtQuickTest>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "controls/app/controls_model_object.h"
#include "platform/peer_process.h"
#include "tests/controls/owner_socket_script.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using kibo::controls::ControlsModelObject;
using kibo::controls::LinkQRImages;

class ImageProvider final : public QQuickImageProvider {
 public:
  explicit ImageProvider(std::shared_ptr<LinkQRImages> images)
      : QQuickImageProvider(QQuickImageProvider::Image), images_(std::move(images)) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override {
    return images_->requestImage(id, size, requested);
  }

 private:
  std::shared_ptr<LinkQRImages> images_;
};

// What the QML tests reach: the owner service's script and log, and fresh model objects.
class Fixture final : public QObject {
  Q_OBJECT
 public:
  // The scripted owner service, or, when KIBO_VIEWS_SOCKET names a real runner's socket (with
  // KIBO_VIEWS_RUNNER its program), that runner.
  Fixture() {
    const char* socket = std::getenv("KIBO_VIEWS_SOCKET");
    const char* runner = std::getenv("KIBO_VIEWS_RUNNER");
    if (socket != nullptr && runner != nullptr) {
      socket_ = socket;
      runner_ = runner;
      return;
    }
    server_ = std::make_unique<kibo::test::OwnerSocketScript>(
        dir_.path() / "repository-owner.sock", R"({"answers": {"*": [{"result": {}}]}})");
    socket_ = server_->socket();
    runner_ = server_->program();
  }

  // A variable of the test's environment, or "".
  Q_INVOKABLE QString env(const QString& name) const { return qEnvironmentVariable(name.toUtf8().constData()); }

  std::shared_ptr<LinkQRImages> images() const { return images_; }

  Q_INVOKABLE bool ready() const { return server_ == nullptr || server_->ready(); }

  // The state the service answers with; every other method answers an empty result.
  Q_INVOKABLE void serve(const QString& state_json) {
    script(QString(R"({"answers": {"state": [{"result": %1}], "*": [{"result": {}}]}})").arg(state_json));
  }
  // A whole script (see owner_socket_script.py).
  Q_INVOKABLE void script(const QString& json) { server_->set_script(json.toStdString()); }

  // A fresh model object over the service; the earlier ones live on until the end, as views
  // of finished tests may still be going away.
  Q_INVOKABLE QObject* newModel() {
    return new ControlsModelObject(socket_, runner_, images_, this);
  }

  // The methods requested since the last clearLog.
  Q_INVOKABLE QStringList methods() const {
    QStringList out;
    for (const auto& m : server_->methods()) out.push_back(QString::fromStdString(m));
    return out;
  }
  Q_INVOKABLE int count(const QString& method) const { return methods().count(method); }
  // The last request of the method as JSON text, or "".
  Q_INVOKABLE QString lastRequest(const QString& method) const {
    QString out;
    for (const auto& entry : server_->log()) {
      const auto* request = entry.find("request");
      const auto* m = request != nullptr ? request->find("method") : nullptr;
      if (m != nullptr && m->is_string() && QString::fromStdString(m->as_string()) == method) {
        out = QString::fromStdString(kibo::json::write(*request));
      }
    }
    return out;
  }
  Q_INVOKABLE void clearLog() {
    std::ofstream(server_->socket().string() + ".log", std::ios::trunc);
  }

  // A loopback listener that counts the connections it is offered; its port.
  Q_INVOKABLE int listen() {
    if (!listener_.isListening()) {
      listener_.listen(QHostAddress::LocalHost, 0);
      QObject::connect(&listener_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = listener_.nextPendingConnection()) {
          ++connections_;
          s->close();
          s->deleteLater();
        }
      });
    }
    return listener_.serverPort();
  }
  Q_INVOKABLE int connections() const { return connections_; }

  // A PNG of a QR code holding the text, made by qrencode; its path.
  Q_INVOKABLE QString qrPng(const QString& text) {
    const std::string path = (dir_.path() / "link-qr.png").string();
    kibo::test::command_output("qrencode -o '" + path + "' '" + text.toStdString() + "'");
    return QString::fromStdString(path);
  }
  // A folder made in the test's temporary folder; its path.
  Q_INVOKABLE QString folder(const QString& name) {
    const auto path = dir_.path() / name.toStdString();
    std::filesystem::create_directories(path);
    return QString::fromStdString(path.string());
  }

 private:
  kibo::test::TempDir dir_{"kibo-views"};
  std::unique_ptr<kibo::test::OwnerSocketScript> server_;
  std::filesystem::path socket_;
  std::filesystem::path runner_;
  std::shared_ptr<LinkQRImages> images_ = std::make_shared<LinkQRImages>();
  QTcpServer listener_;
  int connections_ = 0;
};

class Setup final : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImageProvider("linkqr", new ImageProvider(fixture_.images()));
    engine->rootContext()->setContextProperty("fixture", &fixture_);
  }

 private:
  // Installed beside a runner as Vorn Controls is (watch_flow_test.sh), the program sets its
  // group aside first, as Controls' main does.
  const bool group_set_aside_ = kibo::platform::keep_program_group_for_credentials().ok();
  Fixture fixture_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(controls_views, Setup)

#include "views_test.moc"

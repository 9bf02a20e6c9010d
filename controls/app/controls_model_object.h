// The window's view of the one `ControlsModel`: its published properties as Qt properties with
// change signals, the records as plain values for QML, the owner operations as invokable
// methods, and the two places where the core waits for the owner (the folder chooser and the
// password prompt) turned into requests that the QML dialogs answer.
#pragma once

#include <QImage>
#include <QObject>
#include <QQuickImageProvider>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "controls/app/record_rows.h"
#include "controls/core/controls_model.h"

namespace kibo::controls {

class ControlsModelObject;

// Text that came from outside (the runner, a phone, an agent's arguments, a file or folder
// name) as the window shows it: the terminal rule's escapes, so that no control,
// bidirectional or zero-width character and no invalid byte reaches the screen raw and the
// owner reads the name that will be used. One line, unless `lines` keeps line feeds and tabs
// (an indented JSON text, a sentence of several lines).
QString shown_text(std::string_view text, bool lines = false);

// The last path component of a file path: a trailing slash names the folder before it, a path
// without any slash is itself.
std::string last_path_component(std::string_view path);
// How the repository page names a mode text.
std::string mode_display_text(std::string_view mode);

// The QR image of the preview on show, handed to QML as "image://linkqr/<preview id>".
class LinkQRImages final : public QQuickImageProvider {
 public:
  LinkQRImages() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;
  void set(const QString& id, QImage image);

 private:
  std::mutex mutex_;
  QString id_;
  QImage image_;
};

// The password prompt behind PAM: asked on PAM's thread, shown by the window's modal dialog,
// answered on the main thread. Closing it cancels the question in flight and every later one.
class DialogPasswordPrompt final : public PasswordPrompt {
 public:
  explicit DialogPasswordPrompt(ControlsModelObject* object) : object_(object) {}
  std::optional<SecretText> ask(const std::string& reason) override;
  void answer(std::optional<SecretText> password);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  ControlsModelObject* object_;
  bool open_ = true;
  bool waiting_ = false;
  std::optional<SecretText> password_;
};

class ControlsModelObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  // The sidebar's three lists, rows updated in place at each new state.
  Q_PROPERTY(QObject* repositoryRows READ repositoryRows CONSTANT)
  Q_PROPERTY(QObject* pendingRows READ pendingRows CONSTANT)
  Q_PROPERTY(QObject* activityRows READ activityRows CONSTANT)
  Q_PROPERTY(int repositoryCount READ repositoryCount NOTIFY stateChanged)
  // The record the selection names, or null (looked up by id, not by walking a list).
  Q_PROPERTY(QVariant selectedRepository READ selectedRepository NOTIFY selectedRecordChanged)
  Q_PROPERTY(QVariant selectedAction READ selectedAction NOTIFY selectedRecordChanged)
  // Whether this program runs as installed (set-group-ID to a group of its own): only then can
  // the runner take it as the owner's app.
  Q_PROPERTY(bool installed READ installed CONSTANT)
  Q_PROPERTY(QStringList capabilities READ capabilities NOTIFY stateChanged)
  Q_PROPERTY(QVariant pairedDevices READ pairedDevices NOTIFY stateChanged)
  Q_PROPERTY(QVariant pairedDevicesUnknown READ pairedDevicesUnknown NOTIFY stateChanged)
  Q_PROPERTY(QVariant attentionDevices READ attentionDevices NOTIFY stateChanged)
  Q_PROPERTY(QVariant googleDrive READ googleDrive NOTIFY stateChanged)
  Q_PROPERTY(int inFlightCount READ inFlightCount NOTIFY stateChanged)
  Q_PROPERTY(QString olderActionsText READ olderActionsText NOTIFY stateChanged)
  Q_PROPERTY(QString repositoriesLeftOutText READ repositoriesLeftOutText NOTIFY stateChanged)
  Q_PROPERTY(QVariant review READ review NOTIFY reviewChanged)
  Q_PROPERTY(QString selectionKind READ selectionKind NOTIFY selectionChanged)
  Q_PROPERTY(QString selectionId READ selectionId NOTIFY selectionChanged)
  Q_PROPERTY(QVariant draft READ draft NOTIFY draftChanged)
  Q_PROPERTY(QVariant linkPreview READ linkPreview NOTIFY linkPreviewChanged)
  Q_PROPERTY(QVariant errorMessage READ errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QVariant notice READ notice NOTIFY noticeChanged)
  Q_PROPERTY(QString lastRefreshedText READ lastRefreshedText NOTIFY lastRefreshedChanged)
  Q_PROPERTY(bool passwordRequested READ passwordRequested NOTIFY passwordRequestChanged)
  Q_PROPERTY(QString passwordReason READ passwordReason NOTIFY passwordRequestChanged)

 public:
  // A model over the owner socket at `socket`, whose service must run `runner_executable`;
  // owner authentication is the PAM check with the window's password dialog.
  ControlsModelObject(const std::filesystem::path& socket,
                      const std::filesystem::path& runner_executable,
                      std::shared_ptr<LinkQRImages> images, QObject* parent = nullptr);
  ~ControlsModelObject() override;

  ControlsModel& model() { return *model_; }

  bool connected() const { return model_->connected(); }
  bool busy() const { return model_->busy(); }
  const std::vector<RepositoryRecord>& repositories() const { return model_->state().repositories; }
  QObject* repositoryRows() { return &repository_rows_; }
  QObject* pendingRows() { return &pending_rows_; }
  QObject* activityRows() { return &activity_rows_; }
  int repositoryCount() const { return repository_rows_.count(); }
  QVariant selectedRepository() const { return selected_repository_; }
  QVariant selectedAction() const { return selected_action_; }
  bool installed() const { return installed_; }
  QStringList capabilities() const;
  QVariant pairedDevices() const;
  // Why the runner cannot know its paired devices, shown escaped; undefined while it can.
  QVariant pairedDevicesUnknown() const;
  QVariant attentionDevices() const;
  QVariant googleDrive() const;
  int inFlightCount() const;
  // "N older actions not shown", or empty.
  QString olderActionsText() const;
  // "N more repositories not shown", or empty.
  QString repositoriesLeftOutText() const;
  // The action being decided on, read whole, or null.
  QVariant review() const { return review_; }
  QString selectionKind() const;
  QString selectionId() const;
  QVariant draft() const;
  QVariant linkPreview() const;
  QVariant errorMessage() const;
  QVariant notice() const;
  QString lastRefreshedText() const;
  bool passwordRequested() const { return password_requested_; }
  QString passwordReason() const { return password_reason_; }

  Q_INVOKABLE void selectOverview();
  Q_INVOKABLE void selectRepository(const QString& grant_id);
  Q_INVOKABLE void selectAction(const QString& action_id);
  Q_INVOKABLE void dismissDraft();
  Q_INVOKABLE void dismissLinkPreview();
  Q_INVOKABLE void dismissError();

  Q_INVOKABLE void refresh();
  // The window's timer: a failure the refresh before showed is not shown again.
  Q_INVOKABLE void periodicRefresh();
  Q_INVOKABLE void showLinkQR();
  Q_INVOKABLE void chooseRepository();
  Q_INVOKABLE void revoke(const QString& grant_id);
  Q_INVOKABLE void edit(const QString& grant_id);
  Q_INVOKABLE void reauthorize(const QString& grant_id);
  Q_INVOKABLE void unlinkDevice(const QString& pair_id);
  Q_INVOKABLE void reviewAction(const QString& action_id);
  Q_INVOKABLE void decide(const QString& action_id, bool approve);
  Q_INVOKABLE void cancelAction(const QString& action_id);
  Q_INVOKABLE void connectGoogleDrive();
  Q_INVOKABLE void reopenGoogleDriveAuth();
  Q_INVOKABLE void disconnectGoogleDrive();
  Q_INVOKABLE void save(const QVariantMap& draft);
  Q_INVOKABLE void open(const QString& url);

  // The answers of the window's dialogs.
  Q_INVOKABLE void finishFolderChoice(const QUrl& folder);
  Q_INVOKABLE void answerPassword(const QString& password);
  Q_INVOKABLE void cancelPassword();

  // Called on the main thread by the prompt.
  void beginPasswordRequest(const QString& reason);
  // Called on the main thread by the chooser.
  void beginFolderChoice(const FolderChoice& choice,
                         std::function<void(std::optional<std::string>)> done);

 signals:
  void connectedChanged();
  void busyChanged();
  void stateChanged();
  void selectionChanged();
  void draftChanged();
  void linkPreviewChanged();
  void errorMessageChanged();
  void noticeChanged();
  void lastRefreshedChanged();
  void reviewChanged();
  void selectedRecordChanged();
  void passwordRequestChanged();
  // The folder chooser is to be shown; the window answers with finishFolderChoice.
  void folderChoiceRequested(const QString& title, const QString& message, const QString& confirm,
                             const QUrl& startFolder);
  // The app is to come before every other window (a deep link).
  void raiseRequested();

 private:
  const RepositoryRecord* find_repository(const QString& grant_id) const;
  const ActionRecord* find_action(const QString& action_id) const;
  // At each new state: the rows of the three lists and the indexes by id.
  void state_loaded();
  // The records the selection names, signalled only when they changed.
  void update_selected();

  std::shared_ptr<LinkQRImages> images_;
  std::shared_ptr<DialogPasswordPrompt> prompt_;
  std::shared_ptr<ControlsModel> model_;
  std::function<void(std::optional<std::string>)> folder_done_;
  bool password_requested_ = false;
  QString password_reason_;
  RecordRows repository_rows_;
  RecordRows pending_rows_;
  RecordRows activity_rows_;
  std::unordered_map<std::string, size_t> repository_index_;
  std::unordered_map<std::string, size_t> action_index_;
  QVariant selected_repository_;
  QVariant selected_action_;
  QVariant review_;
  bool installed_ = false;
};

}  // namespace kibo::controls

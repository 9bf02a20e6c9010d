/*
 * Joins the core's ControlsModel to the QML window. Model changes arrive through on_change
 * callbacks, which refresh cached values and list rows where needed and then emit Qt signals;
 * owner commands come back as ids, most of them resolved to a record of the current state and
 * passed on as a copy. Two requests run the other way: a folder choice parks a callback until the
 * window answers, and a password question blocks the asking thread on a condition variable until
 * the main thread answers or closes the prompt. Ids cross unescaped so that they can be matched
 * again, while record text for display is escaped.
 */
#include "controls/app/controls_model_object.h"

#include <unistd.h>
#include <QDateTime>
#include <QLocale>
#include <QMetaObject>
#include <algorithm>
#include <climits>

#include "base/utf8.h"
#include "controls/app/qt_services.h"
#include "controls/core/pam_authenticator.h"
#include "platform/peer_process.h"

namespace kibo::controls {
namespace {

// Decodes UTF-8 by explicit length, so the view needs no terminating null. It escapes nothing: use
// it for ids and for text that is already fit to show.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A missing text becomes an invalid QVariant, which QML sees as undefined, so it stays distinct
// from an empty string.
QVariant optional_shown(const std::optional<std::string>& text) {
  return text ? QVariant(shown_text(*text)) : QVariant();
}

QStringList shown_list(const std::vector<std::string>& items) {
  QStringList out;
  for (const auto& item : items) out.push_back(shown_text(item));
  return out;
}

// Passing true keeps the line feeds of the indented JSON; without it they would be escaped and the
// text would run as one line.
QString shown_json(const std::optional<JSONValue>& value) {
  return value ? shown_text(kibo::controls::pretty(*value), true) : QString();
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (text == s) return true;
  }
  return false;
}

// Ids stay as they are: the window hands them back to find the record. Every text it shows
// goes through shown_text.
QVariantMap repository_value(const RepositoryRecord& r) {
  QVariantMap out;
  out["grantId"] = q(r.grant_id);
  out["root"] = shown_text(r.root);
  out["rootName"] = shown_text(last_path_component(r.root));
  out["state"] = shown_text(r.state);
  // Sent as decimal text because a QML number is a double, which holds every integer exactly only
  // up to 2^53.
  out["epoch"] = QString::number(r.epoch);
  // Separates a missing list from an empty one, since both give an empty testPlansText.
  out["hasTestPlans"] = r.allowed_test_plans.has_value();
  out["testPlansText"] =
      r.allowed_test_plans ? shown_list(*r.allowed_test_plans).join(", ") : QString();
  QVariantList modes;  // the map's order is ascending text order
  for (const auto& [tool, mode] : r.modes) {
    modes.push_back(
        QVariantMap{{"tool", shown_text(tool)}, {"text", shown_text(mode_display_text(mode))}});
  }
  out["modeRows"] = modes;
  // A revoked repository sets this flag as well as `revoked`, so the two are not exclusive.
  out["needsReauthorization"] = one_of(r.state, {"revoked", "needs_reauthorization", "expired"});
  out["revoked"] = r.state == "revoked";
  return out;
}

// Narrower in purpose than cancellable(), which sorts actions into the pending list: this one
// marks actions that need the owner's decision and decides whether selectAction reads the action
// whole.
bool awaiting_decision(const ActionRecord& a) {
  return one_of(a.state, {"pending", "awaiting_owner", "approval_required"});
}

QVariantMap action_value(const ActionRecord& a) {
  QVariantMap out;
  // The raw id is for passing back to find_action; actionIdText beside it is the escaped form for
  // the screen.
  out["actionId"] = q(a.action_id);
  out["actionIdText"] = shown_text(a.action_id);
  out["tool"] = shown_text(a.tool);
  out["state"] = shown_text(a.state);
  out["repositoryRoot"] = shown_text(a.repository_root);
  out["rootName"] = shown_text(last_path_component(a.repository_root));
  out["cancellable"] = cancellable(a);
  out["awaitingDecision"] = awaiting_decision(a);
  out["hasDisplay"] = a.display.has_value();
  out["displayText"] = shown_json(a.display);
  out["hasArguments"] = a.normalized_arguments.has_value();
  out["argumentsText"] = shown_json(a.normalized_arguments);
  out["textsLeftOut"] = texts_left_out(a);
  out["hasReceipt"] = a.receipt.has_value();
  out["receiptText"] = shown_json(a.receipt);
  return out;
}

QVariantList device_values(const std::vector<PairedDevice>& devices) {
  QVariantList out;
  for (const auto& d : devices) {
    out.push_back(QVariantMap{{"pairId", q(d.pair_id)},
                              {"deviceId", shown_text(d.device_id)},
                              {"generation", QString::number(d.generation)}});
  }
  return out;
}

// The folder chooser of the core, shown by the window's dialog.
class WindowFolderChooser final : public FolderChooser {
 public:
  explicit WindowFolderChooser(ControlsModelObject* object) : object_(object) {}
  // Returns before there is an answer. The object keeps `done` until the window answers, another
  // choice replaces it, or the object is destroyed; the last two answer with nullopt.
  void choose(const FolderChoice& choice,
              std::function<void(std::optional<std::string>)> done) override {
    object_->beginFolderChoice(choice, std::move(done));
  }

 private:
  ControlsModelObject* object_;
};

}  // namespace

QString shown_text(std::string_view text, bool lines) {
  return q(utf8::terminal_safe(text, lines));
}

// For "/home/a/", end drops from 8 to 7, the last slash before it is at 5, and the one character
// from index 6 gives "a". An empty path gives an empty name.
std::string last_path_component(std::string_view path) {
  if (path.empty()) return {};
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // A path of slashes only, such as "///", ends here; going on would make end - 1 wrap around.
  if (end == 0) return "/";
  const size_t slash = path.rfind('/', end - 1);
  return std::string(slash == std::string_view::npos ? path.substr(0, end)
                                                     : path.substr(slash + 1, end - slash - 1));
}

std::string mode_display_text(std::string_view mode) {
  if (mode == "disabled") return "Disabled";
  if (mode == "allow_in_repository") return "Allow in this repository";
  if (mode == "ask_each_time") return "Ask each time";
  // An unknown mode comes back unchanged and unescaped, so the caller must escape it, as
  // repository_value does.
  return std::string(mode);
}

// ---------------------------------------------------------------- images and prompt

QImage LinkQRImages::requestImage(const QString& id, QSize* size, const QSize&) {
  // Qt may ask for images on a thread other than the one that calls set, so the id and image are
  // read under the lock as a pair.
  std::lock_guard lock(mutex_);
  // Only one image is held. A request for any other id, such as that of an earlier preview, gets a
  // null image rather than the wrong code.
  if (id != id_) return {};
  if (size != nullptr) *size = image_.size();
  return image_;
}

void LinkQRImages::set(const QString& id, QImage image) {
  std::lock_guard lock(mutex_);
  id_ = id;
  image_ = std::move(image);
}

// Blocks the calling thread until answer or close. It must not run on the object's own thread: the
// dialog is opened by a queued call that needs that thread's event loop, so the wait would never
// end.
std::optional<SecretText> DialogPasswordPrompt::ask(const std::string& reason) {
  std::unique_lock lock(mutex_);
  // A second question during a pending one is refused at once, not queued; so is any question
  // after close.
  if (!open_ || waiting_) return std::nullopt;
  waiting_ = true;
  password_.reset();
  ControlsModelObject* object = object_;
  const QString text = QString::fromStdString(reason);
  // Queued, so it can be posted while the lock is held. The text is captured by value because
  // close can let ask return, and `reason` go away, before the call runs. With `object` as
  // context, Qt drops the call if the object is destroyed first.
  QMetaObject::invokeMethod(object, [object, text] { object->beginPasswordRequest(text); },
                            Qt::QueuedConnection);
  // The predicate ignores spurious wakeups: the wait ends only once answer has cleared waiting_ or
  // close has cleared open_.
  answered_.wait(lock, [this] { return !waiting_ || !open_; });
  // Still true when close ended the wait, so it is cleared here for both ways out.
  waiting_ = false;
  // Closing wins over an answer that arrived just before it: the password is dropped and the
  // question ends as cancelled.
  if (!open_) password_.reset();
  std::optional<SecretText> out = std::move(password_);
  // A moved-from optional still holds a value, so it is reset to destroy what remains in the
  // member.
  password_.reset();
  return out;
}

void DialogPasswordPrompt::answer(std::optional<SecretText> password) {
  {
    std::lock_guard lock(mutex_);
    // An answer with no question waiting is dropped; stored, it could be mistaken for the reply to
    // a later question.
    if (!waiting_) return;
    password_ = std::move(password);
    waiting_ = false;
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  answered_.notify_all();
}

void DialogPasswordPrompt::close() {
  {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  answered_.notify_all();
}

// ---------------------------------------------------------------- the model object

ControlsModelObject::ControlsModelObject(const std::filesystem::path& socket,
                                         const std::filesystem::path& runner_executable,
                                         std::shared_ptr<LinkQRImages> images, QObject* parent)
    : QObject(parent),
      images_(std::move(images)),
      repository_rows_(this),
      pending_rows_(this),
      activity_rows_(this),
      installed_(platform::program_group() != static_cast<uint32_t>(::getgid())) {
  // Created before the services because the authenticator takes it. The object keeps its own
  // reference for passing on answers and for closing the prompt in the destructor.
  prompt_ = std::make_shared<DialogPasswordPrompt>(this);
  ControlsServices services;
  services.queue = std::make_shared<EventLoopQueue>(this);
  services.ipc = std::make_shared<OwnerIPC>(socket, runner_executable);
  services.authenticator = std::make_shared<PamAuthenticator>(prompt_);
  services.url_opener = std::make_shared<DesktopUrlOpener>();
  services.folder_chooser = std::make_shared<WindowFolderChooser>(this);
  services.image_decoder = std::make_shared<QtImageDecoder>();
  services.bring_to_front = [this] { emit raiseRequested(); };
  model_ = ControlsModel::create(std::move(services));

  using P = ControlsModel::Property;
  model_->on_change(P::State, [this] { state_loaded(); });
  model_->on_change(P::Connected, [this] { emit connectedChanged(); });
  model_->on_change(P::Busy, [this] { emit busyChanged(); });
  // The selected record depends on both selection and state, so update_selected runs here and in
  // state_loaded, and has a signal of its own.
  model_->on_change(P::Selection, [this] {
    emit selectionChanged();
    update_selected();
  });
  model_->on_change(P::Draft, [this] { emit draftChanged(); });
  model_->on_change(P::LinkPreview, [this] {
    const auto& preview = model_->link_preview();
    if (preview && preview->image) {
      // An image from another decoder type gives null here and is not stored; the signal is still
      // emitted.
      const auto* image = dynamic_cast<const QtDecodedImage*>(preview->image.get());
      // Must happen before the signal: QML may then request the image by this id, and requestImage
      // returns a null image for an id it does not hold yet.
      if (images_ && image != nullptr) images_->set(q(preview->id), image->image);
    }
    emit linkPreviewChanged();
  });
  model_->on_change(P::ErrorMessage, [this] { emit errorMessageChanged(); });
  model_->on_change(P::Notice, [this] { emit noticeChanged(); });
  model_->on_change(P::LastRefreshed, [this] { emit lastRefreshedChanged(); });
  model_->on_change(P::Review, [this] {
    const auto& whole = model_->review();
    review_ = whole ? QVariant(action_value(*whole)) : QVariant();
    emit reviewChanged();
  });
}

ControlsModelObject::~ControlsModelObject() {
  // A password question in flight ends as cancelled; a pending chooser as not confirmed.
  prompt_->close();
  // Exchange empties the member before the callback runs, so a call that leads back here cannot
  // run the same callback twice.
  if (folder_done_) std::exchange(folder_done_, {})(std::nullopt);
}

// Rebuilds the id indexes before anything is signalled. They hold positions in the model's current
// vectors, so after a new state the old ones could name the wrong record or point past the end.
void ControlsModelObject::state_loaded() {
  const OwnerState& state = model_->state();
  std::vector<RecordRow> repositories, pending, activity;
  repository_index_.clear();
  action_index_.clear();
  for (size_t i = 0; i < state.repositories.size(); ++i) {
    const RepositoryRecord& r = state.repositories[i];
    // emplace keeps the first entry: with duplicate ids, lookups lead to the first record, though
    // each still gets a row. The action index below behaves the same way.
    repository_index_.emplace(r.grant_id, i);
    repositories.push_back({q(r.grant_id), repository_value(r)});
  }
  for (size_t i = 0; i < state.actions.size(); ++i) {
    const ActionRecord& a = state.actions[i];
    action_index_.emplace(a.action_id, i);
    (cancellable(a) ? pending : activity).push_back({q(a.action_id), action_value(a)});
  }
  repository_rows_.replace(std::move(repositories));
  pending_rows_.replace(std::move(pending));
  activity_rows_.replace(std::move(activity));
  emit stateChanged();
  update_selected();
}

void ControlsModelObject::update_selected() {
  const auto& selection = model_->selection();
  QVariant repository, action;
  if (selection && selection->kind == ControlsSelection::Kind::Repository) {
    // A selection can outlive its record. The lookup then gives null and the variant stays
    // invalid, which clears the page.
    if (const RepositoryRecord* r = find_repository(q(selection->id)))
      repository = repository_value(*r);
  }
  if (selection && selection->kind == ControlsSelection::Kind::Action) {
    if (const ActionRecord* a = find_action(q(selection->id))) action = action_value(*a);
  }
  // Compares by content, so a refresh that brings an equal record emits nothing and bindings on it
  // are not evaluated again.
  if (repository == selected_repository_ && action == selected_action_) return;
  selected_repository_ = std::move(repository);
  selected_action_ = std::move(action);
  emit selectedRecordChanged();
}

QStringList ControlsModelObject::capabilities() const {
  return shown_list(model_->state().capabilities);
}

QVariant ControlsModelObject::pairedDevices() const {
  const auto& devices = model_->state().paired_devices;
  // An invalid variant means the list is absent from the state; an empty list means it is there
  // with no devices.
  return devices ? QVariant(device_values(*devices)) : QVariant();
}

QVariant ControlsModelObject::pairedDevicesUnknown() const {
  const std::optional<std::string> reason = paired_devices_unknown_shown(model_->state());
  return reason ? QVariant(q(*reason)) : QVariant();
}

QVariant ControlsModelObject::attentionDevices() const {
  const auto& devices = model_->state().attention_devices;
  if (!devices) return {};
  QVariantList out;
  for (const auto& d : *devices) {
    out.push_back(QVariantMap{{"pairId", q(d.pair_id)},
                              {"deviceId", shown_text(d.device_id)},
                              {"generation", QString::number(d.generation)},
                              {"reason", shown_text(d.reason)}});
  }
  return out;
}

QVariant ControlsModelObject::googleDrive() const {
  const auto& lane = model_->state().google_drive;
  if (!lane) return {};
  QVariantMap out;
  out["connected"] = lane->connected;
  out["state"] = shown_text(lane->state);
  out["email"] = optional_shown(lane->email);
  out["lastPollAt"] = optional_shown(lane->last_poll_at);
  out["lastErrorClass"] = optional_shown(lane->last_error_class);
  out["needsReconnect"] = needs_reconnect(*lane);
  out["isActiveLane"] = is_active_lane(*lane);
  return out;
}

QString ControlsModelObject::olderActionsText() const {
  const auto text = older_actions_text(model_->state());
  return text ? q(*text) : QString();
}

QString ControlsModelObject::repositoriesLeftOutText() const {
  const auto text = repositories_left_out_text(model_->state());
  return text ? q(*text) : QString();
}

int ControlsModelObject::inFlightCount() const {
  // Clamped before the cast, since the count may exceed an int: 3,000,000,000 becomes
  // 2,147,483,647 instead of a wrapped value.
  return static_cast<int>(std::min<uint64_t>(in_flight_count(model_->state()), INT_MAX));
}

QString ControlsModelObject::selectionKind() const {
  const auto& selection = model_->selection();
  if (!selection) return "overview";
  switch (selection->kind) {
    case ControlsSelection::Kind::Overview: return "overview";
    case ControlsSelection::Kind::Repository: return "repository";
    case ControlsSelection::Kind::Action: return "action";
  }
  // Reached only by a value outside the enumerators; it falls back to the same page as no
  // selection.
  return "overview";
}

QString ControlsModelObject::selectionId() const {
  const auto& selection = model_->selection();
  return selection ? q(selection->id) : QString();
}

// The id is unescaped because save compares it with the current draft's id. Root and test plans
// are escaped for display, and save does not read them back.
QVariant ControlsModelObject::draft() const {
  const auto& draft = model_->draft();
  if (!draft) return {};
  QVariantMap out;
  out["id"] = q(draft->id);
  out["grantId"] = draft->grant_id ? QVariant(q(*draft->grant_id)) : QVariant();
  out["root"] = shown_text(draft->root);
  // Tool ids and mode texts come back in `save`; the editor shows its own names for them.
  QVariantMap modes;
  for (const auto& [tool, mode] : draft->modes) modes[q(tool)] = q(mode);
  out["modes"] = modes;
  QStringList capabilities;
  for (const auto& c : draft->available_capabilities) capabilities.push_back(q(c));
  out["availableCapabilities"] = capabilities;
  out["testPlans"] = shown_list(draft->test_plans);
  return out;
}

QVariant ControlsModelObject::linkPreview() const {
  const auto& preview = model_->link_preview();
  if (!preview) return {};
  QVariantMap out;
  out["id"] = q(preview->id);
  // Must use the same id that the LinkPreview handler gave to LinkQRImages::set, since
  // requestImage compares the two.
  out["imageSource"] = QString("image://linkqr/") + q(preview->id);
  out["pairedDevices"] = device_values(preview->paired_devices);
  return out;
}

// A refusal may quote outside text; a sentence may run over lines.
QVariant ControlsModelObject::errorMessage() const {
  const auto& message = model_->error_message();
  return message ? QVariant(shown_text(*message, true)) : QVariant();
}
QVariant ControlsModelObject::notice() const {
  const auto& notice = model_->notice();
  return notice ? QVariant(shown_text(*notice, true)) : QVariant();
}

QString ControlsModelObject::lastRefreshedText() const {
  const auto& when = model_->last_refreshed();
  if (!when) return {};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
  // fromMSecsSinceEpoch gives local time; only the time of day is shown, in the locale's short
  // form.
  return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).time(), QLocale::ShortFormat);
}

// The pointer leads into the model's state vector and is valid only until that state is replaced,
// so do not store it. An unknown id gives null.
const RepositoryRecord* ControlsModelObject::find_repository(const QString& grant_id) const {
  const auto found = repository_index_.find(grant_id.toStdString());
  return found != repository_index_.end() ? &model_->state().repositories[found->second] : nullptr;
}

const ActionRecord* ControlsModelObject::find_action(const QString& action_id) const {
  const auto found = action_index_.find(action_id.toStdString());
  return found != action_index_.end() ? &model_->state().actions[found->second] : nullptr;
}

void ControlsModelObject::selectOverview() { model_->set_selection(ControlsSelection::overview()); }
void ControlsModelObject::selectRepository(const QString& grant_id) {
  model_->set_selection(ControlsSelection::repository(grant_id.toStdString()));
}
void ControlsModelObject::selectAction(const QString& action_id) {
  model_->set_selection(ControlsSelection::action(action_id.toStdString()));
  // An action waiting for the owner is read whole before its decision can be made.
  const ActionRecord* a = find_action(action_id);
  if (a != nullptr && awaiting_decision(*a) && texts_left_out(*a)) {
    // Passes a copy, as the other record operations below do: the record found lives in the
    // model's state, which may be replaced while the operation goes on.
    model_->review_action(ActionRecord(*a));
  }
}
void ControlsModelObject::reviewAction(const QString& action_id) {
  if (const ActionRecord* a = find_action(action_id)) model_->review_action(ActionRecord(*a));
}
void ControlsModelObject::dismissDraft() { model_->set_draft(std::nullopt); }
void ControlsModelObject::dismissLinkPreview() { model_->set_link_preview(std::nullopt); }
void ControlsModelObject::dismissError() { model_->set_error_message(std::nullopt); }

void ControlsModelObject::refresh() { model_->refresh(); }
void ControlsModelObject::periodicRefresh() { model_->refresh({}, true); }
void ControlsModelObject::showLinkQR() { model_->show_link_qr(); }
void ControlsModelObject::chooseRepository() { model_->choose_repository(); }

void ControlsModelObject::revoke(const QString& grant_id) {
  // Does nothing when the id is no longer in the state, for example when a refresh removed the
  // record after the window showed it.
  if (const RepositoryRecord* r = find_repository(grant_id)) model_->revoke(RepositoryRecord(*r));
}
void ControlsModelObject::edit(const QString& grant_id) {
  if (const RepositoryRecord* r = find_repository(grant_id)) model_->edit(RepositoryRecord(*r));
}
void ControlsModelObject::reauthorize(const QString& grant_id) {
  if (const RepositoryRecord* r = find_repository(grant_id)) model_->reauthorize(RepositoryRecord(*r));
}
void ControlsModelObject::unlinkDevice(const QString& pair_id) {
  // The id goes to the model without a lookup, so unlike revoke, one that is not in the current
  // state still reaches it.
  model_->unlink_device(pair_id.toStdString());
}
void ControlsModelObject::decide(const QString& action_id, bool approve) {
  if (const ActionRecord* a = find_action(action_id)) model_->decide(ActionRecord(*a), approve);
}
void ControlsModelObject::cancelAction(const QString& action_id) {
  if (const ActionRecord* a = find_action(action_id)) model_->cancel(ActionRecord(*a));
}
void ControlsModelObject::connectGoogleDrive() { model_->connect_google_drive(); }
void ControlsModelObject::reopenGoogleDriveAuth() { model_->reopen_google_drive_auth(); }
void ControlsModelObject::disconnectGoogleDrive() { model_->disconnect_google_drive(); }

void ControlsModelObject::save(const QVariantMap& value) {
  const auto& current = model_->draft();
  if (!current) return;
  // Only the modes are the editor's to change; the rest is the draft the model made.
  RepositoryDraft draft = *current;
  // Drops a save from an editor opened on another draft; its modes would otherwise be applied to
  // the wrong one.
  if (value.value("id").toString() != q(draft.id)) return;
  // The editor's map replaces the modes instead of merging: with a and b in the draft and only a
  // sent back, b is gone. A value without "modes" therefore leaves none.
  draft.modes.clear();
  const QVariantMap modes = value.value("modes").toMap();
  for (auto it = modes.begin(); it != modes.end(); ++it) {
    draft.modes[it.key().toStdString()] = it.value().toString().toStdString();
  }
  model_->save(draft);
}

void ControlsModelObject::open(const QString& url) { model_->open(url.toStdString()); }

void ControlsModelObject::beginFolderChoice(const FolderChoice& choice,
                                            std::function<void(std::optional<std::string>)> done) {
  // Only one choice can be pending, so the earlier one is answered as not confirmed before its
  // callback is overwritten.
  if (folder_done_) std::exchange(folder_done_, {})(std::nullopt);
  // Stored before the signal, because a directly connected handler may call finishFolderChoice
  // while emit is still running.
  folder_done_ = std::move(done);
  emit folderChoiceRequested(q(choice.title), q(choice.message), q(choice.confirm),
                             choice.start_folder
                                 ? QUrl::fromLocalFile(q(*choice.start_folder))
                                 : QUrl());
}

void ControlsModelObject::finishFolderChoice(const QUrl& folder) {
  // Ignores a second answer from the dialog, or one that arrives when no choice is pending.
  if (!folder_done_) return;
  // Taken out before the call, so that `done` may start a new choice without its callback being
  // lost.
  auto done = std::exchange(folder_done_, {});
  // An empty URL stands for a cancelled dialog; a URL that is not a local file is treated the same
  // way, as it has no path to hand over.
  if (folder.isEmpty() || !folder.isLocalFile()) return done(std::nullopt);
  done(folder.toLocalFile().toStdString());
}

void ControlsModelObject::beginPasswordRequest(const QString& reason) {
  // Reason and flag share one signal, so both are set before it is emitted.
  password_reason_ = reason;
  password_requested_ = true;
  emit passwordRequestChanged();
}

void ControlsModelObject::answerPassword(const QString& password) {
  // Ignores a repeated submit. The prompt checks separately whether a thread is still waiting, so
  // an answer after close has no effect there either.
  if (!password_requested_) return;
  QByteArray bytes = password.toUtf8();
  prompt_->answer(SecretText(std::string(bytes.constData(), static_cast<size_t>(bytes.size()))));
  // Overwrites the intermediate UTF-8 bytes before the array is released.
  bytes.fill('\0');
  password_requested_ = false;
  emit passwordRequestChanged();
}

void ControlsModelObject::cancelPassword() {
  if (!password_requested_) return;
  // An empty answer wakes the waiting thread, and ask returns nullopt, just as when the prompt is
  // closed.
  prompt_->answer(std::nullopt);
  password_requested_ = false;
  emit passwordRequestChanged();
}

}  // namespace kibo::controls

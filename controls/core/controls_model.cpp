/*
 * Keeps the window's state and carries the owner's operations through chains of callbacks. An
 * operation marks the model busy, sends its request with call(), and each answer either starts the
 * next step or reports an error; both ends clear busy and run the caller's Done. Fresh state is
 * read by load_state(), completed page by page in fetch_waiting() and put in place by
 * publish_state(), while the setters tell the observers what changed. Answers travel through
 * services_.queue and are dropped once the model is gone, so a Done may then never run.
 */
#include "controls/core/controls_model.h"

#include <set>
#include <thread>

#include "base/ident.h"
#include "controls/core/public_png.h"

namespace kibo::controls {
namespace {

using namespace model_text;

// Done may be empty, as in refresh() from open(), and calling an empty std::function throws.
void finish(const ControlsModel::Done& done) {
  if (done) done();
}

std::set<std::string> capability_set(const OwnerState& state) {
  return {state.capabilities.begin(), state.capabilities.end()};
}

// The pointer leads into state.repositories, so it holds only until that state is replaced. An
// unknown id gives null.
const RepositoryRecord* find_repository(const OwnerState& state, const std::string& grant_id) {
  for (const auto& r : state.repositories) {
    if (r.grant_id == grant_id) return &r;
  }
  return nullptr;
}

json::Object text_payload(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Object out;
  for (const auto& [key, value] : members) out.push_back(key, value);
  return out;
}

// The map is walked in key order, so the same modes give the same member order each time.
json::Object modes_object(const std::map<std::string, std::string>& modes) {
  json::Object out;
  for (const auto& [tool, mode] : modes) out.push_back(tool, mode);
  return out;
}

}  // namespace

// The model has to be owned by a shared_ptr: call() and the timers reach it through
// weak_from_this(), which stays empty otherwise, and their answers would be dropped.
std::shared_ptr<ControlsModel> ControlsModel::create(ControlsServices services) {
  return std::shared_ptr<ControlsModel>(new ControlsModel(std::move(services)));
}

ControlsModel::ControlsModel(ControlsServices services) : services_(std::move(services)) {}

// A check still waiting in the queue sees the cancelled poll and ends.
ControlsModel::~ControlsModel() {
  if (auth_poll_) auth_poll_->cancel();
}

void ControlsModel::on_change(Property property, std::function<void()> callback) {
  observers_.emplace_back(property, std::move(callback));
}

// Callbacks run at once, inside the setter, in the order they were added. A callback must not call
// on_change(): growing the vector would invalidate this loop.
void ControlsModel::changed(Property property) {
  for (const auto& [p, callback] : observers_) {
    if (p == property) callback();
  }
}

// A setter stores and notifies only when the value differs. Setting the same error text twice
// therefore tells the observers once, unless the message was cleared in between. The new value is
// in place before callbacks run, so they can read it from the model.
#define KIBO_SETTER(name, member, type, property) \
  void ControlsModel::name(type value) {          \
    if (member == value) return;                  \
    member = std::move(value);                    \
    changed(Property::property);                  \
  }
KIBO_SETTER(set_draft, draft_, std::optional<RepositoryDraft>, Draft)
KIBO_SETTER(set_error_message, error_message_, std::optional<std::string>, ErrorMessage)
KIBO_SETTER(set_notice, notice_, std::optional<std::string>, Notice)
KIBO_SETTER(set_state, state_, OwnerState, State)
KIBO_SETTER(set_connected, connected_, bool, Connected)
KIBO_SETTER(set_busy, busy_, bool, Busy)
KIBO_SETTER(set_review, review_, std::optional<ActionRecord>, Review)
#undef KIBO_SETTER

void ControlsModel::set_selection(std::optional<ControlsSelection> selection) {
  if (selection_ == selection) return;
  selection_ = std::move(selection);
  changed(Property::Selection);
  // What was read whole belongs to the page it was read for.
  if (review_ && selection_ != ControlsSelection::action(review_->action_id)) set_review(std::nullopt);
}

void ControlsModel::set_link_preview(std::optional<LinkQRPreview> preview) {
  // Each showing is a new preview, so every assignment counts as a change.
  link_preview_ = std::move(preview);
  changed(Property::LinkPreview);
}

void ControlsModel::set_last_refreshed(MainQueue::TimePoint when) {
  last_refreshed_ = when;
  changed(Property::LastRefreshed);
}

void ControlsModel::show_error(const IPCError& error) { set_error_message(error.message); }

// Without an authenticator this fails at once, before returning; otherwise the answer comes later
// through the queue. Callers must be ready for both orders.
void ControlsModel::authenticate_owner(const std::string& reason, StatusDone done) {
  if (!services_.authenticator) {
    done(fail(std::string(kAuthUnavailable)));
    return;
  }
  std::weak_ptr<ControlsModel> weak = weak_from_this();
  std::shared_ptr<MainQueue> queue = services_.queue;
  services_.authenticator->authenticate(reason, [weak, queue, done](ControlsStatus status) {
    queue->post([weak, done, status] {
      if (auto self = weak.lock()) done(status);
    });
  });
}

// The answer may arrive on another thread, so it is posted to the queue before the model is
// touched. The lock there keeps the model alive while done runs, which is why the callbacks passed
// in may capture a plain this. The queue is held by its own shared_ptr, so posting works even if
// the model has gone.
void ControlsModel::call(std::string method, json::Object payload, ValueDone done) {
  std::weak_ptr<ControlsModel> weak = weak_from_this();
  std::shared_ptr<MainQueue> queue = services_.queue;
  services_.ipc->submit(std::move(method), std::move(payload), Cancellation{},
                        [weak, queue, done](ControlsResult<JSONValue> result) {
                          queue->post([weak, done, result] {
                            if (auto self = weak.lock()) done(result);
                          });
                        });
}

// Nothing of the model changes until the last step, publish_state(). A failure in any request or
// page leaves the former state in place.
void ControlsModel::load_state(StatusDone done) {
  call("state", {}, [this, done](ControlsResult<JSONValue> result) {
    if (!result) return done(Err(result.error()));
    auto loaded = read_owner_state(*result);
    if (!loaded) return done(Err(loaded.error()));
    fetch_waiting(std::move(loaded).value(), done);
  });
}

// Calls itself once per page until pending_left_out is zero or absent, or a page comes back empty.
// The state being filled is moved from one callback to the next, so no half-read list is ever
// visible. If, say, the state leaves actions out and the first page lists some, that page is added
// and the count is looked at again; if the next page is empty, the state is published with
// whatever count remains.
void ControlsModel::fetch_waiting(OwnerState state, StatusDone done) {
  if (state.pending_left_out.value_or(0) == 0) return publish_state(std::move(state), done);
  json::Object payload;
  // Without a cursor the member is left out altogether.
  if (state.pending_next) payload.push_back("after", *state.pending_next);
  call("pending_actions", std::move(payload),
       [this, state = std::move(state), done](ControlsResult<JSONValue> result) mutable {
         if (!result) return done(Err(result.error()));
         auto page = read_pending_page(*result);
         if (!page) return done(Err(page.error()));
         // A page that lists nothing ends the paging: its count still shows how many wait.
         const bool listed_some = !page->actions.empty();
         if (auto added = add_pending_page(state, std::move(page).value()); !added) {
           return done(Err(added.error()));
         }
         if (!listed_some) return publish_state(std::move(state), done);
         fetch_waiting(std::move(state), done);
       });
}

// Both lists are checked for repeated ids before anything is stored, since find_repository() and
// the selection look records up by id and would otherwise settle on one of two. A duplicate
// refuses the whole state.
void ControlsModel::publish_state(OwnerState loaded, StatusDone done) {
  std::set<std::string> grants;
  std::set<std::string> actions;
  for (const auto& r : loaded.repositories) {
    if (!grants.insert(r.grant_id).second) return done(fail(std::string(kDuplicateIdentities)));
  }
  for (const auto& a : loaded.actions) {
    if (!actions.insert(a.action_id).second) return done(fail(std::string(kDuplicateIdentities)));
  }
  set_state(std::move(loaded));
  set_connected(true);
  // Forgetting the last failure lets the same fault raise its alert again after a good read.
  refresh_failure_.reset();
  set_last_refreshed(services_.queue->now());
  // An action asked for by URL is selected only once it is in the published state. If it is
  // missing, the id is kept, so a later load that brings the action still selects it.
  if (requested_action_id_) {
    if (actions.count(*requested_action_id_) > 0) {
      set_selection(ControlsSelection::action(*requested_action_id_));
      requested_action_id_.reset();
      set_notice(std::nullopt);
    } else {
      set_notice(std::string(kNotInInbox));
    }
  }
  done({});
}

// A call made while busy reads nothing, yet its Done still runs. A periodic refresh that fails
// three times with one text raises a single alert; a manual one reports its failure each time.
void ControlsModel::refresh(Done done, bool periodic) {
  if (busy_) return finish(done);
  set_busy(true);
  load_state([this, done, periodic](ControlsStatus loaded) {
    if (!loaded) {
      if (loaded.error().connection_lost()) set_connected(false);
      // The window keeps the last state it read; a periodic refresh that fails as the one
      // before did does not raise the same alert every few seconds.
      if (!periodic || refresh_failure_ != loaded.error().message) show_error(loaded.error());
      // Stored after the comparison above, which needs the text of the failure before this one.
      refresh_failure_ = loaded.error().message;
    }
    set_busy(false);
    finish(done);
  });
}

// Runs one operation in a fixed order: owner authentication if a reason is given, the request,
// then a full reload so that the window shows its outcome. The model stays busy from start to end,
// so refresh() calls made meanwhile return at once. Done runs on success, on failure and when
// guarded() refuses the call, so it does not by itself mean success.
void ControlsModel::perform(std::string method, json::Object payload,
                            std::optional<std::string> reason,
                            std::optional<std::string> success_notice, Done done) {
  if (guarded()) return finish(done);
  set_busy(true);
  set_notice(std::nullopt);
  // A refused or failed operation is an alert on it; only a lost connection disconnects.
  auto failed = [this, done](const IPCError& error) {
    if (error.connection_lost()) set_connected(false);
    show_error(error);
    set_busy(false);
    finish(done);
  };
  // Method and payload are captured by copy, since the answer to the authentication may come after
  // this function has returned.
  auto after_authentication = [this, method, payload, success_notice, done,
                               failed](ControlsStatus authenticated) {
    if (!authenticated) return failed(authenticated.error());
    call(method, payload, [this, success_notice, done, failed](ControlsResult<JSONValue> r) {
      if (!r) return failed(r.error());
      // Set before the reload, so publish_state() may replace it when it deals with an action
      // opened by URL. A reload that fails reports an error even though the request was accepted.
      set_notice(success_notice.value_or(std::string(kRequestAccepted)));
      load_state([this, done, failed](ControlsStatus loaded) {
        if (!loaded) return failed(loaded.error());
        set_busy(false);
        finish(done);
      });
    });
  };
  if (reason) {
    authenticate_owner(*reason, after_authentication);
  } else {
    after_authentication({});
  }
}

void ControlsModel::revoke(const RepositoryRecord& record, Done done) {
  perform("revoke_repository", text_payload({{"grant_id", record.grant_id}}),
          "Revoke Vorn's permissions for this repository.", std::nullopt, std::move(done));
}

void ControlsModel::unlink_device(const std::string& pair_id, Done done) {
  perform("unlink_device", text_payload({{"pair_id", pair_id}}),
          "Unlink this paired device from Vorn on this Mac.", std::nullopt, std::move(done));
}

// Fetches the action whole, without authentication, and stores it as the review that decide()
// needs when the listed record has texts left out.
void ControlsModel::review_action(const ActionRecord& action, Done done) {
  if (guarded()) return finish(done);
  set_busy(true);
  call("action_status", text_payload({{"action_id", action.action_id}}),
       [this, done](ControlsResult<JSONValue> result) {
         // Another action's answer carries another hash, which the runner refuses.
         ControlsResult<ActionRecord> whole =
             result ? read_action_record(*result) : ControlsResult<ActionRecord>(Err(result.error()));
         if (!whole) {
           if (whole.error().connection_lost()) set_connected(false);
           show_error(whole.error());
         } else {
           set_review(std::move(whole).value());
         }
         set_busy(false);
         finish(done);
       });
}

// An approval sends the hash of the record the owner has read and asks for authentication; a
// decline does neither. When the listed record lacks some texts, the hash is taken from the
// review, and without a review of this same action nothing is sent and only done runs.
void ControlsModel::decide(const ActionRecord& action, bool approve, Done done) {
  json::Object payload =
      text_payload({{"action_id", action.action_id}, {"decision", approve ? "approve" : "decline"}});
  if (approve) {
    const ActionRecord* read = &action;
    if (texts_left_out(action)) {
      if (!review_ || review_->action_id != action.action_id) return finish(done);
      read = &*review_;
    }
    if (read->action_hash) payload.push_back("action_hash", *read->action_hash);
  }
  perform("decide_action", std::move(payload),
          approve ? std::optional<std::string>("Approve the exact repository action shown in Vorn Controls.")
                  : std::nullopt,
          std::nullopt, std::move(done));
}

// No reason is passed, so perform() sends the request without authentication.
void ControlsModel::cancel(const ActionRecord& action, Done done) {
  perform("cancel_action", text_payload({{"action_id", action.action_id}}), std::nullopt,
          std::nullopt, std::move(done));
}

// A URL that is no known route is ignored without bringing the window forward. For an action, only
// its id is noted here, since the action may not be in the state yet; publish_state() selects it.
// If the model is busy, refresh() returns at once and the id waits for the next state to be
// published.
void ControlsModel::open(std::string_view url) {
  const auto route = parse_controls_route(url);
  if (!route) return;
  if (services_.bring_to_front) services_.bring_to_front();
  if (route->kind == ControlsRoute::Kind::Show) {
    set_selection(ControlsSelection::overview());
  } else {
    requested_action_id_ = route->action_id;
  }
  refresh();
}

// ---------------------------------------------------------------- link QR and Google sign-in

void ControlsModel::show_link_qr(Done done) {
  if (guarded()) return finish(done);
  set_busy(true);
  auto failed = [this, done](const IPCError& error) {
    show_error(error);
    set_busy(false);
    finish(done);
  };
  call("link_qr", {}, [this, done, failed](ControlsResult<JSONValue> r) {
    if (!r) return failed(r.error());
    auto result = read_link_qr_result(*r);
    if (!result) return failed(result.error());
    // The file is read off the main thread and its bytes handed back.
    std::weak_ptr<ControlsModel> weak = weak_from_this();
    std::shared_ptr<MainQueue> queue = services_.queue;
    LinkQRResult answer = std::move(result).value();
    // Runs on the queue, as image_decoder and the setters are used here. Its copy of the answer
    // outlives the callback that received it.
    auto decoded = [this, done, failed, answer](ControlsResult<std::string> bytes) {
      if (!bytes) return failed(bytes.error());
      auto image = services_.image_decoder ? services_.image_decoder->decode(*bytes) : nullptr;
      if (!image) return failed(IPCError::text(std::string(kUnreadableQR)));
      auto preview_id = ident::random_uuid_v4(ident::UuidCase::Upper);
      if (!preview_id) return failed(IPCError::text(std::move(preview_id).error()));
      set_link_preview(LinkQRPreview{std::move(*preview_id), std::move(image),
                                     answer.paired_devices.value_or(std::vector<PairedDevice>{}),
                                     answer.instructions});
      set_notice(std::string(kScanQR));
      set_busy(false);
      finish(done);
    };
    // The detached thread works only on its own copies and never locks the model. The captured
    // this inside decoded is used only in the posted task, while self keeps the model alive.
    std::thread([weak, queue, path = answer.png_path, decoded] {
      ControlsResult<std::string> bytes = read_public_png(path);
      queue->post([weak, decoded, bytes] {
        if (auto self = weak.lock()) decoded(bytes);
      });
    }).detach();
  });
}

// The order matters: the owner authenticates before a sign-in is requested, the address is checked
// before the browser gets it, and the state is reloaded before polling, so that the first check
// has a lane to look at.
void ControlsModel::connect_google_drive(Done done) {
  if (guarded()) return finish(done);
  set_busy(true);
  set_notice(std::nullopt);
  auto failed = [this, done](const IPCError& error) {
    show_error(error);
    set_busy(false);
    finish(done);
  };
  authenticate_owner(
      "Connect a Google account to pair Android phones with Vorn on this Mac.",
      [this, done, failed](ControlsStatus authenticated) {
        if (!authenticated) return failed(authenticated.error());
        call("google_drive_connect", {}, [this, done, failed](ControlsResult<JSONValue> r) {
          if (!r) return failed(r.error());
          auto response = read_connect_response(*r);
          if (!response) return failed(response.error());
          // The address comes out of the runner's answer, so it has to pass the check against the
          // configured host before it is opened.
          if (!is_valid_authorization_url(response->auth_url, services_.google_authorization_host)) {
            return failed(IPCError::text(std::string(kInvalidAuthURL)));
          }
          if (!services_.url_opener || !services_.url_opener->open(response->auth_url)) {
            return failed(IPCError::text(std::string(kBrowserFailed)));
          }
          load_state([this, done, failed](ControlsStatus loaded) {
            if (!loaded) return failed(loaded.error());
            // Set after the reload, so that publish_state() can't replace it.
            set_notice(std::string(kCompleteSignIn));
            start_authorizing_poll();
            set_busy(false);
            finish(done);
          });
        });
      });
}

// Starting a poll ends the one before, so two never run side by side. This relies on copies of a
// Cancellation sharing one flag: the timer holds a copy and is stopped through auth_poll_.
void ControlsModel::start_authorizing_poll() {
  if (auth_poll_) auth_poll_->cancel();
  Cancellation poll;
  auth_poll_ = poll;
  std::weak_ptr<ControlsModel> weak = weak_from_this();
  services_.queue->post_after(kAuthPollInterval, [weak, poll] {
    if (poll.cancelled()) return;
    if (auto self = weak.lock()) self->poll_check(poll, 1);
  });
}

// Checks are numbered from 1. With a limit of 3, checks 1 and 2 each plan another while the lane
// is authorizing, and check 3 ends the poll. Any other lane state ends it too, with a notice only
// if the lane is active.
void ControlsModel::poll_check(Cancellation poll, int check) {
  auto judge = [this, poll, check] {
    // Asked again here because the poll may have been cancelled while the refresh was under way.
    if (poll.cancelled()) return;
    if (!state_.google_drive) return;
    const GoogleDriveLaneStatus& lane = *state_.google_drive;
    if (lane.state == "authorizing") {
      if (check >= kAuthPollChecks) return;
      std::weak_ptr<ControlsModel> weak = weak_from_this();
      services_.queue->post_after(kAuthPollInterval, [weak, poll, check] {
        if (poll.cancelled()) return;
        if (auto self = weak.lock()) self->poll_check(poll, check + 1);
      });
      return;
    }
    if (is_active_lane(lane)) set_notice(std::string(kGoogleConnected));
  };
  // While another operation is busy, a refresh would be skipped, so the state already held is
  // judged instead. After a failed refresh judge also works on the old state, so a lane still
  // shown as authorizing keeps the poll going.
  if (!busy_) {
    refresh(judge);
  } else {
    judge();
  }
}

// Uses the address stored in the last state, puts it through the same check as a new one and asks
// the runner for nothing.
void ControlsModel::reopen_google_drive_auth() {
  const auto& lane = state_.google_drive;
  if (!lane || !lane->auth_url ||
      !is_valid_authorization_url(*lane->auth_url, services_.google_authorization_host)) {
    set_error_message(std::string(kNoPendingAuth));
    return;
  }
  if (!services_.url_opener || !services_.url_opener->open(*lane->auth_url)) {
    set_error_message(std::string(kBrowserFailed));
  }
}

void ControlsModel::disconnect_google_drive(Done done) {
  // First and always, also when the guard below refuses the call.
  if (auth_poll_) auth_poll_->cancel();
  auth_poll_.reset();
  // With the poll cancelled first, no late check can announce a connection while the account is
  // being disconnected.
  perform("google_drive_disconnect", {}, "Disconnect this Google account from Vorn on this Mac.",
          std::string(kGoogleDisconnected), std::move(done));
}

// ---------------------------------------------------------------- repositories

std::vector<RepositoryListing> ControlsModel::repository_listings() const {
  std::vector<RepositoryListing> out;
  for (const auto& r : state_.repositories) {
    out.push_back({r.grant_id, r.root, r.state, r.modes,
                   r.allowed_test_plans.value_or(std::vector<std::string>{})});
  }
  return out;
}

void ControlsModel::choose_repository() {
  if (guarded() || !services_.folder_chooser) return;
  // Without a linked device the runner refuses the grant; say so before the owner picks a
  // folder, sets modes and types a password for nothing.
  if (no_linked_device(state_)) {
    set_error_message(std::string(kLinkFirst));
    return;
  }
  FolderChoice choice{"Connect a repository to Vorn",
                      "Choose the repository whose tools you want to enable. You will review its "
                      "permissions before saving.",
                      "Choose repository", std::nullopt};
  std::weak_ptr<ControlsModel> weak = weak_from_this();
  std::shared_ptr<MainQueue> queue = services_.queue;
  // The chooser may answer on any thread and after the model is gone, hence the post and the weak
  // pointer. A cancelled choice gives no path and changes nothing.
  services_.folder_chooser->choose(choice, [weak, queue](std::optional<std::string> path) {
    if (!path) return;
    queue->post([weak, path] {
      if (auto self = weak.lock()) self->chosen_for_connect(*path);
    });
  });
}

// The chosen folder is compared with the known repositories, and the verdict decides: a new folder
// opens a draft without a grant id, a known one opens its existing permissions, and one that needs
// it is reauthorized directly.
void ControlsModel::chosen_for_connect(const std::string& path) {
  const RepositorySelection verdict = classify_repository(repository_listings(), path);
  switch (verdict.kind) {
    case RepositorySelection::Kind::Connect: {
      auto draft_id = ident::random_uuid_v4(ident::UuidCase::Upper);
      if (!draft_id) {
        set_error_message(std::move(draft_id).error());
        return;
      }
      RepositoryDraft draft;
      draft.id = std::move(*draft_id);
      draft.root = verdict.value;
      const std::set<std::string> capabilities = capability_set(state_);
      // Each known tool gets an entry, so the draft is complete. If the runner lists only the
      // first tool as a capability, that one starts as allow_in_repository and the rest as
      // disabled.
      for (std::string_view tool : kRepositoryTools) {
        draft.modes[std::string(tool)] =
            capabilities.count(std::string(tool)) > 0 ? "allow_in_repository" : "disabled";
      }
      draft.available_capabilities = capabilities;
      draft.test_plans = state_.available_test_plans.value_or(std::vector<std::string>{});
      set_draft(std::move(draft));
      return;
    }
    case RepositorySelection::Kind::Edit:
      if (const RepositoryRecord* record = find_repository(state_, verdict.value)) edit(*record);
      return;
    case RepositorySelection::Kind::Reauthorize: {
      const RepositoryRecord* record = find_repository(state_, verdict.value);
      if (record == nullptr) {
        set_error_message(std::string(kNotTheRepository));
        return;
      }
      // The pointer leads into state_, which a reload replaces, so the call works from a copy.
      const RepositoryRecord kept = *record;
      reauthorization_call(kept.grant_id, path,
                           kept.allowed_test_plans.value_or(std::vector<std::string>{}), kept.state);
      return;
    }
    case RepositorySelection::Kind::Refused:
      set_error_message(std::string(kNotTheRepository));
      return;
  }
}

// The draft carries the record's grant id, which later makes save() change modes instead of
// granting anew.
void ControlsModel::edit(const RepositoryRecord& record) {
  if (guarded()) return;
  auto draft_id = ident::random_uuid_v4(ident::UuidCase::Upper);
  if (!draft_id) {
    set_error_message(std::move(draft_id).error());
    return;
  }
  // The members are filled by position, so this order must follow their declaration in
  // RepositoryDraft.
  set_draft(RepositoryDraft{std::move(*draft_id), record.grant_id, record.root, record.modes,
                            capability_set(state_),
                            record.allowed_test_plans.value_or(std::vector<std::string>{})});
}

void ControlsModel::reauthorize(const RepositoryRecord& record) {
  if (guarded() || !services_.folder_chooser) return;
  if (no_linked_device(state_)) {
    set_error_message(std::string(kLinkFirst));
    return;
  }
  FolderChoice choice{"Reauthorize this repository",
                      "Choose that same folder. This does not change tool permissions.",
                      "Reauthorize", record.root};
  // The record may be gone by the time the owner has chosen a folder, so what the call needs is
  // copied now.
  const std::string grant_id = record.grant_id;
  const std::vector<std::string> plans = record.allowed_test_plans.value_or(std::vector<std::string>{});
  const std::string state = record.state;
  std::weak_ptr<ControlsModel> weak = weak_from_this();
  std::shared_ptr<MainQueue> queue = services_.queue;
  services_.folder_chooser->choose(
      choice, [weak, queue, grant_id, plans, state](std::optional<std::string> path) {
        if (!path) return;
        queue->post([weak, path, grant_id, plans, state] {
          auto self = weak.lock();
          if (!self) return;
          // Judged against the repositories known when the answer arrives, not when the chooser
          // opened. The folder must lead to this very grant; one that belongs to another
          // repository is refused even if that one could be reauthorized.
          const RepositorySelection verdict =
              classify_repository(self->repository_listings(), *path);
          if (verdict.kind != RepositorySelection::Kind::Reauthorize || verdict.value != grant_id) {
            self->set_error_message(std::string(kNotTheRepository));
            return;
          }
          self->reauthorization_call(grant_id, *path, plans, state);
        });
      });
}

void ControlsModel::reauthorization_call(const std::string& grant_id, const std::string& chosen_path,
                                         const std::vector<std::string>& test_plans,
                                         const std::string& state) {
  const RepositoryOwnerCall call = reauthorization_payload(grant_id, chosen_path, test_plans);
  perform(call.method, json_payload(call.payload), "Reauthorize Vorn for this repository folder.",
          std::string(state == "revoked" ? kReauthorizedDisabled : kReauthorizedUnchanged), {});
}

// The grant id picks the request: with one, only the modes are sent; without one, the root, the
// modes and the test plans. The payload is built in full before perform() starts, so clearing
// draft_ later can't affect what is sent.
void ControlsModel::save(const RepositoryDraft& draft, Done done) {
  auto closed = [this, done] {
    set_draft(std::nullopt);
    finish(done);
  };
  if (draft.grant_id) {
    json::Object payload;
    payload.push_back("grant_id", *draft.grant_id);
    payload.push_back("modes", modes_object(draft.modes));
    perform("set_modes", std::move(payload), "Save the selected Vorn permissions for this repository.",
            std::nullopt, closed);
    return;
  }
  json::Array plans;
  for (const auto& plan : draft.test_plans) plans.push_back(plan);
  json::Object payload;
  payload.push_back("root", draft.root);
  payload.push_back("modes", modes_object(draft.modes));
  payload.push_back("allowed_test_plans", std::move(plans));
  perform("grant_repository", std::move(payload),
          "Connect this repository with the permissions you selected.", std::nullopt, closed);
}

}  // namespace kibo::controls

// The one model object of Vorn Controls: the last owner state, reachability, the busy flag,
// the window's selection, the draft being edited, the link-QR preview and the texts the window
// shows, with every owner operation. It lives on the main thread; owner calls run on the
// client's thread and come back through the main queue. Each property has a change callback.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controls/core/controls_route.h"
#include "controls/core/main_queue.h"
#include "controls/core/owner_ipc.h"
#include "controls/core/owner_state.h"
#include "controls/core/platform_services.h"
#include "controls/core/repository_policy.h"

namespace kibo::controls {

// What the detail column shows.
struct ControlsSelection {
  enum class Kind { Overview, Repository, Action };
  Kind kind = Kind::Overview;
  std::string id;  // grant id or action id
  bool operator==(const ControlsSelection&) const = default;
  static ControlsSelection overview() { return {}; }
  static ControlsSelection repository(std::string grant_id) { return {Kind::Repository, std::move(grant_id)}; }
  static ControlsSelection action(std::string action_id) { return {Kind::Action, std::move(action_id)}; }
};

// The content of the link-QR sheet.
struct LinkQRPreview {
  std::string id;  // a fresh UUID per showing
  std::shared_ptr<const DecodedImage> image;
  std::vector<PairedDevice> paired_devices;
  std::optional<std::string> instructions;
};

// The model's own fixed texts.
namespace model_text {
inline constexpr std::string_view kAuthUnavailable = auth_text::kUnavailable;
inline constexpr std::string_view kAuthCancelled = auth_text::kCancelled;
inline constexpr std::string_view kDuplicateIdentities =
    "The runner returned duplicate repository or action identities.";
inline constexpr std::string_view kNotInInbox =
    "This action is not in the runner's current inbox. It may have expired or belong to another Mac.";
inline constexpr std::string_view kRequestAccepted =
    "Request accepted by Vorn. The state and receipts below show what happened.";
inline constexpr std::string_view kUnreadableQR = "The runner returned an unreadable QR image.";
inline constexpr std::string_view kScanQR =
    "Scan this Mac's link QR in Vorn. Showing the QR does not complete or replace a pairing.";
inline constexpr std::string_view kInvalidAuthURL =
    "The runner returned an invalid Google authorization URL.";
inline constexpr std::string_view kBrowserFailed =
    "macOS could not open the Google sign-in page in your browser.";
inline constexpr std::string_view kCompleteSignIn =
    "Complete Google sign-in in your browser to connect Vorn's hidden app-data folder on this Mac.";
inline constexpr std::string_view kGoogleConnected =
    "Google account connected. Open Vorn on your Android phone, sign in to the same Google "
    "account, and scan this Mac's link QR.";
inline constexpr std::string_view kNoPendingAuth =
    "No active Google authorization URL is pending. Start Connect Google Account again.";
inline constexpr std::string_view kGoogleDisconnected =
    "Google account disconnected and refresh token removed from Keychain.";
inline constexpr std::string_view kNotTheRepository =
    "The selected folder is not the repository being reauthorized.";
inline constexpr std::string_view kReauthorizedDisabled =
    "Reauthorized. Tools stay disabled until you edit permissions.";
inline constexpr std::string_view kReauthorizedUnchanged =
    "Reauthorized. The previous tool permissions are unchanged.";
inline constexpr std::string_view kLinkFirst = "Link an iPhone or iPad first";
}  // namespace model_text

// The sign-in poll's rhythm.
inline constexpr std::chrono::milliseconds kAuthPollInterval{2000};
inline constexpr int kAuthPollChecks = 95;

// What the model reaches the platform through.
struct ControlsServices {
  std::shared_ptr<MainQueue> queue;
  std::shared_ptr<OwnerIPC> ipc;
  std::shared_ptr<OwnerAuthenticator> authenticator;
  std::shared_ptr<UrlOpener> url_opener;
  std::shared_ptr<FolderChooser> folder_chooser;
  std::shared_ptr<ImageDecoder> image_decoder;
  std::function<void()> bring_to_front;  // the app before every other app
  std::string google_authorization_host = std::string(kGoogleAuthorizationHost);
};

class ControlsModel : public std::enable_shared_from_this<ControlsModel> {
 public:
  enum class Property {
    State, Connected, Busy, Selection, Draft, LinkPreview, ErrorMessage, Notice, LastRefreshed,
    Review
  };
  using Done = std::function<void()>;

  static std::shared_ptr<ControlsModel> create(ControlsServices services);
  ~ControlsModel();

  // Called after each change of the property, on the main thread.
  void on_change(Property property, std::function<void()> callback);

  const OwnerState& state() const { return state_; }
  bool connected() const { return connected_; }
  bool busy() const { return busy_; }
  const std::optional<ControlsSelection>& selection() const { return selection_; }
  const std::optional<RepositoryDraft>& draft() const { return draft_; }
  const std::optional<LinkQRPreview>& link_preview() const { return link_preview_; }
  const std::optional<std::string>& error_message() const { return error_message_; }
  const std::optional<std::string>& notice() const { return notice_; }
  const std::optional<MainQueue::TimePoint>& last_refreshed() const { return last_refreshed_; }
  bool auth_poll_running() const { return auth_poll_.has_value(); }
  // The action the owner is deciding on, read whole from the runner (`review`).
  const std::optional<ActionRecord>& review() const { return review_; }

  // The window binds these directly.
  void set_selection(std::optional<ControlsSelection> selection);
  void set_draft(std::optional<RepositoryDraft> draft);
  void set_link_preview(std::optional<LinkQRPreview> preview);
  void set_error_message(std::optional<std::string> message);
  void set_notice(std::optional<std::string> notice);

  // Each operation may end later; `done` runs on the main thread when it has ended, whatever
  // the outcome (also at once when a guard refused it).
  // A failed refresh keeps the last state; only a lost connection disconnects. A `periodic`
  // one (the window's timer) does not show again the failure the refresh before showed.
  void refresh(Done done = {}, bool periodic = false);
  void revoke(const RepositoryRecord& record, Done done = {});
  void unlink_device(const std::string& pair_id, Done done = {});
  // Reads the action whole with the runner's `action_status` into `review`: the state lists
  // actions without their file texts, and the owner approves only what they have read.
  void review_action(const ActionRecord& action, Done done = {});
  // An approval carries the action hash of the record the owner read; one whose texts were
  // left out is approved only through its `review`, and without one nothing is sent.
  void decide(const ActionRecord& action, bool approve, Done done = {});
  void cancel(const ActionRecord& action, Done done = {});
  // A URL the system handed to the app (a deep link).
  void open(std::string_view url);

  void show_link_qr(Done done = {});
  void connect_google_drive(Done done = {});
  void reopen_google_drive_auth();
  void disconnect_google_drive(Done done = {});

  void choose_repository();
  void edit(const RepositoryRecord& record);
  void reauthorize(const RepositoryRecord& record);
  void save(const RepositoryDraft& draft, Done done = {});
  std::vector<RepositoryListing> repository_listings() const;

 private:
  explicit ControlsModel(ControlsServices services);

  using StatusDone = std::function<void(ControlsStatus)>;
  using ValueDone = std::function<void(ControlsResult<JSONValue>)>;
  void authenticate_owner(const std::string& reason, StatusDone done);
  void call(std::string method, json::Object payload, ValueDone done);
  void load_state(StatusDone done);
  // The waiting actions the state left out, page by page with `pending_actions`; then the
  // state is published.
  void fetch_waiting(OwnerState state, StatusDone done);
  void publish_state(OwnerState loaded, StatusDone done);
  void perform(std::string method, json::Object payload, std::optional<std::string> reason,
               std::optional<std::string> success_notice, Done done);
  void start_authorizing_poll();
  void poll_check(Cancellation poll, int check);
  void chosen_for_connect(const std::string& path);
  void reauthorization_call(const std::string& grant_id, const std::string& chosen_path,
                            const std::vector<std::string>& test_plans, const std::string& state);
  void show_error(const IPCError& error);
  bool guarded() const { return !connected_ || busy_; }

  void set_state(OwnerState state);
  void set_connected(bool connected);
  void set_busy(bool busy);
  void set_last_refreshed(MainQueue::TimePoint when);
  void set_review(std::optional<ActionRecord> review);
  void changed(Property property);

  ControlsServices services_;
  OwnerState state_;
  bool connected_ = false;
  bool busy_ = false;
  std::optional<ControlsSelection> selection_ = ControlsSelection::overview();
  std::optional<RepositoryDraft> draft_;
  std::optional<LinkQRPreview> link_preview_;
  std::optional<std::string> error_message_;
  std::optional<std::string> notice_;
  std::optional<MainQueue::TimePoint> last_refreshed_;
  std::optional<std::string> requested_action_id_;
  std::optional<std::string> refresh_failure_;  // of the last refresh, until one succeeds
  std::optional<ActionRecord> review_;
  std::optional<Cancellation> auth_poll_;
  std::vector<std::pair<Property, std::function<void()>>> observers_;
};

}  // namespace kibo::controls

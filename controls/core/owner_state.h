// The records the owner methods' results are read into (the state of the runner as Vorn
// Controls sees it), the tool modes, and the predicates the window uses. Readers ignore keys
// they do not name and take a null member as absent; a required member missing or any member
// of another JSON type makes the whole record unreadable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controls/core/json_value.h"

namespace kibo::controls {

// The mode of one repository tool, in the order modes are listed.
enum class ToolMode : uint8_t { Disabled, AllowInRepository, AskEachTime };
inline constexpr ToolMode kAllToolModes[] = {ToolMode::Disabled, ToolMode::AllowInRepository,
                                             ToolMode::AskEachTime};
std::optional<ToolMode> tool_mode_from_text(std::string_view text);  // exact, case-sensitive
std::string_view tool_mode_text(ToolMode mode);

struct RepositoryRecord {
  std::string grant_id;
  std::string root;
  std::map<std::string, std::string> modes;  // tool id to mode text, kept as text
  std::string state;
  uint64_t epoch = 0;
  std::optional<std::vector<std::string>> allowed_test_plans;
  bool operator==(const RepositoryRecord&) const = default;
};

struct ActionRecord {
  std::string action_id;
  std::string tool;
  std::string state;
  std::optional<JSONValue> display;
  std::optional<JSONValue> normalized_arguments;
  // The folder of the action; the state names the grant instead and the folder is its
  // repository's, which the reader fills in.
  std::string repository_root;
  std::optional<std::string> grant_id;
  std::optional<JSONValue> receipt;
  // The runner's digest of the whole action; an approval carries the one of the action as the
  // owner read it.
  std::optional<std::string> action_hash;
  bool operator==(const ActionRecord&) const = default;
};
// The one test of an action in flight.
bool cancellable(const ActionRecord& action);
// Whether the runner left file texts out of the action's review or arguments (the state lists
// every action that way; `action_status` gives it whole).
bool texts_left_out(const ActionRecord& action);

struct PairedDevice {
  std::string pair_id;
  std::string device_id;
  uint64_t generation = 0;
  bool operator==(const PairedDevice&) const = default;
};

struct AttentionDevice {
  std::string pair_id;
  std::string device_id;
  uint64_t generation = 0;
  std::string reason;
  bool operator==(const AttentionDevice&) const = default;
};

struct GoogleDriveLaneStatus {
  bool connected = false;
  std::optional<bool> reconnect_required;
  std::string state;
  std::optional<std::string> email;
  std::optional<std::string> connected_at;
  std::optional<std::string> last_poll_at;
  std::optional<std::string> last_error_class;
  std::optional<bool> client_configured;
  std::optional<std::string> auth_url;
  bool operator==(const GoogleDriveLaneStatus&) const = default;
};
bool is_active_lane(const GoogleDriveLaneStatus& lane);
bool needs_reconnect(const GoogleDriveLaneStatus& lane);
// The same keys; optional members only when present.
JSONValue lane_status_json(const GoogleDriveLaneStatus& lane);

// The host of the Google OAuth authorization endpoint, a setting of the app.
inline constexpr std::string_view kGoogleAuthorizationHost = "accounts.google.com";
// Whether the app may open this sign-in URL: at most 4,096 bytes, https, no user, password or
// port, the configured host (letters in any case), a path under "/o/oauth2/".
bool is_valid_authorization_url(std::string_view text,
                                std::string_view google_host = kGoogleAuthorizationHost);

struct OwnerState {
  std::vector<RepositoryRecord> repositories;
  std::vector<ActionRecord> actions;
  std::vector<std::string> capabilities;
  std::optional<std::vector<PairedDevice>> paired_devices;
  // Why the runner cannot know its paired devices (nor the capabilities they grant) now; none
  // while it can. The lists beside it are then empty, which is not "none".
  std::optional<std::string> paired_devices_unknown;
  std::optional<std::vector<AttentionDevice>> attention_devices;
  std::optional<std::vector<std::string>> available_test_plans;
  std::optional<GoogleDriveLaneStatus> google_drive;
  // How many actions the runner left out to keep its reply within bounds (once Controls has
  // fetched the waiting ones left out, the older others).
  std::optional<uint64_t> actions_left_out;
  // How many repositories the runner left out of `repositories` to keep its reply within bounds.
  std::optional<uint64_t> repositories_left_out;
  // How many actions that wait for the owner are not in `actions`, and the action after
  // which `pending_actions` lists them (none: from the oldest).
  std::optional<uint64_t> pending_left_out;
  std::optional<std::string> pending_next;
  bool operator==(const OwnerState&) const = default;

  // The value before the first successful refresh.
  static OwnerState empty() { return {}; }
};
// "N older actions not shown" while the runner left out some that do not wait for the owner,
// else none.
std::optional<std::string> older_actions_text(const OwnerState& state);
// "N more repositories not shown" while the runner left some out of its reply, else none: a
// repository left out is not one that has no grant.
std::optional<std::string> repositories_left_out_text(const OwnerState& state);
// How many actions wait for the owner or run: those listed and the waiting ones not listed.
uint64_t in_flight_count(const OwnerState& state);

// One page of `pending_actions`: waiting actions, oldest first, and what is left after them.
struct PendingPage {
  std::vector<ActionRecord> actions;
  uint64_t pending_left_out = 0;
  std::optional<std::string> pending_next;
};
// Adds a page's actions to the state, newest first before the others (each folder from its
// repository), and takes over its count and cursor; an action that names no repository of the
// state makes the page unreadable and changes nothing.
ControlsStatus add_pending_page(OwnerState& state, PendingPage page);

// Whether the runner reports no linked iPhone or iPad: no paired device and no repository tool
// that a link grants, and it knows its paired devices. The runner then refuses every
// repository grant.
bool no_linked_device(const OwnerState& state);
// Why the runner cannot know its paired devices, as one line safe to show (the reason names
// files, which others may name: control, bidirectional and zero-width characters and invalid
// bytes written out); none while it knows them.
std::optional<std::string> paired_devices_unknown_shown(const OwnerState& state);

struct GoogleDriveConnectResponse {
  std::string state;
  std::string auth_url;
  std::optional<uint64_t> expires_in_secs;
  std::optional<GoogleDriveLaneStatus> google_drive;
};

struct LinkQRResult {
  std::string png_path;
  std::optional<std::vector<PairedDevice>> paired_devices;
  std::optional<std::string> instructions;
};

// Readers of a method's result; a failure is an `IPCError` of kind Json naming the member.
ControlsResult<OwnerState> read_owner_state(const JSONValue& value);
ControlsResult<RepositoryRecord> read_repository_record(const JSONValue& value);
ControlsResult<ActionRecord> read_action_record(const JSONValue& value);
ControlsResult<PendingPage> read_pending_page(const JSONValue& value);
ControlsResult<GoogleDriveLaneStatus> read_lane_status(const JSONValue& value);
ControlsResult<GoogleDriveConnectResponse> read_connect_response(const JSONValue& value);
ControlsResult<LinkQRResult> read_link_qr_result(const JSONValue& value);

}  // namespace kibo::controls

/*
 * Turns the runner's JSON answers into typed records and answers questions about them. A `Members`
 * object wraps one JSON object and keeps the first failure; a reader lists its members through it
 * and asks once whether it failed. Inner readers return a bare reason, which passes outward
 * unchanged until `answer` or `Members::error` puts the full sentence around it. Actions that name
 * only a grant get their folder in a second pass, once the repositories are known.
 * `add_pending_page` later joins further pages of waiting actions to a state already read.
 */
#include "controls/core/owner_state.h"

#include <array>

#include "base/url.h"
#include "base/utf8.h"

namespace kibo::controls {
namespace {

// The failure sentence of an answer that does not read, around the reason.
IPCError unreadable(std::string_view reason) {
  return IPCError::json("The runner's answer could not be read: " + std::string(reason) + ".");
}

// A record read on its own: the record, or why it does not read in its own words. A nested
// record's reason is told once, inside the outer record's sentence.
template <typename T>
using RecordRead = Result<T, std::string>;

// For records that are read alone. Readers of whole answers hold a `Members` themselves and get
// the same sentence from its `error`.
template <typename T>
ControlsResult<T> answer(RecordRead<T> read) {
  if (!read) return Err(unreadable(read.error()));
  return std::move(read).value();
}

// Reads the members of one JSON object; the first failure is kept and every later read is a
// no-op, so a reader lists its members and asks `finish` once.
class Members {
 public:
  // A value that is not an object sets the error at once. The other methods lean on this:
  // `object_` is null only while `error_` is set, so testing `error_` first also guards the
  // pointer.
  Members(const JSONValue& value, std::string_view record) : record_(record) {
    object_ = value.get_object();
    if (object_ == nullptr) error_ = "the " + record_ + " is not an object";
  }

  // Present and not null.
  const JSONValue* member(std::string_view key) {
    // After a failure each member looks absent. The `missing` or `wrong_type` that may follow
    // changes nothing, because they write only into an empty `error_`.
    if (!error_.empty()) return nullptr;
    const JSONValue* v = object_->find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void missing(std::string_view key) {
    if (error_.empty()) error_ = "the " + record_ + " has no \"" + std::string(key) + "\"";
  }
  void wrong_type(std::string_view key) {
    if (error_.empty()) {
      error_ = "\"" + std::string(key) + "\" of the " + record_ + " has the wrong type";
    }
  }

  // An absent or null member gives no value and no failure; one that is there with the wrong type
  // gives no value and a failure. `read` reports a wrong type by returning nullopt.
  template <typename T, typename Read>
  std::optional<T> optional(std::string_view key, Read read) {
    const JSONValue* v = member(key);
    if (v == nullptr) return std::nullopt;
    std::optional<T> out = read(*v);
    if (!out) wrong_type(key);
    return out;
  }
  // After a failure the returned `T{}` is a placeholder that lets the reader go on to its end, and
  // the record must be dropped once `failed` is true. A paired device whose `generation` is null
  // yields 0 here and the reason: the paired device has no "generation".
  template <typename T, typename Read>
  T required(std::string_view key, Read read) {
    if (!error_.empty()) return T{};
    if (member(key) == nullptr) {
      missing(key);
      return T{};
    }
    return optional<T>(key, read).value_or(T{});
  }

  // A nested failure, reported in the nested record's words.
  void nested(const std::string& reason) {
    if (error_.empty()) error_ = reason;
  }
  bool failed() const { return !error_.empty(); }
  const std::string& reason() const { return error_; }
  IPCError error() const { return unreadable(error_); }

 private:
  std::string record_;
  // Points into the value given to the constructor, which must outlive this object.
  const json::Object* object_ = nullptr;
  // Doubles as the failure flag: empty means that nothing has failed, so a stored reason must
  // never be empty.
  std::string error_;
};

std::optional<std::string> as_text(const JSONValue& v) {
  if (const std::string* s = v.get_string()) return *s;
  return std::nullopt;
}
std::optional<bool> as_bool(const JSONValue& v) {
  if (v.is_bool()) return v.as_bool();
  return std::nullopt;
}
// A number held as another type is refused, not converted, so a negative generation is a wrong
// type instead of a huge count.
std::optional<uint64_t> as_u64(const JSONValue& v) {
  if (v.type() == json::Type::U64) return v.get_u64();
  return std::nullopt;
}
// Null does not get this far, since `member` has already turned it into absent.
std::optional<JSONValue> as_any(const JSONValue& v) { return v; }
// One element that is not text refuses the whole list, so no shortened list comes out. An empty
// array gives an empty list, which stays distinct from an absent one.
std::optional<std::vector<std::string>> as_texts(const JSONValue& v) {
  const json::Array* array = v.get_array();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const JSONValue& item : *array) {
    const std::string* s = item.get_string();
    if (s == nullptr) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}
std::optional<std::map<std::string, std::string>> as_text_map(const JSONValue& v) {
  const json::Object* object = v.get_object();
  if (object == nullptr) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : *object) {
    const std::string* s = item.get_string();
    if (s == nullptr) return std::nullopt;
    out[key] = *s;
  }
  return out;
}

// A list of records: the first element that does not read fails the list, with its reason.
template <typename T>
std::optional<std::vector<T>> record_list(Members& m, std::string_view key, bool required,
                                          RecordRead<T> (*read)(const JSONValue&)) {
  const JSONValue* v = m.member(key);
  if (v == nullptr) {
    // `member` also returns nullptr after an earlier failure; `missing` then leaves the first
    // reason in place.
    if (required) m.missing(key);
    return std::nullopt;
  }
  const json::Array* array = v->get_array();
  if (array == nullptr) {
    m.wrong_type(key);
    return std::nullopt;
  }
  std::vector<T> out;
  for (const JSONValue& item : *array) {
    auto record = read(item);
    if (!record) {
      // The nested reason already names its record, so the list's key is not added: a bad element
      // of `attention_devices` reads as the attention device has no "reason".
      m.nested(record.error());
      return std::nullopt;
    }
    out.push_back(std::move(record).value());
  }
  return out;
}

RecordRead<PairedDevice> paired_device(const JSONValue& value) {
  Members m(value, "paired device");
  PairedDevice d;
  d.pair_id = m.required<std::string>("pair_id", as_text);
  d.device_id = m.required<std::string>("device_id", as_text);
  d.generation = m.required<uint64_t>("generation", as_u64);
  if (m.failed()) return err(m.reason());
  return d;
}

RecordRead<AttentionDevice> attention_device(const JSONValue& value) {
  Members m(value, "attention device");
  AttentionDevice d;
  d.pair_id = m.required<std::string>("pair_id", as_text);
  d.device_id = m.required<std::string>("device_id", as_text);
  d.generation = m.required<uint64_t>("generation", as_u64);
  d.reason = m.required<std::string>("reason", as_text);
  if (m.failed()) return err(m.reason());
  return d;
}

// Declared ahead for `lane_member`. The definition further down reopens the same unnamed
// namespace, so both are one function.
RecordRead<GoogleDriveLaneStatus> lane_status(const JSONValue& value);

// A nested lane status inside another record.
std::optional<GoogleDriveLaneStatus> lane_member(Members& m, std::string_view key) {
  const JSONValue* v = m.member(key);
  // No value can mean absent or failed; the caller tells them apart by asking `failed` after its
  // last member.
  if (v == nullptr) return std::nullopt;
  auto lane = lane_status(*v);
  if (!lane) {
    m.nested(lane.error());
    return std::nullopt;
  }
  return std::move(lane).value();
}

// An action in one of these states can be cancelled and counts as in flight. The comparison is
// exact, capitals included, and a state not listed here counts as finished with for both purposes.
constexpr std::array<std::string_view, 8> kCancellableStates = {
    "pending", "ready", "approved", "prepared", "awaiting_owner", "approval_required",
    "authorized", "running"};

}  // namespace

// Searches by way of `tool_mode_text`, so both directions share one spelling. A mode must be in
// `kAllToolModes` to be found; unknown text gives none, not a default mode.
std::optional<ToolMode> tool_mode_from_text(std::string_view text) {
  for (ToolMode mode : kAllToolModes) {
    if (tool_mode_text(mode) == text) return mode;
  }
  return std::nullopt;
}

std::string_view tool_mode_text(ToolMode mode) {
  switch (mode) {
    case ToolMode::Disabled: return "disabled";
    case ToolMode::AllowInRepository: return "allow_in_repository";
    case ToolMode::AskEachTime: return "ask_each_time";
  }
  // Reached only by a value the switch does not list, which is then shown as disabled.
  return "disabled";
}

bool cancellable(const ActionRecord& action) {
  for (std::string_view state : kCancellableStates) {
    if (action.state == state) return true;
  }
  return false;
}

// A list that could not be learned is not an empty one: while `paired_devices_unknown` is set the
// answer is false, even with no device listed. Otherwise true needs both no capabilities and an
// absent or empty device list.
bool no_linked_device(const OwnerState& state) {
  return !state.paired_devices_unknown && state.capabilities.empty() &&
         (!state.paired_devices || state.paired_devices->empty());
}

std::optional<std::string> paired_devices_unknown_shown(const OwnerState& state) {
  if (!state.paired_devices_unknown) return std::nullopt;
  return utf8::terminal_safe(*state.paired_devices_unknown, /*keep_line_breaks=*/false);
}

// An absent `reconnect_required` compares unequal to true, so it does not stop a lane from being
// active. The three reconnect signs are the same as in `needs_reconnect` and must change together
// with them, or a lane could be active and in need of reconnecting at once.
bool is_active_lane(const GoogleDriveLaneStatus& lane) {
  return lane.connected && lane.reconnect_required != true && lane.state != "reconnect_needed" &&
         lane.last_error_class != "reconnect_required";
}

// Does not look at `connected`: a disconnected lane without one of these signs is neither active
// nor in need of reconnecting.
bool needs_reconnect(const GoogleDriveLaneStatus& lane) {
  return lane.reconnect_required == true || lane.state == "reconnect_needed" ||
         lane.last_error_class == "reconnect_required";
}

// Uses the member names that `lane_status` reads and leaves absent members out instead of writing
// null, so absent and false stay distinct for whoever reads the result.
JSONValue lane_status_json(const GoogleDriveLaneStatus& lane) {
  json::Object out;
  out.push_back("connected", lane.connected);
  if (lane.reconnect_required) out.push_back("reconnect_required", *lane.reconnect_required);
  out.push_back("state", lane.state);
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) out.push_back(key, *v);
  };
  text("email", lane.email);
  text("connected_at", lane.connected_at);
  text("last_poll_at", lane.last_poll_at);
  text("last_error_class", lane.last_error_class);
  if (lane.client_configured) out.push_back("client_configured", *lane.client_configured);
  text("auth_url", lane.auth_url);
  return JSONValue(std::move(out));
}

// Accepts an https address on exactly the given host, without a port, whose path starts with the
// OAuth prefix. Text that does not parse is refused like text that fails a test.
bool is_valid_authorization_url(std::string_view text, std::string_view google_host) {
  // Counts bytes: 4096 pass, 4097 do not.
  if (text.size() > 4096) return false;
  // The scheme may be written in capitals; the URL reader wants it in lower case.
  const size_t colon = text.find(':');
  // Without this return the second `substr` below would be given `npos` and throw.
  if (colon == std::string_view::npos) return false;
  const std::string folded = utf8::ascii_lower(text.substr(0, colon)) + std::string(text.substr(colon));
  auto parsed = url::parse(folded);  // refuses user information
  if (!parsed || parsed->scheme != "https" || !parsed->authority) return false;
  if (parsed->authority->port) return false;
  // The whole host must match, so neither a subdomain nor a longer name that ends in the wanted
  // one passes. An empty host is refused even if `google_host` is empty too.
  if (parsed->host().empty() || parsed->host() != utf8::ascii_lower(google_host)) return false;
  return parsed->path.starts_with("/o/oauth2/");
}

namespace {
RecordRead<RepositoryRecord> repository_record(const JSONValue& value) {
  Members m(value, "repository record");
  RepositoryRecord r;
  r.grant_id = m.required<std::string>("grant_id", as_text);
  r.root = m.required<std::string>("root", as_text);
  r.modes = m.required<std::map<std::string, std::string>>("modes", as_text_map);
  r.state = m.required<std::string>("state", as_text);
  r.epoch = m.required<uint64_t>("epoch", as_u64);
  r.allowed_test_plans = m.optional<std::vector<std::string>>("allowed_test_plans", as_texts);
  if (m.failed()) return err(m.reason());
  return r;
}
}  // namespace

ControlsResult<RepositoryRecord> read_repository_record(const JSONValue& value) {
  return answer(repository_record(value));
}

namespace {
RecordRead<ActionRecord> action_record(const JSONValue& value) {
  Members m(value, "action record");
  ActionRecord a;
  a.action_id = m.required<std::string>("action_id", as_text);
  a.tool = m.required<std::string>("tool", as_text);
  a.state = m.required<std::string>("state", as_text);
  a.display = m.optional<JSONValue>("display", as_any);
  a.normalized_arguments = m.optional<JSONValue>("normalized_arguments", as_any);
  a.grant_id = m.optional<std::string>("grant_id", as_text);
  // A record names its folder, or the grant whose repository holds it.
  if (a.grant_id) {
    // The empty text marks a folder still to be found. `fill_repository_roots` replaces it for
    // `read_owner_state` and `add_pending_page`; an action from `read_action_record` or
    // `read_pending_page` keeps it empty.
    a.repository_root = m.optional<std::string>("repository_root", as_text).value_or("");
  } else {
    a.repository_root = m.required<std::string>("repository_root", as_text);
  }
  a.receipt = m.optional<JSONValue>("receipt", as_any);
  a.action_hash = m.optional<std::string>("action_hash", as_text);
  if (m.failed()) return err(m.reason());
  return a;
}
}  // namespace

ControlsResult<ActionRecord> read_action_record(const JSONValue& value) {
  return answer(action_record(value));
}

namespace {
// Gives each action that names its grant but not its folder the folder of that grant's
// repository; an action whose grant is not among the repositories fails the whole answer.
ControlsStatus fill_repository_roots(const std::vector<RepositoryRecord>& repositories,
                                     std::vector<ActionRecord>& actions) {
  for (ActionRecord& action : actions) {
    // A folder the runner gave is kept, even when a grant is named as well. Without a grant there
    // is nothing to look up.
    if (!action.repository_root.empty() || !action.grant_id) continue;
    const RepositoryRecord* found = nullptr;
    for (const RepositoryRecord& r : repositories) {
      if (r.grant_id == *action.grant_id) found = &r;
    }
    // Actions earlier in the list may already have been filled by now; the callers drop the whole
    // list on this failure.
    if (found == nullptr) {
      return Err(unreadable("the action record \"" + action.action_id +
                            "\" names no repository of the state"));
    }
    action.repository_root = found->root;
  }
  return {};
}
}  // namespace

namespace {
// Goes through arrays and objects to any depth. The member's name alone decides, whatever its
// value: an object whose `files` array holds an object with `left_out_bytes` gives true on the
// third level, while a plain text or number gives false.
bool holds_left_out(const JSONValue& value) {
  if (value.is_array()) {
    for (const JSONValue& element : value.as_array()) {
      if (holds_left_out(element)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.as_object()) {
    if (key == "left_out_bytes" || holds_left_out(member)) return true;
  }
  return false;
}
}  // namespace

// Searches what the action shows and its arguments; the receipt is not searched.
bool texts_left_out(const ActionRecord& action) {
  return (action.display && holds_left_out(*action.display)) ||
         (action.normalized_arguments && holds_left_out(*action.normalized_arguments));
}

uint64_t in_flight_count(const OwnerState& state) {
  // Waiting actions that were left out are known only by the runner's count, the listed ones by
  // their state. With 4 left out and listed states ready, running and pending, the result is 4 + 3
  // = 7.
  uint64_t count = state.pending_left_out.value_or(0);
  for (const ActionRecord& a : state.actions) count += cancellable(a) ? 1 : 0;
  return count;
}

ControlsStatus add_pending_page(OwnerState& state, PendingPage page) {
  // The one step that can fail comes first and changes only the page, so a failure leaves the
  // state as it was. The page's grants are looked up among the repositories the state already
  // holds.
  if (ControlsStatus filled = fill_repository_roots(state.repositories, page.actions); !filled) {
    return filled;
  }
  const uint64_t added = page.actions.size();
  // The page is turned round and put before the listed actions: a page of 5, 4, 3 and a list of 6,
  // 7 become 3, 4, 5, 6, 7.
  std::vector<ActionRecord> actions(std::make_move_iterator(page.actions.rbegin()),
                                    std::make_move_iterator(page.actions.rend()));
  for (ActionRecord& listed : state.actions) actions.push_back(std::move(listed));
  state.actions = std::move(actions);
  if (state.actions_left_out) {
    // The count is unsigned and stops at 0 instead of wrapping: 10 left out less 3 added leaves 7,
    // while 2 less 3 leaves 0. An absent count stays absent.
    state.actions_left_out = *state.actions_left_out > added ? *state.actions_left_out - added : 0;
  }
  // Replaced, not reduced: the page brings the count that holds after it. Its `pending_next`
  // likewise takes the old one's place, and is absent if the page named none.
  state.pending_left_out = page.pending_left_out;
  state.pending_next = std::move(page.pending_next);
  return {};
}

std::optional<std::string> older_actions_text(const OwnerState& state) {
  const uint64_t left_out = state.actions_left_out.value_or(0);
  const uint64_t waiting = state.pending_left_out.value_or(0);
  // Takes off the waiting actions, which `in_flight_count` already includes: 10 left out with 3
  // waiting gives "7 older actions not shown", and 3 with 3 gives no text. The comparison keeps
  // the unsigned subtraction from wrapping.
  const uint64_t n = left_out > waiting ? left_out - waiting : 0;
  if (n == 0) return std::nullopt;
  return std::to_string(n) + (n == 1 ? " older action not shown" : " older actions not shown");
}

std::optional<std::string> repositories_left_out_text(const OwnerState& state) {
  const uint64_t n = state.repositories_left_out.value_or(0);
  if (n == 0) return std::nullopt;
  return std::to_string(n) +
         (n == 1 ? " more repository not shown: the runner's reply holds no more"
                 : " more repositories not shown: the runner's reply holds no more");
}

namespace {
// Only `connected` and `state` must be there. `reconnect_required` may stay absent, which the lane
// tests above treat like false.
RecordRead<GoogleDriveLaneStatus> lane_status(const JSONValue& value) {
  Members m(value, "Google Drive status");
  GoogleDriveLaneStatus s;
  s.connected = m.required<bool>("connected", as_bool);
  s.reconnect_required = m.optional<bool>("reconnect_required", as_bool);
  s.state = m.required<std::string>("state", as_text);
  s.email = m.optional<std::string>("email", as_text);
  s.connected_at = m.optional<std::string>("connected_at", as_text);
  s.last_poll_at = m.optional<std::string>("last_poll_at", as_text);
  s.last_error_class = m.optional<std::string>("last_error_class", as_text);
  s.client_configured = m.optional<bool>("client_configured", as_bool);
  s.auth_url = m.optional<std::string>("auth_url", as_text);
  if (m.failed()) return err(m.reason());
  return s;
}
}  // namespace

ControlsResult<GoogleDriveLaneStatus> read_lane_status(const JSONValue& value) {
  return answer(lane_status(value));
}

ControlsResult<OwnerState> read_owner_state(const JSONValue& value) {
  Members m(value, "owner state");
  OwnerState s;
  s.repositories = record_list<RepositoryRecord>(m, "repositories", true, repository_record)
                       .value_or(std::vector<RepositoryRecord>{});
  s.actions = record_list<ActionRecord>(m, "actions", true, action_record)
                  .value_or(std::vector<ActionRecord>{});
  s.capabilities = m.required<std::vector<std::string>>("capabilities", as_texts);
  s.paired_devices = record_list<PairedDevice>(m, "paired_devices", false, paired_device);
  s.paired_devices_unknown = m.optional<std::string>("paired_devices_unknown", as_text);
  s.attention_devices =
      record_list<AttentionDevice>(m, "attention_devices", false, attention_device);
  s.available_test_plans = m.optional<std::vector<std::string>>("available_test_plans", as_texts);
  s.google_drive = lane_member(m, "google_drive");
  s.actions_left_out = m.optional<uint64_t>("actions_left_out", as_u64);
  s.repositories_left_out = m.optional<uint64_t>("repositories_left_out", as_u64);
  s.pending_left_out = m.optional<uint64_t>("pending_left_out", as_u64);
  s.pending_next = m.optional<std::string>("pending_next", as_text);
  // Asked before the folders are filled: a failed read can leave empty lists, in which the lookup
  // finds nothing to refuse, and a state made of placeholders would pass as read.
  if (m.failed()) return Err(m.error());
  if (ControlsStatus filled = fill_repository_roots(s.repositories, s.actions); !filled) {
    return Err(filled.error());
  }
  return s;
}

// A page carries no repositories, so folders named only by grant stay empty until
// `add_pending_page` looks them up. The count is required here, though optional in the owner
// state, because it replaces the state's own.
ControlsResult<PendingPage> read_pending_page(const JSONValue& value) {
  Members m(value, "page of waiting actions");
  PendingPage page;
  page.actions = record_list<ActionRecord>(m, "actions", true, action_record)
                     .value_or(std::vector<ActionRecord>{});
  page.pending_left_out = m.required<uint64_t>("pending_left_out", as_u64);
  page.pending_next = m.optional<std::string>("pending_next", as_text);
  if (m.failed()) return Err(m.error());
  return page;
}

// `auth_url` is read as plain text here; `is_valid_authorization_url` is the separate test of
// whether it is a sign-in address.
ControlsResult<GoogleDriveConnectResponse> read_connect_response(const JSONValue& value) {
  Members m(value, "Google sign-in answer");
  GoogleDriveConnectResponse r;
  r.state = m.required<std::string>("state", as_text);
  r.auth_url = m.required<std::string>("auth_url", as_text);
  r.expires_in_secs = m.optional<uint64_t>("expires_in_secs", as_u64);
  r.google_drive = lane_member(m, "google_drive");
  if (m.failed()) return Err(m.error());
  return r;
}

ControlsResult<LinkQRResult> read_link_qr_result(const JSONValue& value) {
  Members m(value, "link QR answer");
  LinkQRResult r;
  r.png_path = m.required<std::string>("png_path", as_text);
  // An absent device list is no failure and stays distinct from an empty one, but a single device
  // that does not read fails the whole answer.
  r.paired_devices = record_list<PairedDevice>(m, "paired_devices", false, paired_device);
  r.instructions = m.optional<std::string>("instructions", as_text);
  if (m.failed()) return Err(m.error());
  return r;
}

}  // namespace kibo::controls

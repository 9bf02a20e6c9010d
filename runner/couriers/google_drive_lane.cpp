/*
 * Keeps the Google Drive lane's state in two places: a small JSON file in the config directory,
 * which survives restarts, and one in-memory session guarded by runtime_mu, which holds the open
 * store and its authorization state. Opening checks the file first, then reuses the session of the
 * same id or builds a new one from the Keychain token. Polls, reconnect failures, pair caching and
 * disconnecting change the file through update_drive_lane_state, which loads, edits and saves
 * under a process mutex and a file lock. The functions that touch both places release runtime_mu
 * before they update the file. The snapshot merges file, Keychain, session and held-results data
 * into one status for display.
 */
#include "runner/couriers/google_drive_lane.h"

#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/json_record_writer.h"
#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"
#include "core/courier_health/courier_health.h"

namespace kibo::runner::drive {

namespace fs = std::filesystem;
namespace rec = json::record;

namespace {

// Set by load_drive_lane_state when the file was read but does not parse; a file that is absent or
// cannot be read gets no class.
constexpr std::string_view kCorruptStateFile = "corrupt_state_file";
// The same text DriveAuthState records. drive_lane_snapshot compares classes with it, so a
// different spelling here would stop that match.
constexpr std::string_view kReconnectRequired = "reconnect_required";
// Shown when the file says connected and the Keychain answered that it holds no token.
constexpr std::string_view kMissingRefreshToken = "missing_keychain_refresh_token";
// The error class of a connected lane whose refresh token cannot be read.
constexpr std::string_view kKeychainUnreadable = "keychain_unreadable";
// The lane file is small; anything larger is not ours.
constexpr size_t kLaneFileLimit = 4 * 1024 * 1024;

// One record's members, each named at most once (the parser refuses repeats already).
class Members {
 public:
  // Keeps a reference only, so the parsed value must outlive this reader.
  explicit Members(const json::Object& object) : object_(object) {}

  // A required member: an absent key and a value of another type, null included, are both errors
  // that name the key.
  Result<std::string> text(std::string_view key) const {
    const json::Value* v = object_.find(key);
    if (v == nullptr) return err("missing field `" + std::string(key) + "`");
    if (!v->is_string()) return err(json::invalid_type(*v, "a string") + " for `" + std::string(key) + "`");
    return v->as_string();
  }
  // Absent and null both read as none; any other type but a string is an error.
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const json::Value* v = object_.find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return err(json::invalid_type(*v, "a string") + " for `" + std::string(key) + "`");
    return std::optional<std::string>(v->as_string());
  }
  Result<uint64_t> u64(std::string_view key) const {
    const json::Value* v = object_.find(key);
    if (v == nullptr) return err("missing field `" + std::string(key) + "`");
    // The integer test comes first, so other numbers and other types end in the same "u64" type
    // error as an integer that get_u64 cannot give.
    auto n = v->is_integer() ? v->get_u64() : std::nullopt;
    if (!n) return err(json::invalid_type(*v, "u64") + " for `" + std::string(key) + "`");
    return *n;
  }
  // when_absent makes the member optional by giving its default; nullopt makes it required. Null
  // does not count as absent here: it is a type error, unlike in optional_text.
  Result<bool> flag(std::string_view key, std::optional<bool> when_absent) const {
    const json::Value* v = object_.find(key);
    if (v == nullptr) {
      if (when_absent) return *when_absent;
      return err("missing field `" + std::string(key) + "`");
    }
    if (!v->is_bool()) return err(json::invalid_type(*v, "a boolean") + " for `" + std::string(key) + "`");
    return v->as_bool();
  }
  // One element that is not a string refuses the whole list, so a caller never gets a shortened
  // one.
  Result<std::vector<std::string>> texts(std::string_view key) const {
    const json::Value* v = object_.find(key);
    if (v == nullptr) return err("missing field `" + std::string(key) + "`");
    if (!v->is_array()) return err(json::invalid_type(*v, "a sequence") + " for `" + std::string(key) + "`");
    std::vector<std::string> out;
    for (const json::Value& e : v->as_array()) {
      if (!e.is_string()) return err(json::invalid_type(e, "a string") + " in `" + std::string(key) + "`");
      out.push_back(e.as_string());
    }
    return out;
  }
  // A null result alone does not tell an absent list from one of the wrong type. The caller must
  // look at `error` afterwards, which is set only for the wrong type.
  const json::Array* list(std::string_view key, std::string& error) const {
    const json::Value* v = object_.find(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_array()) error = json::invalid_type(*v, "a sequence") + " for `" + std::string(key) + "`";
    return v->get_array();
  }

 private:
  const json::Object& object_;
};

// Evaluates expr once, then either returns its error from the enclosing function or moves the
// value into target. It fits only functions whose result can be built from err(...). The do/while
// makes it a single statement, so it can be followed by a semicolon anywhere a statement may
// stand.
#define KIBO_TAKE(target, expr)            \
  do {                                     \
    auto taken_ = (expr);                  \
    if (!taken_) return err(taken_.error()); \
    target = std::move(*taken_);           \
  } while (0)

int64_t monotonic_now(const DriveLane& lane) { return lane.clock().monotonic_nanos(); }

// The process's lane-file mutex; a timed one, so that a writer gives up as the file lock does.
std::timed_mutex& lane_file_mutex() {
  // Built on first use and shared by every lane of the process, whatever its config directory.
  static std::timed_mutex m;
  return m;
}

}  // namespace

// ---------------------------------------------------------------- records

Result<CachedDriveAcceptedPair> read_cached_accepted_pair(const json::Value& value) {
  if (!value.is_object()) return err(json::invalid_type(value, "struct CachedDriveAcceptedPair"));
  const Members m(value.as_object());
  CachedDriveAcceptedPair pair;
  KIBO_TAKE(pair.pair_id, m.text("pair_id"));
  KIBO_TAKE(pair.phone_id, m.text("phone_id"));
  KIBO_TAKE(pair.mac_id, m.text("mac_id"));
  KIBO_TAKE(pair.generation, m.u64("generation"));
  KIBO_TAKE(pair.ack_generation, m.u64("ack_generation"));
  KIBO_TAKE(pair.grant_capabilities, m.texts("grant_capabilities"));
  // A record without this member counts as not verified.
  KIBO_TAKE(pair.repository_verified, m.flag("repository_verified", false));
  return pair;
}

// Every member is required here; the first one that is missing or mistyped decides the error.
Result<CachedDriveAttentionPair> read_cached_attention_pair(const json::Value& value) {
  if (!value.is_object()) return err(json::invalid_type(value, "struct CachedDriveAttentionPair"));
  const Members m(value.as_object());
  CachedDriveAttentionPair pair;
  KIBO_TAKE(pair.pair_id, m.text("pair_id"));
  KIBO_TAKE(pair.device_id, m.text("device_id"));
  KIBO_TAKE(pair.generation, m.u64("generation"));
  KIBO_TAKE(pair.reason, m.text("reason"));
  return pair;
}

// All or nothing: one bad member or one bad pair refuses the whole text, and load_drive_lane_state
// then starts from a new state instead of using the part that could be read.
Result<PersistedDriveLaneState> parse_drive_lane_state(std::string_view text) {
  auto parsed = json::parse(text);  // a repeated key anywhere is refused here
  if (!parsed) return err(parsed.error().to_string());
  if (!parsed->is_object()) return err(json::invalid_type(*parsed, "struct PersistedDriveLaneState"));
  const Members m(parsed->as_object());
  PersistedDriveLaneState state;
  KIBO_TAKE(state.schema, m.text("schema"));
  // Required, unlike reconnect_required below, which defaults to false: a file that does not say
  // whether it is connected is refused.
  KIBO_TAKE(state.connected, m.flag("connected", std::nullopt));
  KIBO_TAKE(state.reconnect_required, m.flag("reconnect_required", false));
  KIBO_TAKE(state.session_id, m.optional_text("session_id"));
  KIBO_TAKE(state.email, m.optional_text("email"));
  KIBO_TAKE(state.connected_at, m.optional_text("connected_at"));
  KIBO_TAKE(state.last_poll_at, m.optional_text("last_poll_at"));
  KIBO_TAKE(state.last_error_class, m.optional_text("last_error_class"));
  // Shared by both lists. It is checked after each one, so it is still empty when the second list
  // is read.
  std::string list_error;
  if (const json::Array* list = m.list("accepted_pairs", list_error)) {
    for (const json::Value& e : *list) {
      auto pair = read_cached_accepted_pair(e);
      if (!pair) return err(pair.error());
      state.accepted_pairs.push_back(std::move(*pair));
    }
  }
  if (!list_error.empty()) return err(list_error);
  if (const json::Array* list = m.list("attention_pairs", list_error)) {
    for (const json::Value& e : *list) {
      auto pair = read_cached_attention_pair(e);
      if (!pair) return err(pair.error());
      state.attention_pairs.push_back(std::move(*pair));
    }
  }
  if (!list_error.empty()) return err(list_error);
  return state;
}

// The counterpart of parse_drive_lane_state: a member written here must keep the name and type
// read there, or the next load reports a corrupt file.
std::string serialize_drive_lane_state(const PersistedDriveLaneState& state) {
  rec::ObjectWriter w;
  w.text("schema", state.schema)
      .boolean("connected", state.connected)
      .boolean("reconnect_required", state.reconnect_required)
      .text_if_present("session_id", state.session_id)
      .text_if_present("email", state.email)
      .text_if_present("connected_at", state.connected_at)
      .text_if_present("last_poll_at", state.last_poll_at)
      .text_if_present("last_error_class", state.last_error_class);
  // Empty lists are left out; the parser reads an absent list as empty, so the state comes back
  // the same.
  if (!state.accepted_pairs.empty()) {
    json::Array list;
    for (const auto& p : state.accepted_pairs) {
      list.push_back(rec::ObjectWriter()
                         .text("pair_id", p.pair_id)
                         .text("phone_id", p.phone_id)
                         .text("mac_id", p.mac_id)
                         .number("generation", p.generation)
                         .number("ack_generation", p.ack_generation)
                         .text_list("grant_capabilities", p.grant_capabilities)
                         .boolean("repository_verified", p.repository_verified)
                         .finish());
    }
    w.value("accepted_pairs", std::move(list));
  }
  if (!state.attention_pairs.empty()) {
    json::Array list;
    for (const auto& p : state.attention_pairs) {
      list.push_back(rec::ObjectWriter()
                         .text("pair_id", p.pair_id)
                         .text("device_id", p.device_id)
                         .number("generation", p.generation)
                         .text("reason", p.reason)
                         .finish());
    }
    w.value("attention_pairs", std::move(list));
  }
  json::WriteOptions options;
  options.pretty = true;
  options.indent = 2;
  return json::write(json::Value(w.finish()), options);
}

// ---------------------------------------------------------------- the lane file

fs::path drive_lane_path(const fs::path& config_dir) { return config_dir / kDriveLaneFileName; }

PersistedDriveLaneState new_drive_lane_state(std::optional<std::string> last_error_class) {
  PersistedDriveLaneState state;
  state.last_error_class = std::move(last_error_class);
  return state;
}

// Never fails. An absent or unreadable file gives a new state, and one that does not parse gives a
// new state carrying "corrupt_state_file". It takes no lock, so a caller that means to write the
// state back must go through update_drive_lane_state.
PersistedDriveLaneState load_drive_lane_state(const fs::path& config_dir) {
  auto bytes = files::read_whole_file(drive_lane_path(config_dir), kLaneFileLimit);
  if (!bytes || !bytes->has_value()) return new_drive_lane_state(std::nullopt);
  auto state = parse_drive_lane_state(**bytes);
  if (!state) return new_drive_lane_state(std::string(kCorruptStateFile));
  return std::move(*state);
}

// Takes no lock itself; update_drive_lane_state calls it with both held. It works on a copy, so
// the filled-in schema and the normalized error class reach the file but not the caller's state.
Status save_drive_lane_state(const fs::path& config_dir, const PersistedDriveLaneState& given) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return err("creating config dir: " + redact_secrets(ec.message()));
  PersistedDriveLaneState state = given;
  if (state.schema.empty()) state.schema = std::string(kDriveLaneSchema);
  if (state.last_error_class) state.last_error_class = normalize_error_class(*state.last_error_class);
  // Our writer refuses nothing a state can hold but invalid UTF-8, which it would pass on.
  const std::string bytes = serialize_drive_lane_state(state);
  if (!utf8::is_valid(bytes)) return err(std::string("serializing drive lane state: invalid UTF-8"));
  // Looks at the finished text, so every stored string is covered, such as the email, the pair ids
  // and the attention reasons. A match fails the save before anything is written, leaving the
  // earlier file in place.
  if (contains_secret_marker(bytes)) {
    return err(std::string("refusing to persist google-drive-lane.json: redaction check failed"));
  }
  auto written = files::atomic_write_private(drive_lane_path(config_dir), bytes, std::nullopt);
  if (!written) return err("writing google-drive-lane.json: " + redact_secrets(written.error()));
  return {};
}

// The one read-change-write path for the lane file. `change` edits the state just loaded and
// returns false to leave the file alone, which is also reported as success; a caller cannot tell
// the two apart. It runs with both locks held, so it must not call this function again: the mutex
// is not recursive.
Status update_drive_lane_state(const fs::path& config_dir, const time::Clock& clock,
                               const std::function<bool(PersistedDriveLaneState&)>& change) {
  const std::string busy = "writing google-drive-lane.json: timed out waiting for " +
                           std::string(kDriveLaneLockName);
  // Declared before the file lock, so it is destroyed after it: the next thread of this process
  // gets in only once the file lock object is gone. The two waits are bounded separately, so a
  // call may wait up to about twice kLaneFileLockWait.
  std::unique_lock<std::timed_mutex> in_process(lane_file_mutex(), std::defer_lock);
  if (!in_process.try_lock_for(kLaneFileLockWait)) return err(busy);
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return err("creating config dir: " + redact_secrets(ec.message()));
  auto lock = files::lock_file_within(config_dir / kDriveLaneLockName, kLaneFileLockWait, clock);
  if (!lock) return err("writing google-drive-lane.json: " + redact_secrets(lock.error()));
  if (!lock->acquired()) return err(busy);
  // Loaded only after both locks are held; a state read earlier could miss another writer's change
  // and then overwrite it.
  PersistedDriveLaneState state = load_drive_lane_state(config_dir);
  if (!change(state)) return {};
  return save_drive_lane_state(config_dir, state);
}

// ---------------------------------------------------------------- the lane

DriveLane::DriveLane(platform::Context context, fs::path config_dir,
                     std::shared_ptr<DriveSecretStore> secrets)
    : context_(std::move(context)), config_dir_(std::move(config_dir)), secrets_(std::move(secrets)) {
  // Handed to the store when open_drive_link_store builds one. A lane whose settings are to differ
  // must have them set before its first opening.
  store_retry.max_retries = 3;
  store_retry.base_delay = std::chrono::milliseconds(50);
  store_retry.max_delay = std::chrono::milliseconds(2000);
}

Result<std::shared_ptr<DriveLane>> new_drive_lane(const platform::Context& context) {
  auto dir = context.config_dir();
  if (!dir) return err(std::move(dir).error());
  // The lane must be owned by a shared_ptr, because register_reconnect_callback relies on
  // weak_from_this. For a lane held otherwise that pointer is empty and the callback does nothing.
  return std::make_shared<DriveLane>(context, *dir,
                                     std::make_shared<KeychainDriveSecretStore>(context));
}

// Returns the store of the connected session, or none after dropping any session in memory. The
// file decides which session is current: if memory holds "a" and the file now names "b", the code
// falls past the reuse branch and builds a session for "b". runtime_mu stays held to the end, so
// two callers cannot both build one.
std::optional<OpenedDriveStore> open_drive_link_store(DriveLane& lane) {
  const PersistedDriveLaneState file = load_drive_lane_state(lane.config_dir());
  std::lock_guard lock(lane.runtime_mu);
  auto& session = lane.runtime.session;
  if (!file.connected || file.reconnect_required) {
    session.reset();
    return std::nullopt;
  }
  // A connected file without a session id still needs a stable one, so that repeated openings find
  // the same session.
  const std::string id = file.session_id.value_or(std::string(kLegacySessionId));
  if (session && session->session_id == id) {
    // The flag in memory can be set before the file says so, since the callback writes the file
    // later. Without this check the refused session would be handed out in between.
    if (session->auth->reconnect_required()) {
      session.reset();
      return std::nullopt;
    }
    return OpenedDriveStore{id, session->store};
  }
  auto token = lane.secrets()->read_refresh_token();
  // A failed read and a missing token are treated alike here: no store can be opened.
  // drive_lane_snapshot tells them apart for display.
  if (!token || !token->has_value()) {
    session.reset();
    return std::nullopt;
  }
  const GoogleOAuthConfig config = google_oauth_config(lane.context(), *lane.secrets());
  auto auth = std::make_shared<DriveAuthState>();
  // Registered before the client gets the state, so a failure on its very first call already
  // reaches the lane.
  register_reconnect_callback(lane, id, auth);
  auto client = new_drive_client(lane.context(), config, lane.secrets(), std::nullopt, auth);
  auto store = link::drive_app_data_store(client, lane.store_retry);
  // The new session starts from the file's last poll and error class, and with no persist time, so
  // the first poll recorded for it is written whatever its outcome.
  session = DriveLaneSession{id, file.last_poll_at, file.last_error_class, std::nullopt, store, auth};
  return OpenedDriveStore{id, store};
}

std::optional<DriveLaneHandle> open_drive_lane(DriveLane& lane) {
  auto opened = open_drive_link_store(lane);
  if (!opened) return std::nullopt;
  DriveLaneHandle handle;
  handle.session_id = opened->session_id;
  handle.store = opened->store;
  // Holds a copy of the directory, not the lane, so the handle may outlive the lane. Each call
  // reads the file again and so returns the pairs cached at that moment.
  handle.accepted_pairs = [config_dir = lane.config_dir()] {
    std::vector<std::string> ids;
    for (const auto& pair : drive_accepted_pairs(config_dir)) ids.push_back(pair.pair_id);
    return ids;
  };
  return handle;
}

// Records a poll in memory each time but writes the file only when the error class changed or
// kPollPersistInterval has passed since the last write. With an unchanged class, a poll at half
// the interval updates memory alone, and one at the full interval is written too.
void record_drive_poll(DriveLane& lane, std::string_view session_id,
                       std::optional<std::string_view> error) {
  const std::string now = time::now_rfc3339(lane.clock());
  std::optional<std::string> error_class;
  bool persist = false;
  {
    std::lock_guard lock(lane.runtime_mu);
    auto& session = lane.runtime.session;
    // A poll that finishes after its session was dropped or replaced must not touch the new one.
    if (!session || session->session_id != session_id) return;
    if (session->auth->reconnect_required()) {
      session.reset();
      return;
    }
    // The class held by the authorization state wins over the caller's error, which is used only
    // when there is none. With neither, the class becomes empty and clears an earlier one.
    error_class = session->auth->last_error_class();
    if (!error_class && error) error_class = normalize_error_class(*error);
    const bool changed = error_class != session->last_error_class;
    session->last_poll_at = now;
    session->last_error_class = error_class;
    // The monotonic clock measures the interval, so setting the wall clock neither holds back nor
    // hastens a write.
    const int64_t mono = monotonic_now(lane);
    const bool recent =
        session->last_persisted &&
        mono - *session->last_persisted <
            std::chrono::duration_cast<std::chrono::nanoseconds>(kPollPersistInterval).count();
    persist = changed || !recent;
    // Set while runtime_mu is still held, so another poll arriving during the file write counts as
    // recent and skips its own unless the class changed.
    if (persist) session->last_persisted = mono;
  }
  if (!persist) return;
  (void)update_drive_lane_state(lane.config_dir(), lane.clock(), [&](PersistedDriveLaneState& file) {
    // Checked again under the file locks, because a disconnect or another process may have changed
    // the file since runtime_mu was released. An outdated poll then writes nothing.
    if (!file.connected || file.reconnect_required || file.session_id != session_id) return false;
    if (lane.poll_save_hook) lane.poll_save_hook();
    file.last_poll_at = now;
    file.last_error_class = error_class;
    return true;
  });
}

void register_reconnect_callback(DriveLane& lane, const std::string& session_id,
                                 const std::shared_ptr<DriveAuthState>& auth) {
  // The lane owns the session, the session the authorization state, and that state this callback.
  // A shared pointer here would close the circle and keep the lane alive for good.
  std::weak_ptr<DriveLane> weak = lane.weak_from_this();
  auth->set_on_reconnect_required([weak, session_id] {
    if (auto held = weak.lock()) on_drive_reconnect_required(*held, session_id);
  });
}

// Locks runtime_mu, which is not recursive, so code holding that mutex must not make a Drive call
// that could mark the state as needing a reconnect.
void on_drive_reconnect_required(DriveLane& lane, const std::string& session_id) {
  {
    std::lock_guard lock(lane.runtime_mu);
    auto& session = lane.runtime.session;
    // The callback may come from an older client; the id check keeps it from dropping a session
    // opened since.
    if (session && session->session_id == session_id) session.reset();
  }
  const std::string now = time::now_rfc3339(lane.clock());
  (void)update_drive_lane_state(lane.config_dir(), lane.clock(), [&](PersistedDriveLaneState& file) {
    if (!file.connected || file.session_id != session_id) return false;
    // `connected` stays true and the pairs stay in the file. That is what lets the snapshot say
    // "reconnect_needed" rather than "disconnected", while open_drive_link_store refuses to open.
    file.reconnect_required = true;
    file.last_poll_at = now;
    file.last_error_class = std::string(kReconnectRequired);
    return true;
  });
}

// Replaces both lists together. Success does not prove a write: a file of another session, a
// disconnected one and unchanged lists all return success with the file untouched.
Status store_drive_cached_pairs(const fs::path& config_dir, const time::Clock& clock,
                                std::string_view session_id,
                                std::vector<CachedDriveAcceptedPair> accepted,
                                std::vector<CachedDriveAttentionPair> attention) {
  return update_drive_lane_state(config_dir, clock, [&](PersistedDriveLaneState& file) {
    if (!file.connected || file.session_id != session_id) return false;
    if (file.accepted_pairs == accepted && file.attention_pairs == attention) return false;
    file.accepted_pairs = std::move(accepted);
    file.attention_pairs = std::move(attention);
    return true;
  });
}

// Empty when disconnected, but still filled while a reconnect is required.
std::vector<CachedDriveAcceptedPair> drive_accepted_pairs(const fs::path& config_dir) {
  PersistedDriveLaneState file = load_drive_lane_state(config_dir);
  if (!file.connected) return {};
  return std::move(file.accepted_pairs);
}

// ---------------------------------------------------------------- the snapshot

GoogleDriveLaneSnapshot drive_lane_snapshot(DriveLane& lane) {
  // File, settings and Keychain are read before runtime_mu is taken, so slow reads do not hold up
  // polls. The session's values may therefore be newer than the file's, and the id check below
  // keeps values of different sessions apart.
  const PersistedDriveLaneState file = load_drive_lane_state(lane.config_dir());
  const GoogleOAuthConfig config = google_oauth_config(lane.context(), *lane.secrets());
  auto read = lane.secrets()->read_refresh_token();
  // A token that cannot be read is not a missing one: the lane stays connected, degraded.
  const bool token_unknown = !read.ok();
  const bool token = read.ok() && read->has_value();

  std::optional<std::string> auth_url;
  std::optional<std::string> session_poll;
  std::optional<std::string> session_class;
  bool session_reconnect = false;
  {
    std::lock_guard lock(lane.runtime_mu);
    if (lane.runtime.pending) auth_url = lane.runtime.pending->auth_url;
    const auto& session = lane.runtime.session;
    if (session && file.session_id && session->session_id == *file.session_id) {
      session_poll = session->last_poll_at;
      session_class = session->last_error_class;
      session_reconnect = session->auth->reconnect_required();
    }
  }

  GoogleDriveLaneSnapshot s;
  // With the file connected but the token missing, this is false: the state becomes "disconnected"
  // and the email is left out, while last_error_class still names the missing token as the cause.
  s.connected = file.connected && (token || token_unknown);
  // Memory comes first because record_drive_poll does not write every poll to the file.
  s.last_poll_at = session_poll ? session_poll : file.last_poll_at;
  if (file.connected && token_unknown) {
    s.last_error_class = std::string(kKeychainUnreadable);
  } else if (file.connected && !token) {
    s.last_error_class = std::string(kMissingRefreshToken);
  } else {
    s.last_error_class = session_class ? session_class : file.last_error_class;
  }
  // Comes after the Keychain classes and replaces them: a needed reconnect is the one shown,
  // whichever of the three sources reports it.
  if (s.connected &&
      (session_reconnect || file.reconnect_required || s.last_error_class == kReconnectRequired)) {
    s.last_error_class = std::string(kReconnectRequired);
    s.reconnect_required = true;
  }
  // Results the mission lane could not upload for several cycles: Drive takes no answers.
  if (auto held = core::drive_results_held(
          core::load_courier_health(core::courier_health_path(lane.config_dir())))) {
    HeldResultsView view{held->count, held->cycles, held->oldest_since, std::nullopt,
                         held->last_error};
    // If the stored time does not parse, the age stays empty and held_results_notice says "an
    // unknown time".
    if (auto since = time::parse_rfc3339(held->oldest_since)) {
      view.oldest_age_seconds =
          lane.clock().now().seconds - since->seconds;
    }
    s.results_held = std::move(view);
    // Fills in a class only when no other error is present, so held results never hide a more
    // direct cause. A connected lane then shows as "degraded" below.
    if (s.connected && !s.last_error_class && held->cycles >= kHeldResultsDegradedCycles) {
      s.last_error_class = std::string(kResultsHeldClass);
    }
  }
  // A pending authorization outranks the rest, so a lane being reconnected shows "authorizing"
  // rather than "reconnect_needed".
  if (auth_url) {
    s.state = "authorizing";
  } else if (s.connected && !s.reconnect_required) {
    s.state = s.last_error_class ? "degraded" : "connected";
  } else if (s.connected) {
    s.state = "reconnect_needed";
  } else {
    s.state = "disconnected";
  }
  if (s.connected) {
    s.email = file.email;
    s.connected_at = file.connected_at;
  }
  s.client_configured = !utf8::trim(config.client_id).empty();
  s.auth_url = std::move(auth_url);
  return s;
}

// Keys are added in alphabetical order. auth_url and results_held are left out when absent, while
// the other empty values are written as null, so readers can count on those keys.
json::Value snapshot_json(const GoogleDriveLaneSnapshot& s) {
  json::Object o;
  if (s.auth_url) o.push_back("auth_url", json::Value(*s.auth_url));
  o.push_back("client_configured", json::Value(s.client_configured));
  o.push_back("connected", json::Value(s.connected));
  o.push_back("connected_at", rec::text_or_null(s.connected_at));
  o.push_back("email", rec::text_or_null(s.email));
  o.push_back("last_error_class", rec::text_or_null(s.last_error_class));
  o.push_back("last_poll_at", rec::text_or_null(s.last_poll_at));
  o.push_back("reconnect_required", json::Value(s.reconnect_required));
  if (s.results_held) {
    const HeldResultsView& h = *s.results_held;
    json::Object held;
    held.push_back("count", json::Value(static_cast<unsigned long long>(h.count)));
    held.push_back("cycles", json::Value(static_cast<unsigned long long>(h.cycles)));
    held.push_back("last_error", rec::text_or_null(h.last_error));
    held.push_back("oldest_age_seconds",
                   h.oldest_age_seconds ? json::Value(static_cast<long long>(*h.oldest_age_seconds))
                                        : json::Value(nullptr));
    held.push_back("oldest_since", json::Value(h.oldest_since));
    o.push_back("results_held", json::Value(std::move(held)));
  }
  o.push_back("state", json::Value(s.state));
  return json::Value(std::move(o));
}

// Builds the sentence from the snapshot's JSON, so the key names must match those of
// snapshot_json. It uses the same cycle threshold as the snapshot's held-results class; below it,
// or with a missing or zero count, there is no notice.
std::optional<std::string> held_results_notice(const json::Value& snapshot) {
  const json::Value* held = snapshot.find("results_held");
  if (held == nullptr || !held->is_object()) return std::nullopt;
  const auto number = [held](std::string_view key) -> std::optional<uint64_t> {
    const json::Value* v = held->find(key);
    return v != nullptr && v->is_integer() ? v->get_u64() : std::nullopt;
  };
  const std::optional<uint64_t> count = number("count");
  const std::optional<uint64_t> cycles = number("cycles");
  if (!count || *count == 0 || !cycles || *cycles < kHeldResultsDegradedCycles) return std::nullopt;
  std::string age = "an unknown time";
  if (const std::optional<uint64_t> seconds = number("oldest_age_seconds")) {
    // Each unit starts at two, so minutes and hours are always plural: 119 gives "119 seconds",
    // 120 gives "2 minutes", 7199 gives "119 minutes" and 7200 gives "2 hours". Division rounds
    // down, so 10799 is still "2 hours".
    if (*seconds < 120) {
      age = std::to_string(*seconds) + " seconds";
    } else if (*seconds < 2 * 3600) {
      age = std::to_string(*seconds / 60) + " minutes";
    } else {
      age = std::to_string(*seconds / 3600) + " hours";
    }
  }
  const json::Value* error = held->find("last_error");
  return std::to_string(*count) + " mission result" + (*count == 1 ? "" : "s") +
         " waiting to upload to Google Drive for " + std::to_string(*cycles) +
         " cycles, the oldest for " + age + "; last upload error: " +
         (error != nullptr && error->is_string() ? error->as_string() : std::string("none"));
}

// Ends work in memory first, then deletes the token, then resets the file. If the deletion fails,
// the file is not touched and still says connected, so the call can be repeated.
Status disconnect_drive_lane(DriveLane& lane) {
  {
    std::lock_guard lock(lane.runtime_mu);
    if (lane.runtime.pending) {
      // The flag is set before the record is dropped, as this is the last point where the lane can
      // reach it.
      if (lane.runtime.pending->cancel) lane.runtime.pending->cancel->store(true);
      lane.runtime.pending.reset();
    }
    lane.runtime.session.reset();
  }
  if (auto removed = lane.secrets()->delete_refresh_token(); !removed) {
    return err(std::move(removed).error());
  }
  return update_drive_lane_state(lane.config_dir(), lane.clock(), [](PersistedDriveLaneState& file) {
    // Replaces the whole state, so email, pairs and session id all go. A late poll or reconnect
    // callback of the old session then finds no matching id and writes nothing.
    file = new_drive_lane_state(std::nullopt);
    return true;
  });
}

}  // namespace kibo::runner::drive

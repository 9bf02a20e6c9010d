/*
 * Runs missions that arrive as records in a link store and answers each with a result record. A
 * cycle first retries results that could not be written earlier, then lists the mission records
 * and picks the runnable ones, then runs these in turn. One id, the pair id and mission id joined
 * by a dot, names a mission's records of each kind: mission, cancel intent and result. A mission
 * record is deleted after its result is written, so an interrupted cycle finds it again. The held
 * results are shared state behind a mutex, mirrored in a file when one is set.
 */
#include "runner/couriers/mission_drive_lane.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/ident.h"
#include "base/log.h"
#include "core/courier_health/courier_health.h"
#include "core/engine/outcome_derivation.h"
#include "core/mission/mission_journal.h"
#include "crypto/secret.h"
#include "runner/couriers/mission_deferral.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/keys/signing.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::mission_drive_lane";
// The held results file: each result is within the record bound, and few wait at once.
constexpr size_t kHeldResultsFileLimit = size_t{64} << 20;
// The two courier lines every lane shares are the watch module's.
constexpr std::string_view kWatchTarget = "kibo_mcp::watch";

using link::RecordKind;
using link::StoreError;

json::Value text(std::string_view s) { return json::Value(std::string(s)); }

// Separates a record whose content is bad, which callers delete, from a store that could not be
// read just now, which callers leave for a later cycle.
bool is_invalid_data(const StoreError& e) {
  return e.variant == StoreError::Variant::Io && e.io.kind == link::StoreIoError::Kind::InvalidData;
}

// Steps 1 to 4 of both record readers: JSON, schema, generation, pair id. The object on
// success, else the reason.
Result<json::Value, std::string> read_record_envelope(std::string_view bytes,
                                                      std::string_view pair_id) {
  auto parsed = json::parse(bytes);
  if (!parsed) return Err("not JSON: " + parsed.error().to_string());
  const json::Value* schema = parsed->find("schema");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != kDriveMissionRecordSchema) {
    return Err("schema is not " + std::string(kDriveMissionRecordSchema));
  }
  const json::Value* generation = parsed->find("generation");
  // Only the integer 1: neither "1" nor 1.0.
  if (generation == nullptr || !generation->is_integer() || generation->get_u64() != uint64_t{1}) {
    return Err(std::string("generation is not 1"));
  }
  // The pair is named inside the record as well as in its id, so a record stored under another
  // pair's id is refused.
  const json::Value* pair = parsed->find("pair_id");
  if (pair == nullptr || !pair->is_string() || pair->as_string() != pair_id) {
    return Err(std::string("record pair_id does not match its id"));
  }
  return std::move(*parsed);
}

// Stands in when a lane has no key source, so that lookups end in an ordinary NotLinked error
// instead of a null pointer.
class NoPairKeySource final : public PairKeySource {
 public:
  Result<core::PairKeyMaterial, core::PairKeyError> pair_key_material(
      std::string_view) const override {
    return err(core::PairKeyError(core::PairKeyFailure::NotLinked, "no pair key source"));
  }
};

// The context's pair-key source as a lookup of the 32-byte mission key.
PairKeyLookup key_lookup_of(const DriveLaneContext& lane) {
  std::shared_ptr<const PairKeySource> source =
      lane.pair_key_source ? lane.pair_key_source : no_pair_key_source();
  // Captures the shared pointer by value, so the lookup keeps its source alive on its own. Key
  // text that does not decode to 32 bytes comes back as an error, like a source that has no key.
  return [source](std::string_view pair_id) -> Result<crypto::Bytes32> {
    auto material = source->pair_key_material(pair_id);
    if (!material) return Err(material.error().message());
    return pair_mission_key(*material);
  };
}

// The shared courier line and the courier-health count of a mission dropped without reply.
void count_unauthorized(const platform::Context& context, const DriveLaneContext& lane,
                        const std::string& mission_id, const std::string& reason) {
  const std::string shown = ident::strip_control_chars(mission_id);
  log::warn(kWatchTarget, "dropping unauthorized mission " + shown + " without reply: " + reason);
  core::record_unauthorized_drop(context, lane.courier_health_path, shown, reason);
}

// The one-shot signal between a cycle and its cancel watcher: closing it ends the watcher.
struct WatcherChannel {
  std::mutex mu;
  std::condition_variable cv;
  // Set while holding mu and before the notify, so a watcher that is just about to wait still sees
  // it.
  bool closed = false;
};

// Body of the thread that watches one running mission for the owner's cancel intent. Owns its
// copy of the pair key, which is wiped when the thread lets it go.
void drive_cancel_watcher(std::shared_ptr<WatcherChannel> channel,
                          std::shared_ptr<const link::LinkStore> store, std::string pair_id,
                          std::string mission_id, std::shared_ptr<const crypto::SecretArray<32>> key,
                          std::shared_ptr<std::atomic<bool>> cancel,
                          std::chrono::milliseconds interval) {
  // The asked pair id is ignored, because a watcher serves one pair and holds that pair's key
  // already. The lambda refers to the key parameter, so it must not be called after the reset at
  // the end.
  const PairKeyLookup lookup = [&key](std::string_view) -> Result<crypto::Bytes32> {
    crypto::Bytes32 copy{};
    std::copy(key->data(), key->data() + key->size(), copy.begin());
    return copy;
  };
  for (;;) {
    {
      std::unique_lock lock(channel->mu);
      // Sleeps one interval, or less when the channel closes, so the end of a run does not have to
      // wait out the interval. The lock is released before the store is read, which keeps a slow
      // store from blocking the thread that closes the channel.
      if (channel->cv.wait_for(lock, interval, [&] { return channel->closed; })) break;
    }
    // NotCancelled and Held both lead to another round: a store or key that fails now may answer
    // at the next poll.
    if (check_drive_cancel_intent(*store, pair_id, mission_id, lookup) ==
        DriveCancelOutcome::Cancelled) {
      log::info(kTarget, "owner cancelled the running Drive mission",
                {{"mission_id", text(ident::strip_control_chars(mission_id))}});
      cancel->store(true);
      break;
    }
  }
  key.reset();
}

// Reads the mission record for a cancellation of a held result; none when it cannot be had.
std::optional<core::MissionEnvelope> mission_of_record(const link::LinkStore& store,
                                                       std::string_view record_id) {
  auto id = split_drive_record_id(record_id);
  if (!id) return std::nullopt;
  // A failed read, an absent record and one that does not parse all give none.
  // cancel_drive_mission then leaves the journal unmarked but still clears away the rest.
  auto read = store.read(RecordKind::Missions, record_id);
  if (!read || !*read) return std::nullopt;
  auto mission = parse_drive_mission_record(**read, id->pair_id, id->mission_id);
  if (!mission) return std::nullopt;
  return std::move(*mission);
}

// The error text of the result, or "ok" when it carries none.
std::string outcome_status(const core::ResultEnvelope& result) {
  return result.error ? *result.error : std::string("ok");
}

}  // namespace

// ================================================================ records

std::optional<DriveRecordId> split_drive_record_id(std::string_view record_id) {
  // Splits at the first dot, so a mission id may contain dots but a pair id may not: "p1.m.2"
  // gives pair "p1" and mission "m.2". An id without a dot gives none.
  const size_t dot = record_id.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return DriveRecordId{std::string(record_id.substr(0, dot)), std::string(record_id.substr(dot + 1))};
}

// Accepts a record when its envelope is sound, its body is a valid mission, and both ids inside
// that mission equal those of the record id. The returned reason ends up in the log and in courier
// health through reject_drive_mission_record.
Result<core::MissionEnvelope, std::string> parse_drive_mission_record(std::string_view bytes,
                                                                      std::string_view pair_id,
                                                                      std::string_view mission_id) {
  auto record = read_record_envelope(bytes, pair_id);
  if (!record) return Err(std::move(record).error());
  const json::Value* body = record->find("body");
  if (body == nullptr || !body->is_object()) return Err(std::string("body is not a JSON object"));
  // The mission parser takes text, so the body is rendered again from the parsed JSON.
  auto mission = core::parse_mission_envelope(json::write(*body));
  if (!mission) return Err("body is not a valid mission: " + mission.error());
  // A mission without a target pair is refused too; otherwise it could be run under whichever
  // pair's id it was stored.
  if (!mission->target_pairing_id || *mission->target_pairing_id != pair_id) {
    return Err(std::string("mission target_pairing_id does not match the record's pair"));
  }
  if (mission->mission_id != mission_id) {
    return Err(std::string("mission_id does not match the record id"));
  }
  return std::move(*mission);
}

// Wraps a body in the four fields read_record_envelope checks or its callers read, with the
// integer generation 1 that it demands. The lane uses it for results, although the envelope is the
// same as a mission's.
Result<std::string> build_drive_mission_record(std::string_view pair_id, const json::Value& body) {
  json::Object record;
  record.push_back("body", body);
  record.push_back("generation", json::Value(1u));
  record.push_back("pair_id", text(pair_id));
  record.push_back("schema", text(kDriveMissionRecordSchema));
  std::string bytes = json::write(json::Value(std::move(record)));
  // An empty text is how a failed rendering shows here, since a rendered object has at least its
  // braces.
  if (bytes.empty()) return err("the result body cannot be rendered");
  return bytes;
}

// Strict reading: an unknown field or a value that is not a string refuses the whole intent. The
// signature alone may be absent at this stage; check_drive_cancel_intent then finds nothing to
// verify and rejects the intent.
Result<MissionCancelIntent> read_mission_cancel_intent(const json::Value& body) {
  const json::Object* object = body.get_object();
  if (object == nullptr) return err("expected an object");
  MissionCancelIntent intent;
  // Presence is tracked apart from the values, so that an empty string is not taken for a missing
  // field.
  bool schema = false, pair = false, mission = false;
  for (const auto& [key, value] : *object) {
    if (key != "schema" && key != "pair_id" && key != "mission_id" && key != "signature") {
      return err("unknown field `" + key + "`");
    }
    if (!value.is_string()) return err("invalid type for `" + key + "`, expected a string");
    if (key == "schema") {
      intent.schema = value.as_string();
      schema = true;
    } else if (key == "pair_id") {
      intent.pair_id = value.as_string();
      pair = true;
    } else if (key == "mission_id") {
      intent.mission_id = value.as_string();
      mission = true;
    } else {
      intent.signature = value.as_string();
    }
  }
  if (!schema) return err("missing field `schema`");
  if (!pair) return err("missing field `pair_id`");
  if (!mission) return err("missing field `mission_id`");
  return intent;
}

// A keyed BLAKE3 hash over the schema, the pair id and the mission id, with a zero byte between
// them. Without these separators, pair "ab" with mission "c" would give the same tag as pair "a"
// with mission "bc".
crypto::Bytes32 mission_cancel_tag(const crypto::Bytes32& key, std::string_view pair_id,
                                   std::string_view mission_id) {
  std::string message(kMissionCancelIntentSchema);
  message.push_back('\0');
  message.append(pair_id);
  message.push_back('\0');
  message.append(mission_id);
  return crypto::blake3_keyed(key, crypto::as_bytes(message));
}

void discard_invalid_cancel_intent(const link::LinkStore& store, std::string_view record_id,
                                   std::string_view reason) {
  log::warn(kTarget, "invalid Drive cancel intent; deleting",
            {{"record", text(record_id)}, {"reason", text(reason)}});
  // A failed removal is logged and nothing more: the record is still there and is judged again at
  // the next check.
  if (auto removed = store.remove(RecordKind::MissionCancels, record_id); !removed) {
    log::warn(kTarget, "invalid Drive cancel intent not deleted",
              {{"record", text(record_id)}, {"error", text(removed.error().message())}});
  }
}

// Gives Cancelled for an intent that verifies, NotCancelled when there is none or it was invalid
// and discarded, and Held when the store or the key failed and nothing could be decided. An intent
// that verifies is left in the store, so a later check of the same mission finds it again.
DriveCancelOutcome check_drive_cancel_intent(const link::LinkStore& store, std::string_view pair_id,
                                             std::string_view mission_id,
                                             const PairKeyLookup& pair_key) {
  const std::string record_id = std::string(pair_id) + "." + std::string(mission_id);
  auto invalid = [&](std::string_view reason) {
    discard_invalid_cancel_intent(store, record_id, reason);
    return DriveCancelOutcome::NotCancelled;
  };
  // 1 to 3. The record.
  auto read = store.read(RecordKind::MissionCancels, record_id);
  if (!read) {
    // Unreadable content will not improve by waiting, so it is discarded, while other read
    // failures hold the mission.
    if (is_invalid_data(read.error())) return invalid("unreadable: " + read.error().message());
    log::warn(kTarget, "Drive cancel intent unreadable; mission held this cycle",
              {{"record", text(record_id)}, {"error", text(read.error().message())}});
    return DriveCancelOutcome::Held;
  }
  if (!*read) return DriveCancelOutcome::NotCancelled;
  // 4. Envelope and body.
  auto record = read_record_envelope(**read, pair_id);
  if (!record) return invalid(record.error());
  const json::Value* body = record->find("body");
  if (body == nullptr) return invalid("no body");
  auto intent = read_mission_cancel_intent(*body);
  if (!intent) return invalid("body is not a cancel intent: " + intent.error());
  // The tag below is computed from the ids of the record, so an intent naming others must be
  // refused here.
  if (intent->pair_id != pair_id || intent->mission_id != mission_id) {
    return invalid("intent does not name the record's pair and mission");
  }
  // 5. The key.
  auto key = pair_key ? pair_key(pair_id) : Result<crypto::Bytes32>(err("no pair key source"));
  // A missing key says nothing about the intent, so the record is kept and the answer is Held, not
  // invalid.
  if (!key) {
    log::warn(kTarget, "pair key unavailable; Drive cancel intent unchecked this cycle",
              {{"record", text(record_id)}, {"error", text(key.error())}});
    return DriveCancelOutcome::Held;
  }
  // 6. The tag.
  bool verifies = false;
  // A wrong schema, a missing signature, bad base64 and a tag of another length all leave verifies
  // false and share the one rejection below.
  if (intent->schema == kMissionCancelIntentSchema && intent->signature) {
    auto decoded = base64::decode(*intent->signature);
    if (decoded && decoded->size() == 32) {
      crypto::Bytes32 given{};
      std::copy(decoded->begin(), decoded->end(), given.begin());
      crypto::Bytes32 expected = mission_cancel_tag(*key, pair_id, mission_id);
      // Compares in constant time, so the time taken does not tell how many leading bytes of a
      // guess were right.
      verifies = crypto::constant_time_eq_32(given, expected);
      crypto::wipe(expected.data(), expected.size());
    }
  }
  // Wiped before the verdict, so that both returns below leave no copy of the key in this frame.
  crypto::wipe(key->data(), key->size());
  if (!verifies) return invalid("signature does not verify under the pair key");
  return DriveCancelOutcome::Cancelled;
}

// ================================================================ lane context

void HeldDriveResults::keep_in(fs::path file) {
  // Loads what an earlier run of the program left in the file and makes that file the target of
  // later saves. Call it before results are held: an entry from the file overwrites one with the
  // same record id in memory.
  std::lock_guard lock(mu_);
  // Set before the read, so a file that is missing or cannot be read is still the place where
  // later saves go.
  file_ = std::move(file);
  auto read = files::read_whole_file(*file_, kHeldResultsFileLimit);
  if (!read || !read->has_value()) {
    if (!read) {
      log::warn(kTarget, "held Drive results not read", {{"error", text(read.error())}});
    }
    return;
  }
  auto parsed = json::parse(**read);
  const json::Value* schema = parsed ? parsed->find("schema") : nullptr;
  const json::Value* results = parsed ? parsed->find("results") : nullptr;
  if (schema == nullptr || !schema->is_string() || schema->as_string() != kDriveHeldResultsSchema ||
      results == nullptr || !results->is_array()) {
    log::warn(kTarget, "held Drive results file is not ours; left alone",
              {{"file", text(file_->string())}});
    // Forgetting the path keeps later saves from overwriting a file of another kind; results are
    // then held in memory alone.
    file_.reset();
    return;
  }
  for (const json::Value& entry : results->as_array()) {
    const json::Value* id = entry.find("record_id");
    const json::Value* since = entry.find("held_since");
    const json::Value* bytes = entry.find("record");
    // A damaged entry is skipped and the others still load. The id must contain a dot, because the
    // retry splits it to find the pair and the mission.
    if (id == nullptr || bytes == nullptr || !id->is_string() || !bytes->is_string() ||
        !split_drive_record_id(id->as_string())) {
      continue;
    }
    held_.insert_or_assign(id->as_string(), bytes->as_string());
    // A result held since before the end of its first cycle has no time yet.
    if (since != nullptr && since->is_string()) {
      held_since_.insert_or_assign(id->as_string(), since->as_string());
    }
  }
  // The cycle count and the last error describe held results, so without any they keep their
  // initial values.
  if (held_.empty()) return;
  if (const json::Value* cycles = parsed->find("cycles"); cycles != nullptr && cycles->get_u64()) {
    held_cycles_ = *cycles->get_u64();
  }
  if (const json::Value* error = parsed->find("last_error"); error != nullptr && error->is_string()) {
    last_upload_error_ = error->as_string();
  }
}

// The caller must hold mu_. The whole file is rewritten from memory each time, and it is removed
// once nothing is held, so its presence means that results are waiting.
void HeldDriveResults::save_locked() const {
  if (!file_) return;
  if (held_.empty()) {
    std::error_code ec;
    fs::remove(*file_, ec);
    if (ec) log::warn(kTarget, "held Drive results file not removed", {{"error", text(ec.message())}});
    return;
  }
  json::Array results;
  for (const auto& [record_id, bytes] : held_) {
    auto since = held_since_.find(record_id);
    results.push_back(json::Value(json::Object{
        {"record_id", json::Value(record_id)},
        {"held_since", since != held_since_.end() ? json::Value(since->second) : json::Value(nullptr)},
        {"record", json::Value(bytes)}}));
  }
  const json::Value document(json::Object{
      {"schema", json::Value(kDriveHeldResultsSchema)},
      {"cycles", json::Value(static_cast<unsigned long long>(held_cycles_))},
      {"last_error", last_upload_error_ ? json::Value(*last_upload_error_) : json::Value(nullptr)},
      {"results", json::Value(std::move(results))}});
  // On failure the results stay in memory and are saved again with the next change or at the end
  // of the next cycle.
  if (Status written = files::atomic_write_private(*file_, json::write(document), std::nullopt);
      !written) {
    log::warn(kTarget, "held Drive results not kept on disk", {{"error", text(written.error())}});
  }
}

// Returns a snapshot, so retry_held_results can remove entries while it walks the list and does
// not hold the lock during store calls.
std::vector<std::pair<std::string, std::string>> HeldDriveResults::copy() const {
  std::lock_guard lock(mu_);
  return {held_.begin(), held_.end()};
}

bool HeldDriveResults::contains(std::string_view record_id) const {
  std::lock_guard lock(mu_);
  return held_.find(record_id) != held_.end();
}

// A newer result for the same record replaces the older one. The time it is held since is left to
// end_cycle, but the bytes go to disk at once, so they outlive a restart.
void HeldDriveResults::insert(std::string record_id, std::string bytes) {
  std::lock_guard lock(mu_);
  held_.insert_or_assign(std::move(record_id), std::move(bytes));
  save_locked();
}

// Its held_since_ entry stays until end_cycle rebuilds that map; save_locked walks held_, so the
// leftover is not written. Removing an id that is not held skips the save but still forgets what
// was told about it.
void HeldDriveResults::remove(std::string_view record_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = held_.find(record_id); it != held_.end()) {
      held_.erase(it);
      save_locked();
    }
  }
  told_.forget(record_id);
}

size_t HeldDriveResults::size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

// Changes memory alone; the text reaches the file with the next save, at the latest in end_cycle
// while something is held.
void HeldDriveResults::note_upload_error(std::string error) {
  std::lock_guard lock(mu_);
  last_upload_error_ = std::move(error);
}

// Closes one cycle: dates newly held results, drops the times of those gone, and returns the
// figures for courier health, or none when nothing is held. Call it once per cycle, since each
// call with held results adds one to the count.
std::optional<core::DriveResultsHeld> HeldDriveResults::end_cycle(const std::string& now) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string, std::less<>> since;
  for (const auto& [record_id, bytes] : held_) {
    // A result that was already held keeps its first time, so the oldest one shows how long the
    // wait really is.
    auto it = held_since_.find(record_id);
    since.emplace(record_id, it != held_since_.end() ? it->second : now);
  }
  held_since_ = std::move(since);
  if (held_.empty()) {
    held_cycles_ = 0;
    last_upload_error_.reset();
    return std::nullopt;
  }
  // Counts cycles in a row that end with something held: three such cycles give 1, 2, 3, and one
  // that ends with nothing held brings it back to 0.
  held_cycles_ += 1;
  save_locked();
  core::DriveResultsHeld out;
  out.count = held_.size();
  // RFC 3339 texts of one clock and format order as the times they name.
  out.oldest_since = std::min_element(held_since_.begin(), held_since_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; })
                         ->second;
  out.cycles = held_cycles_;
  out.last_error = last_upload_error_;
  return out;
}

// One shared instance, created at the first call, serves all lanes, since it has no state.
std::shared_ptr<const PairKeySource> no_pair_key_source() {
  static const auto source = std::make_shared<const NoPairKeySource>();
  return source;
}

// Decodes the base64 key text into exactly 32 bytes. The caller gets its own copy and has to wipe
// it.
Result<crypto::Bytes32> pair_mission_key(const core::PairKeyMaterial& material) {
  auto decoded = base64::decode(material.pair_key);
  if (!decoded || decoded->size() != 32) {
    // A key of the wrong length is still secret, so these bytes are wiped before the error
    // returns.
    if (decoded) crypto::wipe(decoded->data(), decoded->size());
    return err("pair key is not 32 bytes of standard base64");
  }
  crypto::Bytes32 key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  crypto::wipe(decoded->data(), decoded->size());
  return key;
}

// ================================================================ steps

Result<json::Value> drive_result_body(const platform::Context& context, const fs::path& config_dir,
                                      const core::ResultEnvelope& result) {
  // The signed form is preferred. When signing fails or its text does not parse, the plain result
  // is used, so a missing receipt key does not cost the sender the answer.
  if (auto twin = sign_result_envelope(context, result, receipt_key_file_in(config_dir))) {
    if (auto parsed = json::parse(*twin)) return std::move(*parsed);
  }
  return core::serialize_result_envelope_value(result);
}

// Asks the execution journal first and the cancel intent second. A mission the journal holds as
// cancelled therefore stays cancelled even after its intent record is gone. Held means that
// neither yes nor no is known, and callers then leave the mission or its result as it is.
DriveCancelOutcome drive_mission_cancel_state(const platform::Context& context,
                                              const DriveLaneContext& lane,
                                              std::string_view record_id) {
  auto id = split_drive_record_id(record_id);
  if (!id) return DriveCancelOutcome::NotCancelled;
  const core::JournalContext journal = core::drive_lane_journal_context(lane.config_dir, id->pair_id);
  // An unreadable journal holds the mission for as long as it lasts, told once.
  const std::string key = "journal:" + std::string(record_id);
  // With a held-results object the condition is reported under a key of its own, apart from the
  // record's upload condition; without one it is logged each time.
  auto held = [&](const std::string& error) {
    if (lane.held_results != nullptr) {
      lane.held_results->told().report(kTarget, key,
                                       "execution journal unreadable; Drive mission held",
                                       {{"record", text(record_id)}, {"error", text(error)}});
    } else {
      log::warn(kTarget, "execution journal unreadable; Drive mission held",
                {{"record", text(record_id)}, {"error", text(error)}});
    }
    return DriveCancelOutcome::Held;
  };
  if (auto valid = core::validate_journal_key(journal.key); !valid) {
    return held(valid.error().message());
  }
  auto loaded = core::load_execution_journal(journal.path);
  // JournalIo means the file could not be read, and that holds the mission; other kinds take the
  // damaged path below.
  if (!loaded && loaded.error().kind != core::DeliveryError::Kind::JournalIo) {
    // Damaged: read again under the journal's lock, which sets it aside and begins afresh.
    loaded = core::journal_snapshot(context, journal.path);
  }
  if (!loaded) return held(loaded.error().message());
  if (lane.held_results != nullptr) {
    lane.held_results->told().end(kTarget, key,
                                  "execution journal readable again; Drive mission taken up",
                                  {{"record", text(record_id)}});
  }
  for (const core::JournalEntry& e : loaded->entries) {
    // Pair, app, runner and mission must all match, because the same mission id under another key
    // is a different mission.
    if (e.pair_id == journal.key.pair_id && e.app_id == journal.key.app_id &&
        e.runner_id == journal.key.runner_id && e.mission_id == id->mission_id &&
        e.state == core::JournalState::Cancelled) {
      return DriveCancelOutcome::Cancelled;
    }
  }
  return check_drive_cancel_intent(*lane.store, id->pair_id, id->mission_id, key_lookup_of(lane));
}

Result<void, StoreError> write_drive_result_record(const link::LinkStore& store,
                                                   std::string_view record_id,
                                                   std::string_view bytes) {
  // The generation is the constant 1, so writing a result a second time can be refused as
  // StaleGeneration. That counts as written and goes on to the repair; other failures return to
  // the caller, which holds the result.
  auto written = store.write(RecordKind::MissionResults, record_id, 1, bytes);
  if (!written && written.error().variant != StoreError::Variant::StaleGeneration) return written;
  // An upload stored with its answer lost and then sent again leaves two copies of the one
  // result: the extra one goes (a failure here is met again by the next reader).
  if (auto repaired = store.repair(RecordKind::MissionResults, record_id); !repaired) {
    log::debug(kTarget, "Drive result copies not checked",
               {{"record", text(record_id)}, {"error", text(repaired.error().message())}});
  }
  return {};
}

void remove_drive_spool(const DriveLaneContext& lane, std::string_view record_id) {
  auto id = split_drive_record_id(record_id);
  if (!id || !lane.remove_resume_files) return;
  // Passes false, where cancel_drive_mission passes true for a cancelled mission.
  lane.remove_resume_files(id->pair_id, id->mission_id, false);
}

// Clears away a cancelled mission in a chosen order: the journal mark first and the mission record
// last. If a step fails or the process stops midway, the record is still listed, and the next
// cycle finds the mission cancelled and does the rest.
void cancel_drive_mission(const platform::Context& context, const DriveLaneContext& lane,
                          std::string_view record_id,
                          const std::optional<core::MissionEnvelope>& mission) {
  auto id = split_drive_record_id(record_id);
  if (!id) return;
  if (mission) {
    const core::JournalContext journal =
        core::drive_lane_journal_context(lane.config_dir, id->pair_id);
    // The mark makes the cancellation lasting. Should it fail, the clean-up goes on, and the
    // intent record, which is not deleted here, still answers a later check.
    if (auto marked = core::journal_mark_cancelled(context, journal.path, journal.key, *mission,
                                                   core::JournalTransport::XulCourier);
        !marked) {
      log::error(kTarget, "execution journal not closed as cancelled",
                 {{"record", text(record_id)}, {"error", text(marked.error().message())}});
    }
  }
  if (lane.held_results != nullptr) lane.held_results->remove(record_id);
  if (lane.remove_resume_files) lane.remove_resume_files(id->pair_id, id->mission_id, true);
  delete_drive_mission_record(*lane.store, record_id, "cancelled by the owner");
}

// For records that cannot become a runnable mission, and for missions whose result could not be
// built. No result record is written; the reason remains in the log and in courier health.
void reject_drive_mission_record(const platform::Context& context, const DriveLaneContext& lane,
                                 std::string_view record_id, std::string_view reason) {
  const std::string shown = ident::strip_control_chars(record_id);
  log::warn(kTarget, "invalid Drive mission record; deleting",
            {{"record", text(shown)}, {"reason", text(reason)}});
  core::record_invalid_quarantine(context, lane.courier_health_path,
                                  "drive " + shown + ": " + std::string(reason));
  delete_drive_mission_record(*lane.store, record_id, "invalid");
}

void delete_drive_mission_record(const link::LinkStore& store, std::string_view record_id,
                                 std::string_view reason) {
  // A failure is not passed on, because each caller has finished with the mission: the record is
  // listed again next cycle and sorted out there, for example as "result already present".
  if (auto removed = store.remove(RecordKind::Missions, record_id); !removed) {
    log::warn(kTarget, "Drive mission record not deleted; retried next cycle",
              {{"record", text(record_id)},
               {"error", text(removed.error().message())},
               {"reason", text(reason)}});
  }
}

// ================================================================ the cycle

namespace {

// Keeps the record id beside the parsed mission, since the later steps need it for the pair and
// for each store call.
struct Listed {
  core::MissionEnvelope mission;
  std::string record_id;
};

// Phase 1: the results held back by earlier cycles.
void retry_held_results(const platform::Context& context, const DriveLaneContext& lane) {
  if (lane.held_results == nullptr) return;
  // Each held result is checked for cancellation again before its upload, since the owner may have
  // cancelled while it waited.
  for (const auto& [record_id, bytes] : lane.held_results->copy()) {
    switch (drive_mission_cancel_state(context, lane, record_id)) {
      case DriveCancelOutcome::NotCancelled:
        // The result is written before it leaves the held set, and the mission record goes last. A
        // stop after the write just repeats it next time, and write_drive_result_record accepts
        // the repeat.
        if (auto written = write_drive_result_record(*lane.store, record_id, bytes); written) {
          lane.held_results->told().end(kTarget, record_id, "held Drive mission result written",
                                        {{"record", text(record_id)}});
          lane.held_results->remove(record_id);
          remove_drive_spool(lane, record_id);
          delete_drive_mission_record(*lane.store, record_id, "held result written");
        } else {
          // The entry stays held; the error is kept for the health record written at the end of
          // the cycle.
          lane.held_results->note_upload_error(written.error().message());
          lane.held_results->told().report(
              kTarget, record_id, "Drive mission result still unwritten; held for the next cycle",
              {{"record", text(record_id)}, {"error", text(written.error().message())}});
        }
        break;
      case DriveCancelOutcome::Cancelled:
        // The held entry has just an id and bytes, so the mission for the journal mark is read
        // back from its record.
        cancel_drive_mission(context, lane, record_id, mission_of_record(*lane.store, record_id));
        break;
      // Undecided: the result stays held and no upload is tried, because it might belong to a
      // cancelled mission.
      case DriveCancelOutcome::Held:
        break;
    }
  }
}

// Phase 2, step 3: one listed id; the mission to run when it is runnable.
std::optional<Listed> look_at_listed(const platform::Context& context, const DriveLaneContext& lane,
                                     const std::string& record_id,
                                     const std::vector<std::string>& accepted) {
  // This mission has already run and its result is waiting, so looking further could run it a
  // second time.
  if (lane.held_results != nullptr && lane.held_results->contains(record_id)) return std::nullopt;
  auto id = split_drive_record_id(record_id);
  // The binary search needs a sorted list, which run_cycle prepares. A record of a pair that is
  // not accepted is passed over and left in the store.
  if (!id || !std::binary_search(accepted.begin(), accepted.end(), id->pair_id)) return std::nullopt;

  auto result = lane.store->read(RecordKind::MissionResults, record_id);
  if (!result) {
    // A stored result that cannot be read back is no answer the phone can use: the mission
    // record stays, so it is never deleted without a readable result.
    log::warn(kTarget, "Drive mission result unreadable; skipped this cycle",
              {{"record", text(record_id)}, {"error", text(result.error().message())}});
    return std::nullopt;
  }
  // The result was written earlier but the mission record outlived it, so what remains is the
  // clean-up that was missed.
  if (*result) {
    remove_drive_spool(lane, record_id);
    delete_drive_mission_record(*lane.store, record_id, "result already present");
    return std::nullopt;
  }

  auto read = lane.store->read(RecordKind::Missions, record_id);
  if (!read) {
    // Bad content is rejected and deleted at once; any other failure may be the store's and leaves
    // the record for the next cycle.
    if (is_invalid_data(read.error())) {
      reject_drive_mission_record(context, lane, record_id, "unreadable: " + read.error().message());
    } else {
      log::warn(kTarget, "Drive mission record unreadable; skipped this cycle",
                {{"record", text(record_id)}, {"error", text(read.error().message())}});
    }
    return std::nullopt;
  }
  // The record went away between the listing and this read, which is no error.
  if (!*read) return std::nullopt;
  auto mission = parse_drive_mission_record(**read, id->pair_id, id->mission_id);
  if (!mission) {
    reject_drive_mission_record(context, lane, record_id, mission.error());
    return std::nullopt;
  }
  // Asked before the mission enters the run list, so a cancelled one does not reach the key lookup
  // or the beat.
  switch (drive_mission_cancel_state(context, lane, record_id)) {
    case DriveCancelOutcome::Held:
      return std::nullopt;
    case DriveCancelOutcome::Cancelled:
      cancel_drive_mission(context, lane, record_id, *mission);
      return std::nullopt;
    case DriveCancelOutcome::NotCancelled:
      break;
  }
  return Listed{std::move(*mission), record_id};
}

// Phase 3, steps 2 to 5: the durable run with the cancel check before it and the watcher
// beside it.
DriveMissionRun run_with_cancel_watch(const DriveLaneContext& lane, const DriveLaneRunner& runner,
                                      const core::MissionEnvelope& mission,
                                      const core::PairKeyMaterial& material,
                                      const std::string& pair_id) {
  // Shared with the watcher thread, which sets it while the runner reads it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto key = pair_mission_key(material);
  const PairKeyLookup lookup = [&key](std::string_view) -> Result<crypto::Bytes32> {
    // With no usable key an intent that is present comes back as Held, not Cancelled. The mission
    // then goes to the runner without a watcher, since nothing could verify a cancellation.
    if (!key) return err(key.error());
    return *key;
  };
  std::shared_ptr<WatcherChannel> channel;
  std::thread watcher;
  if (check_drive_cancel_intent(*lane.store, pair_id, mission.mission_id, lookup) ==
      DriveCancelOutcome::Cancelled) {
    log::info(kTarget, "owner cancelled the Drive mission before it ran",
              {{"mission_id", text(ident::strip_control_chars(mission.mission_id))}});
    // The runner is still called, with the flag already set, so this path also gets its outcome
    // from the runner.
    cancel->store(true);
  } else if (key) {
    channel = std::make_shared<WatcherChannel>();
    // The watcher gets its own copy, which lets the local key be wiped before the run instead of
    // after it.
    auto copy = std::make_shared<const crypto::SecretArray<32>>(std::span<const uint8_t, 32>(*key));
    watcher = std::thread(drive_cancel_watcher, channel, lane.store, pair_id, mission.mission_id,
                          std::move(copy), cancel, lane.cancel_poll_interval);
  }
  if (key) crypto::wipe(key->data(), key->size());

  // Blocks until the mission ends; meanwhile the watcher can raise the flag that the runner was
  // given.
  DriveMissionRun run = runner.execute(mission, material, pair_id, *cancel);
  if (channel) {
    {
      std::lock_guard lock(channel->mu);
      // Closing the channel wakes the watcher from its wait, and the join then lasts no longer
      // than a check already under way. The thread has to be joined before its handle goes out of
      // scope.
      channel->closed = true;
    }
    channel->cv.notify_all();
    watcher.join();
  }
  return run;
}

Result<std::vector<DriveLaneOutcome>> run_cycle(const platform::Context& context,
                                                const DriveLaneContext& lane,
                                                const DriveLaneRunner& runner);

}  // namespace

// Runs one cycle and, when the caller keeps held results, records their state in courier health.
// The steps below may rely on a held-results object, because one is supplied here when the caller
// has none.
Result<std::vector<DriveLaneOutcome>> run_drive_mission_lane(const platform::Context& context,
                                                             const DriveLaneContext& lane,
                                                             const DriveLaneRunner& runner) {
  if (!lane.store) return err("listing Drive missions: no Drive record store");
  // Without the loop's map a result that cannot be written is still kept for this cycle
  // rather than quarantined with its mission.
  HeldDriveResults cycle_held;
  DriveLaneContext with_held;
  if (lane.held_results == nullptr) {
    with_held = lane;
    with_held.held_results = &cycle_held;
  }
  // These results live in memory for this call alone. Their mission records stay in the store, so
  // the next cycle meets the missions again.
  if (lane.held_results == nullptr) return run_cycle(context, with_held, runner);
  auto outcomes = run_cycle(context, lane, runner);
  // Results waiting for Drive are a health fact of the lane, kept where status and the doctor
  // read them; the record goes once every held result is written.
  if (!lane.courier_health_path.empty()) {
    // Done even when the cycle itself failed, as phase 1 may have changed what is held. Without a
    // health path end_cycle is not called, so times and the cycle count stand still.
    core::record_drive_results_held(context, lane.courier_health_path,
                                    lane.held_results->end_cycle(time::now_rfc3339(*context.clock)));
  }
  return outcomes;
}

namespace {

Result<std::vector<DriveLaneOutcome>> run_cycle(const platform::Context& context,
                                                const DriveLaneContext& lane,
                                                const DriveLaneRunner& runner) {
  std::vector<DriveLaneOutcome> outcomes;
  // Phase 1.
  retry_held_results(context, lane);

  // Phase 2.
  std::vector<std::string> accepted;
  if (lane.accepted_pairs) {
    // When the pairs cannot be had, the list stays empty and no mission is looked at; none is
    // refused because of it.
    if (auto pairs = lane.accepted_pairs()) accepted = std::move(*pairs);
  }
  // Sorted for the binary search in look_at_listed, with duplicates removed.
  std::sort(accepted.begin(), accepted.end());
  accepted.erase(std::unique(accepted.begin(), accepted.end()), accepted.end());
  // Comes after phase 1, so held results are still delivered when no pair is accepted at the
  // moment.
  if (accepted.empty()) return outcomes;

  std::vector<std::string> listed;
  std::optional<std::string> cursor;
  for (;;) {
    auto page = lane.store->list_page(RecordKind::Missions, cursor, kDriveMissionPageSize);
    // A failed page ends the cycle before anything runs, even if earlier pages were read.
    if (!page) return err("listing Drive missions: " + page.error().message());
    listed.insert(listed.end(), page->ids.begin(), page->ids.end());
    if (!page->next_cursor) break;
    cursor = page->next_cursor;
  }
  std::vector<Listed> run_list;
  // All records are sorted out before the first run, so the beat before the runs is sent just when
  // there is something to run.
  for (const std::string& record_id : listed) {
    if (auto runnable = look_at_listed(context, lane, record_id, accepted)) {
      run_list.push_back(std::move(*runnable));
    }
  }

  // Phase 3.
  if (!run_list.empty() && runner.beat_once) runner.beat_once();
  for (const Listed& entry : run_list) {
    const core::MissionEnvelope& mission = entry.mission;
    const std::string& record_id = entry.record_id;
    // The split cannot fail here, because look_at_listed let through just ids that split.
    const std::string pair_id = split_drive_record_id(record_id)->pair_id;

    // A mission not run: why, and whether its record stays for the next cycle.
    struct Refusal {
      std::string reason;
      bool deferred = false;
    };
    // After the key lookup and the run exactly one of these two is set, and the steps below depend
    // on that.
    std::optional<Refusal> refusal;
    std::optional<core::ResultEnvelope> result;
    // 1. The pair's key material.
    auto material = runner.load_pair_key_material
                        ? runner.load_pair_key_material(pair_id)
                        : Result<core::PairKeyMaterial, core::PairKeyError>(err(core::PairKeyError(
                              core::PairKeyFailure::NotLinked, "no pair key source")));
    if (!material) {
      // A failure of the key store itself (locked, unreadable) is not the mission's.
      refusal = Refusal{material.error().message(), material.error().store_failure()};
    } else {
      // 2 to 5.
      DriveMissionRun run = run_with_cancel_watch(lane, runner, mission, *material, pair_id);
      // Without a result the runner's failure text becomes the reason, and its temporary flag
      // decides between deferring and dropping.
      if (run.result) {
        result = std::move(run.result);
      } else {
        refusal = Refusal{std::move(run.failure), run.temporary};
      }
    }

    // 6. Deferred (a store of this Mac failed, not the mission): the record stays.
    if (refusal && refusal->deferred) {
      const std::string reason = std::string(kDriveDeferredPrefix) + refusal->reason;
      // The first cycle of a deferral reaches the counter and later ones do not, so a mission kept
      // for ten cycles counts once.
      tell_mission_deferred(lane.held_results->told(), kTarget, "drive", mission.mission_id, reason,
                            [&](std::string_view id, std::string_view why) {
                              if (lane.courier_health_path.empty()) return;
                              core::record_mission_deferral(context, lane.courier_health_path, id,
                                                            why);
                            });
      outcomes.push_back({record_id, mission.mission_id,
                          "deferred: " + refusal->reason + " (retried next cycle)", false, false,
                          true});
      // Leaves before the taken-up call below, which would end the deferral and make the next
      // cycle count it anew.
      continue;
    }
    // Comes before the unauthorized branch, because a refusal also settles a mission that had been
    // deferred.
    tell_mission_taken_up(lane.held_results->told(), kTarget, "drive", mission.mission_id);
    // Unauthorized.
    if (refusal) {
      count_unauthorized(context, lane, mission.mission_id, refusal->reason);
      // Deleted without a result record, so the sender gets no answer and the next cycle does not
      // judge the same mission again.
      delete_drive_mission_record(*lane.store, record_id, "unauthorized");
      outcomes.push_back({record_id, mission.mission_id,
                          "unauthorized: " + refusal->reason + " (dropped, no reply)", false});
      continue;
    }

    // 7. The result record, bounded.
    std::optional<std::string> persist_error;
    std::string bytes;
    // Builds the complete record, so the size compared with the bound includes the envelope and a
    // signature, not just the result itself.
    auto build = [&](const core::ResultEnvelope& r) -> Result<std::string> {
      auto body = drive_result_body(context, lane.config_dir, r);
      if (!body) return Err(std::move(body).error());
      return build_drive_mission_record(pair_id, *body);
    };
    if (auto built = build(*result); !built) {
      persist_error = built.error();
    } else if (built->size() > kDriveResultRecordBound) {
      std::string message = "the result is " + std::to_string(built->size()) +
                            " bytes, over the Drive lane's " +
                            std::to_string(kDriveResultRecordBound) + "-byte record bound";
      // A result over the bound is replaced by a short one with the too-large code, so the sender
      // learns that the answer did not fit instead of getting none.
      result = core::not_run_result(*context.clock, mission, kResultTooLargeCode,
                                    std::move(message), kDriveLaneKeySource);
      if (auto again = build(*result); !again) {
        persist_error = again.error();
      } else {
        bytes = std::move(*again);
      }
    } else {
      bytes = std::move(*built);
    }

    // 8. Cancel check after the run, then the write.
    if (!persist_error) {
      // Built from the final result, so a replaced one is reported with the too-large code and not
      // as the success it had been.
      const DriveLaneOutcome answered{record_id, mission.mission_id, outcome_status(*result),
                                      result->status == core::ResultStatus::Ok};
      // Asked again because the owner may have cancelled during the run, after the watcher's last
      // poll, or while the watcher could not read the store.
      switch (drive_mission_cancel_state(context, lane, record_id)) {
        case DriveCancelOutcome::NotCancelled:
          if (auto written = write_drive_result_record(*lane.store, record_id, bytes); written) {
            // The order matters: with the result stored first, a stop before the deletion leaves a
            // record that the next cycle recognises as answered.
            remove_drive_spool(lane, record_id);
            delete_drive_mission_record(*lane.store, record_id, "result written");
            outcomes.push_back(answered);
          } else {
            if (lane.held_results != nullptr) {
              // Holding the bytes spares a second run: the next cycle uploads them in phase 1 and
              // skips the mission record in phase 2.
              lane.held_results->insert(record_id, bytes);
              lane.held_results->note_upload_error(written.error().message());
            }
            persist_error = "writing Drive mission result: " + written.error().message();
          }
          break;
        case DriveCancelOutcome::Held:
          // The result is neither written nor dropped while the cancellation is undecided;
          // retry_held_results asks again next cycle.
          if (lane.held_results != nullptr) lane.held_results->insert(record_id, bytes);
          persist_error = "Drive cancel intent unchecked; result held";
          break;
        case DriveCancelOutcome::Cancelled:
          // The finished result is given up here: it is not written, and the mission record is
          // deleted with the rest.
          cancel_drive_mission(context, lane, record_id, mission);
          outcomes.push_back({record_id, mission.mission_id,
                              std::string(kCancelledAfterRunNote), false, true});
          break;
      }
    }
    if (!persist_error) continue;

    // 9. Persist failure.
    log::warn(kWatchTarget, "result persist failed for mission " +
                                ident::strip_control_chars(mission.mission_id) + " (" +
                                *persist_error + "); quarantining source");
    // A held result keeps its mission record for the retry. The other branch is for a result that
    // could not be built: there is nothing to retry with, so the mission record is rejected and
    // deleted.
    if (lane.held_results != nullptr && lane.held_results->contains(record_id)) {
      lane.held_results->told().report(kTarget, record_id, "Drive mission result held for retry",
                                       {{"record", text(record_id)}, {"note", text(*persist_error)}});
    } else {
      reject_drive_mission_record(context, lane, record_id, *persist_error);
    }
    outcomes.push_back({record_id, mission.mission_id,
                        "result persist failed: " + *persist_error + " (source quarantined)", false});
  }
  return outcomes;
}

}  // namespace

}  // namespace kibo::runner

// The runner status report of `runner-status` and the `runner_status` tool: whether this Mac's
// runner can run a model-backed mission right now and, if not, what the owner should do.
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <sstream>

#include "base/paths.h"
#include "base/required.h"
#include "base/time.h"
#include "base/utf8.h"
#include "base/version.h"
#include "core/engine_text/engine_text.h"
#include "core/settings/watch_config.h"
#include "keychain/keychain.h"
#include "platform/icloud.h"
#include "relay/relay.h"
#include "runner/couriers/google_drive.h"
#include "runner/couriers/google_drive_lane.h"
#include "runner/health/mac_update.h"
#include "runner/health/status_report.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/link/mac_link_pairs.h"
#include "runner/link/mac_link_service.h"
#include "runner/mcp/serve_http_token.h"

namespace kibo::runner {
namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

namespace {

// Copied unchanged into the report's `env_var_help`, whatever state the keys are in.
constexpr std::string_view kEnvVarHelp =
    "Use KIBO_<PROVIDER>_API_KEY on the desktop; bare ANTHROPIC_API_KEY / OPENAI_API_KEY are not "
    "read.";
constexpr std::string_view kNoLaneBeatNote =
    "no runner-liveness.json in the watched folder \u2014 this machine has not run a folder-lane "
    "watch daemon (or the folder is unavailable)";

// A folder that cannot be resolved becomes an empty path instead of an error, so the report is
// still built and shows `watch_dir` as an empty string.
fs::path watch_folder_of(const platform::Context& context) {
  const core::WatchConfig config = core::load_watch_config(context);
  std::optional<fs::path> configured;
  if (config.dir) configured = fs::path(*config.dir);
  auto dir = platform::missions_dir(context, std::nullopt, configured);
  return dir ? *dir : fs::path();
}

// The two answers have different members: without a beat there is a `note` but no `state`,
// `age_secs` or `last_beat`. Readers should test `observed` first. `stopped_by_user` is in both,
// so it can be read without that test.
Value lane_liveness_json(const RunnerHealthSnapshot& snapshot) {
  if (!snapshot.lane_liveness) {
    return Value(Object{{"observed", Value(false)},
                        {"stopped_by_user", Value(false)},
                        {"note", Value(kNoLaneBeatNote)}});
  }
  const LaneLiveness& beat = *snapshot.lane_liveness;
  // `stopped_by_user` comes from an exact match on the state text, so changing the word the daemon
  // writes would silently turn this flag off.
  return Value(Object{{"observed", Value(true)},
                      {"state", Value(beat.state)},
                      {"age_secs", Value(beat.age_secs)},
                      {"last_beat", Value(beat.last_beat)},
                      {"stopped_by_user", Value(is_stopped_state(beat.state))}});
}

// Whole seconds since the overlay file was written; null when missing, unreadable or ahead.
Value overlay_cache_age(const platform::Context& context) {
  auto dir = context.config_dir();
  // Null stands for "age unknown" at each early return, which keeps it apart from 0, a file
  // written within the current second.
  if (!dir) return Value(nullptr);
  struct stat st {};
  if (::stat((*dir / "controls.overlay.json").c_str(), &st) != 0) return Value(nullptr);
  const int64_t now = context.clock->now().seconds;
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  // With the clock at 1000, a file modified at 940 gives 60 and one modified at 1000 gives 0. One
  // modified at 1001 gives null, since a negative age would mean nothing to a reader.
  if (modified > now) return Value(nullptr);
  return Value(now - modified);
}

// Goes through the serialized text and parses it back, so the report shows the members the
// serializer writes and no second field list has to be kept in step here. If either step fails,
// the block is an empty object and the rest of the report is unaffected.
Value courier_health_json(const core::CourierHealth& health) {
  auto text = core::serialize_courier_health(health);
  if (!text) return Value(Object{});
  auto parsed = json::parse(*text);
  return parsed ? *parsed : Value(Object{});
}

// Picks one piece of advice from a ladder of cases. Each case relies on the ones above it having
// failed, so the order is part of the meaning: pairing first, then a usable key, a key without a
// route, a capsule that does not open, capsules of another pairing, and last no key at all.
std::string advice_for(const std::optional<PairingScope>& scope,
                       const RunnerHealthSnapshot& snapshot, const ProviderKeyReport& keys,
                       const std::vector<std::string>& orphans) {
  // The pairing decides before any key does: with two usable keys but a pairing state other than
  // Healthy, the owner is still told the pairing's next step.
  if (!scope || snapshot.pairing_status.state.kind != core::PairingState::Kind::Healthy) {
    return snapshot.pairing_status.next_action;
  }
  if (keys.usable_key_count > 0) {
    return "Ready: at least one provider key unseals \u2014 mission_submit will run a real "
           "model-backed mission. Pass a provider whose unseals field is true.";
  }
  // The usable count is zero here, so a key that unseals, comes from the environment or is kept on
  // this Mac is one that lacks a model route. Testing this before `capsule_present` matters: a
  // capsule that opens would otherwise get the advice to send the key again, which does not bring
  // a route back.
  if (any_provider_flag(keys.providers, "unseals") ||
      any_provider_flag(keys.providers, "env_fallback") ||
      any_provider_flag(keys.providers, "mac_key")) {
    return "A provider key is available, but no model route resolves right now, so missions "
           "would floor to the deterministic template. Check that provider's model_route reason "
           "\u2014 this heals when the model catalog is reachable again, not by re-syncing keys.";
  }
  // Reached when capsules exist but none of them unseals and no other key source stands in. Both
  // key texts are joined, because the phone that sealed them may still be at hand or may be gone.
  if (any_provider_flag(keys.providers, "capsule_present")) {
    return "None of your synced keys can be used right now. " + std::string(kKeyTextA) +
           std::string(kKeyTextB);
  }
  // Orphans are mentioned when the report found no capsule for the known pairs, so leftovers of an
  // old pairing do not distract an owner whose current keys merely need attention.
  if (!orphans.empty()) {
    return "Provider keys are waiting on this Mac for another pairing and cannot be used by this "
           "connection. Open Vorn on your phone, go to Settings \u2192 Quillmar Tallox for Mac, "
           "and use Add Mac to scan this runner's QR and grant provider access. Then use Run on "
           "Desktop to transfer the selected profile key.";
  }
  return "No provider key has been synced to this Mac yet. " + std::string(kKeyTextA);
}

// Answers with one of four words: `no_claim`, `error`, `awaiting_corvane` or `reachable`.
// `claimed` is set before the first return, so the caller can report that a claim exists even when
// the relay then fails.
std::string relay_status(const platform::Context& context, std::ostream& errors, bool& claimed) {
  // Whatever loading the claim prints goes into this local stream and is dropped, which keeps
  // `errors` for the relay's init failure below.
  std::ostringstream quiet;
  auto claim = relay::load_corvane_claim(context, quiet);
  claimed = claim.has_value();
  if (!claim) return "no_claim";
  relay::VornCapabilityPack pack = relay::default_pack_with_tools();
  // The default pack grants no desktop-control bit, so its status call would be refused before
  // any traffic and every relay would read "error": the report grants the read-only status bit.
  pack.corvane_capability_bits = relay::corvane_tool_rule("pelk_corvane_status").bit;
  auto relay = relay::new_corvane_relay(context, relay::load_corvane_claim(context, quiet),
                                        std::move(pack));
  // A relay that cannot be built and a status call that fails both read `error` in the report. The
  // first also leaves its reason on `errors`; the second returns without printing.
  if (!relay) {
    errors << "corvane relay init error: " << relay.error().text() << "\n";
    return "error";
  }
  auto outcome = relay::relay_corvane_tool(*relay, "pelk_corvane_status", Value(Object{}), false);
  if (!outcome) return "error";
  // An outcome with any status other than `awaiting_corvane` counts as reachable: what is being
  // reported is that the relay answered, not what it said.
  return outcome->status == "awaiting_corvane" ? "awaiting_corvane" : "reachable";
}

Value update_json(const fs::path& config_dir) {
  auto check = read_update_check(config_dir);
  // Null means no check result could be read. A check that was read but carries a failure is still
  // an object, with its text in `error`, so the two cases stay apart.
  if (!check) return Value(nullptr);
  return Value(Object{
      {"checked_at", Value(check->checked_at)},
      {"newer", Value(check->newer)},
      {"latest_version", check->latest ? Value(check->latest->version) : Value(nullptr)},
      {"latest_build", check->latest ? Value(check->latest->build) : Value(nullptr)},
      {"error", check->error ? Value(*check->error) : Value(nullptr)},
      {"summary", Value(update_status_line(*check))},
  });
}

// Without a state the object holds just `running`; `urls` and `port` appear when it is true.
Value serve_http_json(const fs::path& config_dir) {
  auto state = load_serve_http_state(config_dir);
  if (!state) return Value(Object{{"running", Value(false)}});
  Array urls;
  for (const std::string& url : state->urls) urls.push_back(Value(url));
  return Value(Object{{"running", Value(true)},
                      {"urls", Value(std::move(urls))},
                      {"port", Value(static_cast<unsigned>(state->port))}});
}

}  // namespace

// ---------------------------------------------------------------- neighbours

json::Value unconnected_drive_lane_snapshot(const platform::Context& context) {
  // The context's client id wins over the built-in one whenever it is set, even when blank: a
  // value of two spaces trims to nothing and gives `client_configured` false, with no fall back to
  // the built-in id. The result is copied into a string within this same expression, while the
  // temporary from `value_or` still exists.
  const std::string client_id(utf8::trim(
      context.google_oauth.client_id.value_or(std::string(built_in_google_client_id()))));
  return Value(Object{{"connected", Value(false)},
                      {"reconnect_required", Value(false)},
                      {"state", Value("disconnected")},
                      {"email", Value(nullptr)},
                      {"connected_at", Value(nullptr)},
                      {"last_poll_at", Value(nullptr)},
                      {"last_error_class", Value(nullptr)},
                      {"client_configured", Value(!client_id.empty())}});
}

// Reads the snapshot by member name and type and takes nothing for granted: a missing or
// non-boolean `connected` means NotConnected. That test comes first, so `connected` false with
// `reconnect_required` true also yields NotConnected and an empty text.
DriveLaneNotice drive_lane_notice(const Value& snapshot) {
  DriveLaneNotice notice;
  const Value* connected = snapshot.find("connected");
  if (connected == nullptr || !connected->is_bool() || !connected->as_bool()) return notice;
  const Value* reconnect = snapshot.find("reconnect_required");
  // A missing or non-boolean `reconnect_required` counts as false. If `state` is missing or not a
  // string, the notice still appears, ending in "(state: )".
  if (reconnect != nullptr && reconnect->is_bool() && reconnect->as_bool()) {
    const Value* state = snapshot.find("state");
    notice.kind = DriveLaneNotice::Kind::Reconnect;
    notice.text = "Google Drive needs to be reconnected on this Mac (state: " +
                  (state != nullptr && state->is_string() ? state->as_string() : std::string()) +
                  ")";
    return notice;
  }
  notice.kind = DriveLaneNotice::Kind::Connected;
  return notice;
}

// Keeps the account store's order and appends the Drive pairs it does not have. With the account
// store holding a and b, and Drive answering b, c, c, the result is a, b, c.
std::vector<std::string> linked_pair_ids(const StatusSources& sources) {
  std::vector<std::string> ids;
  for (const core::PairKeyMaterial& pair : list_account_store_pairs(sources.device_link)) {
    // A pair without an id is skipped, since the id is what callers match capsule folders against.
    if (pair.pair_id) ids.push_back(*pair.pair_id);
  }
  for (std::string& id : sources.drive_pair_ids()) {
    // The search covers ids added earlier in this loop too, so a pair Drive lists twice is added
    // once.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

// Asks the source anew on each call. A caller that uses the answer in several places should keep
// it, as the report does, so that its advice, key count and `secret_store` block agree.
std::optional<std::string> secret_store_problem_of(const StatusSources& sources) {
  return sources.secret_store_problem();
}

// Each function passes through `required` as it is stored, so the readers call these members
// without testing them for emptiness. A new source should be wrapped the same way.
StatusSources::StatusSources(
    core::ModelAccessServices model_access_in, DeviceLinkKeyStore device_link_in,
    std::function<std::vector<std::string>()> drive_pair_ids_in,
    std::function<json::Value()> drive_lane_status_in,
    std::function<StatusDriveLaneFile()> drive_lane_state_in,
    std::function<PairLinkCourier(std::string_view pair_id)> pair_link_courier_in,
    std::function<std::vector<uint64_t>(std::string_view pair_id)> link_ack_generations_in,
    std::function<std::optional<ICloudDeviceLinks>()> icloud_device_store_in,
    std::function<std::optional<std::string>()> secret_store_problem_in)
    : model_access(std::move(model_access_in)),
      device_link(std::move(device_link_in)),
      drive_pair_ids(required(std::move(drive_pair_ids_in))),
      drive_lane_status(required(std::move(drive_lane_status_in))),
      drive_lane_state(required(std::move(drive_lane_state_in))),
      pair_link_courier(required(std::move(pair_link_courier_in))),
      link_ack_generations(required(std::move(link_ack_generations_in))),
      icloud_device_store(required(std::move(icloud_device_store_in))),
      secret_store_problem(required(std::move(secret_store_problem_in))) {}

// The functions built here capture the context and the Drive access by value. They outlive this
// call, and a Drive read that misses its deadline may still be running on its own thread, so
// captured references would dangle.
StatusSources program_status_sources(const platform::Context& context,
                                    const core::ModelAccessServices& model_access,
                                    const DriveLaneAccess& drive) {
  auto drive_lane_status = [context, drive] {
    std::optional<json::Value> snapshot = drive.lane_status();
    return snapshot ? std::move(*snapshot) : unconnected_drive_lane_snapshot(context);
  };
  // Tries the live Drive store first, then the lane's cache, and otherwise answers with an empty
  // list.
  auto drive_pair_ids = [context, drive] {
    std::vector<std::string> ids;
    const std::optional<DriveLinkStore> store = open_drive_store(drive);
    if (store) {
      // A listing that succeeds is final even when it is empty: if Drive now lists no pairs while
      // the cache still remembers two, the answer is none. The cache is consulted when the store
      // cannot be opened or listed.
      if (auto pairs = list_store_pairs_known(*store->store, link::KeychainKeyStore(context))) {
        for (const AcceptedPair& pair : *pairs) ids.push_back(pair.pair_id);
        return ids;
      }
    }
    // Drive unreachable or waiting for reconnection: the pairs of its last successful refresh
    // are still linked.
    if (std::optional<DriveLaneCache> cache = drive.load_cache(); cache && cache->connected) {
      for (const CachedDriveAcceptedPair& pair : cache->accepted_pairs) ids.push_back(pair.pair_id);
    }
    return ids;
  };
  auto pair_link_courier = [context, drive](std::string_view pair_id) {
    // The `runner::` prefix is needed: inside this lambda the bare name would mean the local
    // variable being initialised, not the function.
    const auto [named, location] = runner::pair_link_courier(context, drive, pair_id);
    PairLinkCourier out;
    if (named) {
      // With no courier named, `named` keeps its default None. `seen_at` and `drive_not_answering`
      // are not set here either and keep their defaults.
      out.named = *named == link::LinkCourier::Icloud ? NamedCourier::ICloud
                                                      : NamedCourier::GoogleDrive;
    }
    switch (location) {
      case LinkLocation::Nowhere: out.found = LinkFoundIn::Nowhere; break;
      case LinkLocation::Icloud: out.found = LinkFoundIn::ICloud; break;
      case LinkLocation::GoogleDrive: out.found = LinkFoundIn::GoogleDrive; break;
      case LinkLocation::Both: out.found = LinkFoundIn::Both; break;
    }
    return out;
  };
  auto link_ack_generations = [context, drive](std::string_view pair_id) {
    std::vector<uint64_t> generations;
    std::optional<LinkServiceContext> links = icloud_device_store(context, drive);
    if (!links) return generations;
    for (const auto& store : link_stores(*links, open_drive_store(drive))) {
      if (!store) continue;
      // A store adds a generation when the lookup succeeded and found an acknowledgement; a failed
      // lookup and an absent acknowledgement both add nothing. If one store holds generation 4 and
      // the other cannot be read, the result is just 4, so a short list does not prove that an
      // acknowledgement is missing.
      if (auto ack = has_link_ack(*store, pair_id); ack && *ack) generations.push_back(**ack);
    }
    return generations;
  };
  // Named differently from the member it fills, because the lambda calls the function
  // `icloud_device_store` and a variable of that name would hide it.
  auto icloud_store = [context, drive]() -> std::optional<ICloudDeviceLinks> {
    std::optional<LinkServiceContext> found = icloud_device_store(context, drive);
    if (!found) return std::nullopt;
    // Both functions of the view need the context after this lambda has returned. Shared ownership
    // keeps it alive as long as either exists, and copies of the view use the same one.
    auto links = std::make_shared<LinkServiceContext>(std::move(*found));
    ICloudDeviceLinks view;
    view.accepted_pair_ids = [links]() -> Result<std::vector<std::string>> {
      return list_icloud_accepted_links(*links);
    };
    view.attention_pairs = [links]() -> Result<std::vector<LinkAttention>> {
      auto pairs = list_attention_pairs(*links);
      // The error is passed on instead of an empty list, so a caller can tell "could not be read"
      // from "no pair needs attention".
      if (!pairs) return err(pairs.error());
      std::vector<LinkAttention> out;
      for (const AttentionPair& p : *pairs) out.push_back({p.pair_id, p.generation, p.reason});
      return out;
    };
    return view;
  };
  // Checks the Keychain each time it is called. The text is quoted inside parentheses in the
  // report's advice, so it should stay a short phrase without a full stop.
  auto secret_store_problem = [context]() -> std::optional<std::string> {
    auto readable = keychain::keychain_check_readable(context);
    if (readable) return std::nullopt;
    return "Keychain error " + readable.error().debug_text();
  };
  auto drive_lane_state = [context]() {
    StatusDriveLaneFile file;
    auto config = context.config_dir();
    if (!config) return file;
    // `drive::` is the namespace, not the parameter `drive`: a name before `::` is looked up
    // without regard to variables.
    const drive::PersistedDriveLaneState state = drive::load_drive_lane_state(*config);
    file.connected = state.connected;
    // The pair lists are copied whatever `connected` says, so a reader that wants the pairs of a
    // live lane has to test the flag itself.
    for (const auto& p : state.accepted_pairs) file.accepted_pair_ids.push_back(p.pair_id);
    for (const auto& p : state.attention_pairs) {
      file.attention_pairs.push_back({p.pair_id, p.generation, p.reason});
    }
    return file;
  };
  // The constructor takes its functions by position, so this order must follow its parameter list.
  return StatusSources(model_access, device_link_key_store(context), std::move(drive_pair_ids),
                       std::move(drive_lane_status), std::move(drive_lane_state),
                       std::move(pair_link_courier), std::move(link_ack_generations),
                       std::move(icloud_store), std::move(secret_store_problem));
}

// ---------------------------------------------------------------- the report

Value build_runner_status(const platform::Context& context, const StatusSources& given,
                          std::ostream& errors) {
  // A Drive that does not answer costs the report a few seconds in all, never one stall per
  // read: what did not end in time is shown as unknown.
  const BoundedStatusSources bounded = bound_drive_reads(given, kStatusDriveReadBound);
  // Everything below reads through `sources`. A call through `given` would escape the shared
  // deadline and could hold up the whole report. This is a reference into `bounded`, which
  // therefore has to live until the end of the function.
  const StatusSources& sources = bounded.sources;
  // 1. The scope; a failure counts as none.
  std::optional<PairingScope> scope;
  if (auto loaded = load_pairing_scope(sources.device_link)) scope = *loaded;

  // 2. The folders.
  auto config = context.config_dir();
  // `config` is kept beside the path because an empty path does not say that the folder is
  // missing. The orphan search and the `update` and `serve_http` blocks test `config` before using
  // it.
  const fs::path config_dir = config ? *config : fs::path();
  const fs::path watch_folder = watch_folder_of(context);

  // 3. Keys.
  const ProviderKeyReport keys = provider_key_health(context, sources, scope, CatalogMode::Refresh);

  // 4. Orphan namespaces.
  std::vector<fs::path> folders;
  if (config) folders.push_back(config_dir);
  folders.push_back(watch_folder);
  // The iCloud folder is added when it is neither of the other two, so the same place is not
  // searched twice.
  if (auto icloud = platform::icloud_mission_dir(context);
      icloud && *icloud != config_dir && *icloud != watch_folder) {
    folders.push_back(*icloud);
  }
  // A pair linked through Google Drive keeps its capsules here too: it is no orphan.
  std::vector<std::string> known = linked_pair_ids(sources);
  // Falls back to the scope's own pair when neither store lists one; without it, that pair's
  // capsule folder would be reported as an orphan. `scope_is_scoped` has to come first, since it
  // establishes that both the scope and its pair id are present before they are dereferenced.
  if (known.empty() && scope_is_scoped(scope)) known.push_back(*scope->pair.pair_id);
  const std::vector<std::string> orphans = find_orphan_key_namespaces(folders, known);

  // 5-6. The snapshot and what comes from it.
  const RunnerHealthSnapshot snapshot = collect_runner_health(context, scope);
  Array notes;
  for (const std::string& note : snapshot.notes) notes.push_back(Value(note));
  // `notes` is moved into this block and must not be read afterwards.
  const Value thresholds(Object{
      {"values", core::pairing_thresholds_to_json(snapshot.thresholds)},
      {"source", Value(snapshot.thresholds_from_overlay ? "overlay" : "compiled_defaults")},
      {"overlay_url", Value(program_update_source(context).origin + std::string(kOverlayPath))},
      {"overlay_cache_age_secs", overlay_cache_age(context)},
      {"notes", Value(std::move(notes))},
  });

  // 7. Advice. While the secret store cannot be read, the keys and pairs it would tell of are
  // unknown: the advice is about the store, and the key count says "unknown".
  const std::optional<std::string> secrets = secret_store_problem_of(sources);
  const std::string advice =
      secrets ? "This Mac's secret store can't be read (" + *secrets +
                    "), so its linked phones and provider keys are unknown. Check that the login "
                    "Keychain is unlocked and readable, then ask again."
              : advice_for(scope, snapshot, keys, orphans);

  // 8. The engine pack.
  core::ensure_engine_pack();
  // Built after `ensure_engine_pack`, which has to run before the digest is read.
  const Value engine_pack(Object{{"available", Value(true)},
                                 {"source", Value("embedded")},
                                 {"digest", Value(core::engine_pack().digest)},
                                 {"reason", Value(nullptr)}});

  // 9. The relay, asked only with a claim.
  bool claimed = false;
  // This call also fills `claimed`, so it must stay ahead of the block that reports
  // `claim_present`.
  const std::string relay = relay_status(context, errors, claimed);
  const Value corvane(Object{{"claim_present", Value(claimed)},
                             {"relay_status", Value(relay)},
                             {"pack_schema", Value("vorn.capability_pack/1")},
                             {"byo_corvane", Value(true)}});

  // 10. Receipt-key storage.
  auto storage = receipt_key_storage(context, config_dir);
  // A storage failure becomes an `error` member in its own block, and the rest of the report is
  // still delivered.
  Value storage_json =
      storage ? storage->to_json() : Value(Object{{"error", Value(storage.error().message())}});

  // 11. The Drive lane.
  const Value drive = sources.drive_lane_status();

  // 12. Pairing lane, update, serve --http.
  Value pairing_lane = pairing_lane_health(context, sources, scope, watch_folder, drive);

  Array providers;
  for (const Value& entry : keys.providers) providers.push_back(entry);
  Array orphan_list;
  for (const std::string& name : orphans) orphan_list.push_back(Value(name));

  // Some members change type with what is known. `usable_key_count` is a number, or the string
  // "unknown" while the secret store cannot be read, and the heartbeat age is null when none was
  // observed, because 0 is a real age. The Drive snapshot shown here is the same value the pairing
  // lane was built from, so the two blocks cannot contradict each other.
  return Value(Object{
      {"agent_contract_version", Value("1")},
      {"preflight_required", Value(true)},
      {"env_var_help", Value(kEnvVarHelp)},
      {"runner", Value(Object{{"version", Value(kVersion)},
                              {"runner_alive", Value(snapshot.heartbeat_fresh)},
                              {"last_heartbeat_age_secs",
                               snapshot.heartbeat_observed ? Value(snapshot.heartbeat_age_secs)
                                                           : Value(nullptr)}})},
      {"lane_liveness", lane_liveness_json(snapshot)},
      {"watch_dir", Value(watch_folder.string())},
      {"key_dir", Value((config_dir / "keys").string())},
      {"receipt_key_storage", std::move(storage_json)},
      {"orphan_key_namespaces", Value(std::move(orphan_list))},
      {"engine_pack", engine_pack},
      {"providers", Value(std::move(providers))},
      {"usable_key_count", secrets ? Value("unknown") : Value(keys.usable_key_count)},
      {"secret_store", Value(Object{{"readable", Value(!secrets)},
                                    {"error", secrets ? Value(*secrets) : Value(nullptr)}})},
      {"corvane", corvane},
      {"courier_health", courier_health_json(snapshot.courier_health)},
      {"pairing_state", core::pairing_status_to_json(snapshot.pairing_status)},
      {"pairing_thresholds", thresholds},
      {"pairing_lane", std::move(pairing_lane)},
      {"google_drive_lane", drive},
      {"advice", Value(advice)},
      {"update", config ? update_json(config_dir) : Value(nullptr)},
      {"serve_http", config ? serve_http_json(config_dir) : Value(Object{{"running", Value(false)}})},
  });
}

std::string runner_status_text_of(const Value& report) {
  // The report quotes other programs' words (providers, Drive, the phone's records): printed
  // raw, none of their control, bidirectional or zero-width characters reaches the terminal.
  json::WriteOptions options;
  options.pretty = true;
  options.indent = 2;
  // Sorted keys make the printed order independent of the order in which the builder lists its
  // members, so moving one there does not change the output.
  options.sort_keys = true;
  options.terminal_safe = true;
  return json::write(report, options) + "\n";
}

Result<void> runner_status_main(const platform::Context& context, const StatusSources& sources,
                                std::ostream& out, std::ostream& errors) {
  // The report goes out as one finished string, while the relay's message goes to `errors`, so
  // `out` carries nothing but the JSON text.
  out << runner_status_text_of(build_runner_status(context, sources, errors));
  // Flushing comes before the test because a buffered write can appear to succeed and fail only
  // when it reaches a full disk or a closed pipe.
  out.flush();
  if (!out) return err(std::string("could not write the status report"));
  return {};
}

}  // namespace kibo::runner

// Pairing link health: per paired phone, where its Link record lives, the newest acknowledgement
// this Mac wrote, the last refusal left in the watch folder; and the Drive lane in three words.
#include <algorithm>

#include "base/base64.h"
#include "base/ident.h"
#include "base/utf8.h"
#include "platform/icloud.h"
#include "runner/health/status_report.h"

namespace kibo::runner {
namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

namespace {

// Builds the pairing part of the status answer as a JSON value. pairing_lane_health gathers the
// linked pair ids and the newest acknowledgement of each, has pair_lane_health make one entry per
// pair, and folds the entries' read states into one. Each entry joins where the link was found
// with the last refusal file, which read_pairing_file fetches within limits and
// parse_pairing_refusal accepts whole or not at all. Failed reads show as states or null members,
// so the functions return a value rather than an error.
constexpr std::string_view kRefusalCodes[] = {"cannot_unseal", "wrong_pairing", "unusable",
                                              "already_paired"};

// The whole text must match, including case; a refusal with any other code is thrown away by the
// parser.
bool known_code(std::string_view code) {
  return std::find(std::begin(kRefusalCodes), std::end(kRefusalCodes), code) !=
         std::end(kRefusalCodes);
}

// The nine members by position: the array form carries them in this order.
constexpr std::string_view kRefusalMembers[] = {"schema",      "pairing_id",       "code",
                                                "observed_at", "detail",           "runner_has_scope",
                                                "remedy",      "runner_build",     "host_label"};

// Stores one member by its position and says whether its type was right. Both the array and the
// object form go through here, so the case numbers must stay in step with the member table. On
// false the record may be half filled, and the caller must drop it.
bool fill_refusal(PairingRefusal& out, size_t index, const Value& v) {
  auto text = [&](std::string& field) {
    if (!v.is_string()) return false;
    field = v.as_string();
    return true;
  };
  switch (index) {
    case 0: return text(out.schema);
    case 1: return text(out.pairing_id);
    // The text is stored first and then checked, so a number fails on its type and an unknown word
    // fails on the list.
    case 2: return text(out.code) && known_code(out.code);
    case 3: return text(out.observed_at);
    case 4: return text(out.detail);
    case 5:
      if (!v.is_bool()) return false;
      out.runner_has_scope = v.as_bool();
      return true;
    case 6: return text(out.remedy);
    case 7: return text(out.runner_build);
    case 8:
      // Null means no host label: the field is left as it was and the refusal stays valid.
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      out.host_label = v.as_string();
      return true;
  }
  return true;
}

}  // namespace

std::string_view lane_read_status_text(LaneReadStatus status) {
  switch (status) {
    case LaneReadStatus::Read: return "READ";
    case LaneReadStatus::MissingOrInvalid: return "MISSING_OR_INVALID";
    case LaneReadStatus::TimedOut: return "TIMED_OUT";
  }
  // Reached only for a value outside the enum's names, and gives the same text as a file that
  // could not be used.
  return "MISSING_OR_INVALID";
}

// Accepts either a positional array or an object with named members, and gives none for anything
// else. One member of the wrong type rejects the whole refusal.
std::optional<PairingRefusal> parse_pairing_refusal(std::string_view text) {
  // The strict reader refuses a member given twice.
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  PairingRefusal refusal;
  if (parsed->is_array()) {
    const Array& items = parsed->as_array();
    // Eight items is the form without the last member, host_label; nine includes it. Seven or ten
    // items are refused before any is looked at.
    if (items.size() < 8 || items.size() > 9) return std::nullopt;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!fill_refusal(refusal, i, items[i])) return std::nullopt;
    }
    return refusal;
  }
  if (!parsed->is_object()) return std::nullopt;
  // Walks the wanted names, not the object's own members, so extra members are ignored and their
  // order does not matter.
  for (size_t i = 0; i < std::size(kRefusalMembers); ++i) {
    const Value* v = parsed->find(kRefusalMembers[i]);
    if (v == nullptr) {
      if (i == 8) continue;  // host_label is optional
      return std::nullopt;
    }
    if (!fill_refusal(refusal, i, *v)) return std::nullopt;
  }
  return refusal;
}

fs::path pairing_dir(const fs::path& folder) { return folder / "pairing"; }

// Sorts the outcome into missing, timed out, not valid UTF-8, or text, so that callers can tell a
// file that is still on its way from one that is not there.
PairingFileRead read_pairing_file(const platform::Context& context, const fs::path& path) {
  PairingFileRead out;
  auto read = platform::bounded_read(context, path);
  if (!read) {
    // A file the reader reports missing is missing; a placeholder whose data is not here, or a
    // read that ran past its deadline, timed out; any other error reads as missing.
    const platform::IoError& e = read.error();
    // The failure details are optional, so their presence is tested before the flag inside them is
    // read.
    const bool missing = e.read_failure && e.read_failure->missing;
    out.kind = !missing && platform::is_dataless_placeholder_error(e)
                   ? PairingFileRead::Kind::TimedOut
                   : PairingFileRead::Kind::Missing;
    return out;
  }
  // Checked before the text is handed on, so Kind::Text means that the contents are valid UTF-8.
  if (!utf8::is_valid(*read)) {
    out.kind = PairingFileRead::Kind::Invalid;
    return out;
  }
  out.kind = PairingFileRead::Kind::Text;
  out.text = std::move(*read);
  return out;
}

// True only when the name and the place contradict each other outright. A link found in both
// places, or in neither, does not count as a disagreement.
bool courier_label_disagrees(NamedCourier named, LinkFoundIn found) {
  return (found == LinkFoundIn::ICloud && named == NamedCourier::GoogleDrive) ||
         (found == LinkFoundIn::GoogleDrive && named == NamedCourier::ICloud);
}

// Builds one pair's entry. The generations list runs parallel to the pair ids, so the index must
// be this pair's position in that list.
Value pair_lane_health(const platform::Context& context, const StatusSources& sources,
                       const fs::path& watch_folder,
                       const std::vector<std::optional<uint64_t>>& generations, size_t index,
                       std::string_view pair_id) {
  const PairLinkCourier courier = sources.pair_link_courier(pair_id);

  std::optional<PairingRefusal> refusal;
  LaneReadStatus status = LaneReadStatus::MissingOrInvalid;
  // A pair id that is not a safe identifier ("../x") would name a file outside `pairing/`:
  // nothing is read for it.
  if (ident::is_safe_identifier(pair_id)) {
    // For the pair id "abc" this reads pairing/abc.refusal.json under the watch folder.
    const PairingFileRead read = read_pairing_file(
        context, pairing_dir(watch_folder) / (std::string(pair_id) + ".refusal.json"));
    if (read.kind == PairingFileRead::Kind::TimedOut) {
      status = LaneReadStatus::TimedOut;
    } else if (read.kind == PairingFileRead::Kind::Text) {
      refusal = parse_pairing_refusal(read.text);
      // The status becomes Read only when the text also parses, so Read means that a refusal was
      // found. A missing, badly encoded or malformed file keeps MissingOrInvalid.
      if (refusal) status = LaneReadStatus::Read;
    }
  }

  Value generation(nullptr);
  // The bound is checked before the element, so a list shorter than the pair ids reads as no
  // acknowledgement.
  if (index < generations.size() && generations[index]) {
    generation = Value(*generations[index]);
  } else if (courier.drive_not_answering) {
    // Reads stop only once the status's Drive deadline has passed, so an acknowledgement not
    // found for a pair whose Link could not be read is unknown, not absent.
    generation = Value(std::string(kDriveNotAnswering));
  }

  Value found_in(nullptr);
  if (courier.found == LinkFoundIn::ICloud) found_in = Value("iCloud");
  if (courier.found == LinkFoundIn::GoogleDrive) found_in = Value("Google Drive");
  // Set last so that it replaces a place given above: when Drive did not answer, the place is not
  // presented as settled.
  if (courier.drive_not_answering) found_in = Value(std::string(kDriveNotAnswering));
  Value label(nullptr);
  if (courier.named == NamedCourier::ICloud) label = Value("iCloud");
  if (courier.named == NamedCourier::GoogleDrive) label = Value("Google");

  // Takes a pointer to a member, so the three refusal fields share one rule: the value when a
  // refusal was parsed, null otherwise.
  auto refusal_field = [&](auto member) -> Value {
    return refusal ? Value((*refusal).*member) : Value(nullptr);
  };
  return Value(Object{
      {"pairing_id", Value(std::string(pair_id))},
      {"link_generation", std::move(generation)},
      {"last_refusal_at", refusal_field(&PairingRefusal::observed_at)},
      {"last_refusal_code", refusal_field(&PairingRefusal::code)},
      {"last_refusal_detail", refusal_field(&PairingRefusal::detail)},
      {"lane_read_status", Value(std::string(lane_read_status_text(status)))},
      {"courier", std::move(found_in)},
      {"courier_label", std::move(label)},
      {"courier_split", Value(courier.found == LinkFoundIn::Both)},
      {"courier_label_disagrees", Value(courier_label_disagrees(courier.named, courier.found))},
  });
}

// Only the reconnect state carries a detail text; the others give null, so the object keeps the
// same two members throughout.
Value drive_lane_view(const DriveLaneNotice& notice) {
  switch (notice.kind) {
    case DriveLaneNotice::Kind::NotConnected:
      return Value(Object{{"state", Value("not_configured")}, {"detail", Value(nullptr)}});
    case DriveLaneNotice::Kind::Connected:
      return Value(Object{{"state", Value("configured")}, {"detail", Value(nullptr)}});
    case DriveLaneNotice::Kind::Reconnect:
      return Value(Object{{"state", Value("unavailable")}, {"detail", Value(notice.text)}});
  }
  return Value(nullptr);
}

// Needs a pair id and a seed that decodes to at least 32 bytes. The length is measured after
// decoding, since base64 text is longer than its data: 32 bytes take 44 characters with padding.
bool scope_is_scoped(const std::optional<PairingScope>& scope) {
  if (!scope || !scope->pair.pair_id || scope->pair.scope_seed.empty()) return false;
  auto seed = base64::decode(scope->pair.scope_seed);
  return seed && seed->size() >= 32;
}

Value pairing_lane_health(const platform::Context& context, const StatusSources& sources,
                          const std::optional<PairingScope>& scope, const fs::path& watch_folder,
                          const Value& drive_snapshot) {
  // Made before the early return, because an unpaired Mac's answer carries the Drive state too.
  Value drive = drive_lane_view(drive_lane_notice(drive_snapshot));
  // 1. The pair ids: those of every link store, so that a phone linked only through Google
  // Drive (which gives no scope) still makes this Mac paired.
  std::vector<std::string> ids = linked_pair_ids(sources);
  if (!scope && ids.empty()) {
    return Value(Object{{"paired", Value(false)}, {"scoped", Value(false)},
                        {"drive_lane", std::move(drive)}});
  }
  // The return above guarantees a scope whenever the list is empty, so the scope can be read here;
  // the left-hand test must stay first. A scope without a pair id leaves the list empty, and the
  // answer is then paired with no entries.
  if (ids.empty() && scope->pair.pair_id) ids.push_back(*scope->pair.pair_id);

  // 2. The newest acknowledgement per pair over the courier stores.
  std::vector<std::optional<uint64_t>> generations;
  for (const std::string& id : ids) {
    std::optional<uint64_t> newest;
    // The first value seeds the maximum, so {3, 7, 5} gives 7. An empty list leaves the value
    // unset, which keeps "none" distinct from generation 0.
    for (uint64_t g : sources.link_ack_generations(id)) newest = std::max(newest.value_or(g), g);
    generations.push_back(newest);
  }

  // 3. The entries, and 4. the aggregate.
  Array pairs;
  // The strongest state wins whatever the order of the pairs: timed out over read, read over
  // missing. READ, TIMED_OUT, READ ends as TIMED_OUT, since one late file means the picture is
  // incomplete.
  LaneReadStatus aggregate = LaneReadStatus::MissingOrInvalid;
  for (size_t i = 0; i < ids.size(); ++i) {
    Value entry = pair_lane_health(context, sources, watch_folder, generations, i, ids[i]);
    const Value* status = entry.find("lane_read_status");
    const std::string text = status != nullptr && status->is_string() ? status->as_string() : "";
    if (aggregate == LaneReadStatus::TimedOut || text == "TIMED_OUT") {
      aggregate = LaneReadStatus::TimedOut;
    } else if (aggregate == LaneReadStatus::Read || text == "READ") {
      aggregate = LaneReadStatus::Read;
    }
    pairs.push_back(std::move(entry));
  }
  // Gives null when there are no entries or the member is absent.
  auto first_member = [&](std::string_view key) -> Value {
    if (pairs.empty()) return Value(nullptr);
    const Value* v = pairs.front().find(key);
    return v != nullptr ? *v : Value(nullptr);
  };
  // The members at this level repeat the first pair's values, except for the read status, which
  // covers all pairs. The first_member calls must run before the entries are moved into the object
  // below.
  Object lane{
      {"paired", Value(true)},
      {"scoped", Value(scope_is_scoped(scope))},
      {"pairing_id", first_member("pairing_id")},
      {"last_refusal_at", first_member("last_refusal_at")},
      {"last_refusal_code", first_member("last_refusal_code")},
      {"last_refusal_detail", first_member("last_refusal_detail")},
      {"lane_read_status", Value(std::string(lane_read_status_text(aggregate)))},
  };
  lane.push_back("pairs", Value(std::move(pairs)));
  lane.push_back("drive_lane", std::move(drive));
  return Value(std::move(lane));
}

}  // namespace kibo::runner

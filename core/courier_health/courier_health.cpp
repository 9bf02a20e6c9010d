/*
 * Keeps counters of lost or delayed missions and failed syncs in a small JSON file that several
 * processes may write. The record operations hand a callback to update, which takes the lock,
 * loads the record, runs the callback, stamps the time and writes the file. Reading is strict
 * about types in read_courier_health and forgiving in load_courier_health, where a failure gives a
 * fresh record. Deferred missions and held Drive results have no field of their own: they live in
 * other_members beside the members of other writers, so changing them means rebuilding that
 * object.
 */
#include "core/courier_health/courier_health.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/files.h"
#include "base/ident.h"
#include "base/json_record_writer.h"
#include "base/log.h"
#include "base/time.h"

namespace kibo::core {

namespace fs = std::filesystem;

namespace {

using json::record::text_or_null;

constexpr std::string_view kLogTarget = "kibo_mcp::courier_health";
// The record is a few hundred bytes; anything far larger is not ours to read.
constexpr uintmax_t kMaxRecordBytes = 1 << 20;
// Updates take turns at the lock; one holds it for a read and an atomic write, so a holder
// that keeps it this long is stuck and the event is given up (with the write warning).
constexpr std::chrono::milliseconds kLockPatience{5000};

constexpr std::string_view kEvictedNote =
    " \u2014 evicted iCloud placeholder; materialization requested (brctl download)";

json::ParseError type_error(std::string_view member, std::string_view expected) {
  return json::ParseError{"invalid type for `" + std::string(member) + "`, expected " +
                              std::string(expected),
                          0, 0};
}

// Appends to the file name with +=, so courier-health.json gives courier-health.json.lock in the
// same folder; the / operator would make it a child of the file.
fs::path lock_path_of(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  return lock;
}

void warn_write_failed(const fs::path& path, std::string_view error) {
  log::warn(kLogTarget, "courier-health write to " + path.string() + " failed (" +
                            std::string(error) + "); counters degraded");
}

// One load-modify-save under the lock file beside the record, so that two lanes or two
// processes counting at once both keep their increment. `change` answers whether anything
// is to be written; the stamp and the write follow only then.
void update(const platform::Context& context, const fs::path& path,
            const std::function<bool(CourierHealth&)>& change) {
  // An error and a lock still held after the wait both drop the event, each with its own text.
  // `locked` stays in scope to the end of the function, so the load, the change and the write all
  // happen before it is destroyed.
  auto locked = files::lock_file_within(lock_path_of(path), kLockPatience, *context.clock);
  if (!locked) {
    warn_write_failed(path, "lock " + lock_path_of(path).string() + ": " + locked.error());
    return;
  }
  if (locked->held()) {
    warn_write_failed(path, "lock " + lock_path_of(path).string() + " is held by another process");
    return;
  }
  // Loading has to come after the lock. If two writers both read 4 before taking turns, both would
  // write 5 and one increment would be lost.
  CourierHealth record = load_courier_health(path);
  if (!change(record)) return;
  record.updated_at = time::now_rfc3339(*context.clock);
  write_courier_health(context, path, record);
}

}  // namespace

fs::path courier_health_path(const fs::path& config_dir) { return config_dir / kCourierHealthFile; }

// When the context gives no configuration folder, joining the empty path leaves the bare file
// name, which is relative to the working directory.
fs::path open_courier_health(const platform::Context& context) {
  auto dir = context.config_dir();
  return courier_health_path(dir ? *dir : fs::path());
}

// Walks the members in file order and sends each to the field of its name; an absent member leaves
// the field's default. The first bad member ends the read with an error, so callers get a whole
// record or none.
Result<CourierHealth, json::ParseError> read_courier_health(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return Err(parsed.error());
  const json::Object* object = parsed->get_object();
  if (object == nullptr) return Err(type_error("courier-health", "an object"));
  CourierHealth record;
  for (const auto& [key, value] : *object) {
    // Null leaves `out` unset, matching the null that serialize_courier_health writes for an
    // absent text.
    auto text_member = [&](std::optional<std::string>& out) -> Result<void, json::ParseError> {
      if (value.is_null()) return {};
      if (!value.is_string()) return Err(type_error(key, "a string"));
      out = value.as_string();
      return {};
    };
    // Unlike a text, a counter may not be null: that is a type error, and the writer puts a number
    // for every counter.
    auto counter = [&](uint64_t& out) -> Result<void, json::ParseError> {
      auto n = value.is_integer() ? value.get_u64() : std::nullopt;
      if (!n) return Err(type_error(key, "u64"));
      out = *n;
      return {};
    };
    // Starts as success, which the unknown-member branch leaves in place for the check after the
    // chain.
    Result<void, json::ParseError> read;
    if (key == "capsule_sync_failures") {
      read = counter(record.capsule_sync_failures);
    } else if (key == "last_capsule_sync_error") {
      read = text_member(record.last_capsule_sync_error);
    } else if (key == "consecutive_capsule_sync_failures") {
      // The field is 32 bits wide, so the range is checked before the cast; 4294967296 would
      // otherwise become 0. A value above the streak cap is accepted here and comes down to the
      // cap at the next counted failure.
      auto n = value.is_integer() ? value.get_u64() : std::nullopt;
      if (!n || *n > UINT32_MAX) return Err(type_error(key, "u32"));
      record.consecutive_capsule_sync_failures = static_cast<uint32_t>(*n);
    } else if (key == "first_capsule_sync_failure_at") {
      read = text_member(record.first_capsule_sync_failure_at);
    } else if (key == "unauthorized_dropped") {
      read = counter(record.unauthorized_dropped);
    } else if (key == "last_unauthorized_drop") {
      read = text_member(record.last_unauthorized_drop);
    } else if (key == "unreadable_skipped") {
      read = counter(record.unreadable_skipped);
    } else if (key == "last_unreadable_error") {
      read = text_member(record.last_unreadable_error);
    } else if (key == "invalid_quarantined") {
      read = counter(record.invalid_quarantined);
    } else if (key == "last_invalid_quarantine") {
      read = text_member(record.last_invalid_quarantine);
    } else if (key == "updated_at") {
      read = text_member(record.updated_at);
    } else {
      // Kept in file order; missions_deferred and drive_results_held come in through this branch
      // too.
      record.other_members.push_back(key, value);
    }
    if (!read) return Err(read.error());
  }
  return record;
}

Result<std::string> serialize_courier_health(const CourierHealth& record) {
  json::Object o;
  o.push_back("capsule_sync_failures", record.capsule_sync_failures);
  o.push_back("last_capsule_sync_error", text_or_null(record.last_capsule_sync_error));
  o.push_back("consecutive_capsule_sync_failures", record.consecutive_capsule_sync_failures);
  o.push_back("first_capsule_sync_failure_at", text_or_null(record.first_capsule_sync_failure_at));
  o.push_back("unauthorized_dropped", record.unauthorized_dropped);
  o.push_back("last_unauthorized_drop", text_or_null(record.last_unauthorized_drop));
  o.push_back("unreadable_skipped", record.unreadable_skipped);
  o.push_back("last_unreadable_error", text_or_null(record.last_unreadable_error));
  o.push_back("invalid_quarantined", record.invalid_quarantined);
  o.push_back("last_invalid_quarantine", text_or_null(record.last_invalid_quarantine));
  o.push_back("updated_at", text_or_null(record.updated_at));
  // Each kept member joins `o` before the next is checked, so the check also stops a name repeated
  // inside other_members. An error here means that write_courier_health leaves the file as it was.
  for (const auto& [key, value] : record.other_members) {
    // A kept member never shadows one of the eleven (the reader never keeps those).
    if (o.contains(key)) return err("member `" + key + "` is written twice");
    o.push_back(key, value);
  }
  json::WriteOptions options;
  options.pretty = true;
  options.indent = 2;
  return json::write(json::Value(std::move(o)), options);
}

CourierHealth load_courier_health(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A missing file fails the size query and takes the same exit as one that is too large. The
  // limit is inclusive: 1048576 bytes are still read, 1048577 are not.
  if (ec || size > kMaxRecordBytes) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  // An empty file puts nothing in `bytes`; the empty text is not valid JSON, so it also ends as a
  // fresh record.
  bytes << in.rdbuf();
  if (in.bad()) return {};
  auto record = read_courier_health(bytes.str());
  // An error discards the members read before it as well, so an update that follows counts from
  // zero.
  return record ? std::move(*record) : CourierHealth{};
}

// Takes no lock itself. update calls it with the lock taken; a caller that changes a loaded record
// and writes it without the lock could undo another writer's count.
void write_courier_health(const platform::Context& context, const fs::path& path,
                          const CourierHealth& record) {
  auto bytes = serialize_courier_health(record);
  if (!bytes) {
    log::warn(kLogTarget, "courier-health serialize failed: " + bytes.error());
    return;
  }
  if (auto written = files::atomic_write(path, *bytes, context.atomic_stage_dir()); !written) {
    warn_write_failed(path, written.error());
  }
}

// count and oldest_since decide whether something is held, so a missing or mistyped one gives
// nullopt, as does a count of 0. cycles and last_error fall back to their defaults: a count of 2
// with only oldest_since beside it gives 2 held, 0 cycles and no error.
std::optional<DriveResultsHeld> drive_results_held(const CourierHealth& record) {
  const json::Value* member = record.other_members.find(kDriveResultsHeldMember);
  if (member == nullptr || !member->is_object()) return std::nullopt;
  const json::Value* count = member->find("count");
  const json::Value* since = member->find("oldest_since");
  const json::Value* cycles = member->find("cycles");
  const json::Value* error = member->find("last_error");
  if (count == nullptr || !count->get_u64() || *count->get_u64() == 0) return std::nullopt;
  if (since == nullptr || !since->is_string()) return std::nullopt;
  DriveResultsHeld held;
  held.count = *count->get_u64();
  held.oldest_since = since->as_string();
  if (cycles != nullptr && cycles->get_u64()) held.cycles = *cycles->get_u64();
  if (error != nullptr && error->is_string()) held.last_error = error->as_string();
  return held;
}

void record_drive_results_held(const platform::Context& context, const fs::path& path,
                               const std::optional<DriveResultsHeld>& held) {
  update(context, path, [&](CourierHealth& r) {
    // The comparison uses the record loaded under the lock. A member that cannot be read as held
    // results compares equal to nullopt, so passing nullopt leaves it in the file as it is.
    if (drive_results_held(r) == held) return false;
    json::Object kept;
    // Copying all but the old entry and appending the new one keeps a single drive_results_held,
    // placed last; a second one would make serialize_courier_health fail.
    for (const auto& [key, value] : r.other_members) {
      if (key != kDriveResultsHeldMember) kept.push_back(key, value);
    }
    if (held) {
      json::Object o;
      o.push_back("count", held->count);
      o.push_back("oldest_since", held->oldest_since);
      o.push_back("cycles", held->cycles);
      o.push_back("last_error", text_or_null(held->last_error));
      kept.push_back(std::string(kDriveResultsHeldMember), json::Value(std::move(o)));
    }
    r.other_members = std::move(kept);
    return true;
  });
}

void record_unauthorized_drop(const platform::Context& context, const fs::path& path,
                              std::string_view mission_id, std::string_view reason) {
  // Only the mission id is stripped; the reason goes in as given. The text is built before update,
  // so outside the lock.
  const std::string text = ident::strip_control_chars(mission_id) + ": " + std::string(reason);
  update(context, path, [&](CourierHealth& r) {
    r.unauthorized_dropped += 1;
    r.last_unauthorized_drop = text;
    return true;
  });
}

uint64_t missions_deferred(const CourierHealth& record) {
  const json::Value* member = record.other_members.find(kMissionsDeferredMember);
  // A value that is not a u64 counts as 0, like a missing member, so the next deferral writes 1 in
  // its place.
  if (member == nullptr || !member->get_u64()) return 0;
  return *member->get_u64();
}

void record_mission_deferral(const platform::Context& context, const fs::path& path,
                             std::string_view mission_id, std::string_view reason) {
  const std::string text = ident::strip_control_chars(mission_id) + ": " + std::string(reason);
  update(context, path, [&](CourierHealth& r) {
    // Read from other_members before that object is replaced below. With 4 on record the new count
    // is 5, and both deferral members are left out of the copy so that each appears once, at the
    // end.
    const uint64_t count = missions_deferred(r) + 1;
    json::Object kept;
    for (const auto& [key, value] : r.other_members) {
      if (key != kMissionsDeferredMember && key != kLastMissionDeferralMember)
        kept.push_back(key, value);
    }
    kept.push_back(std::string(kMissionsDeferredMember), json::Value(count));
    kept.push_back(std::string(kLastMissionDeferralMember), json::Value(text));
    r.other_members = std::move(kept);
    return true;
  });
}

void record_unreadable_skip(const platform::Context& context, const fs::path& path,
                            std::string_view file, std::string_view error) {
  const std::string text = std::string(file) + ": " + std::string(error);
  update(context, path, [&](CourierHealth& r) {
    r.unreadable_skipped += 1;
    r.last_unreadable_error = text;
    return true;
  });
}

void record_invalid_quarantine(const platform::Context& context, const fs::path& path,
                               std::string_view text) {
  update(context, path, [&](CourierHealth& r) {
    r.invalid_quarantined += 1;
    r.last_invalid_quarantine = std::string(text);
    return true;
  });
}

void record_capsule_sync_failure(const platform::Context& context, const fs::path& path,
                                 std::string_view error, bool counts_toward_streak) {
  // Taken before waiting for the lock, so a streak starts at the time of the call; updated_at is
  // stamped after the load and may be later by the length of the wait.
  const std::string now = time::now_rfc3339(*context.clock);
  update(context, path, [&](CourierHealth& r) {
    r.capsule_sync_failures += 1;
    r.last_capsule_sync_error = std::string(error);
    // The total and the last error change on every failure, the streak only on one that counts. A
    // failure that does not count neither extends nor ends it.
    if (counts_toward_streak) {
      // Tested before the increment: 0 means that this failure opens the streak, and later ones
      // keep the first time. Five counted failures give 1, 2, 3, 3, 3.
      if (r.consecutive_capsule_sync_failures == 0) r.first_capsule_sync_failure_at = now;
      r.consecutive_capsule_sync_failures =
          r.consecutive_capsule_sync_failures < kCapsuleSyncStreakCap
              ? r.consecutive_capsule_sync_failures + 1
              : kCapsuleSyncStreakCap;
    }
    return true;
  });
}

void record_capsule_sync_success(const platform::Context& context, const fs::path& path) {
  // A healthy sync with no streak leaves the file (and its lock) alone.
  const CourierHealth seen = load_courier_health(path);
  if (seen.consecutive_capsule_sync_failures == 0 && !seen.first_capsule_sync_failure_at) return;
  update(context, path, [](CourierHealth& r) {
    // Checked again under the lock, because another process may have ended the streak since the
    // first look. A leftover first-failure time with a count of 0 still passes as a streak and is
    // cleared.
    if (r.consecutive_capsule_sync_failures == 0 && !r.first_capsule_sync_failure_at) return false;
    // The total and the last error text stay; only the streak ends.
    r.consecutive_capsule_sync_failures = 0;
    r.first_capsule_sync_failure_at.reset();
    return true;
  });
}

std::string capsule_sync_error_text(std::string_view source, std::string_view error,
                                    bool evicted_placeholder) {
  std::string text = std::string(source) + ": " + std::string(error);
  if (evicted_placeholder) text += kEvictedNote;
  return text;
}

}  // namespace kibo::core

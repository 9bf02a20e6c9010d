#include "core/mission/mission_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/time.h"
#include "core/mission/mission_wire.h"

namespace kibo::core {

namespace fs = std::filesystem;
using wire::Cursor;
using wire::ReadStatus;
using wire::RecordShape;

namespace {

constexpr std::string_view kLogTarget = "kibo_mcp::mission_journal";
constexpr std::string_view kTransportNames[] = {"lan", "xul_courier"};
constexpr std::string_view kStateNames[] = {"started", "completed", "cancelled"};

DeliveryError delivery(DeliveryError::Kind kind, std::string text) {
  return DeliveryError{kind, std::move(text), {}, {}};
}
DeliveryError invalid_envelope(std::string text) {
  return delivery(DeliveryError::Kind::InvalidEnvelope, std::move(text));
}
DeliveryError journal_io(std::string text) {
  return delivery(DeliveryError::Kind::JournalIo, std::move(text));
}

}  // namespace

std::string_view to_text(JournalTransport t) { return kTransportNames[static_cast<size_t>(t)]; }
std::string_view to_text(JournalState s) { return kStateNames[static_cast<size_t>(s)]; }

std::string DeliveryError::message() const {
  switch (kind) {
    case Kind::InvalidEnvelope: return "invalid delivery envelope: " + message_text;
    case Kind::Json: return "delivery JSON error: " + message_text;
    case Kind::Signature: return "delivery signature error: " + message_text;
    case Kind::UnexpectedKey: return "delivery signature came from an unexpected key";
    case Kind::TargetMismatch:
      return "delivery target " + message_text + " mismatch: expected '" + expected + "', got '" +
             got + "'";
    case Kind::JournalIo: return "mission execution journal I/O error: " + message_text;
    case Kind::JournalConflict: return "mission execution journal conflict for " + message_text;
  }
  return message_text;
}

std::string MissionAuthorizationError::message() const {
  switch (kind) {
    case Kind::Unsigned: return "mission is unsigned (a signature is required for this courier)";
    case Kind::SignatureNotVerified:
      return "mission signature did not verify against the pairing key";
    case Kind::OtherPairing:
      return "mission targets pairing '" + target + "', but this runner is '" + runner + "'";
    case Kind::NoScopedPairing:
      return "mission targets pairing '" + target + "', but this runner has no scoped pairing";
    case Kind::MissionRunNotGranted:
      return "the pairing that sent this mission does not grant mission_run to this runner";
    case Kind::OriginDeviceMismatch:
      return "mission origin device '" + origin_device + "' is not the pairing's device '" +
             pair_device + "'";
  }
  return "mission is not authorized";
}

// ---------------------------------------------------------------- entry and file records

namespace {

constexpr std::string_view kEntryKeys[] = {
    "pair_id",   "app_id",        "runner_id",     "mission_id", "mission_digest", "transport",
    "state",     "result_digest", "result_status", "provider",   "signed_created_at"};
constexpr bool kEntryRequired[] = {true,  true,  true,  true,  true, true,
                                   true,  false, false, false, false};

ReadStatus read_entry(Cursor& c, JournalEntry& e) {
  RecordShape shape{"JournalEntry", kEntryKeys, kEntryRequired, true};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return wire::read_string(cc, e.pair_id);
      case 1: return wire::read_string(cc, e.app_id);
      case 2: return wire::read_string(cc, e.runner_id);
      case 3: return wire::read_string(cc, e.mission_id);
      case 4: return wire::read_string(cc, e.mission_digest);
      case 5: {
        size_t index = 0;
        auto st = wire::read_variant(cc, kTransportNames, index);
        if (st) e.transport = static_cast<JournalTransport>(index);
        return st;
      }
      case 6: {
        size_t index = 0;
        auto st = wire::read_variant(cc, kStateNames, index);
        if (st) e.state = static_cast<JournalState>(index);
        return st;
      }
      case 7: return wire::read_opt_string(cc, e.result_digest);
      case 8: return wire::read_opt_string(cc, e.result_status);
      case 9: return wire::read_opt_string(cc, e.provider);
      default: return wire::read_opt_string(cc, e.signed_created_at);
    }
  });
}

constexpr std::string_view kFileKeys[] = {"schema", "entries", "evicted_created_at"};
constexpr bool kFileRequired[] = {true, true, false};

ReadStatus read_file(Cursor& c, JournalFile& f) {
  RecordShape shape{"JournalFile", kFileKeys, kFileRequired, true};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    if (i == 0) return wire::read_string(cc, f.schema);
    if (i == 2) return wire::read_opt_string(cc, f.evicted_created_at);
    f.entries.clear();
    return wire::read_list(cc, [&](Cursor& c2) -> ReadStatus {
      JournalEntry e;
      auto st = read_entry(c2, e);
      if (!st) return st;
      f.entries.push_back(std::move(e));
      return {};
    });
  });
}

}  // namespace

json::Value journal_entry_value(const JournalEntry& e) {
  json::Object o;
  o.push_back("pair_id", json::Value(e.pair_id));
  o.push_back("app_id", json::Value(e.app_id));
  o.push_back("runner_id", json::Value(e.runner_id));
  o.push_back("mission_id", json::Value(e.mission_id));
  o.push_back("mission_digest", json::Value(e.mission_digest));
  o.push_back("transport", json::Value(std::string(to_text(e.transport))));
  o.push_back("state", json::Value(std::string(to_text(e.state))));
  if (e.result_digest) o.push_back("result_digest", json::Value(*e.result_digest));
  if (e.result_status) o.push_back("result_status", json::Value(*e.result_status));
  if (e.provider) o.push_back("provider", json::Value(*e.provider));
  if (e.signed_created_at) o.push_back("signed_created_at", json::Value(*e.signed_created_at));
  return json::Value(std::move(o));
}

Result<JournalEntry> parse_journal_entry(std::string_view text) {
  JournalEntry e;
  auto r = wire::read_text(text, [&](Cursor& c) { return read_entry(c, e); });
  if (!r) return err(std::move(r).error());
  return e;
}

std::string render_execution_journal(const JournalFile& f) {
  json::Array entries;
  entries.reserve(f.entries.size());
  for (const auto& e : f.entries) entries.push_back(journal_entry_value(e));
  json::Object o;
  o.push_back("schema", json::Value(f.schema));
  o.push_back("entries", json::Value(std::move(entries)));
  if (f.evicted_created_at) o.push_back("evicted_created_at", json::Value(*f.evicted_created_at));
  return json::write(json::Value(std::move(o)), wire::pretty_options());
}

Result<JournalFile, DeliveryError> parse_execution_journal(std::string_view text) {
  JournalFile f;
  f.schema.clear();
  auto r = wire::read_text(text, [&](Cursor& c) { return read_file(c, f); });
  if (!r) return err(delivery(DeliveryError::Kind::Json, std::move(r).error()));
  if (f.schema != kJournalSchema) return err(invalid_envelope("unsupported execution journal schema"));
  if (f.entries.size() > kJournalWindow) {
    return err(invalid_envelope("execution journal exceeds its bounded window"));
  }
  return f;
}

// ---------------------------------------------------------------- file operations

Result<void, DeliveryError> validate_journal_key(const JournalKey& key) {
  const std::pair<std::string_view, const std::string*> members[] = {
      {"pair_id", &key.pair_id}, {"app_id", &key.app_id}, {"runner_id", &key.runner_id}};
  for (const auto& [name, text] : members) {
    if (text->empty() || text->size() > 256 || ident::has_control_character(*text)) {
      return err(invalid_envelope("invalid " + std::string(name)));
    }
  }
  return {};
}

namespace {

// What is at the journal's path: a journal, nothing, or a file that is damaged (it does not
// read as a journal, or it is not a regular file). A damaged file can be set aside; a file that
// cannot be read at all (no permission, a failing disk) cannot, and is a journal I/O error.
struct JournalRead {
  JournalFile file;
  // Why the file is damaged, with the load's error; none for a journal or no file.
  std::optional<DeliveryError> damage;
  std::string text;  // the damaged file's bytes, when it is a regular file
};

Result<JournalRead, DeliveryError> read_journal(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return JournalRead{};
    return err(journal_io(path.string() + ": " + std::strerror(errno)));
  }
  JournalRead read;
  if (!S_ISREG(st.st_mode)) {
    read.damage = invalid_envelope(path.string() + " is not a regular file");
    return read;
  }
  if (static_cast<uint64_t>(st.st_size) > kJournalByteBound) {
    read.damage = invalid_envelope("execution journal exceeds its bounded window");
    return read;
  }
  auto text = files::read_whole_file(path, kJournalByteBound);
  if (!text) return err(journal_io("could not read " + path.string() + ": " + text.error()));
  if (!*text) return JournalRead{};
  auto parsed = parse_execution_journal(**text);
  if (!parsed) {
    read.damage = std::move(parsed).error();
    read.text = std::move(**text);
    return read;
  }
  read.file = std::move(*parsed);
  return read;
}

// Skips JSON white space.
size_t skip_space(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  return i;
}

// The end (one past the closing brace) of the JSON object that opens at `i`, none when the
// text ends first.
std::optional<size_t> object_end(std::string_view t, size_t i) {
  size_t depth = 0;
  bool in_string = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

JournalFile salvage_execution_journal(std::string_view text) {
  JournalFile f;
  if (auto whole = json::parse(text); whole && whole->is_object()) {
    if (const json::Value* floor = whole->find("evicted_created_at");
        floor != nullptr && floor->get_string() != nullptr) {
      f.evicted_created_at = *floor->get_string();
    }
  }
  size_t i = text.find("\"entries\"");
  if (i == std::string_view::npos) return f;
  i = skip_space(text, i + 9);
  if (i >= text.size() || text[i] != ':') return f;
  i = skip_space(text, i + 1);
  if (i >= text.size() || text[i] != '[') return f;
  i = skip_space(text, i + 1);
  while (i < text.size() && text[i] == '{') {
    auto end = object_end(text, i);
    if (!end) break;
    auto entry = parse_journal_entry(text.substr(i, *end - i));
    if (!entry) break;
    f.entries.push_back(std::move(*entry));
    i = skip_space(text, *end);
    if (i >= text.size() || text[i] != ',') break;
    i = skip_space(text, i + 1);
  }
  return f;
}

Result<JournalFile, DeliveryError> load_execution_journal(const fs::path& path) {
  auto read = read_journal(path);
  if (!read) return err(std::move(read).error());
  if (read->damage) return err(std::move(*read->damage));
  return std::move(read->file);
}

Result<void, DeliveryError> save_execution_journal(const platform::Context& context,
                                                   const fs::path& path, const JournalFile& f) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(journal_io(ec.message()));
  // The private form ends with mode 0600 without a window in which the file is readable.
  auto st =
      files::atomic_write_private(path, render_execution_journal(f), context.atomic_stage_dir());
  if (!st) return err(journal_io(st.error()));
  return {};
}

fs::path journal_lock_path(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  return lock;
}

namespace {

// Holds the journal's lock file for one load-modify-save. Each holder only reads and rewrites
// the file, but many processes may queue at once (each turn with a full window takes a
// flushed write of the whole file), so the wait is long; after it the caller gets an I/O error.
Result<files::InstanceLock, DeliveryError> lock_journal(const platform::Context& context,
                                                       const fs::path& path) {
  const fs::path lock = journal_lock_path(path);
  auto outcome = files::lock_file_within(lock, kJournalLockWait, *context.clock);
  if (!outcome) return err(journal_io(outcome.error()));
  if (outcome->acquired()) return std::move(*outcome->lock);
  return err(journal_io("mission execution journal is locked by another process (waited " +
                        std::to_string(kJournalLockWait.count()) + " s): " + lock.string()));
}

JournalEntry* find_entry(JournalFile& f, const JournalKey& key, std::string_view mission_id) {
  for (auto& e : f.entries) {
    if (e.pair_id == key.pair_id && e.app_id == key.app_id && e.runner_id == key.runner_id &&
        e.mission_id == mission_id) {
      return &e;
    }
  }
  return nullptr;
}

// The journal as read under its lock; the lock is held until this goes away.
struct LockedJournal {
  files::InstanceLock lock;
  JournalFile file;
};

// The entry of `mission` under `key`, null when there is none. An entry with the same id but
// another mission digest is a conflict: one id never names two different missions.
Result<JournalEntry*, DeliveryError> entry_of(JournalFile& f, const JournalKey& key,
                                              const MissionEnvelope& mission,
                                              const std::string& digest) {
  JournalEntry* e = find_entry(f, key, mission.mission_id);
  if (e != nullptr && e->mission_digest != digest) {
    return err(delivery(DeliveryError::Kind::JournalConflict, mission.mission_id));
  }
  return e;
}

bool is_finished(const JournalEntry& e) {
  return e.state == JournalState::Completed || e.state == JournalState::Cancelled;
}

// The later of two replay floors (RFC 3339 texts); an unreadable one never lowers the floor.
std::string later_floor(const std::optional<std::string>& floor, const std::string& candidate) {
  if (!floor) return candidate;
  auto a = time::parse_rfc3339(*floor);
  auto b = time::parse_rfc3339(candidate);
  if (!a) return candidate;
  if (!b) return *floor;
  return *b > *a ? candidate : *floor;
}

// Whether an entry may be evicted now: it is finished, and it was not signed with a time still
// ahead of the clock. Such an entry (journalled while the runner's clock was wrong) would lift
// the replay floor into the future and refuse every later mission, so it stays until its
// time has passed.
bool is_evictable(const JournalEntry& e, time::Timestamp now) {
  if (!is_finished(e)) return false;
  if (!e.signed_created_at) return true;
  auto created = time::parse_rfc3339(*e.signed_created_at);
  return !created || *created <= now;
}

// The first free name "{journal}.damaged-{time}" (then "-2", "-3"...) for a damaged file.
fs::path damaged_name(const fs::path& path, time::Timestamp now, int attempt) {
  std::string stamp = time::format_rfc3339(now);
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  fs::path aside = path;
  aside += ".damaged-" + stamp;
  if (attempt > 1) aside += "-" + std::to_string(attempt);
  return aside;
}

// Gives the damaged file a name that says so: a regular file gets a second name first, so
// that the journal's own name is replaced in one step by the fresh journal afterwards and a
// failure between the two leaves the damaged file where it was; anything else is moved.
Result<fs::path, DeliveryError> set_aside(const fs::path& path, bool regular, time::Timestamp now) {
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const fs::path aside = damaged_name(path, now, attempt);
    if (regular) {
      if (::link(path.c_str(), aside.c_str()) == 0) return aside;
      if (errno != EEXIST) {
        return err(journal_io("could not set the damaged journal aside as " + aside.string() +
                              ": " + std::strerror(errno)));
      }
      continue;
    }
    auto moved = files::rename_no_replace(path, aside);
    if (moved) return aside;
    if (moved.error() != std::errc::file_exists) {
      return err(journal_io("could not set the damaged journal aside as " + aside.string() + ": " +
                            moved.error().message()));
    }
  }
  return err(journal_io("could not find a free name to set the damaged journal aside"));
}

// A damaged journal is the store's failure, not any mission's: it is set aside under a name
// that says so and a fresh journal begun with the entries that can still be read (over the
// window, the oldest finished ones go as in an eviction, raising the replay floor), so that
// one damaged file does not hold up every later mission. Runs under the journal's lock.
Result<JournalFile, DeliveryError> repair_journal(const platform::Context& context,
                                                  const fs::path& path, JournalRead read) {
  const time::Timestamp now = context.clock->now();
  JournalFile fresh = salvage_execution_journal(read.text);
  while (fresh.entries.size() > kJournalWindow) {
    auto it = std::find_if(fresh.entries.begin(), fresh.entries.end(),
                           [&](const JournalEntry& e) { return is_evictable(e, now); });
    if (it == fresh.entries.end()) it = fresh.entries.begin();
    if (it->signed_created_at) {
      const bool readable = time::parse_rfc3339(*it->signed_created_at).ok();
      fresh.evicted_created_at = later_floor(
          fresh.evicted_created_at, readable ? *it->signed_created_at : time::format_rfc3339(now));
    }
    fresh.entries.erase(it);
  }
  struct stat st {};
  const bool regular = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  auto aside = set_aside(path, regular, now);
  if (!aside) return err(std::move(aside).error());
  if (auto saved = save_execution_journal(context, path, fresh); !saved) {
    return err(std::move(saved).error());
  }
  log::warn(kLogTarget,
            "mission execution journal damaged (" + read.damage->message() + "); set aside as " +
                aside->filename().string() + " and begun afresh with " +
                std::to_string(fresh.entries.size()) + " readable entries",
            {{"path", json::Value(path.string())}});
  return fresh;
}

Result<LockedJournal, DeliveryError> open_locked(const platform::Context& context,
                                                 const fs::path& path) {
  auto lock = lock_journal(context, path);
  if (!lock) return err(std::move(lock).error());
  auto read = read_journal(path);
  if (!read) return err(std::move(read).error());
  if (!read->damage) return LockedJournal{std::move(*lock), std::move(read->file)};
  auto repaired = repair_journal(context, path, std::move(*read));
  if (!repaired) return err(std::move(repaired).error());
  return LockedJournal{std::move(*lock), std::move(*repaired)};
}

// Makes room for one new entry by evicting the oldest evictable entry; started entries are
// never evicted. Raises the replay floor to the evicted entry's signed creation time (or to
// now when that time cannot be read, so that the evicted mission still cannot run again);
// either way the floor never passes the time of the eviction.
Result<void, DeliveryError> make_room(const time::Clock& clock, JournalFile& f) {
  const time::Timestamp now = clock.now();
  while (f.entries.size() >= kJournalWindow) {
    auto it = std::find_if(f.entries.begin(), f.entries.end(),
                           [&](const JournalEntry& e) { return is_evictable(e, now); });
    if (it == f.entries.end()) return err(journal_io("mission execution journal window is full"));
    if (it->signed_created_at) {
      const bool readable = time::parse_rfc3339(*it->signed_created_at).ok();
      f.evicted_created_at = later_floor(
          f.evicted_created_at, readable ? *it->signed_created_at : time::format_rfc3339(now));
    }
    f.entries.erase(it);
  }
  return {};
}

// A signed mission dated too far ahead of this runner's clock is refused before it is
// journalled. An unreadable date is left to the replay floor, which refuses it once anything
// has been evicted.
Result<void, DeliveryError> check_not_ahead(const time::Clock& clock, const MissionEnvelope& m) {
  if (!m.signature) return {};
  auto created = time::parse_rfc3339(m.created_at);
  if (!created) return {};
  const time::Timestamp now = clock.now();
  const time::Timestamp latest{now.seconds + kMissionClockTolerance.count(), now.nanos};
  if (*created <= latest) return {};
  return err(invalid_envelope(
      "mission " + m.mission_id + " is dated '" + m.created_at + "', more than " +
      std::to_string(kMissionClockTolerance.count()) + " s ahead of this runner's clock (" +
      time::format_rfc3339(now) +
      "); check the clocks on your iPhone or Android phone and this runner"));
}

// A signed mission not in the journal must be newer than every evicted signed mission, or it
// could be the replay of one that already ran.
Result<void, DeliveryError> check_replay_floor(const JournalFile& f, const MissionEnvelope& m) {
  if (!m.signature || !f.evicted_created_at) return {};
  auto floor = time::parse_rfc3339(*f.evicted_created_at);
  auto created = time::parse_rfc3339(m.created_at);
  if (floor && created && *created > *floor) return {};
  return err(invalid_envelope("mission " + m.mission_id + " was created at '" + m.created_at +
                              "', not after '" + *f.evicted_created_at +
                              "', the newest mission dropped from the execution journal; "
                              "refusing a possible replay"));
}

JournalEntry new_entry(const JournalKey& key, const MissionEnvelope& m, std::string digest,
                       JournalTransport transport, JournalState state) {
  JournalEntry e;
  e.pair_id = key.pair_id;
  e.app_id = key.app_id;
  e.runner_id = key.runner_id;
  e.mission_id = m.mission_id;
  e.mission_digest = std::move(digest);
  e.transport = transport;
  e.state = state;
  e.provider = m.spec.provider;
  if (m.signature) e.signed_created_at = m.created_at;
  return e;
}

std::string journal_status_text(ResultStatus s) {
  switch (s) {
    case ResultStatus::Ok: return "Ok";
    case ResultStatus::Error: return "Error";
    case ResultStatus::Partial: return "Partial";
  }
  return "Error";
}

}  // namespace

Result<JournalBegin, DeliveryError> journal_begin(const platform::Context& context,
                                                  const fs::path& path, const JournalKey& key,
                                                  const MissionEnvelope& mission,
                                                  JournalTransport transport) {
  if (auto k = validate_journal_key(key); !k) return err(std::move(k).error());
  if (auto v = validate_mission_envelope(mission)) return err(invalid_envelope(v->message()));
  const std::string digest = mission_digest(mission);
  auto journal = open_locked(context, path);
  if (!journal) return err(std::move(journal).error());
  JournalFile& f = journal->file;
  auto found = entry_of(f, key, mission, digest);
  if (!found) return err(std::move(found).error());
  if (const JournalEntry* e = *found) {
    JournalBegin existing;
    existing.state = e->state;
    existing.result_digest = e->result_digest;
    return existing;
  }
  if (auto r = check_not_ahead(*context.clock, mission); !r) return err(std::move(r).error());
  if (auto r = check_replay_floor(f, mission); !r) return err(std::move(r).error());
  if (auto r = make_room(*context.clock, f); !r) return err(std::move(r).error());
  f.entries.push_back(new_entry(key, mission, digest, transport, JournalState::Started));
  if (auto s = save_execution_journal(context, path, f); !s) return err(std::move(s).error());
  JournalBegin started;
  started.started_now = true;
  return started;
}

Result<void, DeliveryError> journal_complete(const platform::Context& context,
                                             const fs::path& path, const JournalKey& key,
                                             std::string_view mission_id,
                                             const ResultEnvelope& result) {
  if (auto k = validate_journal_key(key); !k) return k;
  auto journal = open_locked(context, path);
  if (!journal) return err(std::move(journal).error());
  JournalEntry* e = find_entry(journal->file, key, mission_id);
  if (!e) return err(invalid_envelope("cannot complete an unstarted mission"));
  if (e->state == JournalState::Cancelled) {
    return err(invalid_envelope("cannot complete a cancelled mission"));
  }
  auto digest = result_digest(result);
  if (!digest) return err(delivery(DeliveryError::Kind::Json, digest.error()));
  e->state = JournalState::Completed;
  e->result_digest = *digest;
  e->result_status = journal_status_text(result.status);
  return save_execution_journal(context, path, journal->file);
}

Result<void, DeliveryError> journal_mark_cancelled(const platform::Context& context,
                                                   const fs::path& path, const JournalKey& key,
                                                   const MissionEnvelope& mission,
                                                   JournalTransport transport) {
  if (auto k = validate_journal_key(key); !k) return k;
  const std::string digest = mission_digest(mission);
  auto journal = open_locked(context, path);
  if (!journal) return err(std::move(journal).error());
  JournalFile& f = journal->file;
  auto found = entry_of(f, key, mission, digest);
  if (!found) return err(std::move(found).error());
  if (JournalEntry* e = *found) {
    if (e->state == JournalState::Cancelled) return {};
    e->state = JournalState::Cancelled;
    return save_execution_journal(context, path, f);
  }
  if (auto r = make_room(*context.clock, f); !r) return r;
  f.entries.push_back(new_entry(key, mission, digest, transport, JournalState::Cancelled));
  return save_execution_journal(context, path, f);
}

Result<JournalFile, DeliveryError> journal_snapshot(const platform::Context& context,
                                                    const fs::path& path) {
  auto journal = open_locked(context, path);
  if (!journal) return err(std::move(journal).error());
  return std::move(journal->file);
}

JournalContext drive_lane_journal_context(const fs::path& dir, std::string_view pair_id) {
  JournalContext ctx;
  ctx.path = dir / kJournalFileName;
  ctx.key.pair_id = std::string(pair_id);
  ctx.key.app_id = std::string(kJournalAppId);
  ctx.key.runner_id = std::string(pair_id);
  return ctx;
}

}  // namespace kibo::core

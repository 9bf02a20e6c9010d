/*
 * Keeps each record as a JSON file in Drive's app-data folder. A write uploads a new file and then
 * deletes the older ones, so several files can share a record's name; resolve_record downloads
 * them, keeps the highest rank and deletes the rest. Reads and writes look files up by name and
 * add what the index and recent uploads know, while listings and pass_snapshot first refresh the
 * index from the change feed. Locks are taken in the order refresh_mu_, index_mu_, uploads_mu_,
 * and no Drive call is made while index_mu_, uploads_mu_ or contents_mu_ is held.
 */
#include "link/drive_app_data_store.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/number.h"

namespace kibo::link {

namespace {

// Sorted record ids as a listing returns them: at most the list limit, marked when cut.
ListedIds listing_of(std::vector<std::string> ids) {
  ListedIds out;
  out.ids = std::move(ids);
  if (out.ids.size() > kListLimit) {
    out.ids.resize(kListLimit);
    out.truncated = true;
  }
  return out;
}

// One page of sorted record ids after the cursor, with the cursor of the next page.
IdPage page_of(const std::vector<std::string>& ids, const std::optional<std::string>& cursor,
               size_t limit) {
  const size_t page = effective_page_limit(limit);
  auto first = ids.begin();
  // Needs ids in ascending byte order. The cursor is compared by value, so paging goes on even if
  // that record has been removed since.
  if (cursor) first = std::upper_bound(ids.begin(), ids.end(), *cursor);
  IdPage out;
  // Takes one id more than the page to learn whether another page follows. With a, b, c, d and a
  // limit of 2 it takes a, b, c, drops c and gives b as the cursor; the next call starts at c and
  // ends without a cursor.
  for (auto it = first; it != ids.end() && out.ids.size() < page + 1; ++it) {
    out.ids.push_back(*it);
  }
  if (out.ids.size() > page) {
    out.ids.pop_back();
    out.next_cursor = out.ids.back();
  }
  return out;
}

constexpr const char* kAllFilesQuery = "'appDataFolder' in parents and trashed = false";

std::optional<uint64_t> decimal_u64(std::string_view text) {
  const Result<uint64_t> value = number::parse_unsigned(text);
  if (!value) return std::nullopt;
  return *value;
}

// HttpError is neither retried by call_with_retry nor accepted by keeps_index, so reaching the
// page bound in the change feed makes refresh_drive_index rebuild.
DriveError other_drive_error(std::string message) {
  DriveError error;
  error.error_class = DriveErrorClass::HttpError;
  error.message = std::move(message);
  return error;
}

bool keeps_index(DriveErrorClass error_class) {
  return error_class == DriveErrorClass::Unauthorized ||
         error_class == DriveErrorClass::RateLimited ||
         error_class == DriveErrorClass::Unavailable;
}

}  // namespace

CandidateRank candidate_rank(const DriveFile& file, std::string_view bytes) {
  CandidateRank rank;
  // The payload's own generation goes before the app property, which is a fallback for bytes that
  // carry none.
  rank.generation = payload_generation(bytes);
  if (!rank.generation) {
    if (auto it = file.app_properties.find("generation"); it != file.app_properties.end()) {
      rank.generation = decimal_u64(it->second);
    }
  }
  if (file.created_time) {
    if (auto created = time::parse_rfc3339(*file.created_time); created.ok()) {
      rank.created_millis = created->unix_millis();
    }
  }
  rank.file_id = file.id;
  return rank;
}

std::string drive_file_name(RecordKind kind, std::string_view id) {
  return fmt::format("{}.{}.json", folder_name(kind), id);
}

// Splits at the first dot, which works because no folder name has one while an id may:
// "links.a.b.json" gives links and "a.b". "links.json" fails the suffix test, and "links..json"
// leaves an empty id, which is_safe_record_id refuses.
std::optional<std::pair<RecordKind, std::string>> parse_drive_file_name(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view folder = name.substr(0, dot);
  std::string_view rest = name.substr(dot + 1);
  constexpr std::string_view kSuffix = ".json";
  if (!rest.ends_with(kSuffix)) return std::nullopt;
  const std::string_view id = rest.substr(0, rest.size() - kSuffix.size());
  if (!is_safe_record_id(id)) return std::nullopt;
  for (RecordKind kind : all_record_kinds()) {
    if (folder_name(kind) == folder) return std::make_pair(kind, std::string(id));
  }
  return std::nullopt;
}

std::string drive_name_query(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    // An id may hold a quote, which would end the literal early; a backslash is escaped too so
    // that it cannot change the meaning of the character after it.
    if (c == '\'' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return fmt::format("'appDataFolder' in parents and name = '{}' and trashed = false", escaped);
}

// Unauthorized and the two retryable classes become errors that is_silent_store_error accepts; the
// other classes become Io errors, which it does not.
StoreError store_error_from_drive(const DriveError& error) {
  switch (error.error_class) {
    case DriveErrorClass::Unauthorized: return StoreError::unauthorized(error.message);
    case DriveErrorClass::RateLimited:
    case DriveErrorClass::Unavailable: {
      std::optional<std::chrono::milliseconds> retry_after;
      if (error.retry_after_ms) retry_after = std::chrono::milliseconds(*error.retry_after_ms);
      return StoreError::transient(retry_after, error.message);
    }
    case DriveErrorClass::NotFound:
      return StoreError::io_error(StoreIoError::Kind::NotFound, error.message);
    case DriveErrorClass::InvalidData:
      return StoreError::io_error(StoreIoError::Kind::InvalidData, error.message);
    case DriveErrorClass::HttpError: break;
  }
  return StoreError::io_error(StoreIoError::Kind::Other, error.message);
}

DriveAppDataStore::DriveAppDataStore(std::shared_ptr<DriveAppDataApi> client,
                                     DriveRetryPolicy policy)
    : client_(std::move(client)), policy_(std::move(policy)) {}

std::shared_ptr<DriveAppDataStore> drive_app_data_store(std::shared_ptr<DriveAppDataApi> client,
                                                        DriveRetryPolicy policy) {
  return std::make_shared<DriveAppDataStore>(std::move(client), std::move(policy));
}

void DriveAppDataStore::wait(std::chrono::milliseconds d) const {
  time::Sleeper& sleeper = policy_.sleeper ? *policy_.sleeper : time::system_sleeper();
  // In short slices when the wait may be given up, so that a stop is not held by it.
  constexpr std::chrono::milliseconds kSlice{100};
  while (d.count() > 0 && !given_up()) {
    // With give_up set, 250 ms is slept as 100, 100 and 50 with a check before each; without it
    // there is one full sleep.
    const std::chrono::milliseconds step = policy_.give_up ? std::min(d, kSlice) : d;
    sleeper.sleep_for(step);
    d -= step;
  }
}

bool DriveAppDataStore::given_up() const { return policy_.give_up && policy_.give_up(); }

// Repeats the call until it succeeds, fails for good or uses up its chances. Retries after rate
// limits or outages and the single token refresh are counted apart: with max_retries 3 a call can
// run four times, and once more after a refresh. The call must therefore not move from what it
// captures.
template <typename T, typename Call>
Result<T, DriveError> DriveAppDataStore::call_with_retry(Call&& call) const {
  uint32_t attempt = 0;
  bool refreshed = false;
  for (;;) {
    Result<T, DriveError> outcome = call();
    if (outcome.ok()) return outcome;
    const DriveError& error = outcome.error();
    switch (error.error_class) {
      case DriveErrorClass::RateLimited:
      case DriveErrorClass::Unavailable: {
        if (attempt >= policy_.max_retries || given_up()) return outcome;
        std::chrono::milliseconds delay;
        // The server's own wait is honoured only up to max_delay. The minimum is taken before the
        // conversion, so a huge Retry-After cannot overflow the duration.
        if (error.retry_after_ms) {
          delay = std::chrono::milliseconds(
              std::min<uint64_t>(*error.retry_after_ms, static_cast<uint64_t>(
                                                            policy_.max_delay.count())));
        } else {
          // base × 2^min(attempt, 10), saturating, then capped.
          const uint64_t base = static_cast<uint64_t>(std::max<int64_t>(policy_.base_delay.count(), 0));
          // A base of 500 ms gives 500, 1,000, 2,000 and 4,000 ms for attempts 0 to 3, before the
          // cap; from attempt 10 on the factor stays 1,024.
          const uint64_t factor = uint64_t{1} << std::min<uint32_t>(attempt, 10);
          const uint64_t scaled = base > std::numeric_limits<uint64_t>::max() / factor
                                      ? std::numeric_limits<uint64_t>::max()
                                      : base * factor;
          delay = std::chrono::milliseconds(
              std::min<uint64_t>(scaled, static_cast<uint64_t>(policy_.max_delay.count())));
        }
        wait(delay);
        if (given_up()) return outcome;
        ++attempt;
        continue;
      }
      case DriveErrorClass::Unauthorized: {
        if (refreshed) return outcome;
        auto fresh = client_->refresh_drive_access_token();
        // A failed refresh replaces the original error with its own; having no refresh token
        // leaves the original.
        if (!fresh.ok()) return Err(fresh.error());
        if (!*fresh) return outcome;
        // Set only after a refresh that worked, so a second Unauthorized with the fresh token ends
        // the loop.
        refreshed = true;
        continue;
      }
      default: return outcome;
    }
  }
}

Result<std::vector<DriveFile>, DriveError> DriveAppDataStore::list_drive_files(
    const std::string& query, uint32_t page_size) const {
  std::vector<DriveFile> files;
  std::optional<std::string> token;
  for (uint64_t pages = 0;; ++pages) {
    // Tested before the request, so an endless chain of page tokens ends in an error and not in a
    // partial list. Each page has its own retry budget.
    if (pages == kDrivePageBound) {
      return Err(other_drive_error("files.list pagination exceeded maximum page bound"));
    }
    auto page = call_with_retry<DriveFileList>(
        [&] { return client_->list_app_data_files(query, page_size, token); });
    if (!page.ok()) return Err(page.error());
    for (auto& file : page->files) files.push_back(std::move(file));
    if (!page->next_page_token) return files;
    token = std::move(page->next_page_token);
  }
}

// Gathers the files known under the record's name from three places, since a file the query does
// not answer yet may already be in the index or among the recent uploads. The map by file id
// removes repeats, and emplace keeps the first entry, so the query's metadata wins. An entry that
// Drive has since deleted can still be returned; its download then reports it gone.
Result<std::vector<DriveFile>, StoreError> DriveAppDataStore::find_record_files(
    RecordKind kind, std::string_view id) const {
  const std::string name = drive_file_name(kind, id);
  auto listed = list_drive_files(drive_name_query(name), kDriveNameQueryPageSize);
  if (!listed.ok()) return Err(store_error_from_drive(listed.error()));
  std::map<std::string, DriveFile> found;
  for (auto& file : *listed) {
    if (file.name == name) found.emplace(file.id, std::move(file));
  }
  {
    std::lock_guard index_lock(index_mu_);
    std::lock_guard uploads_lock(uploads_mu_);
    for (const auto& [file_id, file] : index_.files) {
      if (file.name == name) found.emplace(file_id, file);
    }
    for (const auto& [file_id, file] : recent_uploads_) {
      if (file.name == name) found.emplace(file_id, file);
    }
  }
  std::vector<DriveFile> out;
  out.reserve(found.size());
  for (auto& [file_id, file] : found) out.push_back(std::move(file));
  return out;
}

Result<std::optional<std::string>, StoreError> DriveAppDataStore::download_record_file(
    RecordKind kind, const DriveFile& file) const {
  // The listed size saves a download that would be refused; it is optional, so the received bytes
  // are measured as well.
  if (file.size && *file.size > kBoundedPayloadLimit) return Err(read_bound_error(kind));
  auto content = call_with_retry<std::string>(
      [&] { return client_->download_app_data_file(file.id, kBoundedPayloadLimit); });
  if (content.ok()) {
    if (content->size() > kBoundedPayloadLimit) return Err(read_bound_error(kind));
    return std::optional<std::string>(std::move(*content));
  }
  const DriveError& error = content.error();
  if (error.error_class == DriveErrorClass::NotFound) {
    // Gone between listing and download: absent, not an error.
    forget_drive_file(file.id);
    return std::optional<std::string>();
  }
  // Treated as a file that ran past the requested maximum, so it gets the same error as the size
  // checks.
  if (error.error_class == DriveErrorClass::InvalidData) {
    return Err(read_bound_error(kind));
  }
  return Err(store_error_from_drive(error));
}

// Picks one file for the record and deletes the others, so even a read can change Drive. The
// result is empty when every candidate is gone.
Result<std::optional<DriveAppDataStore::Resolved>, StoreError> DriveAppDataStore::resolve_record(
    RecordKind kind, const std::vector<DriveFile>& candidates) const {
  std::vector<Resolved> contenders;
  for (const DriveFile& file : candidates) {
    auto bytes = download_record_file(kind, file);
    // One failed download ends the work before any deletion. Skipping that file could let an older
    // copy pass as the record, and write would then check the generation against the wrong bytes.
    if (!bytes.ok()) return Err(bytes.error());
    if (!*bytes) continue;
    contenders.push_back(Resolved{file, std::move(**bytes), false});
  }
  if (contenders.empty()) return std::optional<Resolved>();
  size_t best = 0;
  CandidateRank best_rank = candidate_rank(contenders[0].file, contenders[0].bytes);
  for (size_t i = 1; i < contenders.size(); ++i) {
    CandidateRank rank = candidate_rank(contenders[i].file, contenders[i].bytes);
    if (rank > best_rank) {
      best = i;
      best_rank = std::move(rank);
    }
  }
  bool deleted_loser = false;
  for (size_t i = 0; i < contenders.size(); ++i) {
    if (i == best) continue;
    // A loser that cannot be deleted now is met and deleted again later.
    if (delete_drive_file(contenders[i].file.id).ok()) deleted_loser = true;
  }
  Resolved winner = std::move(contenders[best]);
  winner.deleted_loser = deleted_loser;
  return std::optional<Resolved>(std::move(winner));
}

Result<void, StoreError> DriveAppDataStore::delete_drive_file(const std::string& file_id) const {
  auto deleted = call_with_retry<void>([&] { return client_->delete_app_data_file(file_id); });
  // A file already gone counts as deleted. After any other failure it is not forgotten, so a later
  // lookup can find it and try again.
  if (!deleted.ok() && deleted.error().error_class != DriveErrorClass::NotFound) {
    return Err(store_error_from_drive(deleted.error()));
  }
  forget_drive_file(file_id);
  return {};
}

// Call with index_mu_ held. These marks keep a refresh under way from putting a deleted file back;
// at the bound all are dropped at once to limit memory.
void DriveAppDataStore::add_removed(const std::string& file_id) const {
  if (index_.removed.size() >= kDriveRemovedBound) index_.removed.clear();
  index_.removed.insert(file_id);
}

void DriveAppDataStore::forget_drive_file(const std::string& file_id) const {
  {
    std::lock_guard lock(index_mu_);
    add_removed(file_id);
    index_.files.erase(file_id);
  }
  std::lock_guard lock(uploads_mu_);
  recent_uploads_.erase(file_id);
}

DriveIndex DriveAppDataStore::index_snapshot() const {
  std::lock_guard lock(index_mu_);
  return index_;
}

std::map<std::string, DriveFile> DriveAppDataStore::recent_uploads_snapshot() const {
  std::lock_guard lock(uploads_mu_);
  return recent_uploads_;
}

RecordRead DriveAppDataStore::read(RecordKind kind, std::string_view id) const {
  if (!is_safe_record_id(id)) return Err(StoreError::unsafe_record_id(std::string(id)));
  auto files = find_record_files(kind, id);
  if (!files.ok()) return Err(files.error());
  auto resolved = resolve_record(kind, *files);
  if (!resolved.ok()) return Err(resolved.error());
  if (!*resolved) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*resolved)->bytes));
}

Result<void, StoreError> DriveAppDataStore::write(RecordKind kind, std::string_view id,
                                                  uint64_t generation,
                                                  std::string_view bytes) const {
  if (!is_safe_record_id(id)) return Err(StoreError::unsafe_record_id(std::string(id)));
  if (auto rules = check_write_rules(kind, generation, bytes.size()); !rules) {
    return Err(rules.error());
  }
  if (auto rule = check_payload_generation(kind, generation, bytes); !rule) {
    return Err(rule.error());
  }
  // The stored record must be downloaded to learn its generation, and duplicates are settled on
  // the way. A failure here refuses the write, as the generation rule could not be checked.
  auto files = find_record_files(kind, id);
  if (!files.ok()) return Err(files.error());
  auto resolved = resolve_record(kind, *files);
  if (!resolved.ok()) return Err(resolved.error());
  if (*resolved) {
    if (auto rule = check_stored_generation(kind, generation, (*resolved)->bytes); !rule) {
      return Err(rule.error());
    }
  }
  const std::string name = drive_file_name(kind, id);
  // The generation is repeated here because candidate_rank falls back on it when the payload has
  // none.
  const std::map<std::string, std::string> properties = {
      {"generation", std::to_string(generation)},
      {"id", std::string(id)},
      {"kind", std::string(folder_name(kind))},
  };
  const std::string content(bytes);
  // The upload comes before the deletions of the older files below, so a stop in between leaves an
  // extra file and not a missing record. If a failed attempt did create its file, the retry makes
  // a second one, which resolve_record settles later.
  auto created = call_with_retry<DriveFile>(
      [&] { return client_->upload_app_data_file(name, properties, content); });
  if (!created.ok()) return Err(store_error_from_drive(created.error()));
  if (created->name == name) {
    std::lock_guard lock(uploads_mu_);
    recent_uploads_.insert_or_assign(created->id, *created);
  }
  // The list dates from before the upload, so two writes that both looked before either uploaded
  // leave two new files for rank to settle. A loser already deleted by resolve_record may be
  // deleted again, which does no harm because NotFound counts as success.
  for (const DriveFile& older : *files) {
    // Older files that survive a failed delete are resolved by rank on the next read.
    if (older.id != created->id) (void)delete_drive_file(older.id);
  }
  return {};
}

Result<void, StoreError> DriveAppDataStore::remove(RecordKind kind, std::string_view id) const {
  if (!is_safe_record_id(id)) return Err(StoreError::unsafe_record_id(std::string(id)));
  auto files = find_record_files(kind, id);
  if (!files.ok()) return Err(files.error());
  // Deletes the files without downloading them and stops at the first failure. Those already
  // deleted stay deleted, and calling again goes on with the rest.
  for (const DriveFile& file : *files) {
    if (auto deleted = delete_drive_file(file.id); !deleted) return Err(deleted.error());
  }
  return {};
}

Result<bool, StoreError> DriveAppDataStore::repair(RecordKind kind, std::string_view id) const {
  if (!is_safe_record_id(id)) return Err(StoreError::unsafe_record_id(std::string(id)));
  auto files = find_record_files(kind, id);
  if (!files.ok()) return Err(files.error());
  if (files->size() <= 1) return false;
  auto resolved = resolve_record(kind, *files);
  if (!resolved.ok()) return Err(resolved.error());
  if (!*resolved) return false;
  return (*resolved)->deleted_loser;
}

// Applies the change feed from the token on to files, the caller's working copy; after an error it
// may be half updated and must not be stored. The result's removed lists the ids reported as
// removed, and changed is set by any entry at all.
Result<DriveAppDataStore::Followed, DriveError> DriveAppDataStore::follow_drive_changes(
    const std::string& token, std::map<std::string, DriveFile>& files) const {
  Followed out;
  std::string current = token;
  for (uint64_t pages = 0;; ++pages) {
    if (pages == kDrivePageBound) {
      return Err(other_drive_error("changes.list pagination exceeded maximum page bound"));
    }
    auto page = call_with_retry<DriveChangePage>(
        [&] { return client_->list_app_data_changes(current, kDriveListingPageSize); });
    if (!page.ok()) return Err(page.error());
    if (!page->changes.empty()) out.changed = true;
    for (auto& change : page->changes) {
      if (change.removed) {
        files.erase(change.file_id);
        out.removed.push_back(change.file_id);
      } else if (change.file) {
        files.insert_or_assign(change.file_id, std::move(*change.file));
      }
    }
    if (page->next_page_token) {
      current = std::move(*page->next_page_token);
      continue;
    }
    // The last page carries the token for the next poll. Without one the current token is kept,
    // and reading that page again does no harm because changes are applied by file id.
    out.token = page->new_start_page_token ? std::move(*page->new_start_page_token) : current;
    return out;
  }
}

Result<DriveAppDataStore::Followed, DriveError> DriveAppDataStore::rebuild_drive_index(
    std::map<std::string, DriveFile>& files) const {
  // The token is fetched before the listing and the feed is then read from it, so a change made
  // during the listing is still seen. The other order would miss changes between the two.
  auto token = call_with_retry<std::string>([&] { return client_->start_page_token(); });
  if (!token.ok()) return Err(token.error());
  auto listed = list_drive_files(kAllFilesQuery, kDriveListingPageSize);
  if (!listed.ok()) return Err(listed.error());
  files.clear();
  for (auto& file : *listed) {
    std::string file_id = file.id;
    files.insert_or_assign(std::move(file_id), std::move(file));
  }
  return follow_drive_changes(*token, files);
}

Result<void, StoreError> DriveAppDataStore::refresh_drive_index(bool list_after_poll) const {
  // Refreshes run one at a time; the index itself is locked only to copy and to store it, so
  // reads and writes of records never wait on a refresh's network calls.
  std::lock_guard refresh_lock(refresh_mu_);
  std::optional<std::string> token;
  std::map<std::string, DriveFile> files;
  {
    std::lock_guard lock(index_mu_);
    token = index_.page_token;
    files = index_.files;
  }
  std::optional<Followed> followed;
  std::optional<std::vector<DriveFile>> listed;
  std::optional<StoreError> listing_error;
  // No token means that the index was not built yet or was dropped by a refresh whose rebuild
  // failed.
  if (!token) {
    auto rebuilt = rebuild_drive_index(files);
    if (!rebuilt.ok()) return Err(store_error_from_drive(rebuilt.error()));
    followed = std::move(*rebuilt);
  } else if (auto polled = follow_drive_changes(*token, files); polled.ok()) {
    followed = std::move(*polled);
    // Nothing changed since the last poll: the index is as current as a listing would make it,
    // and an idle lane costs one request per refresh.
    if (list_after_poll && followed->changed) {
      auto all = list_drive_files(kAllFilesQuery, kDriveListingPageSize);
      if (all.ok()) {
        listed = std::move(*all);
      } else {
        // The error is held back so that the polled changes and their token are stored first; the
        // next poll then need not read them again.
        listing_error = store_error_from_drive(all.error());
      }
    }
  } else if (keeps_index(polled.error().error_class)) {
    return Err(store_error_from_drive(polled.error()));
  } else {
    // An expired token, an unreadable answer or the page bound: start again from scratch.
    {
      // Dropped before the rebuild, so that if it fails the next refresh does not poll with the
      // unusable token again.
      std::lock_guard lock(index_mu_);
      index_.page_token.reset();
      index_.files.clear();
    }
    auto rebuilt = rebuild_drive_index(files);
    if (!rebuilt.ok()) return Err(store_error_from_drive(rebuilt.error()));
    followed = std::move(*rebuilt);
  }

  const std::vector<std::string>& removed = followed->removed;
  {
    std::lock_guard lock(index_mu_);
    // Files forgotten while the feed was read stay forgotten.
    std::erase_if(files, [&](const auto& entry) { return index_.removed.contains(entry.first); });
    index_.files = std::move(files);
    index_.page_token = followed->token;
    // The listing only fills gaps: emplace leaves entries taken from the feed alone. It may still
    // name files deleted meanwhile, so marked files and this poll's removals are skipped.
    if (listed) {
      const std::set<std::string> just_removed(removed.begin(), removed.end());
      for (auto& file : *listed) {
        if (index_.removed.contains(file.id) || just_removed.contains(file.id)) continue;
        std::string file_id = file.id;
        index_.files.emplace(std::move(file_id), std::move(file));
      }
    }
    if (!listing_error) {
      // add_removed can empty the set when it is full, so it runs after the checks above have used
      // the marks.
      for (const std::string& file_id : removed) {
        add_removed(file_id);
        index_.files.erase(file_id);
      }
    }
  }
  if (listing_error) return Err(*listing_error);
  // Without this, an upload that was deleted elsewhere would go on being offered from
  // recent_uploads_.
  if (!removed.empty()) {
    std::lock_guard lock(uploads_mu_);
    for (const std::string& file_id : removed) recent_uploads_.erase(file_id);
  }
  return {};
}

// Returns ids in ascending order, which the map of groups provides and page_of relies on. A failed
// refresh fails the listing, so a stale list is not passed off as current. A record with several
// files is resolved here, which downloads them and deletes the losers.
Result<std::vector<std::string>, StoreError> DriveAppDataStore::list_record_ids(
    RecordKind kind) const {
  if (auto refreshed = refresh_drive_index(); !refreshed) return Err(refreshed.error());
  // record id → its files by file id
  std::map<std::string, std::map<std::string, DriveFile>> groups;
  std::set<std::string> unlisted_uploads;
  {
    std::lock_guard index_lock(index_mu_);
    std::lock_guard uploads_lock(uploads_mu_);
    for (const auto& [file_id, file] : index_.files) {
      auto parsed = parse_drive_file_name(file.name);
      if (parsed && parsed->first == kind) groups[parsed->second].emplace(file_id, file);
    }
    for (const auto& [file_id, file] : recent_uploads_) {
      auto parsed = parse_drive_file_name(file.name);
      if (!parsed || parsed->first != kind) continue;
      if (!index_.files.contains(file_id)) unlisted_uploads.insert(file_id);
      groups[parsed->second].emplace(file_id, file);
    }
  }
  std::vector<std::string> ids;
  ids.reserve(groups.size());
  for (auto& [record_id, by_file_id] : groups) {
    if (by_file_id.size() == 1) {
      const DriveFile& file = by_file_id.begin()->second;
      if (unlisted_uploads.contains(file.id)) {
        // Known only from our own upload: still there unless its download says it is gone.
        auto bytes = download_record_file(kind, file);
        // Only a download that reports the file gone drops the id. After any other failure the id
        // stays listed, and the error can surface when the record is read.
        if (bytes.ok() && !*bytes) continue;
      }
      ids.push_back(record_id);
      continue;
    }
    std::vector<DriveFile> files;
    files.reserve(by_file_id.size());
    for (auto& [file_id, file] : by_file_id) files.push_back(file);
    auto resolved = resolve_record(kind, files);
    if (resolved.ok() && !*resolved) continue;
    ids.push_back(record_id);
  }
  return ids;
}

Result<ListedIds, StoreError> DriveAppDataStore::list(RecordKind kind) const {
  auto ids = list_record_ids(kind);
  if (!ids.ok()) return Err(ids.error());
  return listing_of(std::move(*ids));
}

Result<IdPage, StoreError> DriveAppDataStore::list_page(RecordKind kind,
                                                        const std::optional<std::string>& cursor,
                                                        size_t limit) const {
  auto ids = list_record_ids(kind);
  if (!ids.ok()) return Err(ids.error());
  return page_of(*ids, cursor, limit);
}

// ---------------------------------------------------------------- the pass snapshot

namespace {

// The kinds a link pass lists and reads.
constexpr std::array kPassKinds = {RecordKind::Devices,          RecordKind::Links,
                                   RecordKind::Acks,             RecordKind::Revocations,
                                   RecordKind::Capsules,         RecordKind::CapsuleAcks,
                                   RecordKind::HealthChallenges, RecordKind::Health};
// Bytes kept between passes; beyond it a file is downloaded again by the next pass.
constexpr size_t kPassContentsBound = size_t{64} << 20;

bool is_pass_kind(RecordKind kind) {
  return std::find(kPassKinds.begin(), kPassKinds.end(), kind) != kPassKinds.end();
}

// The records of one pass. Writes and removals go to the store and are reflected here, so
// what the pass wrote it lists and reads back.
class DrivePassView final : public LinkStore {
 public:
  struct Entry {
    std::optional<std::string> bytes;
    bool through_store = false;  // several files, or a failed download
  };
  using Key = std::pair<RecordKind, std::string>;

  DrivePassView(const DriveAppDataStore& store, std::map<Key, Entry> records)
      : store_(store), records_(std::move(records)) {}
  // Stands for a refresh that failed: lists and reads of the pass kinds answer this error, while
  // writes, removals and the other kinds still go to the store.
  DrivePassView(const DriveAppDataStore& store, StoreError failure)
      : store_(store), failure_(std::move(failure)) {}

  Result<ListedIds, StoreError> list(RecordKind kind) const override {
    if (!is_pass_kind(kind)) return store_.list(kind);
    auto ids = record_ids(kind);
    if (!ids.ok()) return Err(ids.error());
    return listing_of(std::move(*ids));
  }
  Result<IdPage, StoreError> list_page(RecordKind kind, const std::optional<std::string>& cursor,
                                       size_t limit) const override {
    if (!is_pass_kind(kind)) return store_.list_page(kind, cursor, limit);
    auto ids = record_ids(kind);
    if (!ids.ok()) return Err(ids.error());
    return page_of(*ids, cursor, limit);
  }
  RecordRead read(RecordKind kind, std::string_view id) const override {
    if (!is_pass_kind(kind)) return store_.read(kind, id);
    if (!is_safe_record_id(id)) return Err(StoreError::unsafe_record_id(std::string(id)));
    if (failure_) return Err(*failure_);
    {
      std::lock_guard lock(mu_);
      auto it = records_.find(Key{kind, std::string(id)});
      // Absence is answered without asking Drive; a record uploaded elsewhere since the snapshot
      // is left to a later one.
      if (it == records_.end()) return std::optional<std::string>();
      if (!it->second.through_store) return it->second.bytes;
    }
    return store_.read(kind, id);
  }
  Result<void, StoreError> write(RecordKind kind, std::string_view id, uint64_t generation,
                                 std::string_view bytes) const override {
    // The store checks the generation against Drive itself and not against this snapshot. Only an
    // accepted write changes the view.
    auto wrote = store_.write(kind, id, generation, bytes);
    if (wrote.ok() && is_pass_kind(kind)) {
      std::lock_guard lock(mu_);
      records_.insert_or_assign(Key{kind, std::string(id)}, Entry{std::string(bytes), false});
    }
    return wrote;
  }
  Result<void, StoreError> remove(RecordKind kind, std::string_view id) const override {
    auto removed = store_.remove(kind, id);
    if (removed.ok()) {
      std::lock_guard lock(mu_);
      records_.erase(Key{kind, std::string(id)});
    }
    return removed;
  }
  Result<bool, StoreError> repair(RecordKind kind, std::string_view id) const override {
    return store_.repair(kind, id);
  }

 private:
  Result<std::vector<std::string>, StoreError> record_ids(RecordKind kind) const {
    if (failure_) return Err(*failure_);
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    // Keys sort by kind and then by id, and the empty id sorts first, so the walk starts at the
    // kind's first record, ends at the next kind and yields ascending ids.
    for (auto it = records_.lower_bound(Key{kind, std::string()});
         it != records_.end() && it->first.first == kind; ++it) {
      ids.push_back(it->first.second);
    }
    return ids;
  }

  const DriveAppDataStore& store_;
  std::optional<StoreError> failure_;
  mutable std::mutex mu_;
  mutable std::map<Key, Entry> records_;
};

}  // namespace

std::shared_ptr<const LinkStore> DriveAppDataStore::pass_snapshot() const {
  if (auto refreshed = refresh_drive_index(/*list_after_poll=*/false); !refreshed) {
    // The failure is wrapped in a view because a null answer would tell the caller to let the
    // store itself serve the pass.
    return std::make_shared<DrivePassView>(*this, refreshed.error());
  }
  std::map<DrivePassView::Key, std::map<std::string, DriveFile>> groups;
  {
    std::lock_guard index_lock(index_mu_);
    std::lock_guard uploads_lock(uploads_mu_);
    // The index comes first, so its entry wins. A file known to both sources is entered once and
    // is not mistaken for a duplicate.
    for (const auto* files : {&index_.files, &recent_uploads_}) {
      for (const auto& [file_id, file] : *files) {
        auto parsed = parse_drive_file_name(file.name);
        if (parsed && is_pass_kind(parsed->first)) groups[*parsed].emplace(file_id, file);
      }
    }
  }
  std::map<std::string, std::string> kept;
  {
    std::lock_guard lock(contents_mu_);
    // Takes the whole cache; entries still in use are put back below, and those of files no longer
    // known vanish with kept. Bytes are reused by file id alone, which suits a store whose writes
    // make new files. A snapshot running at the same time may find the cache empty and download
    // again.
    kept.swap(contents_);
  }
  size_t kept_bytes = 0;
  std::map<DrivePassView::Key, DrivePassView::Entry> records;
  for (const auto& [key, files] : groups) {
    if (files.size() > 1) {
      records[key].through_store = true;
      continue;
    }
    const DriveFile& file = files.begin()->second;
    std::optional<std::string> bytes;
    if (auto it = kept.find(file.id); it != kept.end()) {
      bytes = std::move(it->second);
      kept.erase(it);
    } else {
      auto downloaded = download_record_file(key.first, file);
      if (!downloaded.ok()) {
        // A failed download affects only its own record: the snapshot goes on, and a read of that
        // record asks the store again.
        records[key].through_store = true;
        continue;
      }
      if (!*downloaded) continue;  // gone since the poll
      bytes = std::move(*downloaded);
    }
    // 64 MiB holds 128 records of the full 524,288 bytes. A file that does not fit is still served
    // in this pass but not kept, and a smaller one after it may yet fit.
    if (kept_bytes + bytes->size() <= kPassContentsBound) {
      kept_bytes += bytes->size();
      std::lock_guard lock(contents_mu_);
      contents_.emplace(file.id, *bytes);
    }
    records[key].bytes = std::move(bytes);
  }
  return std::make_shared<DrivePassView>(*this, std::move(records));
}

}  // namespace kibo::link

// An in-memory Drive app-data folder behind the DriveAppDataApi the link store calls, shaped
// after Drive's documented behaviour: every upload creates a new file (several files may share
// a name), files carry a createdTime, the changes feed numbers every change from a start page
// token, tokens can expire (the feed then answers not found), and failures arrive classified as
// the Drive client classifies 401, 403, 404, 429 and 5xx answers, with their Retry-After.
// Tests also act as the phone: add files, delete them, and hold uploads back from listings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "link/drive_app_data_api.h"

namespace kibo::test {

class MemoryDriveClient final : public link::DriveAppDataApi {
 public:
  enum class Op { List, StartToken, Changes, Download, Upload, Delete, Refresh };

  // The failure the Drive client makes of an HTTP status, after Drive's documented errors:
  // 401 unauthorized, 404 not found, 429 rate limited, 500/502/503/504 server errors (both
  // with the Retry-After in milliseconds), anything else other.
  static link::DriveError http_failure(int status, std::optional<uint64_t> retry_after_ms = {}) {
    link::DriveError e;
    e.message = fmt::format("Drive answered HTTP {}", status);
    if (status == 401) {
      e.error_class = link::DriveErrorClass::Unauthorized;
    } else if (status == 404) {
      e.error_class = link::DriveErrorClass::NotFound;
    } else if (status == 429) {
      e.error_class = link::DriveErrorClass::RateLimited;
      e.retry_after_ms = retry_after_ms;
    } else if (status == 500 || status == 502 || status == 503 || status == 504) {
      e.error_class = link::DriveErrorClass::Unavailable;
      e.retry_after_ms = retry_after_ms;
    } else {
      e.error_class = link::DriveErrorClass::HttpError;
      e.http_status = static_cast<uint16_t>(status);
    }
    return e;
  }

  // A file as the phone leaves it. The id and createdTime are drawn when not given; an empty
  // created time leaves createdTime out.
  std::string add_file(std::string name, std::string content,
                       std::map<std::string, std::string> app_properties = {},
                       std::optional<std::string> created_time = {},
                       std::optional<std::string> id = {}) {
    std::lock_guard lock(mu_);
    return insert(std::move(name), std::move(content), std::move(app_properties),
                  std::move(created_time), std::move(id), /*hidden=*/false);
  }
  // Deletes a file as the phone would (the feed reports it removed unless it was never shown).
  void phone_delete(const std::string& id) {
    std::lock_guard lock(mu_);
    files_.erase(id);
    if (hidden_.erase(id) == 0) changes_.push_back({id, true});
  }
  // Replaces the size Drive reports for a file (its content stays).
  void set_reported_size(const std::string& id, uint64_t size) {
    std::lock_guard lock(mu_);
    files_.at(id).meta.size = size;
  }
  // Later uploads stay out of listings and the feed until publish().
  void hold_back_uploads(bool hold) {
    std::lock_guard lock(mu_);
    hold_back_ = hold;
  }
  void publish() {
    std::lock_guard lock(mu_);
    for (const auto& id : hidden_) {
      if (auto it = files_.find(id); it != files_.end()) changes_.push_back({id, false});
    }
    hidden_.clear();
  }
  // Page tokens of the feed below the current start token answer not found from now on.
  void expire_page_tokens() {
    std::lock_guard lock(mu_);
    expired_below_ = changes_.size();
  }
  // The next `times` calls of the operation fail with `error`.
  void fail_next(Op op, link::DriveError error, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) failures_[op].push_back(error);
  }
  // Listings (files or changes) that never end: every page has a next page token.
  void paginate_forever(Op op) {
    std::lock_guard lock(mu_);
    endless_.insert(op);
  }
  // What refresh_drive_access_token answers while no failure is scripted.
  void set_refresh_answer(bool refreshed) {
    std::lock_guard lock(mu_);
    refresh_answer_ = refreshed;
  }

  // The calls made, in order ("list <query>", "start", "changes <token>", "download <id>",
  // "upload <name>", "delete <id>", "refresh").
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t count_calls(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) {
      return std::string_view(c).starts_with(prefix);
    }));
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // The files of the folder (held-back uploads included), by id.
  std::map<std::string, link::DriveFile> files() const {
    std::lock_guard lock(mu_);
    std::map<std::string, link::DriveFile> out;
    for (const auto& [id, f] : files_) out.emplace(id, f.meta);
    return out;
  }
  std::vector<std::string> ids_named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, f] : files_) {
      if (f.meta.name == name) out.push_back(id);
    }
    return out;
  }
  std::optional<std::string> content(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = files_.find(id);
    if (it == files_.end()) return std::nullopt;
    return it->second.content;
  }

  // ------------------------------------------------------------- DriveAppDataApi

  Result<link::DriveFileList, link::DriveError> list_app_data_files(
      const std::optional<std::string>& query, uint32_t page_size,
      const std::optional<std::string>& page_token) override {
    std::lock_guard lock(mu_);
    calls_.push_back("list " + query.value_or(""));
    if (auto failure = take_failure(Op::List)) return Err(*failure);
    const uint32_t size = std::clamp<uint32_t>(page_size, 1, 1000);
    if (endless_.contains(Op::List)) {
      link::DriveFileList page;
      page.next_page_token = "endless";
      return page;
    }
    auto name = name_filter(query);
    if (!name) return Err(http_failure(400));
    size_t start = 0;
    if (page_token) start = std::stoul(*page_token);
    std::vector<const Stored*> visible;
    for (const auto& [id, f] : files_) {
      if (hidden_.contains(id)) continue;
      if (!name->empty() && f.meta.name != *name) continue;
      visible.push_back(&f);
    }
    link::DriveFileList page;
    size_t i = start;
    for (; i < visible.size() && i < start + size; ++i) page.files.push_back(visible[i]->meta);
    if (i < visible.size()) page.next_page_token = std::to_string(i);
    return page;
  }

  Result<std::string, link::DriveError> start_page_token() override {
    std::lock_guard lock(mu_);
    calls_.push_back("start");
    if (auto failure = take_failure(Op::StartToken)) return Err(*failure);
    return std::to_string(changes_.size());
  }

  Result<link::DriveChangePage, link::DriveError> list_app_data_changes(
      const std::string& page_token, uint32_t page_size) override {
    std::lock_guard lock(mu_);
    calls_.push_back("changes " + page_token);
    if (auto failure = take_failure(Op::Changes)) return Err(*failure);
    if (endless_.contains(Op::Changes)) {
      link::DriveChangePage page;
      page.next_page_token = page_token;
      return page;
    }
    size_t start = 0;
    try {
      start = std::stoul(page_token);
    } catch (...) {
      return Err(http_failure(404));
    }
    if (start < expired_below_ || start > changes_.size()) return Err(http_failure(404));
    const uint32_t size = std::clamp<uint32_t>(page_size, 1, 1000);
    link::DriveChangePage page;
    size_t i = start;
    for (; i < changes_.size() && i < start + size; ++i) {
      link::DriveChange change;
      change.file_id = changes_[i].file_id;
      change.removed = changes_[i].removed;
      if (!change.removed) {
        auto it = files_.find(change.file_id);
        if (it == files_.end()) {
          change.removed = true;  // Drive reports a file deleted since as removed
        } else {
          change.file = it->second.meta;
        }
      }
      page.changes.push_back(std::move(change));
    }
    if (i < changes_.size()) {
      page.next_page_token = std::to_string(i);
    } else {
      page.new_start_page_token = std::to_string(changes_.size());
    }
    return page;
  }

  Result<std::string, link::DriveError> download_app_data_file(
      const std::string& file_id, std::optional<uint64_t> max_bytes) override {
    std::lock_guard lock(mu_);
    calls_.push_back("download " + file_id);
    if (auto failure = take_failure(Op::Download)) return Err(*failure);
    auto it = files_.find(file_id);
    if (it == files_.end()) return Err(http_failure(404));
    constexpr uint64_t kMedia = 16 * 1024 * 1024;
    const uint64_t limit = max_bytes && *max_bytes < kMedia ? *max_bytes : kMedia;
    if (it->second.content.size() > limit) {
      link::DriveError e;
      e.error_class = link::DriveErrorClass::InvalidData;
      e.message = fmt::format("Drive media payload exceeded {}-byte limit", limit);
      return Err(e);
    }
    return it->second.content;
  }

  Result<link::DriveFile, link::DriveError> upload_app_data_file(
      const std::string& name, const std::map<std::string, std::string>& app_properties,
      const std::string& content) override {
    std::lock_guard lock(mu_);
    calls_.push_back("upload " + name);
    if (auto failure = take_failure(Op::Upload)) return Err(*failure);
    std::string id = insert(name, content, app_properties, std::nullopt, std::nullopt, hold_back_);
    return files_.at(id).meta;
  }

  Result<void, link::DriveError> delete_app_data_file(const std::string& file_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("delete " + file_id);
    if (auto failure = take_failure(Op::Delete)) return Err(*failure);
    if (files_.erase(file_id) == 0) return Err(http_failure(404));
    if (hidden_.erase(file_id) == 0) changes_.push_back({file_id, true});
    return {};
  }

  Result<bool, link::DriveError> refresh_drive_access_token() override {
    std::lock_guard lock(mu_);
    calls_.push_back("refresh");
    if (auto failure = take_failure(Op::Refresh)) return Err(*failure);
    return refresh_answer_;
  }

 private:
  struct Stored {
    link::DriveFile meta;
    std::string content;
  };
  struct Change {
    std::string file_id;
    bool removed = false;
  };

  std::string insert(std::string name, std::string content,
                     std::map<std::string, std::string> app_properties,
                     std::optional<std::string> created_time, std::optional<std::string> id,
                     bool hidden) {
    ++created_;
    Stored f;
    f.meta.id = id ? *id : fmt::format("f{:08}", created_);
    f.meta.name = std::move(name);
    f.meta.app_properties = std::move(app_properties);
    f.meta.size = content.size();
    if (!created_time) {
      // One second apart, so later files are later.
      created_time = fmt::format("2026-01-01T{:02}:{:02}:{:02}.000Z", (created_ / 3600) % 24,
                                 (created_ / 60) % 60, created_ % 60);
    }
    if (!created_time->empty()) f.meta.created_time = *created_time;
    f.content = std::move(content);
    std::string file_id = f.meta.id;
    files_.insert_or_assign(file_id, std::move(f));
    if (hidden) {
      hidden_.insert(file_id);
    } else {
      changes_.push_back({file_id, false});
    }
    return file_id;
  }

  std::optional<link::DriveError> take_failure(Op op) {
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.empty()) return std::nullopt;
    link::DriveError e = it->second.front();
    it->second.pop_front();
    return e;
  }

  // The name a query asks for ("" for the whole folder); none for a query this folder does
  // not understand.
  static std::optional<std::string> name_filter(const std::optional<std::string>& query) {
    constexpr std::string_view kAll = "'appDataFolder' in parents and trashed = false";
    constexpr std::string_view kHead = "'appDataFolder' in parents and name = '";
    constexpr std::string_view kTail = "' and trashed = false";
    if (!query || *query == kAll) return std::string();
    std::string_view q = *query;
    if (!q.starts_with(kHead) || !q.ends_with(kTail)) return std::nullopt;
    std::string_view quoted = q.substr(kHead.size(), q.size() - kHead.size() - kTail.size());
    std::string name;
    for (size_t i = 0; i < quoted.size(); ++i) {
      char c = quoted[i];
      if (c == '\\') {
        if (i + 1 == quoted.size()) return std::nullopt;
        name.push_back(quoted[++i]);
      } else if (c == '\'') {
        return std::nullopt;  // an unescaped quote ends the string early
      } else {
        name.push_back(c);
      }
    }
    return name;
  }

  mutable std::mutex mu_;
  std::map<std::string, Stored> files_;
  std::set<std::string> hidden_;
  std::vector<Change> changes_;
  size_t expired_below_ = 0;
  std::map<Op, std::deque<link::DriveError>> failures_;
  std::set<Op> endless_;
  bool hold_back_ = false;
  bool refresh_answer_ = true;
  uint64_t created_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace kibo::test

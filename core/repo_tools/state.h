// The repository tools' state (the receipt signing key and the table of live diff reviews,
// under one lock) and the small argument, identifier and time helpers they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/receipt.h"

namespace kibo::core {

struct ReviewedPatch;  // one diff review, declared with the diff tool

// How long a review stays live, and how many reviews the table keeps at most.
inline constexpr uint64_t kReviewLifetimeSecs = 600;
inline constexpr size_t kMaxReviews = 128;

// Reviews by id. A record is never altered after insertion; each insert first drops the
// records older than the lifetime, then the oldest ones beyond the cap, so the table stays
// bounded however long the process runs.
template <typename Record>
class BasicReviewTable {
 public:
  explicit BasicReviewTable(size_t max_records = kMaxReviews) : max_records_(max_records) {}

  // Adds (or replaces) the record made at `created_at`; `now` is the clock's Unix seconds.
  void insert(std::string id, uint64_t created_at, std::shared_ptr<const Record> record,
              uint64_t now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const uint64_t age = now > it->second.created_at ? now - it->second.created_at : 0;
      it = age > kReviewLifetimeSecs ? entries_.erase(it) : std::next(it);
    }
    entries_.erase(id);
    while (!entries_.empty() && entries_.size() >= max_records_) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.created_at < oldest->second.created_at ||
            (it->second.created_at == oldest->second.created_at &&
             it->second.sequence < oldest->second.sequence)) {
          oldest = it;
        }
      }
      entries_.erase(oldest);
    }
    if (max_records_ == 0) return;
    entries_.emplace(std::move(id), Entry{created_at, next_sequence_++, std::move(record)});
  }

  // The record under this id, live or not (its users judge its age); null when absent.
  std::shared_ptr<const Record> find(std::string_view id) const {
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.record;
  }

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t created_at = 0;
    uint64_t sequence = 0;  // insertion order, for records made in the same second
    std::shared_ptr<const Record> record;
  };
  std::map<std::string, Entry, std::less<>> entries_;
  size_t max_records_;
  uint64_t next_sequence_ = 0;
};

using ReviewTable = BasicReviewTable<ReviewedPatch>;

// What the repository tools keep between calls: an Ed25519 key whose seed came from the system
// random source and was wiped once the key was built (each state signs with a key of its own),
// and the reviews. Made once at start-up by whoever runs the tools (the MCP server, the
// repository authority) and handed to them; safe to share between threads.
class RepoToolState {
 public:
  RepoToolState();
  RepoToolState(const RepoToolState&) = delete;
  RepoToolState& operator=(const RepoToolState&) = delete;

  // Adds (or replaces) the review made at `created_at`; `now` is the clock's Unix seconds.
  void insert_review(std::string id, uint64_t created_at,
                     std::shared_ptr<const ReviewedPatch> review, uint64_t now);
  // The review under this id, live or not; null when absent.
  std::shared_ptr<const ReviewedPatch> find_review(std::string_view id) const;
  // How many reviews the table holds.
  size_t review_count() const;

  // The receipt signing key, or why it could not be made (the random source failed).
  Result<const crypto::SigningKey*> signing_key() const;
  // A receipt over the payload, signed with this state's key.
  Result<crypto::SignedReceipt> sign(const json::Value& payload) const;

 private:
  // Set once by the constructor, read-only after.
  std::optional<crypto::SigningKey> key_;
  std::string key_error_;
  mutable std::mutex mutex_;
  ReviewTable reviews_;  // guarded by mutex_
};

// True only when the object's value under `key` is the JSON value true.
bool json_flag_true(const json::Object& object, std::string_view key);
// The same for a value that should be an object (any other value: false).
bool json_flag_true(const json::Value& object, std::string_view key);
// The negation for an optional value: a missing value counts as not true.
bool json_flag_not_true(const json::Value* value);

// The key's string, returned untrimmed, when it is not blank once white space is trimmed;
// else "missing required argument: " followed by the key.
Result<std::string> required_string_argument(const json::Value& arguments, std::string_view key);

// The prefix, "-" and a random version-4 UUID ("review-" + 36 characters); the error is the
// random source's.
Result<std::string> new_prefixed_id(std::string_view prefix);

// The clock's Unix time in whole seconds, 0 before 1970.
uint64_t unix_now_secs(const time::Clock& clock);

}  // namespace kibo::core

// What every link store shares: the record kinds with their folder and type names, the
// store error with its messages, and the read access that pair validation is given.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kibo::link {

// The 18 record kinds in their fixed order; the index is the kind's number.
enum class RecordKind : uint8_t {
  Devices,
  Links,
  Acks,
  Revocations,
  Capsules,
  CapsuleAcks,
  HealthChallenges,
  Health,
  RepositoryApprovalRequests,
  RepositoryApprovalDecisions,
  RepositoryApprovalSnapshots,
  RepositoryGrantIntents,
  RepositoryCancellationIntents,
  ReceiptKeys,
  Missions,
  MissionResults,
  RunnerBeats,
  MissionCancels,
};

inline constexpr size_t kRecordKindCount = 18;

// Every kind, in order.
const std::array<RecordKind, kRecordKindCount>& all_record_kinds();
// The store folder (and Drive `kind`) name: "devices", "capsule-acks", ...
std::string_view folder_name(RecordKind kind);
// The record type's name used in messages: "DeviceCard", "CapsuleAck", ...
std::string_view type_name(RecordKind kind);
// Kinds 8 to 12 (approval) and 14 to 17 (mission): the bounded kinds, whose write fails when
// the stored record cannot be read back.
bool is_approval_kind(RecordKind kind);
bool is_mission_kind(RecordKind kind);
inline bool is_bounded_kind(RecordKind kind) {
  return is_approval_kind(kind) || is_mission_kind(kind);
}

// The read bound of every record of every kind: a store never reads more than this and one
// byte, so that one huge file in a store cannot take a pass's memory or time.
inline constexpr size_t kBoundedPayloadLimit = 524'288;

// An I/O error carried by a store error: its kind and the message.
struct StoreIoError {
  enum class Kind : uint8_t { NotFound, InvalidInput, InvalidData, Other };
  Kind kind = Kind::Other;
  std::string message;
};

// A failed store operation. Callers act on `variant`; `message()` is the text passed on.
struct StoreError {
  enum class Variant : uint8_t {
    UnsafeRecordId,      // text: the id
    StaleGeneration,     // attempted, stored
    GenerationMismatch,  // attempted (supplied), stored (the payload's own)
    Io,                  // io
    NotMaterialized,     // text: the record's file path
    Transient,           // retry_after, text
    Unauthorized,        // text
  };
  Variant variant = Variant::Io;
  std::string text;
  uint64_t attempted = 0;
  uint64_t stored = 0;
  StoreIoError io;
  std::optional<std::chrono::milliseconds> retry_after;

  static StoreError unsafe_record_id(std::string id);
  static StoreError stale_generation(uint64_t attempted, uint64_t stored);
  static StoreError generation_mismatch(uint64_t supplied, uint64_t payload);
  static StoreError io_error(StoreIoError::Kind kind, std::string message);
  static StoreError not_materialized(std::string path);
  static StoreError transient(std::optional<std::chrono::milliseconds> retry_after,
                              std::string text);
  static StoreError unauthorized(std::string text);

  // "record id {} is not a safe path segment", "write rejected: generation {} is not greater
  // than the stored generation {}", ..., "store unauthorized: {}".
  std::string message() const;
};

// A store read skipped without an error line and retried by a later pass: Transient,
// NotMaterialized and Unauthorized only mean "not available yet".
bool is_silent_store_error(const StoreError& error);

// The record's bytes, none when the store has no such record, or the store's error.
using RecordRead = Result<std::optional<std::string>, StoreError>;

// The read access given to pair validation: a link store's read operation.
class RecordReader {
 public:
  virtual ~RecordReader() = default;
  virtual RecordRead read(RecordKind kind, std::string_view id) const = 0;
};

// ---------------------------------------------------------------- shared store rules

// Record ids are at most this many bytes.
inline constexpr size_t kMaxRecordIdBytes = 120;
// `list` answers at most this many ids; `list_page` at most kMaxPageLimit per page.
inline constexpr size_t kListLimit = 10'000;
inline constexpr size_t kMaxPageLimit = 1'024;

// A safe path segment: 1 to 120 bytes, not beginning with ".", without "/", "\" or NUL.
bool is_safe_record_id(std::string_view id);
// The record's own "generation" member: a non-negative integer fitting 64 bits in a JSON
// object; none for anything else (bytes that are not JSON included).
std::optional<uint64_t> payload_generation(std::string_view bytes);
// Missions, mission results and mission cancels are written once, at generation 1.
bool is_write_once_kind(RecordKind kind);
// The write-once rule, then the write bound of the mission kinds; an Io error of kind
// InvalidInput with the store's own text.
Result<void, StoreError> check_write_rules(RecordKind kind, uint64_t generation, size_t length);
// Generation rule 1 (every kind but devices): bytes whose own generation differs from the
// given one are refused with GenerationMismatch.
Result<void, StoreError> check_payload_generation(RecordKind kind, uint64_t generation,
                                                  std::string_view bytes);
// Generation rule 2 (every kind but devices): a stored record whose own generation is at
// least the given one refuses the write with StaleGeneration.
Result<void, StoreError> check_stored_generation(RecordKind kind, uint64_t generation,
                                                 std::string_view stored);
// The Io error of a record read longer than kBoundedPayloadLimit ("approval record exceeds
// bounded payload limit", "mission record exceeds ...", "Link record exceeds ..." with the
// type name of the other kinds).
StoreError read_bound_error(RecordKind kind);
// The page size a `list_page` limit stands for: 0 counts as 1, above 1,024 as 1,024.
size_t effective_page_limit(size_t limit);

// The answer of `list`: at most kListLimit ids, `truncated` when more exist.
struct ListedIds {
  std::vector<std::string> ids;
  bool truncated = false;
};

// One page of ids in ascending byte order; `next_cursor` (the page's last id) when more follow.
struct IdPage {
  std::vector<std::string> ids;
  std::optional<std::string> next_cursor;
};

// A folder of device-link records shared with the owner's phone. A record is addressed by its
// kind and id and carries a generation chosen by its writer. Every operation may be called
// from any thread, concurrently with the others.
class LinkStore : public RecordReader {
 public:
  // At most 10,000 ids of the kind, in no particular order.
  virtual Result<ListedIds, StoreError> list(RecordKind kind) const = 0;
  // The ids greater than the cursor (all without one), ascending, at most the effective limit.
  virtual Result<IdPage, StoreError> list_page(RecordKind kind,
                                               const std::optional<std::string>& cursor,
                                               size_t limit) const = 0;
  // The record's bytes, none when there is no such record (RecordReader::read).
  // Replaces the record when the write rules and the generation rules allow it.
  virtual Result<void, StoreError> write(RecordKind kind, std::string_view id,
                                         uint64_t generation, std::string_view bytes) const = 0;
  // Removes the record; an absent record succeeds.
  virtual Result<void, StoreError> remove(RecordKind kind, std::string_view id) const = 0;
  // True when the store removed a faulty copy of the record (a stuck upload, a duplicate).
  virtual Result<bool, StoreError> repair(RecordKind kind, std::string_view id) const = 0;
  // A store behind a network answers the link records as they are now, fetched before the
  // caller takes link-store.lock, so the pass under the lock waits on the network only to
  // write. It lives no longer than this store. None: the store itself serves a pass.
  virtual std::shared_ptr<const LinkStore> pass_snapshot() const { return nullptr; }
};

// Records held in memory, for tests and for checking readers without a store. Each read is
// logged so a test can tell which records were looked at.
class MemoryRecordReader final : public RecordReader {
 public:
  void put(RecordKind kind, std::string id, std::string bytes);
  // Later reads of this record answer `error`.
  void fail(RecordKind kind, std::string id, StoreError error);
  void remove(RecordKind kind, std::string_view id);

  RecordRead read(RecordKind kind, std::string_view id) const override;
  // The reads made so far, in order.
  std::vector<std::pair<RecordKind, std::string>> reads() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<RecordKind, std::string>, RecordRead> records_;
  mutable std::vector<std::pair<RecordKind, std::string>> reads_;
};

}  // namespace kibo::link

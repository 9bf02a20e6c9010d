/*
 * Maps record kinds to names, applies the write rules, and builds and words the store errors. A
 * store passes incoming bytes through check_write_rules and check_payload_generation, then gives
 * the bytes already stored to check_stored_generation; the first error ends the write. The kind
 * tests and the name table rest on the numeric order of RecordKind and must change with it. The
 * rule functions keep no state, while MemoryRecordReader guards its record map and read log with
 * one mutex.
 */
#include "link/drive_app_data.h"

#include <fmt/format.h>

#include "base/json.h"

namespace kibo::link {

namespace {

// Folder names go into stored file names and are searched to get the kind back, so each must be
// unique and free of dots. Type names serve the messages.
struct KindNames {
  std::string_view folder;
  std::string_view type;
};

// Rows are matched to kinds by position alone: row 5, "capsule-acks", is CapsuleAcks. A missing
// row would still compile and leave empty names at the end.
constexpr KindNames kKindNames[kRecordKindCount] = {
    {"devices", "DeviceCard"},
    {"links", "Link"},
    {"acks", "LinkAck"},
    {"revocations", "Revoke"},
    {"capsules", "ProviderCapsule"},
    {"capsule-acks", "CapsuleAck"},
    {"health-challenges", "HealthChallenge"},
    {"health", "HealthReceipt"},
    {"repository-approval-requests", "RepositoryApprovalRequest"},
    {"repository-approval-decisions", "RepositoryApprovalDecision"},
    {"repository-approval-snapshots", "RepositoryApprovalSnapshot"},
    {"repository-grant-intents", "RepositoryGrantIntent"},
    {"repository-cancellation-intents", "RepositoryCancellationIntent"},
    {"receipt-keys", "ReceiptKey"},
    {"missions", "Mission"},
    {"mission-results", "MissionResult"},
    {"runner-beats", "RunnerBeat"},
    {"mission-cancels", "MissionCancel"},
};

}  // namespace

const std::array<RecordKind, kRecordKindCount>& all_record_kinds() {
  // Filled once on the first call, which the language makes thread-safe. The cast needs the
  // enumerators to run from 0 to 17 without gaps.
  static const auto kinds = [] {
    std::array<RecordKind, kRecordKindCount> out{};
    for (size_t i = 0; i < kRecordKindCount; ++i) out[i] = static_cast<RecordKind>(i);
    return out;
  }();
  return kinds;
}

std::string_view folder_name(RecordKind kind) {
  return kKindNames[static_cast<size_t>(kind)].folder;
}

std::string_view type_name(RecordKind kind) { return kKindNames[static_cast<size_t>(kind)].type; }

bool is_approval_kind(RecordKind kind) {
  // ReceiptKeys, number 13, lies between the approval and mission ranges and belongs to neither.
  return kind >= RecordKind::RepositoryApprovalRequests &&
         kind <= RecordKind::RepositoryCancellationIntents;
}

// Open at the top: a kind added after MissionCancels would count as a mission kind and get the
// mission write bound.
bool is_mission_kind(RecordKind kind) { return kind >= RecordKind::Missions; }

StoreError StoreError::unsafe_record_id(std::string id) {
  StoreError e;
  e.variant = Variant::UnsafeRecordId;
  e.text = std::move(id);
  return e;
}

StoreError StoreError::stale_generation(uint64_t attempted, uint64_t stored) {
  StoreError e;
  e.variant = Variant::StaleGeneration;
  e.attempted = attempted;
  e.stored = stored;
  return e;
}

StoreError StoreError::generation_mismatch(uint64_t supplied, uint64_t payload) {
  StoreError e;
  e.variant = Variant::GenerationMismatch;
  e.attempted = supplied;
  e.stored = payload;
  return e;
}

StoreError StoreError::io_error(StoreIoError::Kind kind, std::string message) {
  StoreError e;
  e.variant = Variant::Io;
  // The words go into io.message and text stays empty, which is why message() reads a different
  // field for this variant.
  e.io = StoreIoError{kind, std::move(message)};
  return e;
}

StoreError StoreError::not_materialized(std::string path) {
  StoreError e;
  e.variant = Variant::NotMaterialized;
  e.text = std::move(path);
  return e;
}

StoreError StoreError::transient(std::optional<std::chrono::milliseconds> retry_after,
                                 std::string text) {
  StoreError e;
  e.variant = Variant::Transient;
  e.retry_after = retry_after;
  e.text = std::move(text);
  return e;
}

StoreError StoreError::unauthorized(std::string text) {
  StoreError e;
  e.variant = Variant::Unauthorized;
  e.text = std::move(text);
  return e;
}

std::string StoreError::message() const {
  switch (variant) {
    case Variant::UnsafeRecordId:
      return fmt::format("record id {} is not a safe path segment", text);
    case Variant::StaleGeneration:
      return fmt::format(
          "write rejected: generation {} is not greater than the stored generation {}",
          attempted, stored);
    case Variant::GenerationMismatch:
      return fmt::format(
          "write rejected: caller-supplied generation {} does not match the payload's own "
          "generation field {}",
          attempted, stored);
    case Variant::Io: return fmt::format("io error: {}", io.message);
    case Variant::NotMaterialized:
      return fmt::format(
          "record at {} is not yet materialized (iCloud placeholder) -- request "
          "materialization and retry",
          text);
    case Variant::Transient: return fmt::format("transient store error: {}", text);
    case Variant::Unauthorized: return fmt::format("store unauthorized: {}", text);
  }
  return {};
}

bool is_silent_store_error(const StoreError& error) {
  return error.variant == StoreError::Variant::Transient ||
         error.variant == StoreError::Variant::NotMaterialized ||
         error.variant == StoreError::Variant::Unauthorized;
}

bool is_safe_record_id(std::string_view id) {
  // The empty test comes first because front() on an empty view is undefined.
  if (id.empty() || id.size() > kMaxRecordIdBytes || id.front() == '.') return false;
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // the NUL. An inner dot is allowed, so "a.b" passes and ".b" does not.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<uint64_t> payload_generation(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json::Value* generation = parsed->find("generation");
  if (generation == nullptr || !generation->is_integer()) return std::nullopt;
  return generation->get_u64();
}

bool is_write_once_kind(RecordKind kind) {
  return kind == RecordKind::Missions || kind == RecordKind::MissionResults ||
         kind == RecordKind::MissionCancels;
}

Result<void, StoreError> check_write_rules(RecordKind kind, uint64_t generation, size_t length) {
  // Tested before the size, so an oversized mission at generation 2 is refused for its generation.
  // Runner beats are mission kinds but may go past generation 1.
  if (is_write_once_kind(kind) && generation != 1) {
    return Err(StoreError::io_error(
        StoreIoError::Kind::InvalidInput,
        fmt::format("{} records are write-once at generation 1; generation {} refused",
                    type_name(kind), generation)));
  }
  if (is_mission_kind(kind) && length > kBoundedPayloadLimit) {
    return Err(StoreError::io_error(
        StoreIoError::Kind::InvalidInput,
        fmt::format("mission record of {} bytes exceeds the bounded payload limit of {}", length,
                    kBoundedPayloadLimit)));
  }
  return {};
}

Result<void, StoreError> check_payload_generation(RecordKind kind, uint64_t generation,
                                                  std::string_view bytes) {
  if (kind == RecordKind::Devices) return {};
  auto own = payload_generation(bytes);
  // Bytes without a readable generation pass, as there is nothing to compare.
  if (own && *own != generation) return Err(StoreError::generation_mismatch(generation, *own));
  return {};
}

Result<void, StoreError> check_stored_generation(RecordKind kind, uint64_t generation,
                                                 std::string_view stored) {
  if (kind == RecordKind::Devices) return {};
  auto own = payload_generation(stored);
  // Equality refuses too: over a stored generation 5, a write at 5 fails and one at 6 passes. For
  // a write-once record that carries its generation, this is what stops a second write at 1.
  if (own && *own >= generation) return Err(StoreError::stale_generation(generation, *own));
  return {};
}

StoreError read_bound_error(RecordKind kind) {
  const std::string_view record = is_approval_kind(kind)  ? std::string_view("approval")
                                  : is_mission_kind(kind) ? std::string_view("mission")
                                                          : type_name(kind);
  return StoreError::io_error(StoreIoError::Kind::InvalidData,
                              fmt::format("{} record exceeds bounded payload limit", record));
}

size_t effective_page_limit(size_t limit) {
  // A page of zero would leave page_of with an empty page after its pop_back, and so with no last
  // id to use as the cursor.
  if (limit == 0) return 1;
  return limit > kMaxPageLimit ? kMaxPageLimit : limit;
}

void MemoryRecordReader::put(RecordKind kind, std::string id, std::string bytes) {
  std::lock_guard lock(mu_);
  records_.insert_or_assign({kind, std::move(id)},
                            RecordRead(std::optional<std::string>(std::move(bytes))));
}

void MemoryRecordReader::fail(RecordKind kind, std::string id, StoreError error) {
  std::lock_guard lock(mu_);
  // Takes the place of bytes put earlier, and a later put or remove ends the failure.
  records_.insert_or_assign({kind, std::move(id)}, RecordRead(err(std::move(error))));
}

void MemoryRecordReader::remove(RecordKind kind, std::string_view id) {
  std::lock_guard lock(mu_);
  records_.erase({kind, std::string(id)});
}

RecordRead MemoryRecordReader::read(RecordKind kind, std::string_view id) const {
  std::lock_guard lock(mu_);
  // Logged before the lookup, so reads that find nothing or answer an error are in the log too.
  reads_.emplace_back(kind, std::string(id));
  auto it = records_.find({kind, std::string(id)});
  if (it == records_.end()) return std::optional<std::string>();
  return it->second;
}

std::vector<std::pair<RecordKind, std::string>> MemoryRecordReader::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace kibo::link

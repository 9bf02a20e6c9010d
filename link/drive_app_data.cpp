#include "link/drive_app_data.h"

#include <fmt/format.h>

namespace kibo::link {

namespace {

struct KindNames {
  std::string_view folder;
  std::string_view type;
};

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
  return kind >= RecordKind::RepositoryApprovalRequests &&
         kind <= RecordKind::RepositoryCancellationIntents;
}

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

void MemoryRecordReader::put(RecordKind kind, std::string id, std::string bytes) {
  std::lock_guard lock(mu_);
  records_.insert_or_assign({kind, std::move(id)},
                            RecordRead(std::optional<std::string>(std::move(bytes))));
}

void MemoryRecordReader::fail(RecordKind kind, std::string id, StoreError error) {
  std::lock_guard lock(mu_);
  records_.insert_or_assign({kind, std::move(id)}, RecordRead(err(std::move(error))));
}

void MemoryRecordReader::remove(RecordKind kind, std::string_view id) {
  std::lock_guard lock(mu_);
  records_.erase({kind, std::string(id)});
}

RecordRead MemoryRecordReader::read(RecordKind kind, std::string_view id) const {
  std::lock_guard lock(mu_);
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

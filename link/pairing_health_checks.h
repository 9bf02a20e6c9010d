// The pairing health records: the phone's signed challenge and this Mac's signed receipt,
// their field rules, their JSON forms and the texts their signatures cover.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "link/records.h"

namespace kibo::link {

inline constexpr std::string_view kHealthSchema = "vorn.pairing_health/1";
inline constexpr uint64_t kMaxHealthBudgetMs = 10'000;

enum class CapsuleState : uint8_t { Applied, Missing, Invalid, Stale };
enum class HealthConnection : uint8_t { NotRun, Ok, Rejected, Timeout, TransportError, NoUsableKey };

// "applied", ...; "not_run", "ok", "rejected", "timeout", "transport_error", "no_usable_key".
std::string_view capsule_state_name(CapsuleState state);
std::string_view health_connection_name(HealthConnection connection);
// "not_run" and "ok" are not failures.
bool is_failed_connection(HealthConnection connection);

struct HealthChallenge {
  std::string schema;
  std::string challenge_id;
  std::string pair_id;
  std::string app_id;
  std::string runner_id;
  std::string identity_epoch;
  std::string key_generation;
  std::string manifest_digest;
  std::string provider_id;
  uint64_t generation = 0;
  uint64_t issued_at = 0;
  uint64_t expires_at = 0;
  uint64_t budget_ms = 0;
  Bytes sig;
};

struct HealthReceipt {
  std::string schema;
  std::string challenge_id;
  std::string pair_id;
  std::string app_id;
  std::string runner_id;
  std::string identity_epoch;
  std::string key_generation;
  std::string manifest_digest;
  std::string provider_id;
  uint64_t generation = 0;
  CapsuleState capsule = CapsuleState::Missing;
  HealthConnection connection = HealthConnection::NotRun;
  std::optional<std::string> probe_id;
  std::optional<std::string> error_class;
  uint64_t duration_ms = 0;
  uint64_t checked_at = 0;
  Bytes sig;
};

struct HealthError {
  enum class Kind : uint8_t { Field, Mismatch };
  Kind kind = Kind::Field;
  std::string message_text;  // Field
  std::string field;
  // "invalid health field {field}: {message}", "health receipt does not match the challenge: {field}".
  std::string message() const;
  bool operator==(const HealthError&) const = default;
};

using HealthCheck = Result<void, HealthError>;

// Every member required, none unknown or repeated.
Result<HealthChallenge> read_health_challenge(std::string_view json);
Result<HealthReceipt> read_health_receipt(std::string_view json);
// Compact JSON in table order.
std::string write_health_challenge(const HealthChallenge& challenge);
std::string write_health_receipt(const HealthReceipt& receipt);

HealthCheck check_health_identifier(std::string_view field, std::string_view value);
HealthCheck check_hex32(std::string_view field, std::string_view value);
HealthCheck check_decimal_u64(std::string_view field, std::string_view value);
// The eight identifier fields in record order; the first failure.
HealthCheck check_health_ids(std::string_view challenge_id, std::string_view pair_id,
                             std::string_view app_id, std::string_view runner_id,
                             std::string_view identity_epoch, std::string_view key_generation,
                             std::string_view manifest_digest, std::string_view provider_id);
HealthCheck validate_health_challenge(const HealthChallenge& challenge);
// The receipt's own rules and its agreement with the challenge it answers.
HealthCheck validate_health_receipt(const HealthReceipt& receipt, const HealthChallenge& challenge);

// The 15 and 18 lines the signatures cover.
std::string health_challenge_signing_payload(const HealthChallenge& challenge);
std::string health_receipt_signing_payload(const HealthReceipt& receipt);

}  // namespace kibo::link

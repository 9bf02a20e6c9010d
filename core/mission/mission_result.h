// The result envelope "vorn.result/1" with its accounting, coding-gate, change-set and
// knowability records; its three text forms (compact, indented, JSON value), its strict
// reader, the result builders and the result digest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "base/version.h"
#include "core/mission/mission.h"

namespace kibo::core {

inline constexpr std::string_view kResultSchema = "vorn.result/1";
// The runner's version text in every `runner` block.
inline const std::string_view kRunnerVersion = kVersion;

enum class ResultStatus : uint8_t { Ok, Error, Partial };
enum class AgentVerdict : uint8_t { ModelOk, Substituted, Degraded, Floor, Error };
enum class RecoveryKind : uint8_t { TokenRaised, Reframed, Split, ProviderSwitched, ComposeReserved };
enum class CodingVerdict : uint8_t { ModelOk, Error, Degraded };
enum class GateKind : uint8_t { Build, Test, Lint, TypeCheck, Logic };
enum class ProbeKind : uint8_t { TruthTable, SourceCheck, Execution, FloorAudit, Measurement };
enum class ClaimSource : uint8_t { Contract, Run };
enum class Barrier : uint8_t { NeedsUser, NeedsWorld };

// The wire texts ("ok", "MODEL_OK", "token_raised", ...).
std::string_view to_text(ResultStatus v);
std::string_view to_text(AgentVerdict v);
std::string_view to_text(RecoveryKind v);
std::string_view to_text(CodingVerdict v);
std::string_view to_text(GateKind v);
std::string_view to_text(ProbeKind v);
std::string_view to_text(ClaimSource v);
std::string_view to_text(Barrier v);

struct ModelCalls {
  uint32_t attempted = 0;
  uint32_t succeeded = 0;
  uint32_t failed = 0;
  bool operator==(const ModelCalls&) const = default;
};

struct ExecutionFallback {
  std::string phase;
  std::string step;
  std::string reason;
  bool operator==(const ExecutionFallback&) const = default;
};

struct ExecutionRecovery {
  RecoveryKind kind = RecoveryKind::TokenRaised;
  std::string detail;
  bool operator==(const ExecutionRecovery&) const = default;
};

struct ExecutionVerification {
  std::string method;
  bool template_fingerprint_match = false;
  double topic_token_overlap = 0.0;  // non-finite values are written (and read back) as null
  bool operator==(const ExecutionVerification& o) const;  // NaN equals NaN here
};

struct ModelResolution {
  std::string requested;
  std::string resolved_id;
  std::string catalog_fetched_at;
  std::string catalog_freshness;
  bool operator==(const ModelResolution&) const = default;
};

struct ExecutionInfo {
  std::optional<std::string> requested_provider;
  std::optional<std::string> requested_model;
  std::string requested_mode;
  std::string key_source;
  uint64_t duration_ms = 0;
  ModelCalls model_calls;
  uint32_t fallback_count = 0;
  std::vector<ExecutionFallback> fallbacks;
  uint32_t retry_count = 0;
  uint32_t transport_failure_count = 0;
  uint32_t parse_failure_count = 0;
  uint32_t exhausted_retry_count = 0;
  uint32_t provider_switch_count = 0;
  bool degraded = false;
  bool verified_model_driven = false;
  ExecutionVerification verification;
  std::optional<ModelResolution> model_resolution;
  bool substituted = false;
  std::vector<ExecutionRecovery> recovery_events;
  std::optional<std::string> routed_to;
  std::optional<RouteProvenance> routing;
  bool operator==(const ExecutionInfo&) const = default;
};

struct RunnerInfo {
  std::string version;
  std::string engine;
  std::optional<ExecutionInfo> execution;
  bool operator==(const RunnerInfo&) const = default;
};

struct Settled {
  std::string claim;
  ProbeKind probe = ProbeKind::TruthTable;
  std::string verdict;
  std::string referent;
  bool operator==(const Settled&) const = default;
};

struct Open {
  std::string claim;
  ProbeKind probe = ProbeKind::TruthTable;
  ClaimSource source = ClaimSource::Contract;
  bool operator==(const Open&) const = default;
};

struct Unknowable {
  std::string claim;
  Barrier barrier = Barrier::NeedsUser;
  bool operator==(const Unknowable&) const = default;
};

struct Knowability {
  std::vector<Settled> settled;
  std::vector<Open> open;
  std::vector<Unknowable> unknowable;
  bool operator==(const Knowability&) const = default;
};

struct GateReceipt {
  GateKind kind = GateKind::Build;
  bool passed = false;
  std::string label;  // "GATE-UNAVAILABLE" for a gate that could not run
  std::optional<std::string> detail;
  std::vector<std::string> argv;
  std::optional<int32_t> exit_code;
  bool operator==(const GateReceipt&) const = default;
};

struct CodingMissionResult {
  CodingVerdict verdict = CodingVerdict::ModelOk;
  std::string summary;
  std::vector<GateReceipt> gate_receipts;
  std::vector<std::string> warnings;
  Knowability knowability;
  bool operator==(const CodingMissionResult&) const = default;
};

struct ChangeSetReceipt {
  bool attempted = false;
  bool applied = false;
  std::vector<std::string> argv;
  std::optional<int32_t> exit_code;
  std::string output_tail;
  std::vector<std::string> files;
  std::optional<std::string> unified_diff;
  std::optional<std::string> refusal;
  bool operator==(const ChangeSetReceipt&) const = default;
};

// The engine's outcome record "vorn.outcome/2" (the engine's `VornOutcomeV2`), carried as
// the JSON value the engine built, in its own member order.
using OutcomeValue = json::Value;

struct ResultEnvelope {
  std::string schema;
  std::string mission_id;
  ResultStatus status = ResultStatus::Ok;
  AgentVerdict agent_verdict = AgentVerdict::Floor;
  std::string produced_at;
  RunnerInfo runner;
  std::optional<json::Value> output;  // never holds the JSON null (that reads as absent)
  std::optional<std::string> error;
  std::optional<std::string> signature;
  std::optional<CodingMissionResult> coding_gates;
  std::optional<ChangeSetReceipt> coding_change_set;
  std::optional<OutcomeValue> outcome_v2;
  bool operator==(const ResultEnvelope&) const = default;
};

// ---------------------------------------------------------------- writing

// A byte sink for the compact text; returns false when it could not take the bytes.
using ByteSink = std::function<bool(std::string_view bytes)>;

// The compact text (the digest input) into the sink; fails only when the sink fails.
Status write_result_envelope_json(const ResultEnvelope& envelope, const ByteSink& sink);
std::string result_envelope_compact(const ResultEnvelope& envelope);
// The indented text of `<id>.result.json` (two spaces, no final line feed).
Result<std::string> render_result_envelope_pretty(const ResultEnvelope& envelope);
// The envelope as a JSON value whose objects keep their keys in ascending byte order; a NaN
// or infinite number is null there, as in the texts.
Result<json::Value> serialize_result_envelope_value(const ResultEnvelope& envelope);

// ---------------------------------------------------------------- reading

// Place of a member key among the twelve, or nothing for a key to skip.
std::optional<size_t> result_envelope_field_index(std::string_view key);
// Reads a result envelope's `outcome_v2` (when not null) from the cursor into the value the
// envelope keeps. The engine's strict reader (core/engine/outcome_record.h) makes a malformed
// outcome fail the envelope read.
using OutcomeReader =
    std::function<Result<void, json::ParseError>(json::Cursor& c, OutcomeValue& out)>;
// The reader that takes any JSON value as the outcome.
Result<void, json::ParseError> read_any_outcome(json::Cursor& c, OutcomeValue& out);

// Reads the compact or indented text, the outcome through `read_outcome`; errors carry
// " at line L column C". The engine offers the program's reading with its strict reader.
Result<ResultEnvelope> parse_result_envelope(std::string_view text,
                                             const OutcomeReader& read_outcome);
// Readers of the sub-records from a whole JSON text (the same rules as inside an envelope).
Result<ExecutionInfo> parse_execution_info(std::string_view text);
Result<CodingMissionResult> parse_coding_mission_result(std::string_view text);
Result<ChangeSetReceipt> parse_change_set_receipt(std::string_view text);
Result<Knowability> parse_knowability(std::string_view text);
Result<GateReceipt> parse_gate_receipt(std::string_view text);

// Sub-record writers as JSON values in declared order (used by tests and other records).
json::Value execution_info_value(const ExecutionInfo& info);
json::Value coding_mission_result_value(const CodingMissionResult& gates);
json::Value change_set_receipt_value(const ChangeSetReceipt& receipt);
json::Value knowability_value(const Knowability& knowability);

// ---------------------------------------------------------------- building

// The envelopes are put together here from an outcome record the caller derived: the engine's
// builders (core/engine/outcome_derivation.h) derive it from the execution accounting and are
// the ones the program uses.

RunnerInfo make_runner_info(std::string_view engine, std::optional<ExecutionInfo> execution);
// The builders stamp `produced_at` with the clock's now.
// A run that produced output: status "ok", the verdict from the outcome record (FLOOR when
// there is none).
ResultEnvelope build_result_envelope(const time::Clock& clock, std::string mission_id,
                                     std::string_view engine, std::optional<json::Value> output,
                                     std::optional<ExecutionInfo> execution,
                                     std::optional<OutcomeValue> outcome);
// A run that failed: status "error", verdict "ERROR", the error text.
ResultEnvelope error_result_envelope(const time::Clock& clock, std::string mission_id,
                                     std::string_view engine, std::string error,
                                     std::optional<ExecutionInfo> execution,
                                     std::optional<OutcomeValue> outcome);
// The execution accounting of a mission refused or stopped before any model call.
ExecutionInfo not_run_execution(const MissionEnvelope& mission, std::string_view key_source);

// Lowercase hex SHA-256 of the compact text.
Result<std::string> result_digest(const ResultEnvelope& envelope);

// ---------------------------------------------------------------- pairing refusal code

enum class PairingRefusalCode : uint8_t { CannotUnseal, WrongPairing, Unusable, AlreadyPaired };
std::string_view to_text(PairingRefusalCode code);
// Reads the code from a JSON value (a string with one of the four texts, exactly).
Result<PairingRefusalCode> read_pairing_refusal_code(const json::Value& value);

}  // namespace kibo::core

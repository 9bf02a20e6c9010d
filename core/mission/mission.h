// The mission envelope "vorn.mission/1": its records, reader and writers, validation, the
// signing text shared with the phone, the keyed-BLAKE3 signature and the mission digest.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/providers/key_destination.h"
#include "core/providers/provider_table.h"

namespace kibo::core {

inline constexpr std::string_view kMissionSchema = "vorn.mission/1";
inline constexpr std::string_view kRepoTestRequestSchema = "vorn.repo_test_request/1";

// Records spell an `ApiStyle` `open_ai_chat`, ...; settings, capsules and the signing text
// spell it `openai_chat`, ...
std::string_view api_style_record_name(ApiStyle style);   // "open_ai_chat"
std::string_view api_style_setting_name(ApiStyle style);  // "openai_chat"

struct RouteProvenance {
  std::string chosen_route;
  std::string mechanism;
  std::string runner_health_at_choice;
  bool operator==(const RouteProvenance&) const = default;
};

struct Constraints {
  std::optional<uint32_t> max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  bool strict = false;
  std::vector<std::string> tools;
  std::optional<std::string> execution_host;
  std::optional<std::map<std::string, std::string>> custom_headers;  // ordered by key
  bool operator==(const Constraints&) const = default;
};

struct OutputSelectorSpec {
  std::string kind = "full_artifact";
  std::optional<std::string> section;
  bool operator==(const OutputSelectorSpec&) const = default;
};

struct SeedFromSpec {
  std::string mission_id;
  OutputSelectorSpec take;
  bool operator==(const SeedFromSpec&) const = default;
};

struct ControlOverlaySpec {
  std::string attack_profile = "balanced";
  bool auto_revision = false;
  bool operator==(const ControlOverlaySpec&) const = default;
};

struct ProcessConfigSpec {
  uint8_t depth = 0;
  std::optional<std::string> binding;
  std::optional<SeedFromSpec> seed_from;
  std::optional<ControlOverlaySpec> controls;
  bool operator==(const ProcessConfigSpec&) const = default;
};

struct RepoIdentity {
  std::string root;
  std::optional<std::string> branch;
  bool operator==(const RepoIdentity&) const = default;
};

struct RepoToolRequest {
  std::string schema;
  std::string tool;
  std::string repository_identity;
  std::string repository_root;
  json::Value normalized_arguments;
  std::string consent_token;
  std::string session_id;
  std::string run_id;
  std::string call_id;
  std::string requested_scope;
  json::Value consent;  // null when missing
  json::Value runner_binding;
  bool operator==(const RepoToolRequest&) const = default;
};

struct MissionSpec {
  std::string topic;
  std::optional<std::string> project_type;
  std::string context;
  std::optional<std::string> mode;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<Constraints> constraints;
  std::optional<ProcessConfigSpec> process;
  std::vector<std::string> consent;
  std::optional<RepoIdentity> repo;
  std::optional<RepoToolRequest> repo_tool;
  std::string use_case = "research";
  std::optional<std::string> routed_to;
  std::optional<RouteProvenance> routing;
  bool operator==(const MissionSpec&) const = default;
};

struct ReturnChannel {
  std::string channel;
  std::string address;
  bool operator==(const ReturnChannel&) const = default;
};

struct SealedMissionKey {
  std::string provider;
  std::string capsule_json;
  std::string sealed_at;
  KeyDestination destination;
  bool operator==(const SealedMissionKey&) const = default;
};

struct MissionEnvelope {
  std::string schema;
  std::string mission_id;
  std::string created_at;
  std::optional<std::string> origin_device;
  std::optional<std::string> signature;  // standard base64 of the 32-byte signature
  std::optional<std::string> target_pairing_id;
  MissionSpec spec;
  std::optional<ReturnChannel> return_channel;  // member `return`
  std::optional<SealedMissionKey> sealed_key;
  bool operator==(const MissionEnvelope&) const = default;
};

// ---------------------------------------------------------------- reading and writing

// Reads one envelope (nothing but white space may follow) without validating it. Errors are
// the reader's texts with " at line L column C".
Result<MissionEnvelope> read_mission_envelope(std::string_view text);
// Reads and validates: the reader's text or the validation message.
Result<MissionEnvelope> parse_mission_envelope(std::string_view text);

// The envelope as a JSON value with members in declared order (free JSON values sorted).
json::Value mission_envelope_value(const MissionEnvelope& envelope);
// Indented text (two spaces, no final line feed): the queue-folder form.
std::string serialize_mission_envelope(const MissionEnvelope& envelope);
// Compact text: the input of the mission digest.
std::string mission_envelope_compact(const MissionEnvelope& envelope);
std::string process_config_compact(const ProcessConfigSpec& process);
std::string repo_tool_request_compact(const RepoToolRequest& request);
// The value of a `routing` member, shared with the result writer.
json::Value route_provenance_value(const RouteProvenance& routing);

// ---------------------------------------------------------------- validation

struct MissionValidationError {
  enum class Kind : uint8_t {
    WrongSchema,
    EmptyMissionId,
    UnsafeMissionId,      // `value` names the field: "mission_id" or "seed_from.mission_id"
    DotMissionId,         // likewise
    InvalidPairingId,
    EmptyTopic,
    UnknownProjectType,
    UnknownMode,
    InvalidProcessDepth,
    UnknownProcessBinding,
    EmptySeedMissionId,
    EmptyRepoRoot,
    InvalidRepoField,
    EmptyRoutingField,
    InvalidRepoTool,
  };
  Kind kind;
  // The payload: the given schema, project type, mode or binding, the repository message,
  // the routing key, the repository-tool reason or the field of an unsafe mission id.
  std::string value;
  uint8_t depth = 0;  // InvalidProcessDepth
  std::string message() const;
};

// Nothing, or the first failed check.
std::optional<MissionValidationError> validate_mission_envelope(const MissionEnvelope& envelope);
// Nothing, or the message of the first failure of a repository root and optional branch.
std::optional<std::string> validate_repo_identity(std::string_view root,
                                                  const std::optional<std::string>& branch);
// Refuses a newline or "|" (they would forge a signing-text line), then control characters.
std::optional<std::string> check_preimage_text(std::string_view value, std::string_view label);
// The mission's mode when it is one of the four modes, else "balanced".
std::string effective_mission_mode(const MissionEnvelope& envelope);

// ---------------------------------------------------------------- signature and digest

using PairKey = std::array<uint8_t, 32>;

// The line-oriented text that the phone and this Mac sign.
std::string mission_signing_text(const MissionEnvelope& envelope);
// Standard base64 of the keyed BLAKE3 of the signing text under the pair key.
std::string mission_signature(const PairKey& key, const MissionEnvelope& envelope);
// Sets `signature` to mission_signature().
void sign_mission_envelope(const PairKey& key, MissionEnvelope& envelope);
// True only when `signature` decodes (strict base64) to the 32-byte signature of the text.
bool verify_mission_signature(const PairKey& key, const MissionEnvelope& envelope);
// Lowercase hex SHA-256 of the envelope's compact text.
std::string mission_digest(const MissionEnvelope& envelope);

}  // namespace kibo::core

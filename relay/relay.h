// The desktop-control relay: the owner's Corvane claim (backend address and bearer token), the
// capability pack that travels with every call and decides locally which tools may run, and
// the relay that checks one call against the pack and sends it to the backend as a JSON-RPC
// `tools/call`.
#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/context.h"

namespace kibo::relay {

// ---------------------------------------------------------------- claim

inline constexpr const char* kCorvaneClaimVariable = "KIBO_CORVANE_CLAIM";
inline constexpr std::string_view kCorvaneClaimFileName = "corvane_claim.json";

// The owner's claim on a Corvane backend.
struct CorvaneClaim {
  std::string backend_url;
  std::string jwt;                           // the bearer token of every call
  std::optional<int64_t> minted_at_ms;       // carried, not used
  std::optional<std::string> refresh_token;  // carried, not used (no automatic refresh)
  bool operator==(const CorvaneClaim&) const = default;
};

// One JSON object: `backend_url` and `jwt` required, other members ignored, a repeated member
// refused. The error names the position, never the content.
Result<CorvaneClaim, std::string> parse_corvane_claim(std::string_view text);
// Compact: backend_url, jwt, then minted_at_ms and refresh_token only when present.
std::string write_corvane_claim(const CorvaneClaim& claim);

// The first claim found in: the environment variable (a value that does not parse is reported
// on `warnings` and skipped), corvane_claim.json in the configuration folder, then
// keys/corvane_claim.json under the mission folder, which is copied owner-only into the
// configuration folder. Never fails.
std::optional<CorvaneClaim> load_corvane_claim(const platform::Context& context,
                                               std::ostream& warnings = std::cerr);

// ---------------------------------------------------------------- capability pack

enum class ExecutionHost : uint8_t { Auto, Local, Corvane };

struct PackPolicy {
  std::vector<std::string> deny_paths;
  bool spell_first = false;
};

struct VornCapabilityPack {
  std::string schema = "vorn.capability_pack/1";
  std::string persona_ref = "VornP0SystemPrompt";
  std::vector<std::string> enabled_tools;
  std::optional<std::array<uint8_t, 16>> mission_id;
  std::vector<std::string> consent;  // "corvane_mutate" lets mutating tools run unattended
  ExecutionHost execution_host = ExecutionHost::Auto;
  PackPolicy policy;
  std::optional<uint8_t> corvane_capability_bits;
};

// The pack as a JSON object (keys sorted when written); absent options left out.
json::Value capability_pack_to_json(const VornCapabilityPack& pack);

// The built-in pack with these tools: no mission, no consent, host "auto", no capability bits.
VornCapabilityPack default_capability_pack(std::vector<std::string> enabled_tools);
// default_capability_pack of tri_lens, receipt_gen, repo_read, diff_apply, test_run.
VornCapabilityPack default_pack_with_tools();

// What the relay knows of one desktop-control tool.
struct CorvaneToolRule {
  std::optional<uint8_t> bit;  // none: no bit check
  bool mutating = false;
};
// The rule of a `pelk_corvane_` tool; an unknown name of the family needs bit 4.
CorvaneToolRule corvane_tool_rule(std::string_view tool);

// ---------------------------------------------------------------- relay

// The largest backend answer read; more is refused as a transport error.
inline constexpr size_t kMaxBackendAnswerBytes = size_t{4} << 20;

struct RelayError {
  enum class Kind : uint8_t { NoClaim, Policy, Http, JsonRpc, Transport };
  Kind kind = Kind::Transport;
  std::string message;  // Policy, Http, Transport: the detail
  json::Value error;    // JsonRpc: the backend's `error` member

  // "no Corvane claim configured", "policy: {}", "HTTP error: {}", "JSON-RPC error: {}",
  // "corvane http client: {}".
  std::string text() const;
};

struct RelayOutcome {
  std::string tool;
  std::string status;
  std::string input_digest;  // SHA-256 of the forwarded arguments, 64 hex digits
  json::Value structured;
  bool quarantine = false;
};

// One call's relay: the claim (absent is refused by the call), the pack and the program's
// HTTP sender.
struct CorvaneRelay {
  std::optional<CorvaneClaim> claim;
  VornCapabilityPack pack;
  std::shared_ptr<platform::HttpSender> http;
};

// A transport error when the context has no HTTP sender.
Result<CorvaneRelay, RelayError> new_corvane_relay(const platform::Context& context,
                                                   std::optional<CorvaneClaim> claim,
                                                   VornCapabilityPack pack);

// Checks the call against the pack (all before any traffic), then POSTs it to
// <backend_url>/mcp with the bearer token, following no redirect, and reads the answer.
Result<RelayOutcome, RelayError> relay_corvane_tool(const CorvaneRelay& relay,
                                                    std::string_view tool,
                                                    const json::Value& arguments,
                                                    bool unattended);

// The standard reason phrase of an HTTP status code, none for a code without one.
std::optional<std::string_view> canonical_reason(int status);

}  // namespace kibo::relay

// The runner repository binding: a short-lived, keyed statement that this runner serves one
// logical repository from one folder, for one device pairing. Reading, signing text,
// structural checks, the check against this runner, and the file name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "crypto/hash.h"

namespace kibo::core {

inline constexpr std::string_view kRunnerRepositoryBindingSchema =
    "vorn.runner_repository_binding/1";

// One binding, members in write order; every member but `signature` is required.
struct RunnerRepositoryBinding {
  std::string schema;
  std::string pairing_id;
  std::string runner_identity;
  std::string repository_identity;
  std::string runner_root;
  std::string runner_repository_identity;
  uint64_t issued_at = 0;
  uint64_t expires_at = 0;
  std::string nonce;
  std::optional<std::string> signature;  // standard base64 of 32 bytes; null reads as absent
};

// Reads a binding from a JSON object: unknown keys skipped; a missing or repeated member or a
// value of the wrong type is a reading error ("... expected struct RunnerRepositoryBinding").
Result<RunnerRepositoryBinding, std::string> parse_runner_repository_binding(
    const json::Value& value);
// The same from JSON text; errors carry " at line L column C", and only white space may follow.
Result<RunnerRepositoryBinding, json::ParseError> parse_runner_repository_binding_text(
    std::string_view text);
// The binding as a JSON object in write order; `signature` last and left out when absent.
json::Value runner_repository_binding_to_value(const RunnerRepositoryBinding& binding);

// The nine signed values joined by "\n" (no final newline); the times in decimal.
std::string runner_repository_binding_signing_text(const RunnerRepositoryBinding& binding);

// Structure and lifetime only (no clock, no key): success or the first failed rule's text.
Status verify_runner_repository_binding(const RunnerRepositoryBinding& binding);

// True only when the binding is well formed, in force at `now` (Unix seconds; an issuer up to
// 30 s ahead tolerated, `expires_at` inclusive) and signed with `key`. No reason is given.
bool runner_binding_matches_runner(const crypto::Bytes32& key,
                                   const RunnerRepositoryBinding& binding, uint64_t now);

// "runner-repository-binding.<pairing id>.json"; the caller checks the id is safe first.
std::string runner_repository_binding_file_name(std::string_view pairing_id);

}  // namespace kibo::core

// Provider-key capsules from the owner's phone: the capsule files under keys/ of the
// configuration folder, the sync that copies capsules arriving through iCloud Drive into that
// folder, and the unseal that gives a provider key for a pair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "core/provider_capsules/pair_key_material.h"
#include "core/providers/key_destination.h"
#include "platform/icloud.h"

namespace kibo::core {

// A capsule younger than this is usable; at this age and beyond it is ignored.
inline constexpr int64_t kCapsuleMaxAgeSeconds = 14 * 24 * 3600;
// A created_at further ahead of this Mac's clock than this is refused, so that editing the
// file cannot stretch the age limit.
inline constexpr int64_t kCapsuleMaxFutureSeconds = 5 * 60;
inline constexpr std::string_view kCapsuleFileSuffix = ".capsule.json";

// The content of a capsule file.
struct CapsuleEnvelope {
  std::string created_at;                // RFC 3339
  std::string capsule_ct;                // compact JSON text of the sealed capsule value
  std::optional<std::string> api_style;  // "openai_chat", "openai_responses", "anthropic_messages"
  std::optional<std::string> base_url;
};

// Reads an envelope; unknown members are skipped, type errors name "struct CapsuleEnvelope".
Result<CapsuleEnvelope, json::ParseError> read_capsule_envelope(std::string_view bytes);
// Compact JSON: created_at, capsule_ct (the capsule text as JSON when it is JSON, else as a
// string), then api_style and base_url when given.
std::string write_capsule_envelope(std::string_view capsule_text, std::string_view created_at,
                                   const std::optional<std::pair<std::string, std::string>>&
                                       style_and_base_url = std::nullopt);

// The capsule as a JSON value: the envelope's capsule_ct when the bytes are an envelope, else
// the bytes themselves parsed as JSON.
Result<json::Value, json::ParseError> parse_capsule_json(std::string_view bytes);

// keys/<name> inside the configuration folder.
std::filesystem::path keys_dir_file(const std::filesystem::path& config_dir, std::string_view name);
// keys/<pair>/<provider>.capsule.json, or keys/<provider>.capsule.json without a pair; both
// components pass through safe_file_component.
std::filesystem::path capsule_file_path(const std::filesystem::path& config_dir,
                                        const std::optional<std::string>& pair_id,
                                        std::string_view provider);

// Copies the capsule files of `source` into `destination`; gives the number written. Files
// that fail to read do not stop the others; the first dataless error (else the first error)
// is returned at the end. A write failure stops at once.
// Files are read with platform::bounded_read; bare capsules are dated by the context's clock.
Result<uint64_t, platform::IoError> sync_capsule_folder(const platform::Context& context,
                                                        const std::filesystem::path& source,
                                                        const std::filesystem::path& destination);

// sync_capsule_folder with the courier-health counters, and for evicted iCloud files a
// download request and retries for up to 5 s. Gives 0 after a failure.
uint64_t sync_capsules(const platform::Context& context, const std::filesystem::path& source,
                       const std::filesystem::path& destination,
                       const std::filesystem::path& courier_health_file);

struct UnsealedProviderKey {
  std::string key;  // the provider API key: never log it
  KeyDestination destination;
};

// The provider key the phone sealed for this pair and provider, or none when the capsule is
// missing, too old, dated in the future, without a known style, bound to another destination
// or provider, or does not open. A destination refusal is logged, and a capsule dated ahead of
// the clock is logged once (its pair, provider and how far ahead). Age by the context's clock.
std::optional<UnsealedProviderKey> unseal_provider_capsule(const platform::Context& context,
                                                           const std::filesystem::path& config_dir,
                                                           const PairKeyMaterial& key_material,
                                                           std::string_view provider);

}  // namespace kibo::core

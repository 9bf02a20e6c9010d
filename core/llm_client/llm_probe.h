// The completion probe: one real chat request that tells the owner whether a mission will work
// with a provider, model and key, and what to do when it will not; and the first pick of a
// default model, checked with the probe and saved as the owner's default.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/provider_capsules/provider_capsules.h"
#include "core/llm_client/llm_client.h"
#include "core/llm_client/llm_routes.h"
#include "core/llm_client/model_catalog.h"

namespace kibo::core {

inline constexpr std::string_view kProbePrompt =
    R"(Return ONLY this JSON array, no prose: [{"thesis":"probe ok","benefits":["contract shape"],"risks":["none"]}])";

struct CompletionProbe {
  bool ok = false;
  bool http_ok = false;
  bool parse_ok = false;
  std::string key_source;
  std::optional<std::string> error_class;
  std::optional<std::string> error_summary;
  uint64_t duration_ms = 0;
  std::string advice;
  std::optional<std::string> resolved_model;
  std::optional<std::string> model_resolution;
  bool operator==(const CompletionProbe&) const = default;
};

// Keys in field order; error_class and error_summary as null when absent, the two model fields
// left out when absent.
json::Value completion_probe_to_json(const CompletionProbe& probe);

// The failure class of a call outcome that is not Text: "auth", "model_not_found",
// "rate_limit", "request_rejected", "transport", "truncated" or "parse".
std::string classify_model_failure(const ModelCallOutcome& outcome);

// Whether a model answer holds a JSON array (inside a fenced block or not).
bool answer_has_json_array(std::string_view answer);

// The probes measure time on the context's clock and send through its HTTP sender.
CompletionProbe probe_completion(const platform::Context& context,
                                 const ModelAccessServices& services, std::string_view provider,
                                 std::string_view model, std::string_view key,
                                 std::string_view key_source);
// One request for an already resolved model; `started` is the monotonic start of the probe.
CompletionProbe probe_call(const platform::Context& context, std::string_view provider,
                           std::string_view key, std::string_view key_source,
                           int64_t started_nanos, const CatalogResolution& resolution);
// PICK-1: the owner's saved default, or a catalog pick that answered a chat request (saved).
ModelChoice first_pick(const platform::Context& context, const ModelAccessServices& services,
                       std::string_view provider, std::string_view key,
                       const std::optional<std::string>& mission_id);
// The probe of a key the paired phone sealed (key source "device-link-v4-capsule").
CompletionProbe probe_provider_capsule(const platform::Context& context,
                                       const ModelAccessServices& services,
                                       const std::optional<core::PairKeyMaterial>& key_material,
                                       const std::filesystem::path& key_dir,
                                       std::string_view pair_id, std::string_view provider);

}  // namespace kibo::core

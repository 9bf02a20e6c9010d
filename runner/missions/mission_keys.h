// Which provider key a mission uses and where it may go: the signed-mission gate, the checks of
// a key sealed inside a mission, capsules, this Mac's keys and the environment, the fallback
// candidates with their keys and the maker's hosted route; then the step that runs the mission
// with its settled keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "core/provider_capsules/pair_key_material.h"
#include "core/provider_capsules/provider_capsules.h"
#include "core/mission/mission.h"
#include "core/mission/mission_journal.h"
#include "core/mission/mission_result.h"
#include "core/providers/key_destination.h"
#include "platform/context.h"
#include "runner/link/device_link.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/runner_services.h"

namespace kibo::runner {

// Key sources, as ExecutionInfo.key_source reports them.
inline constexpr std::string_view kKeySourceMission = "mission";
inline constexpr std::string_view kKeySourceCapsule = "capsule";
inline constexpr std::string_view kKeySourceMacKeychain = "mac-keychain";
inline constexpr std::string_view kKeySourceEnv = "env";
inline constexpr std::string_view kKeySourceNone = "none";

inline constexpr std::string_view kMissionKeyRefused = "kibo-mcp/mission-key-refused";
// Ends most sealed-key refusals.
inline constexpr std::string_view kResendHint = "Send the mission again from Vorn on your phone.";
// A sealed key older than this many seconds is not used.
inline constexpr int64_t kSealedKeyMaxAgeSeconds = 86'400;
// Nor one dated further ahead than this, nor a capsule dated this far from its mission's key.
inline constexpr int64_t kSealedKeyMaxSkewSeconds = 300;

// The provider key a mission runs with.
struct ResolvedMissionKey {
  std::optional<std::string> key;  // never logged
  std::string source = std::string(kKeySourceNone);
  std::optional<core::KeyDestination> destination;
};

// One usable candidate of the provider fallback order.
struct FallbackKey {
  std::string provider;
  std::string key;  // never logged
  core::KeyDestination destination;
};

// The maker's hosted model route.
struct HostedRouteConfig {
  std::string base_url;
  std::string token;  // never logged
  bool operator==(const HostedRouteConfig&) const = default;
};

// Everything key resolution settles before a mission runs.
struct MissionKeys {
  ResolvedMissionKey key;
  std::vector<FallbackKey> fallback_keys;
  std::optional<HostedRouteConfig> hosted_route;
};

// The pre-run gate of a signed mission: the pair grants mission_run, the mission is signed,
// its signature verifies under the pair's key, and it comes from the pair's owner device.
Result<void, core::MissionAuthorizationError> check_signed_mission_gate(
    const core::PairKeyMaterial& pair, const core::MissionEnvelope& mission);

// The thirteen checks of a mission's sealed key, at `now`: the opened key (untrimmed) with
// source "mission" and the sealed destination, or the owner-facing refusal sentence.
Result<ResolvedMissionKey> check_sealed_mission_key(const core::MissionEnvelope& mission,
                                                    const DeviceLinkKeyStore& store,
                                                    time::Timestamp now);

// The provider's entry in the provider table (built-ins overlaid by settings), exact id.
std::optional<core::KeyDestination> provider_destination(const std::filesystem::path& config_dir,
                                                         std::string_view provider);

// First match: the capsule key; a Mac key with a table destination; an environment key with
// a table destination; else no key, source "none".
ResolvedMissionKey choose_provider_key(const std::optional<core::UnsealedProviderKey>& capsule,
                                       const std::optional<std::string>& mac_key,
                                       const std::optional<std::string>& env_key,
                                       const std::optional<core::KeyDestination>& destination);

// The key for one provider. An addressed mission (target present) uses the pair's capsule and
// this Mac's key and never reads the environment; any other the pairing scope's capsules,
// this Mac's key and the environment. Never fails: problems are warnings and an absent key.
// The provider id is trimmed and lower-cased first.
ResolvedMissionKey resolve_pair_key_material(const platform::Context& context,
                                             const RunnerServices& services,
                                             const std::optional<std::string>& provider,
                                             const std::optional<std::string>& target_pairing_id,
                                             const DeviceLinkKeyStore& store,
                                             const std::filesystem::path& config_dir);

// A fallback candidate when the provider resolves to both a key and a destination.
std::optional<FallbackKey> resolve_pair_key_step(const platform::Context& context,
                                                 const RunnerServices& services,
                                                 std::string_view provider,
                                                 const core::MissionEnvelope& mission,
                                                 const DeviceLinkKeyStore& store,
                                                 const std::filesystem::path& config_dir);

// The settings' fallback order for the configuration folder.
std::vector<std::string> runner_fallback_order(const std::filesystem::path& config_dir);

// The candidates: the requested provider (trimmed, lower-cased) first when the order holds
// exactly that id, then the order's providers not yet listed.
std::vector<std::string> fallback_candidates(const std::vector<std::string>& order,
                                             const std::optional<std::string>& requested);

// KIBO_SARNOVEL_BACKEND_URL and KIBO_SARNOVEL_TOKEN from the context, trimmed; none unless
// both are set and not blank.
std::optional<HostedRouteConfig> hosted_route_config(const platform::Context& context);

// Key resolution of a mission, reading the clock once: the sealed key after its checks (a
// refusal is the not-run result "kibo-mcp/mission-key-refused", key source "mission"), else the
// provider's key; then the fallback keys and the hosted route.
Result<MissionKeys, core::ResultEnvelope> settle_mission_keys(
    const platform::Context& context, const RunnerServices& services,
    const core::MissionEnvelope& mission, const DeviceLinkKeyStore& store,
    const std::filesystem::path& config_dir);

// The step that runs a mission once its keys are settled (mission execution).
using MissionExecution = std::function<core::ResultEnvelope(
    const core::MissionEnvelope& mission, const MissionKeys& keys, DurableRunContext* durable,
    const std::atomic<bool>& cancel)>;

// settle_mission_keys, then `execute` with the keys; a refusal never reaches `execute`.
core::ResultEnvelope resolve_keys_and_execute(const platform::Context& context,
                                              const RunnerServices& services,
                                              const core::MissionEnvelope& mission,
                                              const DeviceLinkKeyStore& store,
                                              const std::filesystem::path& config_dir,
                                              DurableRunContext* durable,
                                              const std::atomic<bool>& cancel,
                                              const MissionExecution& execute);

}  // namespace kibo::runner

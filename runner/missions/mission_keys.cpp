// Which provider key a mission runs with: the signed-mission gate, the checks of a key sealed
// inside the mission, and the resolution from capsules, this Mac's keys and the environment,
// for the requested provider and for every provider of the fallback order.
#include "runner/missions/mission_keys.h"
#include <algorithm>
#include <cmath>
#include <span>

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"
#include "capsules/serial.h"
#include "core/engine/outcome_derivation.h"
#include "core/settings/settings.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/mission_paths.h"
#include "runner/missions/model_route.h"
#include "runner/missions/pair_capsules.h"
#include "runner/missions/runner_services.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunnerTarget = "runner::runner";

// The pair's 32-byte mission signing key, when its text decodes to exactly that.
std::optional<core::PairKey> decode_pair_key(std::string_view text) {
  auto bytes = base64::decode(text);
  // Undecodable text and a wrong length give the same none. The gate then reports an unverified
  // signature, and the sealed key check reports that the runner is no longer linked.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  core::PairKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // The key now lives in the array, so the decoded buffer is overwritten rather than released with
  // a second copy in it.
  std::fill(bytes->begin(), bytes->end(), uint8_t{0});
  return key;
}

// `spec.provider` trimmed and lower-cased (empty when absent).
std::string requested_id(const core::MissionEnvelope& mission) {
  return utf8::ascii_lower(requested_provider(mission));
}

// Whole seconds from `then` to `now`, truncated toward zero.
int64_t whole_seconds_between(time::Timestamp then, time::Timestamp now) {
  int64_t seconds = now.seconds - then.seconds;
  const int64_t nanos = static_cast<int64_t>(now.nanos) - static_cast<int64_t>(then.nanos);
  // The two corrections drop the fraction. From 10.9 s to 12.1 s the seconds differ by 2 and the
  // nanos by -0.8 s, so 2 becomes 1 for a true 1.2. In the other direction, -2 becomes -1. An age
  // therefore exceeds a limit only once a whole further second has passed.
  if (seconds > 0 && nanos < 0) seconds -= 1;
  if (seconds < 0 && nanos > 0) seconds += 1;
  return seconds;
}

}  // namespace

Result<void, core::MissionAuthorizationError> check_signed_mission_gate(
    const core::PairKeyMaterial& pair, const core::MissionEnvelope& mission) {
  using Kind = core::MissionAuthorizationError::Kind;
  auto refuse = [](Kind kind) { return Err(core::MissionAuthorizationError{kind, {}, {}, {}, {}}); };
  // The order decides which reason is reported: a pair without the grant hears that first, even if
  // its mission is also unsigned.
  if (!core::grants(pair, core::Capability::MissionRun)) return refuse(Kind::MissionRunNotGranted);
  if (!mission.signature) return refuse(Kind::Unsigned);
  const auto key = decode_pair_key(pair.pair_key);
  // A pair key that can't be decoded is reported just like a signature that fails, since in both
  // cases nothing was verified.
  if (!key || !core::verify_mission_signature(*key, mission)) {
    return refuse(Kind::SignatureNotVerified);
  }
  // The device is compared only after the signature has verified. This is the one refusal that
  // fills in both device ids; an absent origin is shown as empty text.
  if (!mission.origin_device || *mission.origin_device != pair.owner_device_id) {
    core::MissionAuthorizationError e{Kind::OriginDeviceMismatch, {}, {}, {}, {}};
    e.origin_device = mission.origin_device.value_or("");
    e.pair_device = pair.owner_device_id;
    return Err(std::move(e));
  }
  return {};
}

Result<ResolvedMissionKey> check_sealed_mission_key(const core::MissionEnvelope& mission,
                                                    const DeviceLinkKeyStore& store,
                                                    time::Timestamp now) {
  // The mission must carry a sealed key, because value() throws when it is absent;
  // settle_mission_keys tests for it first. The numbered checks then run in order, and the capsule
  // is opened only after all the others up to the signature have passed.
  const core::SealedMissionKey& sealed = mission.sealed_key.value();
  const std::string hint(kResendHint);
  // Checks 3 and 9 share this text, so the reader is not told which part of the key disagreed with
  // the mission.
  const std::string mismatch = "This mission's key doesn't match the mission. " + hint;

  // 1
  if (!mission.target_pairing_id || mission.target_pairing_id->empty()) {
    return err("This mission carries a key but names no linked runner. " + hint);
  }
  // 2
  const std::string requested = requested_id(mission);
  // Case is ignored on both sides. A mission that names no provider compares as empty text, and
  // the message then says "no provider".
  if (!utf8::ascii_iequals(sealed.provider, requested)) {
    return err("This mission's key is for " + sealed.provider + " but it asks for " +
               (requested.empty() ? std::string("no provider") : requested) + ". " + hint);
  }
  // 3
  if (!utf8::ascii_iequals(sealed.destination.provider, sealed.provider)) return err(mismatch);
  // 4
  if (auto checked = core::check_key_destination(sealed.destination); !checked) {
    return err("This Mac didn't use the mission's key: " + checked.error().message() + ".");
  }
  // 5
  const auto sealed_at = time::parse_rfc3339(sealed.sealed_at);
  if (!sealed_at) return err("This mission's key has an unreadable date. " + hint);
  // 6, 7
  const int64_t age = whole_seconds_between(*sealed_at, now);
  // An age equal to the limit is still accepted. The message gets its hours by whole division of
  // the same constant, so changing the limit changes the text too.
  if (age > kSealedKeyMaxAgeSeconds) {
    return err("This mission is more than " + std::to_string(kSealedKeyMaxAgeSeconds / 3600) +
               " hours old, so this Mac won't use its key. " + hint);
  }
  // A negative age means the key was sealed after this Mac's present time. Small clock differences
  // are allowed, up to and including the skew limit.
  if (age < -kSealedKeyMaxSkewSeconds) {
    return err(
        "This mission's key is dated in the future; check the clocks on your iPhone or Android "
        "phone and this runner. " +
        hint);
  }
  // 8
  const auto capsule = capsules::read_capsule_serialized(sealed.capsule_json);
  // The capsule's context can be read without the master key, so its provider and time are checked
  // before anything is decrypted.
  if (!capsule) return err("This mission's key is damaged. " + hint);
  // 9
  const double skew = capsule->ctx.timestamp - static_cast<double>(sealed_at->seconds);
  // The comparison is written as "not within the limit" on purpose. A timestamp that is not a
  // number makes the skew NaN, for which <= is false, so the key is refused; a plain > test would
  // also be false and let it through.
  if (!utf8::ascii_iequals(capsule->ctx.provider, sealed.provider) ||
      !(std::fabs(skew) <= static_cast<double>(kSealedKeyMaxSkewSeconds))) {
    return err(mismatch);
  }
  // 10
  const auto material = load_pair_key_material(store, *mission.target_pairing_id);
  // Missing pair material and a pair key that does not decode end in the same refusal, as neither
  // leaves a key to verify with.
  const auto pair_key = material ? decode_pair_key(material->pair_key) : std::nullopt;
  if (!pair_key) {
    return err(
        "This runner is no longer linked to the phone that sent this mission. Link it again "
        "from Vorn on your iPhone or Android phone.");
  }
  // 11
  if (!core::verify_mission_signature(*pair_key, mission)) {
    return err("This mission's signature doesn't match its key. " + hint);
  }
  // 12
  const capsules::MasterKey master(std::span<const uint8_t, 32>(pair_key->data(), 32));
  // The master key is built from the same 32 bytes that verified the signature, so nothing is
  // decrypted for a mission whose signature failed.
  auto opened = capsules::open_capsule(master, sealed.capsule_json);
  if (!opened) return err("This Mac couldn't open the mission's key. " + hint);
  // 13
  if (utf8::is_blank(*opened)) return err("This mission's key is empty. " + hint);

  // The destination is the one sealed with the key, not the one in this Mac's provider
  // definitions, so the key stays tied to where its sender meant it to go.
  return ResolvedMissionKey{std::move(*opened), std::string(kKeySourceMission),
                            sealed.destination};
}

std::optional<core::KeyDestination> provider_destination(const fs::path& config_dir,
                                                         std::string_view provider) {
  for (const core::ProviderDef& def : core::provider_defs(config_dir)) {
    // Ids are compared exactly, so callers must pass one that is already normalized, as
    // resolve_pair_key_material does. When no definition matches, the Mac and environment keys
    // can't be used.
    if (def.id == provider) return core::KeyDestination{def.id, def.api_style, def.base_url};
  }
  return std::nullopt;
}

ResolvedMissionKey choose_provider_key(const std::optional<core::UnsealedProviderKey>& capsule,
                                       const std::optional<std::string>& mac_key,
                                       const std::optional<std::string>& env_key,
                                       const std::optional<core::KeyDestination>& destination) {
  // The first source that fits wins: capsule, this Mac, environment. A capsule brings its own
  // destination. The other two are bare keys, so they are skipped unless the provider's definition
  // says where they go; an environment key for an undefined provider gives the empty result.
  if (capsule) return {capsule->key, std::string(kKeySourceCapsule), capsule->destination};
  if (mac_key && destination) return {*mac_key, std::string(kKeySourceMacKeychain), destination};
  if (env_key && destination) return {*env_key, std::string(kKeySourceEnv), destination};
  return {};
}

ResolvedMissionKey resolve_pair_key_material(const platform::Context& context,
                                             const RunnerServices& services,
                                             const std::optional<std::string>& provider_in,
                                             const std::optional<std::string>& target_pairing_id,
                                             const DeviceLinkKeyStore& store,
                                             const fs::path& config_dir) {
  const std::string provider = provider_in ? core::normalize_provider_id(*provider_in) : "";
  // An absent or empty provider gives an empty key, which settle_mission_keys accepts and leaves
  // for the later steps to judge.
  if (provider.empty()) return {};
  const std::optional<std::string> mac_key = services.model_access.mac_key_for(provider);
  const auto destination = provider_destination(config_dir, provider);

  if (target_pairing_id) {
    // An addressed mission is bound to its pair: keys that any pair or process could supply
    // (the environment) are not used for it.
    std::optional<core::UnsealedProviderKey> capsule;
    auto material = load_pair_key_material(store, *target_pairing_id);
    // Without the pair's material the capsule stays empty. This Mac's own key can still be chosen
    // below.
    if (!material) {
      log::warn(kRunnerTarget,
                "no key material for addressed pair during resolution for '" + provider + "' (" +
                    material.error().message() +
                    "); refusing unscoped credentials for this addressed mission",
                {{"provider", json::Value(provider)}});
    } else {
      // The pair id is filled in before unsealing, because the material is handed on as the pair's
      // identity as well as its key.
      if (!material->pair_id) material->pair_id = *target_pairing_id;
      capsule = core::unseal_provider_capsule(context, config_dir, *material, provider);
    }
    // Passing none in the environment's place is what keeps that key out of an addressed mission,
    // so it must not be replaced by a lookup.
    return choose_provider_key(capsule, mac_key, std::nullopt, destination);
  }

  std::optional<core::UnsealedProviderKey> capsule;
  auto scope = load_pairing_scope(store);
  // An unreadable scope is logged but does not end the search: this Mac's key is tried next, and
  // then the environment's.
  if (!scope) {
    log::warn(kRunnerTarget,
              "pairing scope unreadable while resolving '" + provider + "' (" + scope.error() +
                  "); using the environment key, though a capsule may exist but be unreadable",
              {{"provider", json::Value(provider)}});
  } else {
    capsule = find_pair_provider_capsule(context, config_dir, store, *scope, provider);
  }
  return choose_provider_key(capsule, mac_key, core::provider_env_key(context, provider),
                             destination);
}

std::optional<FallbackKey> resolve_pair_key_step(const platform::Context& context,
                                                 const RunnerServices& services,
                                                 std::string_view provider,
                                                 const core::MissionEnvelope& mission,
                                                 const DeviceLinkKeyStore& store,
                                                 const fs::path& config_dir) {
  ResolvedMissionKey resolved = resolve_pair_key_material(
      context, services, std::string(provider), mission.target_pairing_id, store, config_dir);
  // A fallback entry needs both a key and a place to send it, so a provider lacking either is left
  // out instead of entering the list half filled.
  if (!resolved.key || !resolved.destination) return std::nullopt;
  return FallbackKey{std::string(provider), std::move(*resolved.key),
                     std::move(*resolved.destination)};
}

std::vector<std::string> runner_fallback_order(const fs::path& config_dir) {
  return core::provider_fallback_order(config_dir);
}

std::vector<std::string> fallback_candidates(const std::vector<std::string>& order,
                                             const std::optional<std::string>& requested_in) {
  std::vector<std::string> list;
  if (requested_in) {
    const std::string requested = utf8::ascii_lower(utf8::trim(*requested_in));
    // The requested provider moves to the front only if the order contains it. With the order
    // alpha, beta, gamma, a request for " Beta " gives beta, alpha, gamma, while a request for
    // "delta" leaves the order as it was.
    if (list_contains_text(order, requested)) list.push_back(requested);
  }
  for (const std::string& provider : order) {
    // This test skips the provider already put first, and also drops a repeat within the order
    // itself.
    if (!list_contains_text(list, provider)) list.push_back(provider);
  }
  return list;
}

std::optional<HostedRouteConfig> hosted_route_config(const platform::Context& context) {
  const auto url = context.text_variable("KIBO_SARNOVEL_BACKEND_URL");
  if (!url || utf8::is_blank(*url)) return std::nullopt;
  // The address and the token count only as a pair: if either is unset or blank there is no hosted
  // route.
  const auto token = context.text_variable("KIBO_SARNOVEL_TOKEN");
  if (!token || utf8::is_blank(*token)) return std::nullopt;
  return HostedRouteConfig{std::string(utf8::trim(*url)), std::string(utf8::trim(*token))};
}

Result<MissionKeys, core::ResultEnvelope> settle_mission_keys(
    const platform::Context& context, const RunnerServices& services,
    const core::MissionEnvelope& mission, const DeviceLinkKeyStore& store,
    const fs::path& config_dir) {
  const time::Timestamp now = context.clock->now();
  MissionKeys keys;
  // A sealed key is used or refused. When its check fails the mission ends here, with no attempt
  // to find another key in its place.
  if (mission.sealed_key) {
    auto sealed = check_sealed_mission_key(mission, store, now);
    if (!sealed) {
      return Err(core::not_run_result(*context.clock, mission, kMissionKeyRefused,
                                      std::move(sealed).error(), kKeySourceMission));
    }
    keys.key = std::move(*sealed);
  } else {
    keys.key = resolve_pair_key_material(context, services, mission.spec.provider,
                                         mission.target_pairing_id, store, config_dir);
  }
  // Fallback keys are gathered for a sealed mission too, through the usual sources. The requested
  // provider can appear here as well as in `keys.key`, since the candidates do not leave it out.
  for (const std::string& provider :
       fallback_candidates(runner_fallback_order(config_dir), mission.spec.provider)) {
    // Providers without a usable key are skipped, so the keys that are kept stay in the order of
    // the candidates.
    if (auto candidate =
            resolve_pair_key_step(context, services, provider, mission, store, config_dir)) {
      keys.fallback_keys.push_back(std::move(*candidate));
    }
  }
  keys.hosted_route = hosted_route_config(context);
  return keys;
}

core::ResultEnvelope resolve_keys_and_execute(const platform::Context& context,
                                              const RunnerServices& services,
                                              const core::MissionEnvelope& mission,
                                              const DeviceLinkKeyStore& store,
                                              const fs::path& config_dir,
                                              DurableRunContext* durable,
                                              const std::atomic<bool>& cancel,
                                              const MissionExecution& execute) {
  auto keys = settle_mission_keys(context, services, mission, store, config_dir);
  // A refusal is already a finished envelope, so it is returned as it is and neither `execute` nor
  // the durable context is touched.
  if (!keys) return std::move(keys).error();
  return execute(mission, *keys, durable, cancel);
}

}  // namespace kibo::runner

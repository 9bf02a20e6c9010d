// The runner's side of the runner repository binding: one short-lived file per accepted pair,
// signed with the pair's key, saying which repository this runner serves from which folder.
// The watch loop refreshes them every cycle; the repository tools read them
// (core/repo_tools/binding.h holds the record and the reader's checks).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/provider_capsules/pair_key_material.h"
#include "core/repo_tools/binding.h"
#include "core/settings/watch_config.h"
#include "crypto/hash.h"
#include "platform/context.h"
#include "runner/link/device_link.h"

namespace kibo::runner {

// A binding lives this long after its issue.
inline constexpr uint64_t kBindingLifetimeSecs = 180;
// At most this many characters of the host name go into a runner identity.
inline constexpr size_t kHostLabelMaxChars = 64;
inline constexpr std::string_view kFallbackHostLabel = "paired-runner";

// The host label of a name: its ASCII letters, digits, '-', '.' and '_' in order, at most 64;
// "paired-runner" when there is no name or nothing is kept.
std::string host_label_of(const std::optional<std::string>& name);
// This Mac's label: `HOSTNAME` when set and text (an empty value included), else the system
// host name with invalid bytes replaced.
std::string runner_host_label(const platform::Context& context);

// The pair's mission signing key: the first 32 bytes of its decoded key material.
Result<crypto::Bytes32> binding_signing_key(const core::PairKeyMaterial& pair);
// Standard padded base64 of the keyed BLAKE3 of the binding's signing text.
std::string sign_runner_repository_binding(const crypto::Bytes32& key,
                                           const core::RunnerRepositoryBinding& binding);
// The file text: two-space indent in write order, `signature` last, no final line feed.
std::string serialize_runner_repository_binding(const core::RunnerRepositoryBinding& binding);

// Brings one pair's binding file in `folder` up to date: keeps a live identical file, writes a
// new one, or removes it when watch.json names no repository. Fails with the reason the pair
// got no binding.
Status issue_runner_repository_binding(const platform::Context& context,
                                       const std::filesystem::path& folder,
                                       std::string_view pairing_id,
                                       const core::PairKeyMaterial& pair,
                                       const core::WatchConfig& config);

// Where a refresh finds its pairs and their keys.
struct BindingPairSources {
  // The ids of the iCloud account store's acknowledgements; none when the devices folder
  // cannot be resolved, an error when the listing failed.
  std::function<std::optional<Result<std::vector<std::string>>>()> icloud_acks;
  // The accepted pairs cached by the Google Drive lane, in stored order.
  std::function<std::vector<std::string>()> drive_cached_pairs;
  // Whether the Google Drive lane reports itself connected.
  std::function<bool()> drive_connected;
  // A pair's key material from the device-link key store.
  std::function<Result<core::PairKeyMaterial, core::PairKeyError>(std::string_view pair_id)>
      pair_key_material;
};

// The program's sources: the iCloud store of the context's devices folder and the key store;
// no Drive pairs and not connected until the watch loop puts in its Drive lane.
BindingPairSources default_binding_pair_sources(const platform::Context& context,
                                                DeviceLinkKeyStore key_store);

// Issues or keeps the binding of every pair of both lanes. Per-pair failures are logged at
// DEBUG and skipped; only a failed iCloud listing is returned, and only when the Drive lane has
// no cached pairs and is not connected.
Status refresh_runner_repository_bindings(const platform::Context& context,
                                          const std::filesystem::path& folder,
                                          const BindingPairSources& sources);

}  // namespace kibo::runner

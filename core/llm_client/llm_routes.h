// Before a model call: where a provider's endpoint is (built-in or a route the owner added in
// settings), which model to use (a pin or a pick from the provider's catalog) and which key to
// send (environment, this Mac's saved key, or a key the paired phone sealed).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/provider_capsules/provider_capsules.h"
#include "core/llm_client/llm_client.h"
#include "core/llm_client/model_catalog.h"
#include "core/providers/provider_table.h"

namespace kibo::core {

// ---------------------------------------------------------------- what the program supplies

// What model access takes from the program around it, handed to each call beside the context.
// Every member is required: the constructor takes them all, so a service left out does not
// compile. What may be absent is the service's own answer (no saved key, no pairing).
struct ModelAccessServices {
  using MacKeyFor = std::function<std::optional<std::string>(std::string_view provider)>;
  using PairingKeyMaterial = std::function<std::optional<core::PairKeyMaterial>()>;
  using CatalogObservationWriter =
      std::function<Status(const std::filesystem::path& db, const ProviderCatalog& catalog)>;
  using ResolutionProvenanceWriter =
      std::function<Status(const std::filesystem::path& db, const CatalogResolution& resolution,
                           const std::optional<std::string>& mission_id)>;

  ModelAccessServices(MacKeyFor mac_key_for, PairingKeyMaterial pairing_key_material,
                      CatalogObservationWriter record_catalog_observation,
                      ResolutionProvenanceWriter record_resolution_provenance);

  // The provider key saved on this Mac for a provider id, or none.
  MacKeyFor mac_key_for;
  // This Mac's device-link pairing key material (pair id and pairing-scope key), or none when
  // the Mac is not paired.
  PairingKeyMaterial pairing_key_material;
  // The history store: one catalog observation, one resolution provenance. A failure is only
  // warned.
  CatalogObservationWriter record_catalog_observation;
  ResolutionProvenanceWriter record_resolution_provenance;
};

// ---------------------------------------------------------------- provider routes

// A built-in row first, else the owner's settings entry of that id (settings of the context's
// configuration folder); none when unknown or when its address is not an https endpoint.
std::optional<ProviderEndpoint> provider_route(const platform::Context& context,
                                               std::string_view provider);

// "KIBO_<PROVIDER>_API_KEY" for a known provider id (trimmed, lower-cased).
std::optional<std::string> provider_env_var(const platform::Context& context,
                                            std::string_view provider);
// That variable's value (read from the context at each call) when set and not blank, unchanged.
std::optional<std::string> provider_env_key(const platform::Context& context,
                                            std::string_view provider);

std::vector<std::string> serve_api_provider_ids(const std::filesystem::path& config_dir);
bool is_known_provider(const std::filesystem::path& config_dir, std::string_view name);

struct ServeApiProviderRoute {
  ProviderEndpoint route;
  std::string env_var;
  bool anthropic = false;
};

// Why serve-api cannot use a provider.
struct ServeApiRouteError {
  enum class Kind : uint8_t { UnsupportedProvider, ResponsesOnly };
  Kind kind = Kind::UnsupportedProvider;
  std::string id;
  std::string message() const;
};

Result<ServeApiProviderRoute, ServeApiRouteError> serve_api_provider_route(
    const platform::Context& context, const std::filesystem::path& config_dir,
    std::string_view name);

enum class KeySource : uint8_t { Environment, MacKeychain, PhoneCapsule };

struct ResolvedKey {
  std::string key;  // never logged
  KeySource source = KeySource::Environment;
};

// Environment (the route's variable, read from the context at each call), then this Mac's
// saved key, then the paired phone's capsule when its destination is this route's.
std::optional<ResolvedKey> resolve_serve_api_key(const platform::Context& context,
                                                 const ModelAccessServices& services,
                                                 const std::filesystem::path& config_dir,
                                                 const ServeApiProviderRoute& route);
bool has_usable_key(const platform::Context& context, const ModelAccessServices& services,
                    const std::filesystem::path& config_dir, std::string_view name);

// ---------------------------------------------------------------- models

// <configuration folder>/kibo.backpack.sqlite3
std::filesystem::path backpack_db_path(const std::filesystem::path& config_dir);

// Lists a provider's models at its route (built-in or settings); the catalog fetcher by id.
Result<std::vector<DiscoveredModel>> fetch_provider_models(const platform::Context& context,
                                                           std::string_view provider,
                                                           std::string_view key);

// The catalog store on <configuration folder>/model_catalog, fetching by provider id and
// recording every fetched catalog in the history store.
Result<ModelCatalogStore> open_model_catalog(const platform::Context& context,
                                             const ModelAccessServices& services);

ModelChoice resolve_model(const platform::Context& context, const ModelAccessServices& services,
                          std::string_view provider,
                          const std::optional<std::string>& requested, std::string_view key,
                          const std::optional<std::string>& mission_id);
ModelChoice resolve_model_default(const platform::Context& context,
                                  const ModelAccessServices& services,
                                  std::string_view provider,
                                  const std::optional<std::string>& requested,
                                  std::string_view key);
ModelChoice resolve_route_model(const platform::Context& context, const ProviderEndpoint& route,
                                const std::optional<std::string>& requested,
                                std::string_view key);
// Logs the choice and records its provenance in the history store.
void record_model_resolution(const platform::Context& context, const ModelAccessServices& services,
                             const CatalogResolution& resolution,
                             const std::optional<std::string>& mission_id);

// ---------------------------------------------------------------- owner-key backends

struct OwnerKeyModelBackend {
  ModelBackend backend;
  std::string label;  // "vorn-core/model:{provider}:{model}"
};

// The backends keep a copy of the context and send through its HTTP sender.
std::optional<OwnerKeyModelBackend> route_label(const platform::Context& context,
                                                const ProviderEndpoint& endpoint,
                                                std::string_view model,
                                                const std::optional<std::string>& key,
                                                const CallOptions& options);
std::optional<OwnerKeyModelBackend> describe_provider_route(const platform::Context& context,
                                                            std::string_view provider,
                                                            std::string_view model,
                                                            const std::optional<std::string>& key,
                                                            const CallOptions& options);

}  // namespace kibo::core

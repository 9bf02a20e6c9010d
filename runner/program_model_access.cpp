/*
 * Binds the model access hooks to this program's key lookups and history writers; the callbacks
 * copy what they capture, so they may outlive the arguments.
 */
#include "runner/program_model_access.h"

#include "runner/keys/local_keys.h"
#include "runner/watch/kibo_backpack.h"

namespace kibo::runner {

core::ModelAccessServices recorded_model_access(const platform::Context& context,
                                                const DeviceLinkKeyStore& key_store) {
  return core::ModelAccessServices(
      [context](std::string_view provider) { return mac_key_for(context, provider); },
      [key_store]() -> std::optional<core::PairKeyMaterial> {
        // A failed load and an absent scope both yield no key material. The scope is loaded on
        // each call rather than kept from start-up.
        auto scope = load_pairing_scope(key_store);
        if (!scope || !*scope) return std::nullopt;
        return (*scope)->pair;
      },
      [](const std::filesystem::path& db, const core::ProviderCatalog& catalog) -> Status {
        record_catalog_observation(HistoryRecorder{db, {}}, catalog);
        return {};
      },
      [](const std::filesystem::path& db, const core::CatalogResolution& resolution,
         const std::optional<std::string>& mission_id) -> Status {
        record_resolution_provenance(HistoryRecorder{db, {}}, resolution, mission_id);
        return {};
      });
}

}  // namespace kibo::runner

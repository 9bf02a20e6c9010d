// Model access of a test: no key saved on this Mac unless the test hands its lookup, no
// pairing, and history writers that record nothing. A test replaces the members it exercises.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/llm_client/llm_routes.h"

namespace kibo::test {

inline core::ModelAccessServices test_model_access(
    core::ModelAccessServices::MacKeyFor mac_key_for = [](std::string_view) {
      return std::optional<std::string>();
    }) {
  return core::ModelAccessServices(
      std::move(mac_key_for), [] { return std::optional<core::PairKeyMaterial>(); },
      [](const std::filesystem::path&, const core::ProviderCatalog&) { return Status(); },
      [](const std::filesystem::path&, const core::CatalogResolution&,
         const std::optional<std::string>&) { return Status(); });
}

}  // namespace kibo::test

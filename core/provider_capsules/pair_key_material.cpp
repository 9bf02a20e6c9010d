/*
 * Maps capabilities to their grant ids and back through one table, and looks a capability up in a
 * pair's grant.
 */
#include "core/provider_capsules/pair_key_material.h"

#include <algorithm>
#include <array>

namespace kibo::core {

namespace {

// A position here is the enum's numeric value: MissionRun is 11, so it reads "mission_run". A new
// capability needs its id at the same position in both lists.
constexpr std::array<std::string_view, 14> kCapabilityIds = {
    "t1", "t2", "t3", "t4",  "t5",          "t6",            "t7",
    "t8", "t9", "t10", "t11", "mission_run", "corvane_relay", "corvane_vorn"};

}  // namespace

std::string_view capability_id(Capability capability) {
  return kCapabilityIds[static_cast<size_t>(capability)];
}

std::optional<Capability> capability_from_id(std::string_view id) {
  for (size_t i = 0; i < kCapabilityIds.size(); ++i) {
    if (kCapabilityIds[i] == id) return static_cast<Capability>(i);
  }
  return std::nullopt;
}

bool grants(const PairKeyMaterial& material, Capability capability) {
  return std::find(material.capabilities.begin(), material.capabilities.end(), capability) !=
         material.capabilities.end();
}

}  // namespace kibo::core

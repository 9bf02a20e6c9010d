// The fixed derivation labels that the phone's sealing side uses as well; changing any of them
// makes every capsule already sealed unreadable, so they live here and nowhere else.
#pragma once

#include <string_view>

namespace kibo::capsules {

// HKDF info of the wrap key, derived from the master key.
inline constexpr std::string_view kWrapLabel = "xul-capsule-wrap1";
// HKDF info of the profile key, derived from the wrap key.
inline constexpr std::string_view kProfileLabel = "xul-capsule-profile-key-v2";
// First part of the additional data and of the capsule-key info.
inline constexpr std::string_view kAadLabel = "xul-capsule-v2-at-rest-aad";
// HKDF info of a pair's unseal key, derived from the pair key and its pairing-scope seed.
inline constexpr std::string_view kPairingScopeLabel = "vorn-pairing-scope-v1";

static_assert(kWrapLabel.size() == 17);
static_assert(kProfileLabel.size() == 26);
static_assert(kAadLabel.size() == 26);
static_assert(kPairingScopeLabel.size() == 21);

}  // namespace kibo::capsules

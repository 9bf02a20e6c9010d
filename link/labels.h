// The fixed labels of the device link that the phone app uses as well; changing any of them
// breaks every pair already linked, so they live here and nowhere else. The phone simulator
// in tests/peers/phone.mjs carries copies.
#pragma once

#include <string_view>

namespace kibo::link {

// Hashed first by the lineage key binding.
inline constexpr std::string_view kKeyBindingLabel = "vorn.pair-lineage-key-binding/1";
// Appended to the record schema id to make the HKDF salt of a sealed root's key.
inline constexpr std::string_view kSealSaltSuffix = "|seal";
// HKDF info of a pair's mission signing key.
inline constexpr std::string_view kMissionSignLabel = "vorn.pair-mission-sign/1";
// Appended to the record schema id to make the HKDF salt of a pair's wrap key.
inline constexpr std::string_view kWrapSaltSuffix = "|wrap";
// HKDF info of a pair's wrap key.
inline constexpr std::string_view kWrapInfoLabel = "wrap-key";
// The two openings of a purge marker in a Revoke's reason.
inline constexpr std::string_view kPurgeLabel = "vorn.purge-request/1";
inline constexpr std::string_view kPurgeLabelLong = "vorn.purge-unlinked/v1";

static_assert(kKeyBindingLabel.size() == 31);
static_assert(kSealSaltSuffix.size() == 5);
static_assert(kMissionSignLabel.size() == 24);
static_assert(kWrapSaltSuffix.size() == 5);
static_assert(kWrapSaltSuffix != kSealSaltSuffix);
static_assert(kWrapInfoLabel.size() == 8);
static_assert(kPurgeLabel.size() == 20);
static_assert(kPurgeLabelLong.size() == 22);

}  // namespace kibo::link

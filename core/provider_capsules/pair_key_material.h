// What this Mac holds for one device-link pair: the key shared with the owner's phone, the
// phone's device id and the capabilities the pair's grant names.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kibo::core {

// A capability a device-link grant can carry, in the fixed order of the grant ids.
enum class Capability : uint8_t {
  T1, T2, T3, T4, T5, T6, T7,  // the MCP reasoning and receipt tools
  T8, T9, T10, T11,            // repo_read, diff_gen, diff_apply, test_run
  MissionRun,
  CorvaneRelay,
  CorvaneVorn,
};

// The grant id: "t1" ... "t11", "mission_run", "corvane_relay", "corvane_vorn".
std::string_view capability_id(Capability capability);
// The capability a grant id names (exact text), or none.
std::optional<Capability> capability_from_id(std::string_view id);

// The device link's key material for one pair.
struct PairKeyMaterial {
  std::optional<std::string> pair_id{};
  std::string pair_key{};    // the 32-byte mission signing key, standard base64 with padding
  std::string scope_seed{};  // standard base64; empty when the pair has none
  std::string owner_device_id{};           // the owner's phone, from the pair's manifest
  std::vector<Capability> capabilities{};  // the pair's grant, in manifest order
};

// True when the pair's grant names the capability.
bool grants(const PairKeyMaterial& material, Capability capability);

// Why a pair's key material could not be read. The first three are failures of the key store
// itself, which a later try may not meet; the others are the pair's own.
enum class PairKeyFailure : uint8_t {
  StoreLocked,        // the store refused to read without the owner (a locked Keychain)
  StoreUnavailable,   // the store could not be read
  StoreDamaged,       // an item was read but does not parse
  NotLinked,          // no key or manifest: never linked, or revoked
  UnknownCapability,  // the manifest names a capability this build does not know
};

// A failure to read a pair's key material: its kind and the text shown for it.
class PairKeyError {
 public:
  PairKeyError(PairKeyFailure kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  PairKeyFailure kind() const { return kind_; }
  const std::string& message() const { return text_; }
  friend std::ostream& operator<<(std::ostream& out, const PairKeyError& error) {
    return out << error.text_;
  }
  // A failure of the store, not of the pair: what waits on the key material waits for it.
  bool store_failure() const {
    return kind_ == PairKeyFailure::StoreLocked || kind_ == PairKeyFailure::StoreUnavailable ||
           kind_ == PairKeyFailure::StoreDamaged;
  }

 private:
  PairKeyFailure kind_;
  std::string text_;
};

}  // namespace kibo::core

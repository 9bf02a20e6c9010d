// This Mac's device-link identity (its two seeds in the Keychain, created once), its signed
// device card, and the link stores every operation over all stores goes through.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "link/drive_app_data.h"
#include "link/drive_lane_cache.h"
#include "link/icloud_record_store.h"
#include "link/pairing_health.h"
#include "platform/context.h"
#include "runner/cli/config.h"

namespace kibo::runner {

inline constexpr std::string_view kIdentitySignSeedService =
    "net.zentrak.vornp0.device-link.identity-sign-seed";
inline constexpr std::string_view kIdentityKemSeedService =
    "net.zentrak.vornp0.device-link.identity-kem-seed";
inline constexpr std::string_view kIdentityAccount = "device-identity";
// Held in the configuration folder while the identity is read and created, so that two
// processes never keep one's signing seed beside the other's key-agreement seed.
inline constexpr std::string_view kIdentityLockFile = "link-identity.lock";

// The two seed items; a stored value that is not 32 bytes reads as absent. Errors are the
// Keychain wrapper's text.
class MacIdentityStore {
 public:
  virtual ~MacIdentityStore() = default;
  virtual Result<std::optional<link::SecretKey32>> read_sign_seed() const = 0;
  virtual Status write_sign_seed(const link::SecretKey32& seed) const = 0;
  virtual Result<std::optional<link::SecretKey32>> read_kem_seed() const = 0;
  virtual Status write_kem_seed(const link::SecretKey32& seed) const = 0;
  // The signing seed's item, then the key-agreement seed's; the first failure stops it.
  virtual Status delete_identity() const = 0;
};

// One Keychain call per operation over the context's Keychain.
class KeychainIdentityStore final : public MacIdentityStore {
 public:
  explicit KeychainIdentityStore(platform::Context context) : context_(std::move(context)) {}
  Result<std::optional<link::SecretKey32>> read_sign_seed() const override;
  Status write_sign_seed(const link::SecretKey32& seed) const override;
  Result<std::optional<link::SecretKey32>> read_kem_seed() const override;
  Status write_kem_seed(const link::SecretKey32& seed) const override;
  Status delete_identity() const override;

 private:
  platform::Context context_;
};

// Serializes identity creation within the process.
std::mutex& identity_lock();

// The stored identity, or a whole new one when either seed is missing. Holds identity_lock
// and the configuration folder's identity lock file from the first read to the last write.
Result<link::MacLinkIdentity> load_or_create_mac_identity(const MacIdentityStore& store,
                                                          const std::filesystem::path& config_dir);
// The stored identity, none when either seed is absent; errors "this Mac's identity: {}".
Result<std::optional<link::MacLinkIdentity>> load_existing_identity(const MacIdentityStore& store);
// The stored identity read straight from the Keychain: "Link an iPhone or iPad first" without
// a signing seed, "The existing Mac link identity is incomplete" without the other.
Result<link::MacLinkIdentity> load_mac_link_identity(const platform::Context& context);

// 32 bytes from the system's cryptographically secure source.
Result<link::SecretKey32> random_bytes32();

// Appends "mission_signing_v{n}".
void push_mission_signing_capability(std::vector<std::string>& capabilities, unsigned n);
// "mission_run", "mission_signing_v1" ... "mission_signing_v4", "mission_drive_lane".
std::vector<std::string> mac_offered_capabilities();

// ---------------------------------------------------------------- stores

enum class StoreCourier : uint8_t { Icloud, GoogleDrive };
// "iCloud", "Google Drive".
std::string_view store_courier_name(StoreCourier courier);

// The Google Drive store when the Drive lane is connected, with the lane's session id.
struct DriveLinkStore {
  std::shared_ptr<const link::LinkStore> store;
  std::string session_id;
};

// ---------------------------------------------------------------- the Google Drive lane seam

// The Drive lane's cache of accepted and attention pairs, as the lane state file keeps it.
using link::CachedDriveAcceptedPair;
using link::CachedDriveAttentionPair;

// What the lane state file holds that the device link reads and rewrites.
struct DriveLaneCache {
  bool connected = false;
  std::optional<std::string> session_id;
  std::vector<CachedDriveAcceptedPair> accepted_pairs;
  std::vector<CachedDriveAttentionPair> attention_pairs;
};

// The lane's status snapshot as the reconnect notice reads it.
struct DriveLaneSnapshot {
  std::string state;
  bool connected = false;
  bool reconnect_required = false;
};

// The Google Drive lane as the device link uses it: the views over the program's one lane
// (`ProgramDriveLane` in runner/services, built at start-up) or, where Google Drive is not part of
// the picture, `drive_lane_not_connected()`. The constructor takes every view and refuses an
// empty one, so an entry point cannot leave the lane or a part of it out.
struct DriveLaneAccess {
  using OpenStore = std::function<std::optional<DriveLinkStore>()>;
  using Snapshot = std::function<DriveLaneSnapshot()>;
  using LaneStatus = std::function<std::optional<json::Value>()>;
  using LoadCache = std::function<std::optional<DriveLaneCache>()>;
  using SaveCache = std::function<void(const DriveLaneCache&)>;
  using RecordPoll =
      std::function<void(std::string_view label, std::optional<std::string_view> error_class)>;
  DriveLaneAccess(OpenStore open_store, Snapshot status, LaneStatus lane_status, LoadCache load_cache,
                  SaveCache save_cache, RecordPoll record_poll);
  // The Drive store with the lane's session label, none when the lane is not connected.
  OpenStore open_store;
  // The lane's status snapshot.
  Snapshot status;
  // The owner-facing snapshot of the lane (keys sorted, as the status report and the doctor
  // show it); none when there is no lane.
  LaneStatus lane_status;
  // The lane state's connection, session and cached pairs; none when it cannot be read.
  LoadCache load_cache;
  // Saves the lane state with both cached lists replaced; a failure is the lane's to log.
  SaveCache save_cache;
  // One poll of the Drive store by the link service, with its error class.
  RecordPoll record_poll;
};

// A lane that is not connected: no store, a "disconnected" snapshot, no cache, no polls.
DriveLaneAccess drive_lane_not_connected();

// The lane's Drive store with its session label; none while the lane is not connected.
std::optional<DriveLinkStore> open_drive_store(const DriveLaneAccess& drive);

struct LinkStoreEntry {
  std::shared_ptr<const link::LinkStore> store;
  StoreCourier courier = StoreCourier::Icloud;
  std::optional<std::string> label;
};

// What the link operations are given.
struct LinkServiceContext {
  platform::Context platform;
  std::filesystem::path devices_dir;
  std::filesystem::path config_dir;
  std::shared_ptr<const MacIdentityStore> identities;
  std::shared_ptr<const link::DeviceLinkKeyStore> keys;
  // The Google Drive lane, whose store joins the iCloud one while it is connected.
  DriveLaneAccess drive;
};

// The context over the iCloud container's VornDevices folder, the Keychain stores and the
// Drive lane given; none without HOME or when the container's Documents folder does not
// exist. Creates nothing.
std::optional<LinkServiceContext> icloud_device_store(const platform::Context& context,
                                                      DriveLaneAccess drive);

// The iCloud account store over a devices folder.
std::shared_ptr<const link::LinkStore> account_store_at(const platform::Context& context,
                                                        const std::filesystem::path& devices_dir);
// The iCloud store, then the Drive store when one is given.
std::vector<LinkStoreEntry> link_store_entries(const LinkServiceContext& context,
                                               const std::optional<DriveLinkStore>& drive);
std::vector<std::shared_ptr<const link::LinkStore>> link_stores(
    const LinkServiceContext& context, const std::optional<DriveLinkStore>& drive);

// ---------------------------------------------------------------- the card

// This Mac's card, checked and signed (created_at = updated_at = now); "this Mac's card: {}".
Result<link::DeviceCard> build_mac_card(const link::MacLinkIdentity& identity, const MacInfo& info,
                                        const time::Clock& clock);
// Writes the card to one store; its JSON, or "publishing this Mac's card: {}".
Result<std::string> publish_mac_card(const link::LinkStore& store,
                                     const link::MacLinkIdentity& identity, const MacInfo& info,
                                     const time::Clock& clock);
// Loads or creates the identity and writes the card to every store: an iCloud failure ends it,
// a Google Drive failure is one "kibo-mcp: " line on `errors`. The card's JSON.
Result<std::string> publish_mac_cards(const LinkServiceContext& context, const MacInfo& info,
                                      const std::optional<DriveLinkStore>& drive,
                                      std::ostream& errors);

}  // namespace kibo::runner

/*
 * Keeps this Mac's link identity in the Keychain and uses it to sign the device card that the link
 * stores receive. Loading goes through read_seed, which separates a failed read from an absent
 * seed; creation runs under a process mutex and a lock file, taken in that order.
 * publish_mac_cards ties the parts together: it loads or creates the identity, builds and signs
 * one card, and writes the same JSON to the iCloud store and then to the Drive store when there is
 * one. icloud_device_store assembles the context these steps share, and link_store_entries fixes
 * the store order.
 */
#include "runner/link/mac_link.h"

#include <fmt/format.h>

#include <ostream>
#include <system_error>

#include "base/files.h"
#include "base/required.h"
#include "crypto/random.h"
#include "keychain/keychain.h"
#include "link/records.h"
#include "platform/icloud.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

std::string keychain_text(const keychain::KeychainError& e) {
  return "Keychain error " + e.debug_text();
}

// Has three outcomes: an error when the Keychain call fails, none when there is no item, and the
// seed. Callers depend on the difference, since load_or_create_mac_identity creates new seeds on
// none but must not do so on an error.
Result<std::optional<link::SecretKey32>> read_seed(const platform::Context& context,
                                                   std::string_view service) {
  using Answer = Result<std::optional<link::SecretKey32>>;
  auto r = keychain::keychain_get(context, service, kIdentityAccount);
  if (!r) return err(keychain_text(r.error()));
  if (!*r) return Answer(std::nullopt);
  std::vector<uint8_t>& bytes = **r;
  std::optional<link::SecretKey32> seed;
  // The length is tested before the fixed 32-byte span is made, because such a span over a shorter
  // buffer would read past its end. A value of 31 or 33 bytes leaves `seed` empty.
  if (bytes.size() == 32) seed.emplace(std::span<const uint8_t, 32>(bytes.data(), 32));
  // The raw bytes are wiped whether or not they had the right length, so the secret does not
  // linger in the vector's freed memory.
  crypto::wipe(bytes.data(), bytes.size());
  return Answer(std::move(seed));
}

Status write_seed(const platform::Context& context, std::string_view service,
                  const link::SecretKey32& seed) {
  auto r = keychain::keychain_set(context, service, kIdentityAccount, seed.view());
  if (!r) return err(keychain_text(r.error()));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- the identity store

Result<std::optional<link::SecretKey32>> KeychainIdentityStore::read_sign_seed() const {
  return read_seed(context_, kIdentitySignSeedService);
}

Status KeychainIdentityStore::write_sign_seed(const link::SecretKey32& seed) const {
  return write_seed(context_, kIdentitySignSeedService, seed);
}

Result<std::optional<link::SecretKey32>> KeychainIdentityStore::read_kem_seed() const {
  return read_seed(context_, kIdentityKemSeedService);
}

Status KeychainIdentityStore::write_kem_seed(const link::SecretKey32& seed) const {
  return write_seed(context_, kIdentityKemSeedService, seed);
}

Status KeychainIdentityStore::delete_identity() const {
  // When the first deletion fails, the second item is not touched. When the second fails, the
  // signing seed is already gone, and load_or_create_mac_identity then treats the remaining half
  // as no identity and replaces it.
  for (std::string_view service : {kIdentitySignSeedService, kIdentityKemSeedService}) {
    if (auto r = keychain::keychain_delete(context_, service, kIdentityAccount); !r) {
      return err(keychain_text(r.error()));
    }
  }
  return {};
}

// ---------------------------------------------------------------- loading and creating

std::mutex& identity_lock() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static std::mutex mu;
  return mu;
}

Result<link::SecretKey32> random_bytes32() {
  link::SecretKey32 out;
  // The random bytes go straight into the key's own storage. On failure the error is returned in
  // place of the key, so no caller receives a partly filled one.
  if (auto r = crypto::fill_random(out.mutable_view()); !r) return err(r.error().message());
  return out;
}

Result<link::MacLinkIdentity> load_or_create_mac_identity(const MacIdentityStore& store,
                                                          const fs::path& config_dir) {
  // The mutex comes first, so threads of this process queue here and one at a time goes on to the
  // lock file. Both are held until the function returns, which covers the reads, the decision to
  // create and the writes.
  std::lock_guard in_process(identity_lock());
  std::error_code ec;
  // The lock file lives in this folder, so the folder has to exist before the lock can be taken.
  // An existing folder is not an error.
  fs::create_directories(config_dir, ec);
  if (ec) return err(fmt::format("{}: {}", config_dir.string(), ec.message()));
  // The runner and `link` may both find no identity at once; without this lock each could
  // keep one of its own seeds beside the other's.
  auto between_processes = files::hold_lock_file(config_dir / kIdentityLockFile, 0600);
  if (!between_processes) return err(std::move(between_processes).error());

  auto sign = store.read_sign_seed();
  if (!sign) return err(std::move(sign).error());
  auto kem = store.read_kem_seed();
  if (!kem) return err(std::move(kem).error());
  // One seed alone is not enough: if either is missing, both are made anew, and the surviving one
  // is overwritten below.
  if (*sign && *kem) return link::identity_from_seeds(**sign, **kem);

  // Both seeds are generated and the identity derived from them before the first write, so a
  // failure in these steps leaves the stored items as they were.
  auto new_sign = random_bytes32();
  if (!new_sign) return err(std::move(new_sign).error());
  auto new_kem = random_bytes32();
  if (!new_kem) return err(std::move(new_kem).error());
  auto identity = link::identity_from_seeds(*new_sign, *new_kem);
  if (!identity) return identity;
  if (auto w = store.write_sign_seed(*new_sign); !w) return err(w.error());
  if (auto w = store.write_kem_seed(*new_kem); !w) return err(w.error());
  return identity;
}

// Unlike load_or_create_mac_identity, this takes no lock and writes nothing, so it suits callers
// that want to look without creating an identity as a side effect.
Result<std::optional<link::MacLinkIdentity>> load_existing_identity(const MacIdentityStore& store) {
  using Answer = Result<std::optional<link::MacLinkIdentity>>;
  auto sign = store.read_sign_seed();
  if (!sign) return err("this Mac's identity: " + sign.error());
  auto kem = store.read_kem_seed();
  if (!kem) return err("this Mac's identity: " + kem.error());
  if (!*sign || !*kem) return Answer(std::nullopt);
  auto identity = link::identity_from_seeds(**sign, **kem);
  if (!identity) return err("this Mac's identity: " + identity.error());
  return Answer(std::move(*identity));
}

Result<link::MacLinkIdentity> load_mac_link_identity(const platform::Context& context) {
  auto sign = read_seed(context, kIdentitySignSeedService);
  if (!sign) return err(std::move(sign).error());
  // A stored signing seed of the wrong length ends here too, because read_seed reports it as none.
  if (!*sign) return err("Link an iPhone or iPad first");
  auto kem = read_seed(context, kIdentityKemSeedService);
  if (!kem) return err(std::move(kem).error());
  if (!*kem) return err("The existing Mac link identity is incomplete");
  return link::identity_from_seeds(**sign, **kem);
}

void push_mission_signing_capability(std::vector<std::string>& capabilities, unsigned n) {
  capabilities.push_back(fmt::format("mission_signing_v{}", n));
}

std::vector<std::string> mac_offered_capabilities() {
  std::vector<std::string> out{"mission_run"};
  for (unsigned n = 1; n <= 4; ++n) push_mission_signing_capability(out, n);
  out.push_back("mission_drive_lane");
  return out;
}

// ---------------------------------------------------------------- stores

std::string_view store_courier_name(StoreCourier courier) {
  return courier == StoreCourier::Icloud ? "iCloud" : "Google Drive";
}

DriveLaneAccess::DriveLaneAccess(OpenStore open_store_in, Snapshot status_in,
                                 LaneStatus lane_status_in, LoadCache load_cache_in,
                                 SaveCache save_cache_in, RecordPoll record_poll_in)
    : open_store(required(std::move(open_store_in))),
      status(required(std::move(status_in))),
      lane_status(required(std::move(lane_status_in))),
      load_cache(required(std::move(load_cache_in))),
      save_cache(required(std::move(save_cache_in))),
      record_poll(required(std::move(record_poll_in))) {}

// The constructor refuses empty views, so each one is a real callable that answers with nothing.
// The empty answer of the first keeps link_store_entries at the iCloud store alone.
DriveLaneAccess drive_lane_not_connected() {
  return DriveLaneAccess(
      []() -> std::optional<DriveLinkStore> { return std::nullopt; },
      [] { return DriveLaneSnapshot{"disconnected", false, false}; },
      []() -> std::optional<json::Value> { return std::nullopt; },
      []() -> std::optional<DriveLaneCache> { return std::nullopt; }, [](const DriveLaneCache&) {},
      [](std::string_view, std::optional<std::string_view>) {});
}

std::optional<DriveLinkStore> open_drive_store(const DriveLaneAccess& drive) {
  std::optional<DriveLinkStore> opened = drive.open_store();
  // An opened lane without a store object counts as not connected, so callers that get a value
  // here can use its `store` without testing it again.
  if (opened && !opened->store) return std::nullopt;
  return opened;
}

std::optional<LinkServiceContext> icloud_device_store(const platform::Context& context,
                                                      DriveLaneAccess drive) {
  auto devices = platform::icloud_devices_dir(context);
  if (!devices) return std::nullopt;
  std::error_code ec;
  // The parent is tested, not the devices folder itself, which may be missing until
  // publish_mac_cards creates it. With `ec` given, a failed test reads as false instead of
  // throwing.
  if (!fs::is_directory(devices->parent_path(), ec)) return std::nullopt;
  auto config = context.config_dir();
  if (!config) return std::nullopt;
  return LinkServiceContext{context, *devices, *config,
                            std::make_shared<KeychainIdentityStore>(context),
                            std::make_shared<link::KeychainKeyStore>(context), std::move(drive)};
}

std::shared_ptr<const link::LinkStore> account_store_at(const platform::Context& context,
                                                        const fs::path& devices_dir) {
  return std::make_shared<link::IcloudRecordStore>(devices_dir, context);
}

std::vector<LinkStoreEntry> link_store_entries(const LinkServiceContext& context,
                                               const std::optional<DriveLinkStore>& drive) {
  std::vector<LinkStoreEntry> out;
  // The iCloud store must stay first. publish_mac_cards relies on it to stop before Google Drive
  // is written when iCloud fails, and pair validation takes the first store in the list that
  // succeeds.
  out.push_back({account_store_at(context.platform, context.devices_dir), StoreCourier::Icloud, {}});
  if (drive && drive->store) out.push_back({drive->store, StoreCourier::GoogleDrive, drive->session_id});
  return out;
}

std::vector<std::shared_ptr<const link::LinkStore>> link_stores(
    const LinkServiceContext& context, const std::optional<DriveLinkStore>& drive) {
  std::vector<std::shared_ptr<const link::LinkStore>> out;
  for (LinkStoreEntry& entry : link_store_entries(context, drive)) out.push_back(std::move(entry.store));
  return out;
}

// ---------------------------------------------------------------- the card

Result<link::DeviceCard> build_mac_card(const link::MacLinkIdentity& identity, const MacInfo& info,
                                        const time::Clock& clock) {
  // The time is read once, so the created and updated fields are equal even if the clock moves
  // while the card is built.
  const std::string now = time::now_rfc3339(clock);
  link::DeviceCard card = link::new_mac_device_card(info.name, info.model, identity.sign_pub(),
                                                    identity.kem_pub, info.version, info.build,
                                                    mac_offered_capabilities(), now, now);
  // The fields are checked before signing, so a card that fails the check is never signed.
  if (auto checked = link::check_device_card_fields(card); !checked) {
    return err("this Mac's card: " + checked.error().message());
  }
  if (auto signed_card = link::sign_device_card(card, identity.signing); !signed_card) {
    return err("this Mac's card: " + signed_card.error());
  }
  return card;
}

Result<std::string> publish_mac_card(const link::LinkStore& store,
                                     const link::MacLinkIdentity& identity, const MacInfo& info,
                                     const time::Clock& clock) {
  // This variant is handed an identity and writes to the one store given; it neither creates the
  // devices folder nor loads seeds, as publish_mac_cards does.
  auto card = build_mac_card(identity, info, clock);
  if (!card) return err(std::move(card).error());
  std::string json = link::write_device_card(*card);
  if (auto w = store.write(link::RecordKind::Devices, card->device_id, 0, json); !w) {
    return err("publishing this Mac's card: " + w.error().message());
  }
  return json;
}

Result<std::string> publish_mac_cards(const LinkServiceContext& context, const MacInfo& info,
                                      const std::optional<DriveLinkStore>& drive,
                                      std::ostream& errors) {
  std::error_code ec;
  fs::create_directories(context.devices_dir, ec);
  if (ec) return err("link store: " + ec.message());
  auto identity = load_or_create_mac_identity(*context.identities, context.config_dir);
  if (!identity) return err("this Mac's identity: " + identity.error());
  auto card = build_mac_card(*identity, info, *context.platform.clock);
  if (!card) return err(std::move(card).error());
  // The card is serialized once, before the loop, so the stores and the caller get the same bytes,
  // with one timestamp and one signature.
  std::string json = link::write_device_card(*card);
  for (const LinkStoreEntry& entry : link_store_entries(context, drive)) {
    auto w = entry.store->write(link::RecordKind::Devices, card->device_id, 0, json);
    if (w) continue;
    const std::string text = fmt::format("publishing this Mac's card ({}): {}",
                                         store_courier_name(entry.courier), w.error().message());
    // A Google Drive failure is written to `errors` and the loop goes on, so the caller still gets
    // the JSON when the iCloud write succeeded.
    if (entry.courier == StoreCourier::Icloud) return err(text);
    errors << "kibo-mcp: " << text << '\n';
  }
  return json;
}

}  // namespace kibo::runner

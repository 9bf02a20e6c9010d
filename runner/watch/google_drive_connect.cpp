/*
 * Joins the Google Drive lane to the owner's requests and carries a finished sign-in on into
 * device linking. program_owner_services assembles both halves from one lane; the lane adapter
 * forwards status, sign-in and disconnect, and hands the sign-in two callbacks. One makes sure of
 * an identity, the other runs drive_connect_follow_up with the new store. The follow-up publishes
 * the card without the link-store lock, then takes that lock for the inbound pass and the refresh
 * of the pairs. It returns nothing, so its failures are not reported back to the sign-in.
 */
#include "runner/watch/google_drive_connect.h"

#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "link/pairing_health_inbound.h"
#include "link/pairing_health_intake.h"
#include "runner/authority/owner_link_services.h"
#include "runner/cli/config.h"
#include "runner/couriers/google_drive_sign_in.h"
#include "runner/link/mac_link_service.h"

namespace kibo::runner {

namespace {

// A file in the configuration folder; the follow-up only tries for it and never waits.
constexpr std::string_view kLinkStoreLock = "link-store.lock";

class GoogleDriveOwnerLane final : public DriveLaneServices {
 public:
  // The services go behind a shared pointer so that the sign-in callbacks can keep them alive on
  // their own.
  GoogleDriveOwnerLane(std::shared_ptr<drive::DriveLane> lane, DriveConnectServices services)
      : lane_(std::move(lane)), services_(std::make_shared<DriveConnectServices>(std::move(services))) {}

  Result<json::Value> lane_status() const override {
    return drive::snapshot_json(drive::drive_lane_snapshot(*lane_));
  }

  Result<json::Value> begin_google_sign_in(const json::Object& payload) override {
    // Both callbacks copy the shared pointer instead of capturing this, so a sign-in that finishes
    // after the adapter is gone still has its services.
    const drive::SignInServices sign_in(
        [services = services_]() -> Status {
          auto identity = load_or_create_mac_identity(*services->identities, services->config_dir);
          if (!identity) return err(std::move(identity).error());
          return {};
        },
        [services = services_](const std::string& session_id,
                               std::shared_ptr<const link::LinkStore> store) {
          drive_connect_follow_up(*services, session_id, std::move(store));
        });
    return drive::begin_google_sign_in(lane_, payload, sign_in);
  }

  Status disconnect() override { return drive::disconnect_drive_lane(*lane_); }

 private:
  std::shared_ptr<drive::DriveLane> lane_;
  std::shared_ptr<const DriveConnectServices> services_;
};

}  // namespace

DriveConnectServices drive_connect_services(const platform::Context& context,
                                            const std::filesystem::path& config_dir,
                                            DriveLaneAccess drive) {
  return DriveConnectServices(
      context, config_dir, std::make_shared<KeychainIdentityStore>(context),
      std::make_shared<link::KeychainKeyStore>(context),
      [context, drive = std::move(drive)](const DriveLinkStore& store) {
        // Looked up at each call, not when the services are built, so a device store that becomes
        // available later is used.
        std::optional<LinkServiceContext> links = icloud_device_store(context, drive);
        if (!links || !store.store) return;
        // A listing that fails here leaves the cache alone; the link pass retries within seconds.
        (void)refresh_accepted_pairs(*links, store.session_id, *store.store);
      });
}

DriveConnectServices::DriveConnectServices(
    platform::Context context_in, std::filesystem::path config_dir_in,
    std::shared_ptr<const MacIdentityStore> identities_in,
    std::shared_ptr<const link::DeviceLinkKeyStore> keys_in,
    std::function<void(const DriveLinkStore& drive)> refresh_accepted_pairs_in)
    : context(std::move(context_in)),
      config_dir(std::move(config_dir_in)),
      identities(std::move(identities_in)),
      keys(std::move(keys_in)),
      refresh_accepted_pairs(std::move(refresh_accepted_pairs_in)) {}

Result<OwnerServices> program_owner_services(const platform::Context& context,
                                             const std::filesystem::path& config_dir,
                                             const ProgramDriveLane& drive) {
  // Without a lane no services are returned at all, the device link included; the caller gets the
  // lane's error.
  if (!drive.lane()) return err(drive.lane().error());
  return OwnerServices{program_owner_link_services(context, drive.access()),
                       google_drive_owner_lane(*drive.lane(), drive_connect_services(
                                                                  context, config_dir, drive.access()))};
}

void drive_connect_follow_up(const DriveConnectServices& services, const std::string& session_id,
                             std::shared_ptr<const link::LinkStore> store) {
  if (!store) return;
  const MacInfo mac = this_mac_info(services.context);
  const time::Clock& clock = *services.context.clock;
  // The lambda folds both steps into one status, so an identity that cannot be loaded and a card
  // that cannot be published end in the same warning, and neither stops the steps below.
  Status published = [&]() -> Status {
    auto identity = load_or_create_mac_identity(*services.identities, services.config_dir);
    if (!identity) return err("this Mac's identity: " + identity.error());
    auto card = publish_mac_card(*store, *identity, mac, clock);
    if (!card) return err(std::move(card).error());
    return {};
  }();
  if (!published) {
    log::warn(kGoogleDriveTarget, "Google Drive connected, will retry publishing Mac card on next poll",
              {{"error", json::Value(redact_drive_secrets(published.error()))}});
  }

  // The link pass may be working on the stores right now; it will see the new store itself.
  auto lock = files::try_lock_file(services.config_dir / kLinkStoreLock);
  // A failed attempt at the lock is treated like a busy one. Once acquired, it is held to the end
  // of the function, so the inbound pass and the refresh both run under it.
  if (!lock || !lock->acquired()) {
    log::info(kGoogleDriveTarget,
              "link store busy; the next link pass processes the new Google Drive store");
    return;
  }
  // Only loads this time, never creates: with no stored identity, or a failed load, the inbound
  // pass is left out, yet the refresh below still runs.
  auto identity = load_existing_identity(*services.identities);
  if (identity && identity->has_value()) {
    link::PairGenerations generations = link::scan_store_generations(*store);
    const link::HealthProbe probe = link::probe_pass_stub();
    link::InboundPass pass{*store,     link::LinkCourier::GoogleDrive, generations, **identity,
                           *services.keys, services.config_dir,        probe,       clock};
    (void)link::process_inbound_records(pass);
  }
  services.refresh_accepted_pairs(DriveLinkStore{store, session_id});
}

std::shared_ptr<DriveLaneServices> google_drive_owner_lane(std::shared_ptr<drive::DriveLane> lane,
                                                           DriveConnectServices services) {
  return std::make_shared<GoogleDriveOwnerLane>(std::move(lane), std::move(services));
}

}  // namespace kibo::runner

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

constexpr std::string_view kLinkStoreLock = "link-store.lock";

class GoogleDriveOwnerLane final : public DriveLaneServices {
 public:
  GoogleDriveOwnerLane(std::shared_ptr<drive::DriveLane> lane, DriveConnectServices services)
      : lane_(std::move(lane)), services_(std::make_shared<DriveConnectServices>(std::move(services))) {}

  Result<json::Value> lane_status() const override {
    return drive::snapshot_json(drive::drive_lane_snapshot(*lane_));
  }

  Result<json::Value> begin_google_sign_in(const json::Object& payload) override {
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

DriveLaneAccess drive_lane_access(std::shared_ptr<drive::DriveLane> lane) {
  return DriveLaneAccess(
      [lane]() -> std::optional<DriveLinkStore> {
        auto opened = drive::open_drive_link_store(*lane);
        if (!opened || !opened->store) return std::nullopt;
        return DriveLinkStore{opened->store, opened->session_id};
      },
      [lane] {
        const drive::GoogleDriveLaneSnapshot snapshot = drive::drive_lane_snapshot(*lane);
        return DriveLaneSnapshot{snapshot.state, snapshot.connected, snapshot.reconnect_required};
      },
      [lane]() -> std::optional<json::Value> {
        return drive::snapshot_json(drive::drive_lane_snapshot(*lane));
      },
      [lane]() -> std::optional<DriveLaneCache> {
        const drive::PersistedDriveLaneState state = drive::load_drive_lane_state(lane->config_dir());
        DriveLaneCache cache;
        cache.connected = state.connected;
        cache.session_id = state.session_id;
        cache.accepted_pairs = state.accepted_pairs;
        cache.attention_pairs = state.attention_pairs;
        return cache;
      },
      [lane](const DriveLaneCache& cache) {
        if (!cache.session_id) return;
        if (Status saved = drive::store_drive_cached_pairs(lane->config_dir(), lane->clock(),
                                                           *cache.session_id, cache.accepted_pairs,
                                                           cache.attention_pairs);
            !saved) {
          log::warn(kGoogleDriveTarget, "saving the Google Drive lane's cached pairs failed",
                    {{"error", saved.error()}});
        }
      },
      [lane](std::string_view label, std::optional<std::string_view> error) {
        drive::record_drive_poll(*lane, label, error);
      });
}

namespace {

// A built lane is never null; a null one is a lane that could not be built.
Result<std::shared_ptr<drive::DriveLane>> present_lane(Result<std::shared_ptr<drive::DriveLane>> lane) {
  if (lane && !*lane) return err(std::string("no Google Drive lane was built"));
  return lane;
}

}  // namespace

ProgramDriveLane::ProgramDriveLane(Result<std::shared_ptr<drive::DriveLane>> lane)
    : lane_(present_lane(std::move(lane))),
      access_(lane_ ? drive_lane_access(*lane_) : drive_lane_not_connected()) {}

std::shared_ptr<DriveLane> ProgramDriveLane::mission_lane() const {
  if (lane_) return google_drive_mission_lane(*lane_);
  log::warn("kibo_mcp::watch", "Google Drive lane unavailable; Drive missions are not polled",
            {{"error", json::Value(lane_.error())}});
  return unconnected_drive_lane();
}

DriveConnectServices drive_connect_services(const platform::Context& context,
                                            const std::filesystem::path& config_dir,
                                            DriveLaneAccess drive) {
  return DriveConnectServices(
      context, config_dir, std::make_shared<KeychainIdentityStore>(context),
      std::make_shared<link::KeychainKeyStore>(context),
      [context, drive = std::move(drive)](const DriveLinkStore& store) {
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
  if (!lock || !lock->acquired()) {
    log::info(kGoogleDriveTarget,
              "link store busy; the next link pass processes the new Google Drive store");
    return;
  }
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

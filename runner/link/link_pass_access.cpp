#include "runner/link/link_pass_access.h"

#include "link/records.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

Result<std::optional<files::InstanceLock>> lock_in(const fs::path& config_dir) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return err("config dir: " + ec.message());
  auto outcome = files::try_lock_file(config_dir / kLinkStoreLockFile);
  if (!outcome) return err("link store lock: " + outcome.error());
  return std::move(outcome->lock);
}

// Acks and revocations as the store lists them; unreadable records, or kinds, are skipped.
link::PairGenerations scan_generations(const link::LinkStore& store) {
  link::PairGenerations generations;
  if (auto acks = store.list(link::RecordKind::Acks)) {
    for (const std::string& id : acks->ids) {
      auto bytes = store.read(link::RecordKind::Acks, id);
      if (!bytes || !bytes->has_value()) continue;
      auto ack = link::read_link_ack(**bytes);
      if (!ack) continue;
      generations.note_accepted(id, ack->generation);
      generations.note_ack_written(id, ack->generation);
    }
  }
  if (auto revokes = store.list(link::RecordKind::Revocations)) {
    for (const std::string& id : revokes->ids) {
      auto bytes = store.read(link::RecordKind::Revocations, id);
      if (!bytes || !bytes->has_value()) continue;
      auto revoke = link::read_revoke(**bytes);
      if (!revoke) continue;
      generations.note_revoked(id, revoke->generation);
    }
  }
  return generations;
}

}  // namespace

LinkPassAccess standard_link_pass_access() {
  LinkPassAccess access;
  access.lock_link_store = lock_in;
  const auto not_built = [](const LinkServiceContext&) -> LinkPassOutcome {
    return err(std::string("the link service pass is not built yet"));
  };
  access.link_service_pass = not_built;
  access.link_service_pass_reporting = not_built;
  access.list_accepted_links = [](const LinkServiceContext&) { return std::vector<std::string>(); };
  access.accepted_pair_ids = [](const LinkServiceContext&) { return AcceptedPairIds(); };
  access.open_drive_link_store = [] { return std::optional<DriveLinkStore>(); };
  access.drive_lane_connected = [] { return false; };
  access.scan_store_generations = scan_generations;
  access.sleeper = &time::system_sleeper();
  return access;
}

}  // namespace kibo::runner

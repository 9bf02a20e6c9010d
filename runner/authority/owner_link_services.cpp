/*
 * Answers the owner's device-link requests by handing them to the link functions of the runner,
 * with the platform context and Drive access given at construction. A caller first opens a store,
 * which wraps a link service context, and then passes it back for the link QR code, unlinking or
 * the attention pairs; those methods cast it to the concrete type to reach the context. Listing
 * accepted links needs no opened store, as it asks for its own context and merges in the cached
 * Drive pairs. No opened store is kept between calls.
 */
#include "runner/authority/owner_link_services.h"

#include <algorithm>

#include "link/pairing_health.h"
#include "runner/link/link_pass_access.h"
#include "runner/link/link_qr.h"
#include "runner/link/mac_link_pairs.h"
#include "runner/link/mac_link_service.h"
#include "runner/link/unlink.h"

namespace kibo::runner {

namespace {

// The link stores as the owner's requests hold them: the link service's context over them.
class ProgramLinkStore final : public OwnerLinkStore {
 public:
  explicit ProgramLinkStore(LinkServiceContext context) : context(std::move(context)) {}
  LinkServiceContext context;
};

class ProgramOwnerLinkServices final : public OwnerLinkServices {
 public:
  ProgramOwnerLinkServices(platform::Context context, DriveLaneAccess drive)
      : context_(std::move(context)), drive_(std::move(drive)) {}

  // The iCloud store's verified links (an error when they cannot be known), then the pairs of
  // Android phones as the link pass last cached them from Google Drive: the same pairs `status`
  // counts, so that a Drive listing failing now and then never drops a phone from Vorn Controls
  // (the lane shows degraded meanwhile), and a state request costs no Drive request.
  Result<std::vector<core::AcceptedPair>> load_accepted_links() const override {
    std::vector<core::AcceptedPair> out;
    // Having no store is not an error: the list then starts empty and may hold cached Drive pairs
    // alone. Only a store whose listing fails ends the call.
    if (std::optional<LinkServiceContext> links = icloud_device_store(context_, drive_)) {
      auto verified = list_icloud_verified_links(*links);
      if (!verified) return err(std::move(verified).error());
      for (link::VerifiedPair& v : *verified) {
        out.push_back(core::AcceptedPair{std::move(v.pair_id), std::move(v.phone_id),
                                         std::move(v.mac_id), std::move(v.grant_capabilities),
                                         v.generation});
      }
    }
    std::optional<DriveLaneCache> cache = drive_.load_cache ? drive_.load_cache() : std::nullopt;
    // A cache marked as not connected adds nothing, even if it still holds pairs.
    if (cache && cache->connected) {
      for (const CachedDriveAcceptedPair& p : cache->accepted_pairs) {
        // The verified entry wins over a cached one with the same id, since it was added first.
        // With "a" at generation 3 verified, and "a" at 2 and "b" at 1 cached, the result is "a"
        // at 3 and "b" at 1. A repeated id within the cache is dropped the same way.
        const bool listed = std::any_of(out.begin(), out.end(), [&](const core::AcceptedPair& a) {
          return a.pair_id == p.pair_id;
        });
        if (listed) continue;
        out.push_back(core::AcceptedPair{p.pair_id, p.phone_id, p.mac_id, p.grant_capabilities,
                                         p.generation});
      }
    }
    // Ordering by id keeps the result independent of which source gave a pair.
    std::sort(out.begin(), out.end(), [](const core::AcceptedPair& a, const core::AcceptedPair& b) {
      return a.pair_id < b.pair_id;
    });
    return out;
  }

  Result<std::shared_ptr<OwnerLinkStore>> open_icloud_device_store() const override {
    auto store = icloud_device_store(context_, drive_);
    if (!store) return err(std::string(kLinkServiceIcloudNotReady));
    return std::shared_ptr<OwnerLinkStore>(std::make_shared<ProgramLinkStore>(std::move(*store)));
  }

  MacInfo this_mac_info() const override { return runner::this_mac_info(context_); }

  json::Value link_qr(const OwnerLinkStore* store, const MacInfo& mac) const override {
    // The cast gives null both for a null store and for one of another type; either way the code
    // is requested with empty links instead of failing.
    const auto* opened = dynamic_cast<const ProgramLinkStore*>(store);
    std::optional<LinkServiceContext> links;
    if (opened != nullptr) links = opened->context;
    return runner::link_qr(links, mac, standard_link_pass_access());
  }

  Result<uint64_t> unlink_pair(const OwnerLinkStore& store, std::string_view pair_id,
                               std::string_view reason) const override {
    // Casting the address yields null for a foreign store, which becomes an error text; casting
    // the reference would throw.
    const auto* opened = dynamic_cast<const ProgramLinkStore*>(&store);
    if (opened == nullptr) return err(std::string("not a device-link store of this program"));
    return runner::unlink_pair(opened->context, pair_id, reason);
  }

  Result<std::vector<AttentionPair>> list_attention_pairs(const OwnerLinkStore& store) const override {
    const auto* opened = dynamic_cast<const ProgramLinkStore*>(&store);
    if (opened == nullptr) return err(std::string("not a device-link store of this program"));
    return runner::list_attention_pairs(opened->context);
  }

  Status load_or_create_mac_identity() const override {
    auto config = context_.config_dir();
    if (!config) return err(std::move(config).error());
    // Only success or failure is passed on; the identity itself is dropped here.
    auto identity = runner::load_or_create_mac_identity(KeychainIdentityStore(context_), *config);
    if (!identity) return err(std::move(identity).error());
    return {};
  }

 private:
  platform::Context context_;
  DriveLaneAccess drive_;
};

}  // namespace

std::shared_ptr<const OwnerLinkServices> program_owner_link_services(const platform::Context& context,
                                                                      DriveLaneAccess drive) {
  return std::make_shared<ProgramOwnerLinkServices>(context, std::move(drive));
}

}  // namespace kibo::runner

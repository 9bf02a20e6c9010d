/*
 * Answers the owner's link requests by passing them to the link functions along with the platform
 * context, link access and listings held since construction. open_icloud_device_store hands out a
 * store behind a base pointer, and the later calls cast that store back to reach the
 * LinkServiceContext inside it. The two listings are injected as functions, so a caller can
 * replace them.
 */
#include "runner/watch/owner_link_services.h"

#include "runner/link/link_qr.h"
#include "runner/link/mac_link.h"
#include "runner/link/mac_link_pairs.h"
#include "runner/link/mac_link_service.h"
#include "runner/link/unlink.h"

namespace kibo::runner {
namespace {

// The iCloud device-link store as the owner's requests hold it.
struct IcloudOwnerStore final : OwnerLinkStore {
  explicit IcloudOwnerStore(LinkServiceContext c) : context(std::move(c)) {}
  LinkServiceContext context;
};

class MacOwnerLinkServices final : public OwnerLinkServices {
 public:
  MacOwnerLinkServices(platform::Context context, LinkPassAccess access, OwnerLinkListings listings)
      : context_(std::move(context)), access_(std::move(access)), listings_(std::move(listings)) {}

  // Calling an empty std::function throws std::bad_function_call, so the test turns that case into
  // an error result.
  Result<std::vector<core::AcceptedPair>> load_accepted_links() const override {
    if (!listings_.load_accepted_links) return err(std::string("the accepted links are not built yet"));
    return listings_.load_accepted_links();
  }

  Result<std::shared_ptr<OwnerLinkStore>> open_icloud_device_store() const override {
    auto store = icloud_device_store(context_);
    if (!store) return err(std::string(kIcloudNotReady));
    return std::shared_ptr<OwnerLinkStore>(std::make_shared<IcloudOwnerStore>(std::move(*store)));
  }

  MacInfo this_mac_info() const override { return runner::this_mac_info(context_); }

  json::Value link_qr(const OwnerLinkStore* store, const MacInfo& mac) const override {
    // The pointer form of the cast gives null both for a null store and for another store type;
    // link_qr then runs with an empty context.
    const auto* icloud = dynamic_cast<const IcloudOwnerStore*>(store);
    std::optional<LinkServiceContext> context;
    if (icloud != nullptr) context = icloud->context;
    return runner::link_qr(context, mac, access_);
  }

  Result<uint64_t> unlink_pair(const OwnerLinkStore& store, std::string_view pair_id,
                               std::string_view reason) const override {
    // Casting the address gives null for another store type, where a reference cast would throw
    // std::bad_cast.
    const auto* icloud = dynamic_cast<const IcloudOwnerStore*>(&store);
    if (icloud == nullptr) return err(std::string(kIcloudNotReady));
    return runner::unlink_pair(icloud->context, pair_id, reason,
                               access_.sleeper ? *access_.sleeper : time::system_sleeper());
  }

  Result<std::vector<AttentionPair>> list_attention_pairs(const OwnerLinkStore& store) const override {
    // The store is checked before the listing, so with both unusable the caller gets the iCloud
    // error.
    const auto* icloud = dynamic_cast<const IcloudOwnerStore*>(&store);
    if (icloud == nullptr) return err(std::string(kIcloudNotReady));
    if (!listings_.list_attention_pairs) return err(std::string("the attention list is not built yet"));
    return listings_.list_attention_pairs(icloud->context);
  }

  // Passes on success or failure only; the identity itself is dropped here.
  Status load_or_create_mac_identity() const override {
    auto config_dir = context_.config_dir();
    if (!config_dir) return err(std::move(config_dir).error());
    auto identity = runner::load_or_create_mac_identity(KeychainIdentityStore(context_), *config_dir);
    if (!identity) return err(std::move(identity).error());
    return {};
  }

 private:
  platform::Context context_;
  LinkPassAccess access_;
  OwnerLinkListings listings_;
};

}  // namespace

OwnerLinkListings standard_owner_link_listings(const platform::Context& context) {
  OwnerLinkListings listings;
  listings.load_accepted_links =
      accepted_links_source(context, std::make_shared<link::KeychainKeyStore>(context));
  listings.list_attention_pairs = [](const LinkServiceContext& c) { return list_attention_pairs(c); };
  return listings;
}

std::shared_ptr<const OwnerLinkServices> mac_owner_link_services(
    const platform::Context& context, LinkPassAccess access, std::optional<OwnerLinkListings> listings) {
  // The standard listings are built only when none are given. A given value with empty members is
  // kept as it is, not filled in.
  return std::make_shared<MacOwnerLinkServices>(
      context, std::move(access), listings ? std::move(*listings) : standard_owner_link_listings(context));
}

}  // namespace kibo::runner

#include "runner/authority/owner_link_services.h"

#include "link/pairing_health.h"
#include "runner/link/mac_link.h"
#include "runner/link/mac_link_pairs.h"
#include "runner/link/mac_link_service.h"

namespace kibo::runner {

namespace {

// The iCloud store as the owner's requests hold it: the link service's context over it.
class ProgramLinkStore final : public OwnerLinkStore {
 public:
  explicit ProgramLinkStore(LinkServiceContext context) : context(std::move(context)) {}
  LinkServiceContext context;
};

json::Value tool_error(std::string_view text) {
  json::Array content;
  content.push_back(json::Value(json::Object{{"type", json::Value("text")}, {"text", json::Value(std::string(text))}}));
  return json::Value(json::Object{{"content", json::Value(std::move(content))}, {"isError", json::Value(true)}});
}

class ProgramOwnerLinkServices final : public OwnerLinkServices {
 public:
  ProgramOwnerLinkServices(platform::Context context, OwnerLinkActions actions)
      : context_(std::move(context)), actions_(std::move(actions)) {}

  Result<std::vector<core::AcceptedPair>> load_accepted_links() const override {
    return accepted_links_source(context_, std::make_shared<link::KeychainKeyStore>(context_))();
  }

  Result<std::shared_ptr<OwnerLinkStore>> open_icloud_device_store() const override {
    auto store = icloud_device_store(context_);
    if (!store) return err(std::string(kLinkServiceIcloudNotReady));
    return std::shared_ptr<OwnerLinkStore>(std::make_shared<ProgramLinkStore>(std::move(*store)));
  }

  MacInfo this_mac_info() const override { return runner::this_mac_info(context_); }

  json::Value link_qr(const OwnerLinkStore*, const MacInfo& mac) const override {
    if (!actions_.link_qr) return tool_error("the link QR code is not built yet");
    return actions_.link_qr(context_, mac);
  }

  Result<uint64_t> unlink_pair(const OwnerLinkStore&, std::string_view pair_id,
                               std::string_view reason) const override {
    if (!actions_.unlink_pair) return err(std::string("unlinking is not built yet"));
    return actions_.unlink_pair(context_, pair_id, reason);
  }

  Result<std::vector<AttentionPair>> list_attention_pairs(const OwnerLinkStore& store) const override {
    const auto* opened = dynamic_cast<const ProgramLinkStore*>(&store);
    if (opened == nullptr) return err(std::string("not a device-link store of this program"));
    return runner::list_attention_pairs(opened->context);
  }

  Status load_or_create_mac_identity() const override {
    auto config = context_.config_dir();
    if (!config) return err(std::move(config).error());
    auto identity = runner::load_or_create_mac_identity(KeychainIdentityStore(context_), *config);
    if (!identity) return err(std::move(identity).error());
    return {};
  }

 private:
  platform::Context context_;
  OwnerLinkActions actions_;
};

}  // namespace

std::shared_ptr<const OwnerLinkServices> program_owner_link_services(const platform::Context& context,
                                                                      OwnerLinkActions actions) {
  return std::make_shared<ProgramOwnerLinkServices>(context, std::move(actions));
}

}  // namespace kibo::runner

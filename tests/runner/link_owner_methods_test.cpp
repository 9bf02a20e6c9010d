// The owner methods `link_qr` and `unlink_device` of Vorn Controls over this Mac's own link
// services: a home with an iCloud container, the phone simulator's Link accepted by the link
// service's pass, revoked by the owner, and the Revoke checked by the phone.
#include "runner/authority/owner_link_services.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "link/icloud_record_store.h"
#include "link_service_support.h"
#include "runner/authority/authority_services.h"
#include "runner/authority/native_owner_requests.h"
#include "runner/link/link_pass_access.h"
#include "runner/link/mac_link_service.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

// A store of its own beside the test's folders: these requests never reach the repository
// methods, but the settings they pass through hold one.
std::shared_ptr<AuthorityStore> open_unused_authority(const test::TestContext& tc) {
  // Each fixture gets its own database, because the folder hangs under the root of the test
  // context passed in.
  const fs::path folder = tc.root() / "authority";
  fs::create_directories(folder);
  // create_directories leaves the mode to the umask; replace sets it to exactly owner read, write
  // and search, dropping group and other bits.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  auto store = authority_store_open(
      folder / "repository-authority.sqlite3",
      runner_authority_services(tc.context(),
                                []() -> Result<std::vector<core::AcceptedPair>> {
                                  // An empty list rather than an error, so the store sees no
                                  // accepted pairs from this callback.
                                  return std::vector<core::AcceptedPair>{};
                                }),
      {});
  // EXPECT and not ASSERT, since ASSERT macros return void and this function returns a pointer. On
  // failure the test is marked failed but goes on with a null store.
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error());
  return store.ok() ? *store : nullptr;
}

// Sends owner requests through the same handler for each test. Settings and link services are
// built anew on every call, so two calls in one test share only ctx and authority_; what link_qr
// leaves for unlink_device has to pass through those.
class OwnerLinkMethods : public ::testing::Test {
 protected:
  Result<json::Value> native(std::string_view method, json::Object payload = {}) {
    // The Drive lane is not reached by these requests.
    const NativeOwnerSettings s{
        .config_dir = ctx.config_dir(),
        .services = OwnerServices{
            program_owner_link_services(ctx.context(), drive_lane_not_connected()), nullptr},
        .tools = {},
        .processes = {},
        .methods = OwnerMethodSettings{.authority = authority_,
                                       .execution = executing_action_runner({})},
    };
    const json::Value request(json::Object{{"schema", json::Value("vorn.owner_ipc/1")},
                                           {"id", json::Value("req-1")},
                                           {"method", json::Value(std::string(method))},
                                           {"payload", json::Value(std::move(payload))}});
    return handle_native_owner_request(request, platform::PeerCredentials{501, 4242}, s);
  }
  test::TestContext ctx{"kibo-owner-link"};
  // Must stay below ctx: members are initialised in declaration order and this initialiser already
  // uses ctx.
  std::shared_ptr<AuthorityStore> authority_ = open_unused_authority(ctx);
};

TEST_F(OwnerLinkMethods, WithoutAnIcloudContainer) {
  for (const char* method : {"link_qr", "unlink_device"}) {
    // The id is well formed, 32 lowercase hex letters, so the missing container is what the error
    // has to report and not a malformed id. link_qr gets the same payload.
    auto answer = native(method, {{"pair_id", json::Value(std::string(32, 'a'))}});
    ASSERT_FALSE(answer.ok()) << method;
    EXPECT_EQ(answer.error(), std::string(kLinkServiceIcloudNotReady)) << method;
  }
  EXPECT_FALSE(fs::exists(ctx.config_dir() / "link-qr.png"));
}

TEST_F(OwnerLinkMethods, LinkQrThenUnlinkAnAcceptedPair) {
  // This folder is what separates this test from the one above; without it both methods answer
  // that iCloud is not ready.
  fs::create_directories(testing::icloud_documents(ctx.home()));
  auto qr = native("link_qr");
  ASSERT_TRUE(qr.ok()) << qr.error();
  EXPECT_EQ(qr->find("png_path")->as_string(), (ctx.config_dir() / "link-qr.png").string());
  EXPECT_TRUE(fs::exists(ctx.config_dir() / "link-qr.png"));
  EXPECT_EQ(json::write(*qr->find("paired_devices")), "[]");

  // The phone links; the next link_qr's pass accepts it.
  auto service = icloud_device_store(ctx.context(), drive_lane_not_connected());
  ASSERT_TRUE(service.has_value());
  // Has to follow the first link_qr: the test creates no Mac identity itself and only loads an
  // existing one here. The sealed link and the signature check below both use its keys.
  auto mac = load_existing_identity(*service->identities);
  ASSERT_TRUE(mac.ok() && mac->has_value());
  const testing::SimulatedPhone phone = testing::make_phone(2);
  // Opened on the service's own devices_dir, so records put here are the ones the next pass finds,
  // and the Revoke can be read back from it.
  link::IcloudRecordStore store(service->devices_dir, ctx.context());
  testing::put_record(store, link::RecordKind::Devices, phone.device_id, phone.card_json);
  const testing::SimulatedLink l = testing::make_sealed_link(
      phone, (*mac)->device_id(), (*mac)->kem_pub, 2, std::string(64, '9'), link::testing::text_list({"t8"}));
  testing::put_record(store, link::RecordKind::Links, l.pair_id, l.json);
  qr = native("link_qr");
  ASSERT_TRUE(qr.ok()) << qr.error();
  const json::Array& paired = qr->find("paired_devices")->as_array();
  // Stops the test before paired[0] would index an empty array. paired refers into qr, so qr must
  // not be assigned again while it is in use.
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].find("pair_id")->as_string(), l.pair_id);

  auto unlinked = native("unlink_device", {{"pair_id", json::Value(l.pair_id)}});
  ASSERT_TRUE(unlinked.ok()) << unlinked.error();
  EXPECT_EQ(unlinked->find("revoked_generation")->get_u64(), std::optional<uint64_t>(2));
  EXPECT_EQ(json::write(*unlinked->find("paired_devices")), "[]");
  auto revoke = store.read(link::RecordKind::Revocations, l.pair_id);
  // A failed read and an absent record are different results; both must be ruled out before the
  // double dereference below.
  ASSERT_TRUE(revoke.ok() && revoke->has_value());
  auto parsed = link::read_revoke(**revoke);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->reason, "unlinked by owner in Vorn Controls");
  // The phone side gets the stored text byte for byte, not the parsed form, along with the Mac's
  // public signing key.
  json::Object verify{{"op", json::Value("verify")}, {"record", json::Value("revoke")},
                      {"json", json::Value(**revoke)},
                      {"sign_pub", json::Value(link::b64url_encode((*mac)->sign_pub()))}};
  const auto checked = link::testing::run_phone({json::Value(verify)});
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_TRUE(checked[0].find("ok")->as_bool());

  // One character short of 32, and each a valid hex digit, so length alone makes the id wrong.
  auto bad = native("unlink_device", {{"pair_id", json::Value(std::string(31, 'a'))}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "pair id must be a 32-character lowercase hex string");
}

}  // namespace
}  // namespace kibo::runner

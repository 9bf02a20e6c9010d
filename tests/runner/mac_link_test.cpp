// This Mac's link identity in the platform secret store (created once, also by two racing
// processes), its offered capabilities, and its card published to the link stores and checked
// by the phone simulator.
#include "runner/link/mac_link.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "keychain/keychain.h"
#include "link/records.h"
#include "tests/support/phone_support.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

// Checks how a Mac gets its link identity and how its device card reaches the link stores. Each
// test works in a throw-away context whose Keychain, config folder and devices folder stand for
// one Mac, and service() bundles these for the publishing calls. Publishing loads or creates the
// identity, writes the card to the iCloud folder and then, when a Drive store is given, to that
// one. The tests read the seeds, the stored card and the error text back. RefusingStore makes the
// Drive write fail, and SlowIdentityStore widens the gap between the two seed writes for the race
// between processes.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The last value, "179", is the one the published card must carry as runner_build.
MacInfo mac_info() { return MacInfo{"Studio", "Mac14,13", "0.4.1", "179"}; }

// A store whose writes of every kind fail, for the Google Drive side.
class RefusingStore final : public link::LinkStore {
 public:
  // Listing, reading, removing and repairing all succeed with empty or false answers, so a failure
  // seen by a test can come from write alone.
  Result<link::ListedIds, link::StoreError> list(link::RecordKind) const override { return link::ListedIds{}; }
  Result<link::IdPage, link::StoreError> list_page(link::RecordKind, const std::optional<std::string>&,
                                                   size_t) const override {
    return link::IdPage{};
  }
  link::RecordRead read(link::RecordKind, std::string_view) const override {
    return std::optional<std::string>();
  }
  Result<void, link::StoreError> write(link::RecordKind, std::string_view, uint64_t,
                                       std::string_view) const override {
    // Counted before the refusal, so a test can tell a store that was tried and failed from one
    // that was not reached. The counter is mutable because the interface's write is const.
    ++writes;
    return err(link::StoreError::unauthorized("token revoked"));
  }
  Result<void, link::StoreError> remove(link::RecordKind, std::string_view) const override { return {}; }
  Result<bool, link::StoreError> repair(link::RecordKind, std::string_view) const override { return false; }
  mutable int writes = 0;
};

class MacLink : public ::testing::Test {
 protected:
  test::TestContext ctx{"kibo-mac-link"};
  KeychainIdentityStore identities{ctx.context()};

  void put_seed(std::string_view service, std::string_view bytes) {
    ASSERT_TRUE(keychain::keychain_set(ctx.context(), service, kIdentityAccount, bytes_of(bytes)));
  }

  // Without an argument the identity store reads the same Keychain as the fixture's context, so a
  // test can load the identity afterwards and compare it with the card. The race test passes its
  // own slower store instead.
  LinkServiceContext service(std::shared_ptr<const MacIdentityStore> store = nullptr) {
    if (!store) store = std::make_shared<KeychainIdentityStore>(ctx.context());
    return LinkServiceContext{ctx.context(), ctx.root() / "VornDevices", ctx.config_dir(), store,
                              std::make_shared<link::KeychainKeyStore>(ctx.context()), drive_lane_not_connected()};
  }
};

TEST_F(MacLink, IdentityTable) {
  struct Row {
    const char* name;
    std::optional<std::string> sign;  // stored seed bytes, none for no item
    std::optional<std::string> kem;
    bool kept;                        // the stored seeds make the identity
    std::string strict_error;         // load_mac_link_identity's answer, "" when it loads
  };
  const std::string a(32, 'a'), b(32, 'b');
  // The strict loader's answer turns on the signing seed first. When that one is absent or not 32
  // bytes long, the Mac counts as not linked, even with a good key-agreement seed. With a good
  // signing seed and a missing or 33-byte partner, the identity is called incomplete.
  const std::vector<Row> rows = {
      {"empty Keychain", std::nullopt, std::nullopt, false, "Link an iPhone or iPad first"},
      {"signing seed only", a, std::nullopt, false, "The existing Mac link identity is incomplete"},
      {"key-agreement seed only", std::nullopt, b, false, "Link an iPhone or iPad first"},
      {"31-byte signing seed", std::string(31, 'a'), b, false, "Link an iPhone or iPad first"},
      {"33-byte key-agreement seed", a, std::string(33, 'b'), false,
       "The existing Mac link identity is incomplete"},
      {"both seeds", a, b, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestContext fresh("kibo-identity-row");
    KeychainIdentityStore store(fresh.context());
    // A row without a value leaves the item out of the Keychain altogether, which is a different
    // state from an item of the wrong length.
    auto set = [&](std::string_view service, const std::optional<std::string>& v) {
      if (v) {
        ASSERT_TRUE(keychain::keychain_set(fresh.context(), service, kIdentityAccount, bytes_of(*v)));
      }
    };
    set(kIdentitySignSeedService, row.sign);
    set(kIdentityKemSeedService, row.kem);
    // The id that the row's signing seed gives together with the 32 bytes of b, worked out before
    // anything is created. It stays empty for the rows without a 32-byte signing seed, and those
    // skip the comparison with the new id below.
    std::optional<std::string> before;
    if (row.sign && row.sign->size() == 32) {
      link::SecretKey32 seed(std::span<const uint8_t, 32>(bytes_of(*row.sign).data(), 32));
      link::SecretKey32 kem(std::span<const uint8_t, 32>(bytes_of(b).data(), 32));
      before = link::identity_from_seeds(seed, kem)->device_id();
    }

    // The strict load has to come before load_or_create_mac_identity, which stores good seeds and
    // would turn each expected error into a success.
    auto strict = load_mac_link_identity(fresh.context());
    EXPECT_EQ(strict.ok(), row.strict_error.empty());
    if (!strict.ok()) {
      EXPECT_EQ(strict.error(), row.strict_error);
    }
    // Unlike the strict loader, this one treats unusable seeds as "no identity": the call succeeds
    // and the optional is empty, which tells the creator to make a new one.
    auto existing = load_existing_identity(store);
    ASSERT_TRUE(existing.ok());
    EXPECT_EQ(existing->has_value(), row.kept);

    auto created = load_or_create_mac_identity(store, fresh.config_dir());
    ASSERT_TRUE(created.ok()) << created.error();
    if (row.kept) {
      EXPECT_EQ(created->device_id(), *before);
    } else if (before) {
      EXPECT_NE(created->device_id(), *before) << "a new identity replaces both seeds";
    }
    // The next call, and every loader, find the same identity.
    auto again = load_or_create_mac_identity(store, fresh.config_dir());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->device_id(), created->device_id());
    EXPECT_EQ(again->kem_pub, created->kem_pub);
    EXPECT_EQ(load_mac_link_identity(fresh.context())->device_id(), created->device_id());
    EXPECT_EQ((*load_existing_identity(store))->kem_pub, created->kem_pub);
  }
}

TEST_F(MacLink, OfferedCapabilitiesAreTheSixInOrder) {
  // Vectors compare element by element, so a changed order fails here just as a missing or added
  // name does.
  EXPECT_EQ(mac_offered_capabilities(),
            (std::vector<std::string>{"mission_run", "mission_signing_v1", "mission_signing_v2",
                                      "mission_signing_v3", "mission_signing_v4", "mission_drive_lane"}));
}

TEST_F(MacLink, RandomBytesDiffer) {
  auto a = random_bytes32(), b = random_bytes32();
  ASSERT_TRUE(a.ok() && b.ok());
  // Two independent 32-byte draws have a negligible chance of being equal, so a match means the
  // bytes are not random.
  EXPECT_FALSE(std::equal(a->data(), a->data() + 32, b->data()));
}

TEST_F(MacLink, CardGoesToICloudAndThePhoneAcceptsIt) {
  // The fixed time makes the card's timestamps exact: 1,781,000,000 seconds is 2026-06-09 10:13:20
  // UTC, and the 120,000,000 nanoseconds appear as ".120".
  ctx.use_manual_clock(time::Timestamp{1'781'000'000, 120'000'000});
  std::ostringstream errors;
  const LinkServiceContext svc = service();
  auto json = publish_mac_cards(svc, mac_info(), std::nullopt, errors);
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_TRUE(errors.str().empty());
  const link::DeviceCard card = *link::read_device_card(*json);
  const auto identity = **load_existing_identity(*svc.identities);
  EXPECT_EQ(card.device_id, identity.device_id());
  EXPECT_EQ(card.kem_pub, identity.kem_pub);
  EXPECT_EQ(card.kind, link::DeviceKind::Mac);
  EXPECT_EQ(card.created_at, "2026-06-09T10:13:20.120+00:00");
  // A first publication has no earlier card, so both times are the same reading of the clock.
  EXPECT_EQ(card.updated_at, card.created_at);
  EXPECT_EQ(card.offered_capabilities, mac_offered_capabilities());
  EXPECT_EQ(card.runner_build, "179");

  // Reads the card back through a store opened on the same devices folder. The text must equal the
  // returned one byte for byte, so callers may use the return value as what the phone will find.
  auto stored = account_store_at(ctx.context(), svc.devices_dir)->read(link::RecordKind::Devices, card.device_id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(**stored, *json);

  json::Object verify;
  verify.push_back("op", "verify");
  verify.push_back("record", "device_card");
  verify.push_back("json", *json);
  const auto answer = link::testing::run_phone_one(json::Value(std::move(verify)));
  // The whole answer is compared, so an extra field such as a reason from the simulator fails the
  // test as well.
  EXPECT_EQ(json::write(answer), R"({"ok":true})");
}

TEST_F(MacLink, GoogleDriveFailureIsOneLineAndICloudFailureEndsIt) {
  std::ostringstream errors;
  auto drive = std::make_shared<RefusingStore>();
  const LinkServiceContext svc = service();
  auto json = publish_mac_cards(svc, mac_info(), DriveLinkStore{drive, "session-1"}, errors);
  // A Drive failure does not fail the publication: the call still returns the card, because the
  // iCloud write went through, and the Drive error goes to the stream as one line.
  ASSERT_TRUE(json.ok()) << json.error();
  // One write shows that the refused Drive store was tried, and that it was not tried again.
  EXPECT_EQ(drive->writes, 1);
  EXPECT_EQ(errors.str(),
            "kibo-mcp: publishing this Mac's card (Google Drive): store unauthorized: token revoked\n");
  // iCloud comes first and Drive second, so index 1 below is the Drive entry, labelled with its
  // session. Without a Drive store the list has the iCloud store alone.
  ASSERT_EQ(link_store_entries(svc, DriveLinkStore{drive, "session-1"}).size(), 2u);
  EXPECT_EQ(link_store_entries(svc, DriveLinkStore{drive, "session-1"})[1].label,
            std::optional<std::string>("session-1"));
  EXPECT_EQ(link_stores(svc, std::nullopt).size(), 1u);

  // The iCloud folder's devices folder is a file: the write fails and Drive is not tried.
  fs::remove_all(svc.devices_dir / "devices");
  // The first publication created this folder, so it has to be removed before a regular file can
  // take its name.
  std::ofstream(svc.devices_dir / "devices") << "in the way";
  std::ostringstream more;
  auto failed = publish_mac_cards(svc, mac_info(), DriveLinkStore{drive, "session-1"}, more);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 matches at the start of the text only, so this checks the prefix and
  // leaves the file system's own wording open.
  EXPECT_EQ(failed.error().rfind("publishing this Mac's card (iCloud): ", 0), 0u) << failed.error();
  // Still the one write from the first publication: iCloud is written before Drive, and its
  // failure returns at once.
  EXPECT_EQ(drive->writes, 1);
  EXPECT_TRUE(more.str().empty());

  // One store written directly.
  const auto identity = **load_existing_identity(*svc.identities);
  auto one = publish_mac_card(*drive, identity, mac_info(), *ctx.context().clock);
  ASSERT_FALSE(one.ok());
  // Written to a single store, the message names no store, unlike the "(Google Drive)" and
  // "(iCloud)" forms above.
  EXPECT_EQ(one.error(), "publishing this Mac's card: store unauthorized: token revoked");
}

// Stretches the time between the two seed writes, so that a second creator would interleave.
class SlowIdentityStore final : public MacIdentityStore {
 public:
  explicit SlowIdentityStore(platform::Context context) : inner_(std::move(context)) {}
  Result<std::optional<link::SecretKey32>> read_sign_seed() const override { return inner_.read_sign_seed(); }
  Status write_sign_seed(const link::SecretKey32& seed) const override {
    auto r = inner_.write_sign_seed(seed);
    // The sleep follows the stored signing seed, so for 300 ms the Keychain holds half an
    // identity. A second process that looked now without waiting for the first would find it
    // incomplete and replace the seed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return r;
  }
  Result<std::optional<link::SecretKey32>> read_kem_seed() const override { return inner_.read_kem_seed(); }
  Status write_kem_seed(const link::SecretKey32& seed) const override { return inner_.write_kem_seed(seed); }
  Status delete_identity() const override { return inner_.delete_identity(); }

 private:
  KeychainIdentityStore inner_;
};

TEST_F(MacLink, TwoRacingProcessesCreateOneIdentityWithAMatchingCard) {
  // The children inherit this context through fork, so both work on the same Keychain, config
  // folder and devices folder as the parent.
  const LinkServiceContext svc = service(std::make_shared<SlowIdentityStore>(ctx.context()));
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // both start together when the parent closes the pipe
      std::ostringstream errors;
      auto json = publish_mac_cards(svc, mac_info(), std::nullopt, errors);
      // A child's memory is lost to the parent, so its card travels through a file of its own. A
      // failed publication leaves the file empty and also shows in the exit status.
      std::ofstream(ctx.root() / ("card-" + std::to_string(i))) << (json.ok() ? *json : "");
      ::_exit(json.ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  // Both children must be reaped before the Keychain and the files are read, or the parent could
  // look while one of them is still writing.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Read through the plain store, without the delay, to get the identity that was left in the
  // Keychain after both processes ended.
  const auto identity = load_existing_identity(KeychainIdentityStore(ctx.context()));
  ASSERT_TRUE(identity.ok() && identity->has_value());
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(ctx.root() / ("card-" + std::to_string(i)));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto card = link::read_device_card(text);
    ASSERT_TRUE(card.ok()) << i << ": " << text;
    // Matching cards from both processes mean that the later one took over the stored identity.
    // Had it made its own, one of the two cards would name a device whose seeds had been
    // overwritten.
    EXPECT_EQ(card->device_id, (*identity)->device_id()) << "process " << i;
    EXPECT_EQ(card->kem_pub, (*identity)->kem_pub) << "process " << i;
  }
  size_t cards = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(svc.devices_dir / "devices")) ++cards;
  // Cards are stored under their device id, so two processes with one identity write the same
  // entry, and a second identity would show up as a second one.
  EXPECT_EQ(cards, 1u);
  EXPECT_TRUE(fs::exists(ctx.config_dir() / kIdentityLockFile));
}

}  // namespace
}  // namespace kibo::runner

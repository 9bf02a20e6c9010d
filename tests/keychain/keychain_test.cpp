#include "keychain/keychain.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/secret_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::keychain {
namespace {

namespace fs = std::filesystem;
namespace st = platform::secret_status;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::array<uint8_t, 32> seed_of(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// The context's secret store is the file store in its temporary folder unless a test
// scripts one.
class KeychainTest : public ::testing::Test {
 protected:
  test::TestContext context_{"kibo-keychain"};
};

// A store that answers from a script and counts its calls.
struct ScriptedStore : platform::SecretStore {
  std::vector<platform::OSStatus> add_results;
  platform::SecretLookup lookup{st::kItemNotFound, {}};
  int calls = 0, adds = 0;
  platform::SecretLookup copy_matching(std::string_view, std::string_view) override {
    ++calls;
    return lookup;
  }
  platform::SecretStatus add(std::string_view, std::string_view, std::span<const uint8_t>) override {
    ++calls;
    return add_results.at(static_cast<size_t>(adds++));
  }
  platform::SecretStatus update(std::string_view, std::string_view, std::span<const uint8_t>) override {
    ++calls;
    return st::kSuccess;
  }
  platform::SecretStatus remove(std::string_view, std::string_view) override {
    ++calls;
    return st::kSuccess;
  }
};

TEST_F(KeychainTest, NameRulesCheckedBeforeAnyStoreCall) {
  auto scripted = std::make_shared<ScriptedStore>();
  scripted->add_results = {st::kSuccess, st::kSuccess};
  context_.set_secret_store(scripted);
  std::string s512(512, 's');
  EXPECT_TRUE(keychain_set(context_, s512, std::string(512, 'a'), bytes("v")).ok());
  const std::string bad_names[] = {std::string(513, 's'), "", std::string("a\0b", 3)};
  int calls_before = scripted->calls;
  for (const std::string& bad : bad_names) {
    for (auto result :
         {keychain_get(context_, bad, "acct").ok(), keychain_get(context_, "svc", bad).ok(),
          keychain_set(context_, bad, "acct", bytes("v")).ok(),
          keychain_add_with_access(context_, "svc", bad, seed_of(1)).ok(),
          keychain_delete(context_, bad, "acct").ok()}) {
      EXPECT_FALSE(result);
    }
    auto e = keychain_get(context_, bad, "acct");
    EXPECT_EQ(e.error().kind, KeychainError::Kind::InvalidInput);
    EXPECT_EQ(e.error().debug_text(), "InvalidInput");
  }
  EXPECT_EQ(scripted->calls, calls_before);
}

TEST_F(KeychainTest, SetGetAddDeleteOverTheFileStore) {
  EXPECT_FALSE(keychain_get(context_, "svc", "a")->has_value());
  ASSERT_TRUE(keychain_set(context_, "svc", "a", bytes("first")).ok());
  EXPECT_EQ(**keychain_get(context_, "svc", "a"), bytes("first"));
  ASSERT_TRUE(keychain_set(context_, "svc", "a", bytes("second")).ok());
  EXPECT_EQ(**keychain_get(context_, "svc", "a"), bytes("second"));

  auto created = keychain_add_with_access(context_, "svc", "seed", seed_of(7));
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);
  auto again = keychain_add_with_access(context_, "svc", "seed", seed_of(9));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  auto kept = keychain_get(context_, "svc", "seed");
  EXPECT_EQ(**kept, std::vector<uint8_t>(32, 7));

  ASSERT_TRUE(keychain_delete(context_, "svc", "a").ok());
  auto missing = keychain_delete(context_, "svc", "a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, KeychainError::Kind::Security);
  EXPECT_EQ(missing.error().status, -25300);
  EXPECT_EQ(missing.error().debug_text(), "Security(-25300)");
}

// Replacing a value keeps the item's access list: another program is still refused, and a
// Keychain call has turned interaction off for good, so the refusal is -25308. (The process
// starts with interaction allowed; which test makes the first call does not matter.)
TEST_F(KeychainTest, SetKeepsAccessListAndInteractionIsOff) {
  ASSERT_TRUE(keychain_set(context_, "svc", "a", bytes("one")).ok());
  EXPECT_FALSE(platform::user_interaction_allowed());
  ASSERT_TRUE(keychain_set(context_, "svc", "a", bytes("two")).ok());
  platform::FileSecretStore other(context_.secrets_dir(), "/opt/other/program");
  EXPECT_EQ(other.copy_matching("svc", "a").status, st::kInteractionNotAllowed);
  // An item made by another program cannot be read or replaced from here.
  ASSERT_EQ(other.add("svc", "theirs", bytes("x")), st::kSuccess);
  auto read = keychain_get(context_, "svc", "theirs");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().debug_text(), "Security(-25308)");
  EXPECT_EQ(keychain_set(context_, "svc", "theirs", bytes("y")).error().status, -25308);
}

// The add reports a duplicate, the read finds nothing (deleted by another process in
// between): the item is added once more, and that add's outcome is final.
TEST_F(KeychainTest, SetRetriesAddWhenItemVanishesAfterDuplicate) {
  auto scripted = std::make_shared<ScriptedStore>();
  scripted->add_results = {st::kDuplicateItem, st::kSuccess};
  context_.set_secret_store(scripted);
  EXPECT_TRUE(keychain_set(context_, "svc", "a", bytes("v")).ok());
  EXPECT_EQ(scripted->adds, 2);

  auto failing = std::make_shared<ScriptedStore>();
  failing->add_results = {st::kDuplicateItem, -34};
  context_.set_secret_store(failing);
  auto r = keychain_set(context_, "svc", "a", bytes("v"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug_text(), "Security(-34)");

  auto unreadable = std::make_shared<ScriptedStore>();
  unreadable->add_results = {st::kDuplicateItem};
  unreadable->lookup = {st::kInteractionNotAllowed, {}};
  context_.set_secret_store(unreadable);
  EXPECT_EQ(keychain_set(context_, "svc", "a", bytes("v")).error().status, -25308);
}

TEST(KeychainErrorText, DebugTextPerKind) {
  EXPECT_EQ((KeychainError{KeychainError::Kind::Security, -25308}).debug_text(), "Security(-25308)");
  EXPECT_EQ((KeychainError{KeychainError::Kind::UnsupportedPlatform, 0}).debug_text(),
            "UnsupportedPlatform");
}

}  // namespace
}  // namespace kibo::keychain

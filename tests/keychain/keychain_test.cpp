#include "keychain/keychain.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/secret_store.h"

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

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kibo-keychain-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ::setenv(platform::kSecretStoreDirVariable, (dir_ / "store").c_str(), 1);
  }
  void TearDown() override {
    platform::set_process_secret_store(nullptr);
    fs::remove_all(dir_);
  }
  fs::path dir_;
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
  platform::OSStatus add(std::string_view, std::string_view, std::span<const uint8_t>) override {
    ++calls;
    return add_results.at(static_cast<size_t>(adds++));
  }
  platform::OSStatus update(std::string_view, std::string_view, std::span<const uint8_t>) override {
    ++calls;
    return st::kSuccess;
  }
  platform::OSStatus remove(std::string_view, std::string_view) override {
    ++calls;
    return st::kSuccess;
  }
};

TEST_F(KeychainTest, NameRulesCheckedBeforeAnyStoreCall) {
  auto scripted = std::make_shared<ScriptedStore>();
  scripted->add_results = {st::kSuccess, st::kSuccess};
  platform::set_process_secret_store(scripted);
  std::string s512(512, 's');
  EXPECT_TRUE(keychain_set(s512, std::string(512, 'a'), bytes("v")).ok());
  const std::string bad_names[] = {std::string(513, 's'), "", std::string("a\0b", 3)};
  int calls_before = scripted->calls;
  for (const std::string& bad : bad_names) {
    for (auto result : {keychain_get(bad, "acct").ok(), keychain_get("svc", bad).ok(),
                        keychain_set(bad, "acct", bytes("v")).ok(),
                        keychain_add_with_access("svc", bad, seed_of(1)).ok(),
                        keychain_delete(bad, "acct").ok()}) {
      EXPECT_FALSE(result);
    }
    auto e = keychain_get(bad, "acct");
    EXPECT_EQ(e.error().kind, KeychainError::Kind::InvalidInput);
    EXPECT_EQ(e.error().debug_text(), "InvalidInput");
  }
  EXPECT_EQ(scripted->calls, calls_before);
}

TEST_F(KeychainTest, SetGetAddDeleteOverTheFileStore) {
  EXPECT_FALSE(keychain_get("svc", "a")->has_value());
  ASSERT_TRUE(keychain_set("svc", "a", bytes("first")).ok());
  EXPECT_EQ(**keychain_get("svc", "a"), bytes("first"));
  ASSERT_TRUE(keychain_set("svc", "a", bytes("second")).ok());
  EXPECT_EQ(**keychain_get("svc", "a"), bytes("second"));

  auto created = keychain_add_with_access("svc", "seed", seed_of(7));
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);
  auto again = keychain_add_with_access("svc", "seed", seed_of(9));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  auto kept = keychain_get("svc", "seed");
  EXPECT_EQ(**kept, std::vector<uint8_t>(32, 7));

  ASSERT_TRUE(keychain_delete("svc", "a").ok());
  auto missing = keychain_delete("svc", "a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, KeychainError::Kind::Security);
  EXPECT_EQ(missing.error().status, -25300);
  EXPECT_EQ(missing.error().debug_text(), "Security(-25300)");
}

// Replacing a value keeps the item's access list: another program is still refused, and a
// Keychain call has turned interaction off for good, so the refusal is -25308. (The process
// starts with interaction allowed; which test makes the first call does not matter.)
TEST_F(KeychainTest, SetKeepsAccessListAndInteractionIsOff) {
  ASSERT_TRUE(keychain_set("svc", "a", bytes("one")).ok());
  EXPECT_FALSE(platform::user_interaction_allowed());
  ASSERT_TRUE(keychain_set("svc", "a", bytes("two")).ok());
  platform::FileSecretStore other(dir_ / "store", "/opt/other/program");
  EXPECT_EQ(other.copy_matching("svc", "a").status, st::kInteractionNotAllowed);
  // An item made by another program cannot be read or replaced from here.
  ASSERT_EQ(other.add("svc", "theirs", bytes("x")), st::kSuccess);
  auto read = keychain_get("svc", "theirs");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().debug_text(), "Security(-25308)");
  EXPECT_EQ(keychain_set("svc", "theirs", bytes("y")).error().status, -25308);
}

// The add reports a duplicate, the read finds nothing (deleted by another process in
// between): the item is added once more, and that add's outcome is final.
TEST_F(KeychainTest, SetRetriesAddWhenItemVanishesAfterDuplicate) {
  auto scripted = std::make_shared<ScriptedStore>();
  scripted->add_results = {st::kDuplicateItem, st::kSuccess};
  platform::set_process_secret_store(scripted);
  EXPECT_TRUE(keychain_set("svc", "a", bytes("v")).ok());
  EXPECT_EQ(scripted->adds, 2);

  auto failing = std::make_shared<ScriptedStore>();
  failing->add_results = {st::kDuplicateItem, -34};
  platform::set_process_secret_store(failing);
  auto r = keychain_set("svc", "a", bytes("v"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug_text(), "Security(-34)");

  auto unreadable = std::make_shared<ScriptedStore>();
  unreadable->add_results = {st::kDuplicateItem};
  unreadable->lookup = {st::kInteractionNotAllowed, {}};
  platform::set_process_secret_store(unreadable);
  EXPECT_EQ(keychain_set("svc", "a", bytes("v")).error().status, -25308);
}

TEST(KeychainErrorText, DebugTextPerKind) {
  EXPECT_EQ((KeychainError{KeychainError::Kind::Security, -25308}).debug_text(), "Security(-25308)");
  EXPECT_EQ((KeychainError{KeychainError::Kind::UnsupportedPlatform, 0}).debug_text(),
            "UnsupportedPlatform");
  EXPECT_FALSE(url_bool_property("file:///tmp/x", "NSURLIsUbiquitousItemKey").has_value());
}

}  // namespace
}  // namespace kibo::keychain

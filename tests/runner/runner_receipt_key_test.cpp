/*
 * Exercises the runner's receipt-signing key from the choice of store to the checked receipt,
 * using real files and a secret store under a temporary folder. Tests prepare the environment, the
 * key file or the Keychain item, load the key, then compare seeds, key ids or exact error texts.
 * Races and sharing are tested with child processes, which can agree on a key only through the
 * store. The receipt tests sign a payload with the stored key and check it through a memo of the
 * key id, which the caller keeps and passes to every check.
 */
#include "runner/keys/runner_receipt_key.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "crypto/hash.h"
#include "keychain/keychain.h"
#include "platform/secret_store.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;


// Turns a seed into the public key text that a receipt carries as sig.kid. Two loads, or a load
// and a receipt, can then be compared by id: equal ids mean the same signing key.
std::string kid_for(const crypto::Ed25519Seed& seed) {
  auto key = crypto::SigningKey::from_seed(seed);
  EXPECT_TRUE(key.ok());
  return crypto::public_key_b64(*key);
}

// Gives the text form of a seed of 32 equal bytes, without a newline. 32 bytes are ten groups of
// three and two left over, so the text has 44 characters and ends in one '='. Different fill
// values give different keys.
std::string seed_b64(uint8_t fill) { return base64::encode(std::string(32, static_cast<char>(fill))); }

class ReceiptKeyTest : public ::testing::Test {
 protected:
  // The context: HOME and the configuration folder in its temporary folder, the secret store
  // in <root>/secrets, KIBO_RUNNER_RECEIPT_KEY_STORE unset.
  void SetUp() override {
    fs::create_directories(config_);
    // Only the path is prepared. The file appears when a test writes it or when a load with the
    // file store creates it.
    key_file_ = receipt_key_file_in(config_);
  }

  // Asks the code under test for the account instead of building the name here, so direct Keychain
  // calls in the tests reach the same item as load_receipt_key. A failed lookup is recorded and
  // gives an empty name.
  std::string account() {
    auto storage = receipt_key_storage(context_, config_);
    EXPECT_TRUE(storage.ok());
    return storage.ok() ? storage->account : std::string();
  }
  // Reads the stored bytes without going through load_receipt_key. A failed read and a missing
  // item are both recorded as failures and give an empty vector, so the caller's comparison still
  // runs without touching an absent value.
  std::vector<uint8_t> item() {
    auto v = keychain::keychain_get(context_, kReceiptKeyService, account());
    EXPECT_TRUE(v.ok() && v->has_value());
    return v.ok() && v->has_value() ? **v : std::vector<uint8_t>{};
  }
  // The kids that `count` processes loading the key at the same moment end with; a child that
  // fails is a test failure.
  std::set<std::string> kids_of_racing_loads(const fs::path& key_file, int count) {
    std::set<std::string> kids;
    // The load happens inside each child. What it puts in `out` comes back to the parent as
    // child.output: the key id on success, the error text otherwise.
    const auto outcomes = test::run_in_processes(count, [&](int, std::string& out) {
      auto seed = load_receipt_key(context_, key_file);
      out = seed.ok() ? kid_for(*seed) : "error: " + seed.error().message();
      return seed.ok() ? 0 : 1;
    });
    // Equal ids collapse in the set, so a size of 1 means agreement. Error texts are inserted too,
    // and children that all failed alike would also give one entry; the exit code check is what
    // tells the two apart.
    for (const auto& child : outcomes) {
      EXPECT_EQ(child.exit_code, 0) << child.output;
      kids.insert(child.output);
    }
    return kids;
  }

  // Must stay the first member: members are initialized in declaration order, and root_ and
  // config_ are read from it.
  test::TestContext context_{"kibo-receipt-key"};
  fs::path root_ = context_.root(), config_ = context_.config_dir(), key_file_;
  ReceiptKeyIdMemo key_ids_;  // the checks' memory of the key id, this test's own
};

// Shows the precedence. The store variable is judged first, so "file" gives explicit_env with or
// without the folder variable. Only when it counts as unset does the folder variable decide
// between config_dir_account and default.
TEST_F(ReceiptKeyTest, StorageChoice) {
  struct Case {
    const char* store_env;  // null: unset
    bool config_env;
    // This and the reason are null in rows that expect an error; the loop leaves such a row before
    // using either.
    const char* store;
    const char* reason;
    const char* error;  // non-null: refused with this message
  };
  const Case cases[] = {
      {"file", true, "file", "explicit_env", nullptr},
      {"file", false, "file", "explicit_env", nullptr},
      {"keychain", true, nullptr, nullptr,
       "KIBO_RUNNER_RECEIPT_KEY_STORE=\"keychain\" is not recognized; the only accepted value is \"file\""},
      {"", true, nullptr, nullptr,
       "KIBO_RUNNER_RECEIPT_KEY_STORE=\"\" is not recognized; the only accepted value is \"file\""},
      {"fi\"le\\", true, nullptr, nullptr,
       "KIBO_RUNNER_RECEIPT_KEY_STORE=\"fi\\\"le\\\\\" is not recognized; the only accepted value is \"file\""},
      {"\xff", true, "keychain", "config_dir_account", nullptr},  // not text: counts as unset
      {nullptr, true, "keychain", "config_dir_account", nullptr},
      {nullptr, false, "keychain", "default", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store_env ? c.store_env : "(unset)");
    // Both variables are set or cleared in every round, because the context outlives the round and
    // would carry the previous row's values over.
    context_.set_env(kReceiptKeyStoreVariable,
                     c.store_env ? std::optional<std::string>(c.store_env) : std::nullopt);
    context_.set_env("KIBO_MCP_CONFIG_DIR",
                     c.config_env ? std::optional<std::string>(config_.string()) : std::nullopt);
    auto storage = receipt_key_storage(context_, config_);
    if (c.error) {
      ASSERT_FALSE(storage.ok());
      EXPECT_EQ(storage.error().kind, ReceiptKeyError::Kind::UnknownStore);
      EXPECT_EQ(storage.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(storage.ok()) << storage.error().message();
    EXPECT_EQ(storage->store, c.store);
    EXPECT_EQ(storage->reason, c.reason);
    // The JSON form holds the reason and the store, in that order, and leaves the account out. The
    // first row gives {"reason":"explicit_env","store":"file"}.
    EXPECT_EQ(json::write(storage->to_json()),
              std::string("{\"reason\":\"") + c.reason + "\",\"store\":\"" + c.store + "\"}");
    // Only the default account has a fixed name; the other form depends on the folder and is
    // checked in the next test.
    if (std::string(c.reason) == "default") {
      EXPECT_EQ(storage->account, "default");
    }
  }
}

// The account names the canonical folder: a symbolic link shares the key, another folder not.
TEST_F(ReceiptKeyTest, ConfigDirAccountFollowsCanonicalPath) {
  fs::path link = root_ / "link";
  fs::create_directory_symlink(config_, link);
  auto direct = receipt_key_storage(context_, config_);
  auto via_link = receipt_key_storage(context_, link);
  auto other = receipt_key_storage(context_, root_ / "other" / "nested");  // created on the way
  ASSERT_TRUE(direct.ok() && via_link.ok() && other.ok());
  EXPECT_TRUE(fs::is_directory(root_ / "other" / "nested"));
  // Hashes the canonical path, since the temporary folder may itself be reached through a link.
  // The first 8 digest bytes become 16 hex digits, which with the 4 characters of "dir:" make the
  // 20 checked below.
  crypto::Bytes32 digest = crypto::sha256(fs::canonical(config_).string());
  EXPECT_EQ(direct->account, "dir:" + crypto::hex_lower(crypto::ByteView(digest.data(), 8)));
  EXPECT_EQ(direct->account.size(), 20u);
  EXPECT_EQ(via_link->account, direct->account);
  EXPECT_NE(other->account, direct->account);
}

TEST_F(ReceiptKeyTest, FileStoreCreatesThenReloadsPrivateFile) {
  context_.set_env(kReceiptKeyStoreVariable, "file");
  auto first = load_receipt_key(context_, key_file_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::string text = test::read_file(key_file_);
  // Exactly 44 characters, so the file is written without a trailing newline, although a load
  // accepts one.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  struct stat sb {};
  ASSERT_EQ(::stat(key_file_.c_str(), &sb), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto second = load_receipt_key(context_, key_file_);
  ASSERT_TRUE(second.ok());
  // Equal ids show that the second load read the file and did not generate another seed.
  EXPECT_EQ(kid_for(*first), kid_for(*second));
  EXPECT_FALSE(keychain::keychain_get(context_, kReceiptKeyService, "default")->has_value());
}

TEST_F(ReceiptKeyTest, KeyFileContentRules) {
  context_.set_env(kReceiptKeyStoreVariable, "file");
  // Whitespace around the text is tolerated on both sides, so a file edited by hand or ending in a
  // newline still loads.
  test::write_file(key_file_, "  " + seed_b64(5) + "\n");
  auto loaded = load_receipt_key(context_, key_file_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(base64::encode(base64::ByteView(loaded->view())), seed_b64(5));

  // 31 bytes also encode to 44 characters, so the length of the text cannot reveal the error. The
  // seed has to be counted after decoding, and the message reports that count.
  test::write_file(key_file_, base64::encode(std::string(31, 'x')));
  auto short_seed = load_receipt_key(context_, key_file_);
  ASSERT_FALSE(short_seed.ok());
  EXPECT_EQ(short_seed.error().kind, ReceiptKeyError::Kind::KeyFileMalformed);
  EXPECT_EQ(short_seed.error().message(),
            "runner receipt-signing key file content is malformed: expected 32 seed bytes in " +
                key_file_.string() + ", found 31");
  test::write_file(key_file_, "not*base64");
  auto garbage = load_receipt_key(context_, key_file_);
  ASSERT_FALSE(garbage.ok());
  // rfind with position 0 tests for a prefix. The rest of the message describes the decoding
  // problem and is left open here.
  EXPECT_EQ(garbage.error().message().rfind("runner receipt-signing key file content is malformed: ", 0), 0u);
  // Neither byte can occur in UTF-8, so the content is refused as unreadable text, under the I/O
  // kind, before base64 matters.
  test::write_file(key_file_, "\xff\xfe");
  EXPECT_EQ(load_receipt_key(context_, key_file_).error().message(),
            "runner receipt-signing key file I/O failed: stream did not contain valid UTF-8");
  // A malformed file is never replaced by a new key.
  EXPECT_EQ(test::read_file(key_file_), "\xff\xfe");
}

// First use creates the item; another process then signs with the same key.
TEST_F(ReceiptKeyTest, KeychainKeyCreatedOnceAndSharedWithAnotherProcess) {
  auto created = load_receipt_key(context_, key_file_);
  ASSERT_TRUE(created.ok()) << created.error().message();
  // The Keychain item holds the 32 raw seed bytes, whereas the key file holds their base64 text.
  EXPECT_EQ(item().size(), 32u);
  EXPECT_FALSE(fs::exists(key_file_));
  std::string kid = kid_for(*created);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child starts with a copy of the parent's context but loads the key itself, so a matching
  // id has to come from the stored item.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto receipt = sign_with_runner_key(context_, json::Value("from the child"), key_file_);
    std::string out = receipt.ok() ? receipt->sig.kid : "error: " + receipt.error().message();
    (void)!::write(pipe_fds[1], out.data(), out.size());
    // _Exit skips the destructors and exit handlers inherited from the parent, so the child does
    // not run the fixture's teardown while the parent still needs its files. The status also
    // covers verification of the receipt the child signed.
    std::_Exit(receipt.ok() && crypto::verify_receipt(*receipt).ok() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own write end by now, so a child that dies without writing gives end
  // of file instead of a hang. A key id is 44 characters, which fits the buffer and arrives in one
  // write.
  char buf[256];
  ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A failed or empty read becomes an empty string, which cannot equal the key id.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), kid);
}

// Two processes that both find no key: exactly one item is made and both use it.
TEST_F(ReceiptKeyTest, RacingFirstUsesAgreeOnOneKey) {
  const std::set<std::string> kids = kids_of_racing_loads(key_file_, 4);
  EXPECT_EQ(kids.size(), 1u);
  // A load after the race must find the same key, which shows that the children reported the
  // stored key and not one that was merely generated.
  auto again = load_receipt_key(context_, key_file_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(kid_for(*again), *kids.begin());
}

TEST_F(ReceiptKeyTest, LegacyFileImportedThenDestroyed) {
  test::write_file(key_file_, seed_b64(9) + "\n");
  auto loaded = load_receipt_key(context_, key_file_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(base64::encode(base64::ByteView(loaded->view())), seed_b64(9));
  // The import stores the decoded bytes, not the file's text with its newline.
  EXPECT_EQ(item(), std::vector<uint8_t>(32, 9));
  EXPECT_FALSE(fs::exists(key_file_));
  // A leftover copy equal to the item is removed on the next load.
  test::write_file(key_file_, seed_b64(9));
  ASSERT_TRUE(load_receipt_key(context_, key_file_).ok());
  EXPECT_FALSE(fs::exists(key_file_));
}

TEST_F(ReceiptKeyTest, DifferingLegacyFileIsAConflictEveryTime) {
  test::write_file(key_file_, seed_b64(1));
  // This load imports seed 1 and removes the file, so the next file, with seed 2, meets an item
  // that differs from it.
  ASSERT_TRUE(load_receipt_key(context_, key_file_).ok());
  test::write_file(key_file_, seed_b64(2));
  // The second pass shows that a refusal settles nothing: had the first one dropped either copy,
  // the next load would succeed.
  for (int i = 0; i < 2; ++i) {
    auto r = load_receipt_key(context_, key_file_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "runner receipt-signing key exists in both Keychain service vorn.runner.receipt-signing "
              "and legacy file " + key_file_.string() +
                  ", and their content differs; the legacy file was left in place");
  }
  EXPECT_EQ(test::read_file(key_file_), seed_b64(2));
}

TEST_F(ReceiptKeyTest, KeychainItemProblems) {
  std::vector<uint8_t> sixteen(16, 3);
  // The item is placed under the account the loader will look up. Its wrong length must be
  // reported, not padded or replaced by a new seed.
  ASSERT_TRUE(keychain::keychain_set(context_, kReceiptKeyService, account(), sixteen).ok());
  auto wrong = load_receipt_key(context_, key_file_);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "runner receipt-signing seed in Keychain service vorn.runner.receipt-signing must be 32 "
            "bytes, found 16");
  ASSERT_TRUE(keychain::keychain_delete(context_, kReceiptKeyService, account()).ok());
  // An item provisioned by another program is reported, never replaced.
  platform::FileSecretStore other(root_ / "secrets", "/usr/local/bin/kibo-mcp");
  // The length is valid this time, so only the program that owns the item stands in the way. This
  // store uses the context's secrets folder under another program path, and add returns 0 for
  // success.
  ASSERT_EQ(other.add(kReceiptKeyService, account(), std::vector<uint8_t>(32, 4)), 0);
  auto denied = load_receipt_key(context_, key_file_);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(),
            "runner receipt-signing seed in Keychain service vorn.runner.receipt-signing exists but "
            "this binary's code identity is not on its access list (OSStatus -25308); run the signed "
            "/usr/local/bin/kibo-mcp (Quillmar Tallox for Mac) that provisioned it");
}

TEST(ReceiptKeyErrorText, FixedMessages) {
  using K = ReceiptKeyError::Kind;
  // The braces fill the kind, the service, a detail text and the status, in that order; omitted
  // ones keep their defaults. So -34 shows up as "OSStatus -34", while the KeyFileIo message uses
  // the detail text and does not mention the service.
  auto msg = [](ReceiptKeyError e) { return e.message(); };
  const std::string svc = kReceiptKeyService;
  EXPECT_EQ(msg({K::KeychainStatus, svc, "", -34}),
            "Keychain access for service vorn.runner.receipt-signing failed (OSStatus -34)");
  EXPECT_EQ(msg({K::KeychainUnavailable, svc}),
            "no Keychain-backed seed storage on this platform (service vorn.runner.receipt-signing)");
  EXPECT_EQ(msg({K::ReadBackMissing, svc}),
            "Keychain read-back for vorn.runner.receipt-signing found no item immediately after "
            "create_if_absent reported success");
  EXPECT_EQ(msg({K::LegacyImportMismatch, svc}),
            "legacy receipt-signing key import for vorn.runner.receipt-signing failed read-back "
            "verification against the Keychain; the legacy file was left in place");
  EXPECT_EQ(msg({K::FreshSeedMismatch, svc}),
            "freshly generated receipt-signing seed for vorn.runner.receipt-signing failed read-back "
            "verification against the Keychain");
  EXPECT_EQ(msg({K::KeyFileIo, svc, "Permission denied (os error 13)"}),
            "runner receipt-signing key file I/O failed: Permission denied (os error 13)");
}

TEST_F(ReceiptKeyTest, RepositoryReceiptCheck) {
  json::Value expected(json::Object{{"action", "a-1"}, {"repo", "/r"}});
  // Signs with the runner's key, creating it on this first use; the checks below compare against
  // that same key.
  auto value = runner_receipt_value(context_, expected);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_TRUE(check_runner_receipt(context_, key_ids_, expected, *value).ok());

  json::Value other_payload(json::Object{{"action", "a-2"}, {"repo", "/r"}});
  EXPECT_EQ(check_runner_receipt(context_, key_ids_, other_payload, *value).error(),
            "Repository receipt payload mismatch");

  // The payload matches here, so the missing signature alone makes the receipt malformed.
  json::Value no_sig(json::Object{{"payload", expected}});
  EXPECT_EQ(check_runner_receipt(context_, key_ids_, expected, no_sig).error(),
            "Malformed repository receipt");

  // A receipt signed by a fresh key verifies on its own terms, as asserted below. The check must
  // therefore also compare its key id with the runner's.
  auto stranger_seed = crypto::generate_signing_key();
  auto stranger = crypto::SigningKey::from_seed(*stranger_seed);
  auto foreign = crypto::sign_receipt(*stranger, expected);
  ASSERT_TRUE(crypto::verify_receipt(*foreign).ok());
  EXPECT_EQ(
      check_runner_receipt(context_, key_ids_, expected, crypto::signed_receipt_to_value(*foreign)).error(),
      "Repository receipt belongs to another runner signing identity");

  json::Value tampered = *value;
  json::Object& sig = tampered.as_object().find("sig")->as_object();
  std::string v = sig.find("value")->as_string();
  // Picking 'B' when the character is already 'A' guarantees a change. The text keeps its length
  // and its base64 alphabet, so the refusal comes from verifying the signature.
  v[10] = v[10] == 'A' ? 'B' : 'A';
  sig.set("value", v);
  EXPECT_EQ(check_runner_receipt(context_, key_ids_, expected, tampered).error(),
            "receipt signature verification failed");
}

// The receipt carries its payload with sorted keys; the caller's payload may list them in any
// order, and the receipt may have travelled as text.
TEST_F(ReceiptKeyTest, RepositoryReceiptCheckIgnoresMemberOrder) {
  // Members are out of order at three levels: the top object, this nested one, and the object
  // inside the array. Ignoring order only at the top, or not looking into arrays, would fail the
  // check.
  json::Object nested;
  nested.push_back("zeta", 1);
  nested.push_back("alpha", json::Array{json::Value(json::Object{{"y", 2}, {"x", 3}})});
  json::Object unsorted;
  unsorted.push_back("repo", "/r");
  unsorted.push_back("action", "a-1");
  unsorted.push_back("detail", std::move(nested));
  const json::Value expected(std::move(unsorted));
  auto value = runner_receipt_value(context_, expected);
  ASSERT_TRUE(value.ok()) << value.error();
  auto direct = check_runner_receipt(context_, key_ids_, expected, *value);
  EXPECT_TRUE(direct.ok()) << direct.error();

  auto receipt = crypto::signed_receipt_from_value(*value);
  ASSERT_TRUE(receipt.ok());
  // Compact and pretty text differ in layout only, so a receipt parsed back from either must pass
  // like the value that was never written out.
  for (const std::string& text :
       {crypto::write_signed_receipt_compact(*receipt), crypto::write_signed_receipt_pretty(*receipt)}) {
    auto reread = json::parse(text);
    ASSERT_TRUE(reread.ok());
    auto checked = check_runner_receipt(context_, key_ids_, expected, *reread);
    EXPECT_TRUE(checked.ok()) << checked.error() << "\n" << text;
  }

  // Order is all that may differ.
  json::Value changed = expected;
  changed.as_object().find("detail")->as_object().set("zeta", 2);
  EXPECT_EQ(check_runner_receipt(context_, key_ids_, changed, *value).error(), "Repository receipt payload mismatch");
  // A member the receipt lacks is a mismatch too; it is not enough that everything in the receipt
  // matches.
  json::Value extra = expected;
  extra.as_object().push_back("more", true);
  EXPECT_EQ(check_runner_receipt(context_, key_ids_, extra, *value).error(), "Repository receipt payload mismatch");
}

// Processes that use the file store for the first time at the same moment end up with one key:
// a receipt signed by any of them belongs to the runner's single identity.
TEST_F(ReceiptKeyTest, RacingFirstUsesOfTheKeyFileAgreeOnOneKey) {
  context_.set_env(kReceiptKeyStoreVariable, "file");
  // Each round uses a new folder, so all 20 rounds are a first use with 8 processes competing, 160
  // loads in total. A rare bad interleaving gets more chances to show.
  constexpr int kRounds = 20;
  constexpr int kProcs = 8;
  for (int round = 0; round < kRounds; ++round) {
    // The test does not create this folder itself, so the racing loads also cover a configuration
    // folder that is not there yet.
    const fs::path dir = root_ / ("round-" + std::to_string(round));
    const fs::path key_file = receipt_key_file_in(dir);
    const std::set<std::string> kids = kids_of_racing_loads(key_file, kProcs);
    EXPECT_EQ(kids.size(), 1u) << "round " << round;
    auto on_disk = load_receipt_key(context_, key_file);
    ASSERT_TRUE(on_disk.ok()) << on_disk.error().message();
    EXPECT_EQ(kid_for(*on_disk), *kids.begin()) << "round " << round;
  }
}

// With the file store, removing the key file makes a new identity: old receipts stop matching.
TEST_F(ReceiptKeyTest, NewFileKeyMeansNewIdentity) {
  context_.set_env(kReceiptKeyStoreVariable, "file");
  json::Value payload(json::Object{{"n", 1}});
  // Signing creates the key file, which the next assertion confirms before it is removed.
  auto before = runner_receipt_value(context_, payload);
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_TRUE(fs::exists(key_file_));
  fs::remove(key_file_);
  // Nothing has been checked through key_ids_ yet, so this check has to load the key. With the
  // file gone the load generates a new one, and the old receipt's id no longer matches.
  EXPECT_EQ(check_runner_receipt(context_, key_ids_, payload, *before).error(),
            "Repository receipt belongs to another runner signing identity");
  // The check itself recreated the file: checking a receipt is not a read-only operation when no
  // key exists.
  EXPECT_TRUE(fs::exists(key_file_));
}

// A check remembers the key id it loaded; a key replaced afterwards (Keychain item or key
// file) is the one the next check holds receipts to. The clock stands an hour ahead, so every
// key file counts as settled and is remembered at once.
TEST_F(ReceiptKeyTest, ReplacedKeyIsTheOneChecksUse) {
  for (const bool file_store : {false, true}) {
    SCOPED_TRACE(file_store ? "file store" : "keychain store");
    // A context for each store keeps the environment, clock and key of one round out of the other.
    test::TestContext context("kibo-receipt-rotate");
    const fs::path key_file = receipt_key_file_in(context.config_dir());
    if (file_store) context.set_env(kReceiptKeyStoreVariable, "file");
    // File times come from the system clock, so the context's clock is moved relative to real
    // time. A key file written now then looks about 3600 seconds old to the check.
    const time::Timestamp now = time::SystemClock().now();
    context.use_manual_clock(time::Timestamp{now.seconds + 3600, 0});

    const json::Value payload(json::Object{{"action", "a-1"}});
    ReceiptKeyIdMemo key_ids;
    // Captures the one memo, so all checks in a round share what was remembered. The result
    // becomes text, with "ok" for success, so each expectation is a single comparison.
    const auto check = [&](const json::Value& receipt) {
      auto checked = check_runner_receipt(context, key_ids, payload, receipt);
      return checked.ok() ? std::string("ok") : checked.error();
    };
    auto first = runner_receipt_value(context, payload);
    ASSERT_TRUE(first.ok()) << first.error();
    // The first check fills the memo and the second can answer from it; both must accept the
    // receipt.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(check(*first), "ok");

    const std::string replacement = seed_b64(0x5a);
    if (file_store) {
      ASSERT_TRUE(files::atomic_write_private(key_file, replacement, std::nullopt).ok());
    } else {
      // The item must be overwritten under the account derived from this context's folder; a write
      // to another account would leave the runner's key unchanged.
      auto storage = receipt_key_storage(context, key_file.parent_path());
      ASSERT_TRUE(storage.ok());
      ASSERT_TRUE(keychain::keychain_set(context, kReceiptKeyService, storage->account,
                                         std::vector<uint8_t>(32, 0x5a))
                      .ok());
    }
    // The memo has already accepted this very receipt, so the refusal shows that a remembered id
    // gives way once the stored key changes.
    EXPECT_EQ(check(*first), "Repository receipt belongs to another runner signing identity");
    auto second = runner_receipt_value(context, payload);
    ASSERT_TRUE(second.ok()) << second.error();
    auto receipt = crypto::signed_receipt_from_value(*second);
    ASSERT_TRUE(receipt.ok());
    const std::array<uint8_t, 32> bytes = []() {
      std::array<uint8_t, 32> b;
      b.fill(0x5a);
      return b;
    }();
    // Ties the new receipt to the replacement seed itself. A differing id alone would also fit a
    // key generated anew.
    EXPECT_EQ(receipt->sig.kid, kid_for(crypto::Ed25519Seed(std::span<const uint8_t, 32>(bytes))));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(check(*second), "ok");
    // Asked again after the memo has taken up the new id, so the old identity does not come back.
    EXPECT_EQ(check(*first), "Repository receipt belongs to another runner signing identity");
  }
}

}  // namespace
}  // namespace kibo::runner

// The runner's repository bindings on real files: the host label, the MAC checked by
// `b3sum --keyed`, what a refresh keeps and what it rewrites, bad watch.json values and pair
// ids, and the refresh over a real iCloud devices folder.
#include "runner/authority/runner_repository_binding.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "tests/support/b3sum.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;

// The manual clock starts at this second and moves only when a test advances it, so expected times
// are exact offsets from it, such as kNow + 180 for expiry.
constexpr int64_t kNow = 1'767'323'045;
// The prefix plus 64 hex digits has the shape of a 32-byte BLAKE3 digest. No repository content is
// hashed to get it.
const std::string kIdentity = "blake3:" + std::string(64, 'a');

// Writes the high nibble first in lower case, so 0xAB becomes "ab". This is the form b3sum prints,
// which lets the two strings be compared directly.
std::string hex_of(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Gives 32 consecutive byte values, the key length keyed BLAKE3 needs: key_bytes(1) holds 1 to 32
// and key_bytes(100) holds 100 to 131. Different starts give different keys, and a failing test
// can be repeated with the same bytes.
std::string key_bytes(uint8_t first) {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(first + i));
  return key;
}

// Takes the raw key and stores it as base64, so callers must not encode it first. The tests keep
// raw bytes because b3sum and key32() need them in that form.
core::PairKeyMaterial pair_of(const std::string& id, const std::string& key) {
  core::PairKeyMaterial pair;
  pair.pair_id = id;
  pair.pair_key = base64::encode(key);
  return pair;
}

using test::log_lines;

// One pair's surroundings: a repository, a lane folder for binding files, a watch.json naming the
// repository, and a stopped clock. Tests change `key`, the clock or watch.json and then call
// issue() again, which picks up the new state.
struct BindingFixture {
  test::TestContext t;
  // Points at the clock that use_manual_clock returns by reference; the fixture does not delete
  // it.
  time::ManualClock* clock = nullptr;
  fs::path repo;
  fs::path lane;
  std::string key = key_bytes(1);
  BindingFixture() {
    clock = &t.use_manual_clock(time::Timestamp::from_unix_seconds(kNow));
    // The blank and the parentheses are there to be dropped, so an issued identity ends in
    // "DevMac2.local".
    t.set_env("HOSTNAME", "Dev Mac (2).local");
    repo = t.root() / "repo";
    lane = t.root() / "lane";
    fs::create_directories(repo);
    fs::create_directories(lane);
    write_watch(repo.string(), kIdentity);
  }
  // Replaces the whole watch.json. Passing nullopt leaves that setting unset, which is how tests
  // take a root or an identity away.
  void write_watch(std::optional<std::string> root, std::optional<std::string> identity) {
    core::WatchConfig config;
    config.coding_repo_root = std::move(root);
    config.repository_identity = std::move(identity);
    fs::create_directories(t.config_dir());
    test::write_file(t.config_dir() / "watch.json", core::serialize_watch_config(config));
  }
  // Reads watch.json again on each call, so a write_watch() between two issues affects the second
  // one.
  core::WatchConfig config() const { return core::load_watch_config(t.context()); }
  // The id goes into the name unchanged. An id with a slash would therefore point into a
  // subfolder, which is why tests of such ids do not look for a file through this helper.
  fs::path file(const std::string& id) const { return lane / ("runner-repository-binding." + id + ".json"); }
  Status issue(const std::string& id = "ab12") {
    return issue_runner_repository_binding(t.context(), lane, id, pair_of(id, key), config());
  }
  // A file that does not parse records a test failure and yields an empty binding, so the caller's
  // remaining checks still run.
  core::RunnerRepositoryBinding read(const std::string& id = "ab12") const {
    auto parsed = core::parse_runner_repository_binding_text(test::read_file(file(id)));
    EXPECT_TRUE(parsed.ok());
    return parsed ? *parsed : core::RunnerRepositoryBinding{};
  }
  // The copy has no bounds check, so `key` must not exceed 32 bytes; key_bytes() gives exactly
  // that many.
  crypto::Bytes32 key32() const {
    crypto::Bytes32 k{};
    std::copy(key.begin(), key.end(), k.begin());
    return k;
  }
  // Writes `binding` signed with the pair key.
  void plant(core::RunnerRepositoryBinding binding, const std::string& id = "ab12") {
    // Signing comes after the caller's changes, so the file carries a valid MAC and any rejection
    // must come from the field values themselves.
    binding.signature = sign_runner_repository_binding(key32(), binding);
    test::write_file(file(id), serialize_runner_repository_binding(binding));
  }
};

TEST(HostLabel, Table) {
  const std::string allowed80(80, 'x');
  // Characters outside the accepted set are dropped, not replaced, and the result is cut to 64
  // characters. When nothing is left, as with "(()) !!", the fallback label is used. The
  // "Mac\xc3\xa9" literal is split before "book" because 'b' is a hex digit and would otherwise be
  // read as part of the escape.
  struct Case {
    std::optional<std::string> name;
    std::string label;
  } cases[] = {
      {"Dev Mac (2).local", "DevMac2.local"},
      {allowed80, std::string(64, 'x')},
      {"a_b-c.d", "a_b-c.d"},
      {"", "paired-runner"},
      {"(()) !!", "paired-runner"},
      {"Mac\xc3\xa9" "book", "Macbook"},
      {std::nullopt, "paired-runner"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_label_of(c.name), c.label) << c.name.value_or("<none>");
}

TEST(HostLabel, EmptyHostnameVariableIsTheFallbackNotTheSystemName) {
  test::TestContext t;
  // A variable that is set but empty still counts as set, so the system name is not consulted.
  // Only removing the variable, as done below, leads to gethostname.
  t.set_env("HOSTNAME", "");
  EXPECT_EQ(runner_host_label(t.context()), "paired-runner");
  t.set_env("HOSTNAME", std::nullopt);
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer's size keeps a terminating NUL even if the name
  // is cut short.
  ASSERT_EQ(gethostname(buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(runner_host_label(t.context()), host_label_of(std::string(buf)));
}

TEST(RunnerBinding, IssuedFileIsSignedAndNamesTheCanonicalRoot) {
  BindingFixture f;
  // watch.json names the repository through a symbolic link and with surrounding blanks.
  fs::create_directory_symlink(f.repo, f.t.root() / "link");
  // The blanks and newline must be trimmed before the path is resolved, and the link must be
  // followed, or the root below would differ from the canonical path.
  f.write_watch("  " + (f.t.root() / "link").string() + "\n", " " + kIdentity + " ");
  ASSERT_TRUE(f.issue().ok());
  const std::string text = test::read_file(f.file("ab12"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("{\n  \"schema\": \"vorn.runner_repository_binding/1\",\n  \"pairing_id\""), 0u)
      << text;
  const core::RunnerRepositoryBinding b = f.read();
  const std::string canonical = fs::canonical(f.repo).string();
  EXPECT_EQ(b.runner_identity, "runner:ab12:DevMac2.local");
  EXPECT_EQ(b.repository_identity, kIdentity);
  EXPECT_EQ(b.runner_root, canonical);
  // The runner's own repository identity is the hash of the canonical path text, not of anything
  // inside the folder. Two spellings of the same folder thus give the same identity.
  EXPECT_EQ(b.runner_repository_identity, "blake3:" + test::b3sum({}, canonical));
  EXPECT_EQ(b.issued_at, static_cast<uint64_t>(kNow));
  EXPECT_EQ(b.expires_at, static_cast<uint64_t>(kNow) + 180);
  // A version 4 UUID in text form has 36 characters, and index 14, just after the second hyphen,
  // holds the version digit.
  ASSERT_EQ(b.nonce.size(), 36u);
  EXPECT_EQ(b.nonce[14], '4');
  ASSERT_TRUE(b.signature.has_value());
  // A 32-byte MAC in padded base64 takes 11 groups of 4 characters, which is 44.
  ASSERT_EQ(b.signature->size(), 44u);
  // The last newline, two spaces and quote start the final top-level member; adding 3 steps over
  // the newline and spaces to its opening quote. The table of edited files relies on this position
  // when it cuts the text at the signature.
  EXPECT_EQ(text.rfind("\"signature\""), text.rfind("\n  \"") + 3);  // the last member

  // The MAC is keyed BLAKE3 of the signing text under the pair key, as b3sum computes it.
  const fs::path signing = f.t.root() / "signing-text";
  test::write_file(signing, core::runner_repository_binding_signing_text(b));
  auto mac = base64::decode(*b.signature);
  ASSERT_TRUE(mac.ok());
  // With --keyed, b3sum reads the 32 raw key bytes from standard input and hashes the named file,
  // so the expected MAC does not depend on the runner's own hashing code.
  EXPECT_EQ(hex_of(*mac), test::b3sum({"--keyed", signing.string()}, f.key));
  EXPECT_TRUE(core::runner_binding_matches_runner(f.key32(), b, kNow));
}

TEST(RunnerBinding, UnchangedRefreshKeepsTheFileAndExpiryRewritesIt) {
  BindingFixture f;
  ASSERT_TRUE(f.issue().ok());
  const std::string first = test::read_file(f.file("ab12"));
  // Clock steps of 5, 175 and 1 seconds put the later issues at kNow + 5, + 180 and + 181. The
  // lifetime is 180 seconds with the end included, so only the last one rewrites the file.
  f.clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(f.issue().ok());
  EXPECT_EQ(test::read_file(f.file("ab12")), first);
  f.clock->advance(std::chrono::seconds(175));  // now == expires_at: still live
  ASSERT_TRUE(f.issue().ok());
  EXPECT_EQ(test::read_file(f.file("ab12")), first);
  f.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.issue().ok());
  const core::RunnerRepositoryBinding renewed = f.read();
  EXPECT_EQ(renewed.issued_at, static_cast<uint64_t>(kNow) + 181);
  EXPECT_NE(test::read_file(f.file("ab12")), first);
  // A renewal draws a new nonce as well as new times; the old nonce is parsed from the saved text
  // because the file has been overwritten.
  EXPECT_NE(renewed.nonce, core::parse_runner_repository_binding_text(first)->nonce);
}

// A file already there, changed in one way, and whether the next issue keeps it.
TEST(RunnerBinding, KeepOrRewriteTable) {
  struct Case {
    std::string name;
    std::function<void(BindingFixture&)> plant;
    bool kept;
  };
  // Starts from a genuinely issued file, changes fields and signs again. The MAC stays valid, so
  // these rows test the rules on times, host, root and identity.
  auto planted = [](std::function<void(core::RunnerRepositoryBinding&)> change) {
    return [change](BindingFixture& f) {
      ASSERT_TRUE(f.issue().ok());
      core::RunnerRepositoryBinding b = f.read();
      b.signature.reset();
      change(b);
      f.plant(b);
    };
  };
  // Changes the raw text without signing again, so these rows test the MAC and the parser. An
  // ASSERT that fails in here leaves only this lambda, not the test around it.
  auto edited = [](std::function<void(std::string&)> change) {
    return [change](BindingFixture& f) {
      ASSERT_TRUE(f.issue().ok());
      std::string text = test::read_file(f.file("ab12"));
      change(text);
      test::write_file(f.file("ab12"), text);
    };
  };
  // Start times may lie up to 30 seconds ahead, and expiry is inclusive. Extra keys and trailing
  // blanks survive because the MAC covers the signing text built from the binding, not the file's
  // bytes.
  const Case cases[] = {
      {"issued now + 30 is live", planted([](auto& b) { b.issued_at = kNow + 30; b.expires_at = kNow + 200; }), true},
      {"issued now + 31 is not", planted([](auto& b) { b.issued_at = kNow + 31; b.expires_at = kNow + 200; }), false},
      {"expires now is live", planted([](auto& b) { b.issued_at = kNow - 180; b.expires_at = kNow; }), true},
      {"expired a second ago", planted([](auto& b) { b.issued_at = kNow - 181; b.expires_at = kNow - 1; }), false},
      {"another host", planted([](auto& b) { b.runner_identity = "runner:ab12:OtherMac"; }), false},
      {"another root", planted([](auto& b) { b.runner_root = "/tmp"; }), false},
      {"repository identity without prefix", planted([](auto& b) { b.repository_identity = "sha256:ab"; }), false},
      {"one character of the nonce", edited([](std::string& s) {
         // The searched text is 10 characters long, so this lands on the first nonce character.
         // The swap always picks a different character, whatever the random nonce holds.
         const size_t at = s.find("\"nonce\": \"") + 10;
         s[at] = s[at] == '0' ? '1' : '0';
       }), false},
      {"one character of the root", edited([](std::string& s) {
         // The searched text is 16 characters long, so 17 lands on the second character of the
         // root and the value still begins as before.
         const size_t at = s.find("\"runner_root\": \"") + 17;
         s[at] = s[at] == 'x' ? 'y' : 'x';
       }), false},
      {"signature missing", edited([](std::string& s) {
         // Cutting at the comma and closing the object leaves well-formed JSON, so the row tests a
         // missing signature and not a syntax error.
         const size_t at = s.find(",\n  \"signature\"");
         s = s.substr(0, at) + "\n}";
       }), false},
      {"signature null", edited([](std::string& s) {
         // The 13 characters of the key, colon and blank are kept, and the value after them
         // becomes null.
         const size_t at = s.find("\"signature\": ") + 13;
         s = s.substr(0, at) + "null\n}";
       }), false},
      {"extra keys", edited([](std::string& s) { s.insert(1, "\n  \"extra\": [1, {\"x\": true}],"); }), true},
      {"trailing blanks", edited([](std::string& s) { s += "\n \n"; }), true},
      {"trailing text", edited([](std::string& s) { s += "\n{}"; }), false},
      {"not JSON", edited([](std::string& s) { s = "binding"; }), false},
      {"not text", edited([](std::string& s) { s[s.find("runner:") + 2] = '\xff'; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own folders and clock, so no file carries over from the row before.
    BindingFixture f;
    c.plant(f);
    const std::string before = test::read_file(f.file("ab12"));
    ASSERT_TRUE(f.issue().ok());
    const std::string after = test::read_file(f.file("ab12"));
    // Comparing whole texts shows whether the file was left alone; a kept file must keep its extra
    // keys and blanks too, not just equal fields.
    EXPECT_EQ(after == before, c.kept);
    if (!c.kept) {
      const core::RunnerRepositoryBinding b = f.read();
      EXPECT_EQ(b.issued_at, static_cast<uint64_t>(kNow));
      EXPECT_TRUE(core::runner_binding_matches_runner(f.key32(), b, kNow));
    }
  }
}

TEST(RunnerBinding, AnotherPairKeyRewritesTheFile) {
  BindingFixture f;
  ASSERT_TRUE(f.issue().ok());
  const std::string first = test::read_file(f.file("ab12"));
  // Neither the clock nor watch.json changes here, so the old file is still within its lifetime
  // and only its MAC fails under the new key. key32() follows `key`, so the last check uses the
  // new one.
  f.key = key_bytes(100);
  ASSERT_TRUE(f.issue().ok());
  EXPECT_NE(test::read_file(f.file("ab12")), first);
  EXPECT_TRUE(core::runner_binding_matches_runner(f.key32(), f.read(), kNow));
}

TEST(RunnerBinding, BadInputTable) {
  // Three outcomes are told apart: an unset or blank setting succeeds and removes the earlier
  // file, a bad value fails and leaves that file standing, and an unusable pair id fails without
  // creating anything.
  struct Case {
    std::string name;
    std::optional<std::string> root;  // "<repo>" stands for the fixture's repository
    std::optional<std::string> identity;
    std::string pair_id;
    std::string error;  // empty: success
    bool file_after;
  };
  // One character over the limit of 128 that the test uses to sort the ids.
  const std::string long_id(129, 'a');
  const Case cases[] = {
      {"no root", std::nullopt, kIdentity, "ab12", "", false},
      {"blank root", "  ", kIdentity, "ab12", "", false},
      {"no identity", "<repo>", std::nullopt, "ab12", "", false},
      {"identity without prefix", "<repo>", "sha256:" + std::string(64, 'a'), "ab12",
       "runner repository binding identity or lifetime is malformed", true},
      {"missing root", "/nonexistent/kibo-root", kIdentity, "ab12",
       "runner repository root unavailable: No such file or directory", true},
      {"slash in pair id", "<repo>", kIdentity, "ab/12", "pairing id cannot name a repository binding file", false},
      {"129-character pair id", "<repo>", kIdentity, long_id, "pairing id cannot name a repository binding file", false},
      {"dot-dot pair id", "<repo>", kIdentity, "..", "pairing id cannot name a repository binding file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BindingFixture f;
    // An earlier binding stands in the folder; only a refusal before the pair's file is
    // touched leaves it.
    const bool safe = c.pair_id.find('/') == std::string::npos && c.pair_id.size() <= 128 &&
                      c.pair_id != "..";
    // Only a usable id can have an earlier file. It is issued while watch.json is still good,
    // before the row's values are written.
    if (safe) {
      ASSERT_TRUE(f.issue(c.pair_id).ok());
    }
    std::optional<std::string> root = c.root;
    // An optional without a value compares unequal to the marker, so the "no root" row passes
    // through as unset.
    if (root == "<repo>") root = f.repo.string();
    f.write_watch(root, c.identity);
    const Status st = f.issue(c.pair_id);
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error);
    if (safe) {
      EXPECT_EQ(fs::exists(f.file(c.pair_id)), c.file_after);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(f.lane)) names.push_back(entry.path().filename());
    // Counting the whole folder also catches leftovers under other names, which the check on the
    // single expected path would not notice.
    EXPECT_EQ(names.size(), safe && c.file_after ? 1u : 0u);
  }
}

// A real iCloud devices folder with acknowledgements, the key store and the Drive cache.
struct RefreshFixture : BindingFixture {
  // Lies under the test context's home, which the base fixture has already built when this
  // initializer runs.
  fs::path devices = t.home() / "Library/Mobile Documents/iCloud~net~zentrak~vornp0/Documents/VornDevices";
  // Holds raw bytes, encoded by pair_of() on lookup. A pair that is listed but absent here acts as
  // one not linked.
  std::map<std::string, std::string> keys;  // pair id -> raw key
  std::vector<std::string> drive_pairs;
  bool drive_connected = false;
  // The id appears only in the file name and the content is an empty object, so the refresh has to
  // take the pair id from the name.
  void ack(const std::string& id) {
    fs::create_directories(devices / "acks");
    test::write_file(devices / "acks" / (id + ".json"), "{}");
  }
  // Keeps the default iCloud listing, so real files are read, and replaces the key lookup and both
  // Drive callbacks. The callbacks capture `this`: they see later changes to the fixture, and the
  // result must not outlive it.
  BindingPairSources sources() {
    DeviceLinkKeyStore store = runner_key_store();
    store.pair_key_material =
        [this](std::string_view id) -> Result<core::PairKeyMaterial, core::PairKeyError> {
      auto found = keys.find(std::string(id));
      if (found == keys.end()) {
        // This text reaches the log as the reason a pair was skipped, so the lane test below
        // expects it word for word.
        return err(core::PairKeyError(core::PairKeyFailure::NotLinked,
                                      "pair '" + std::string(id) + "' is not linked to this Mac"));
      }
      return pair_of(found->first, found->second);
    };
    BindingPairSources s = default_binding_pair_sources(t.context(), store);
    s.drive_cached_pairs = [this] { return drive_pairs; };
    s.drive_connected = [this] { return drive_connected; };
    return s;
  }
};

TEST(BindingRefresh, BothLanesAndSkippedPairs) {
  RefreshFixture f;
  f.ack("pair-a");
  f.ack("pair-nokey");
  f.keys["pair-a"] = key_bytes(1);
  f.keys["pair-d"] = key_bytes(50);
  // Has a key on purpose, so this pair gets past the lookup and is refused for its id, unlike
  // "pair-nokey", which stops at the lookup.
  f.keys["pair/x"] = key_bytes(60);
  f.drive_pairs = {"pair-d", "pair-a", "pair/x"};
  // The skips are logged at DEBUG level, so the test needs that level written out, and as JSON for
  // log_lines to split into fields.
  test::log_everything_as_json();
  test::StderrCapture capture;
  ASSERT_TRUE(refresh_runner_repository_bindings(f.t.context(), f.lane, f.sources()).ok());
  const auto lines = log_lines(capture.text());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(f.lane)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"runner-repository-binding.pair-a.json",
                                             "runner-repository-binding.pair-d.json"}));
  std::vector<std::string> skipped;
  for (const auto& l : lines) {
    if (l.level != "DEBUG") continue;
    skipped.push_back(l.message + " " + l.fields.find("pair_id")->as_string() + ": " +
                      l.fields.find("error")->as_string());
  }
  // The order matters here: the iCloud lane's skip is logged before the Drive lane's.
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "device-link-v4 repository binding refresh skipped for pair pair-nokey: "
                         "pair 'pair-nokey' is not linked to this Mac",
                         "device-link-v4 cached Google Drive repository binding refresh skipped "
                         "for pair pair/x: pairing id cannot name a repository binding file"}));
  // pair-a was issued twice in one refresh; the second found the first live and kept it.
  EXPECT_TRUE(core::runner_binding_matches_runner(f.key32(), f.read("pair-a"), kNow));
}

TEST(BindingRefresh, BadIdentityFailsEveryPairButTheRefresh) {
  RefreshFixture f;
  f.ack("pair-a");
  f.ack("pair-b");
  f.keys["pair-a"] = key_bytes(1);
  f.keys["pair-b"] = key_bytes(2);
  // The root stays valid, so the missing prefix is the only reason for the failures.
  f.write_watch(f.repo.string(), "not-blake3");
  test::log_everything_as_json();
  test::StderrCapture capture;
  // A failure of one pair is logged and does not become the result of the refresh, even when no
  // pair succeeds.
  ASSERT_TRUE(refresh_runner_repository_bindings(f.t.context(), f.lane, f.sources()).ok());
  size_t malformed = 0;
  for (const auto& l : log_lines(capture.text())) {
    if (l.level == "DEBUG" && l.fields.find("error")->as_string() ==
                                  "runner repository binding identity or lifetime is malformed") {
      ++malformed;
    }
  }
  // One line per pair shows that the first failure did not stop the loop. No earlier files exist,
  // so the folder stays empty.
  EXPECT_EQ(malformed, 2u);
  EXPECT_TRUE(fs::is_empty(f.lane));
}

TEST(BindingRefresh, RemovedRootRemovesEveryFile) {
  RefreshFixture f;
  f.ack("pair-a");
  f.keys["pair-a"] = key_bytes(1);
  f.keys["pair-d"] = key_bytes(2);
  f.drive_pairs = {"pair-d"};
  ASSERT_TRUE(refresh_runner_repository_bindings(f.t.context(), f.lane, f.sources()).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(f.lane), fs::directory_iterator()), 2);
  // Both pairs are still listed and still have keys, one per lane, so the unset root alone causes
  // the removal.
  f.write_watch(std::nullopt, kIdentity);
  ASSERT_TRUE(refresh_runner_repository_bindings(f.t.context(), f.lane, f.sources()).ok());
  EXPECT_TRUE(fs::is_empty(f.lane));
}

TEST(BindingRefresh, ListingFailureIsReturnedOnlyWithoutAnyDrivePath) {
  RefreshFixture f;
  fs::create_directories(f.devices);
  // A plain file where the acks folder belongs makes the listing fail, unlike a folder that is
  // simply absent.
  test::write_file(f.devices / "acks", "not a folder");
  f.keys["pair-d"] = key_bytes(2);
  const Status failed = refresh_runner_repository_bindings(f.t.context(), f.lane, f.sources());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("device-link-v4 account store listing: ", 0), 0u) << failed.error();
  // The prefix is fixed but the system's reason may vary, so the test asks only that some reason
  // follows it.
  EXPECT_GT(failed.error().size(), std::string("device-link-v4 account store listing: ").size());
  // A Drive connection is enough to drop the listing error, even with no cached pairs.
  f.drive_connected = true;
  EXPECT_TRUE(refresh_runner_repository_bindings(f.t.context(), f.lane, f.sources()).ok());
  f.drive_connected = false;
  // A cached pair is enough as well, without a connection, and its binding must still be written
  // although the iCloud listing failed.
  f.drive_pairs = {"pair-d"};
  EXPECT_TRUE(refresh_runner_repository_bindings(f.t.context(), f.lane, f.sources()).ok());
  EXPECT_TRUE(fs::exists(f.file("pair-d")));
}

TEST(BindingRefresh, NoHomeSkipsTheIcloudLaneWithoutError) {
  RefreshFixture f;
  // Without a home there is no devices folder to look for. That counts as nothing to do and not as
  // a listing failure, so the result is success although neither Drive condition holds.
  f.t.set_env("HOME", std::nullopt);
  EXPECT_TRUE(refresh_runner_repository_bindings(f.t.context(), f.lane, f.sources()).ok());
  EXPECT_TRUE(fs::is_empty(f.lane));
}

}  // namespace
}  // namespace kibo::runner

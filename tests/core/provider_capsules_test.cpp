/*
 * Checks the path a sealed provider key takes: it is wrapped in a dated JSON envelope, copied from
 * a source folder into a keys folder, and opened there with the pair's key material. The sync
 * cases work on temporary folders; those that record courier health force read failures with a
 * fake `cat` and a clock that cuts the retries short. The unseal cases share one set of capsules
 * sealed by Node, made before the first of them runs and freed after the last. They also fix the
 * current time, because a capsule's age decides whether it opens.
 */
#include "core/provider_capsules/provider_capsules.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/time.h"
#include "core/courier_health/courier_health.h"
#include "platform/tool_paths.h"
#include "tests/support/sealer_support.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;
using capsules::testing::SealCase;
using capsules::testing::seal_with_node;

// These 64 hex digits make a 32-byte key; the refusal table further down drops two digits to get a
// key of 31 bytes.
const std::string kUnsealPairKeyHex = "4a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60616263646566676869";
const std::string kUnsealSeedHex =
    "0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000aa";
// Same length as the seed above and different in the first byte alone, so a capsule sealed under
// it is refused for its seed and not for a malformed length.
const std::string kOtherSeedHex =
    "1f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000aa";
const std::string kOpenAiUrl = "https://api.openai.com/v1";

// The sealer takes hex and PairKeyMaterial takes base64, so one constant can feed both sides
// through this. The decode result is dereferenced directly, so the argument has to be valid hex.
std::string unseal_b64_of_hex(const std::string& hex_text) { return base64::encode(*hex::decode(hex_text)); }

using kibo::test::read_file;
using kibo::test::write_file;
using kibo::test::TempDir;
// Sets access and modification time alike, with zero nanoseconds, so a date derived from the file
// has no fraction. A failed ASSERT leaves only this helper; the calling test carries on.
void set_mtime(const fs::path& p, int64_t unix_seconds) {
  struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string rfc3339(time::Timestamp t) { return time::format_rfc3339(t, time::Fraction::AsNeeded); }

// ------------------------------------------------------------------ envelope and paths

TEST(CapsuleEnvelope, WritesMembersInOrderAndReadsLeniently) {
  // The envelope's own members have a fixed order, while the capsule inside keeps its order (`b`
  // before `a`) and loses only its whitespace.
  EXPECT_EQ(write_capsule_envelope(R"({"b":1, "a":[true]})", "2026-01-02T03:04:05+00:00",
                                   std::make_pair(std::string("openai_chat"), kOpenAiUrl)),
            R"({"created_at":"2026-01-02T03:04:05+00:00","capsule_ct":{"b":1,"a":[true]},)"
            R"("api_style":"openai_chat","base_url":"https://api.openai.com/v1"})");
  // Text that does not parse as JSON is stored as a JSON string, and the invalid byte 0xFF becomes
  // U+FFFD so that the envelope stays valid UTF-8. With no style pair given, neither `api_style`
  // nor `base_url` is written.
  EXPECT_EQ(write_capsule_envelope("not json \xff", "t"),
            "{\"created_at\":\"t\",\"capsule_ct\":\"not json \xEF\xBF\xBD\"}");

  // Reading ignores unknown members and member order, and treats a null `api_style` like an absent
  // one.
  auto read = read_capsule_envelope(
      R"({"extra":1,"capsule_ct":"sealed","created_at":"2026-01-02T03:04:05Z","api_style":null})");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  // The capsule is handed back as JSON text, so a string capsule keeps its quotes.
  EXPECT_EQ(read->capsule_ct, "\"sealed\"");
  EXPECT_FALSE(read->api_style.has_value());
  EXPECT_FALSE(read->base_url.has_value());

  auto not_object = read_capsule_envelope("[1]");
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error().message, "invalid type: sequence, expected struct CapsuleEnvelope");
  auto missing = read_capsule_envelope(R"({"created_at":"x"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing field `capsule_ct`");

  // The capsule is the same whether it arrives bare or inside an envelope.
  EXPECT_EQ(*parse_capsule_json(R"({"k":"v"})"),
            *parse_capsule_json(write_capsule_envelope(R"({"k":"v"})", "t")));
}

TEST(CapsuleFilePath, ComponentsAreMadeSafe) {
  // Each of the four characters in `/../` becomes its own underscore, giving `pair____x`, so a
  // pair id cannot climb out of the keys folder. Hyphens survive, as `pair-1` below shows.
  EXPECT_EQ(capsule_file_path("/cfg", std::string("pair/../x"), "open.ai"),
            fs::path("/cfg/keys/pair____x/open_ai.capsule.json"));
  // Without a pair the capsule lies directly in `keys`, with no subfolder.
  EXPECT_EQ(capsule_file_path("/cfg", std::nullopt, "openai"), fs::path("/cfg/keys/openai.capsule.json"));
  EXPECT_EQ(keys_dir_file("/cfg", "pair-1"), fs::path("/cfg/keys/pair-1"));
}

// ------------------------------------------------------------------ folder sync

TEST(SyncCapsuleFolder, AMissingSourceCreatesNothing) {
  TempDir dir;
  test::TestContext context;
  // An absent source is a normal state and not an error: the count is 0 and the destination folder
  // is not even created.
  auto r = sync_capsule_folder(context, dir.path() / "absent", dir.path() / "dest");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "dest"));
}

TEST(SyncCapsuleFolder, WrapsBareCapsulesAndSkipsWhatIsUpToDate) {
  TempDir dir;
  test::TestContext context;
  // The destination is two levels deep and does not exist yet, so the sync has to create the
  // parents as well.
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest" / "keys";
  write_file(src / "openai.capsule.json", R"({"kind":"v2_at_rest","ct":"AA=="})");
  // A bare capsule has no `created_at`, so the sync takes it from the file's modification time:
  // 1'700'000'000 becomes 2023-11-14T22:13:20+00:00 in the envelope expected below.
  set_mtime(src / "openai.capsule.json", 1'700'000'000);
  write_file(src / "notes.txt", "not a capsule");
  // A directory with a matching name must be passed over, just like the file with the wrong
  // suffix; the count of 1 covers both.
  fs::create_directories(src / "dir.capsule.json");

  auto first = sync_capsule_folder(context, src, dest);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(read_file(dest / "openai.capsule.json"),
            R"({"created_at":"2023-11-14T22:13:20+00:00","capsule_ct":{"kind":"v2_at_rest","ct":"AA=="}})");
  // The copy must be readable and writable by its owner alone, whatever the mode of the source
  // file.
  EXPECT_EQ(fs::status(dest / "openai.capsule.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dest / "notes.txt"));
  // No partial file may remain beside the finished capsule once the sync returns.
  EXPECT_FALSE(fs::exists(dest / ".openai.capsule.json.partial"));

  auto second = sync_capsule_folder(context, src, dest);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 0u) << "an unchanged capsule is written once";
}

// The steps run in order on one destination, and each is judged against what the earlier ones left
// there. A style added to an unstyled capsule is written although the date is equal, while a
// changed base URL alone is not. 2026-01-11T00:00:00+01:00 is 23:00 UTC on the 10th, 23 hours
// after the stored date, so it replaces. A bare copy does not strip the stored style. A different
// capsule replaces the stored one even though its date is older.
TEST(SyncCapsuleFolder, EnvelopeChangesReplaceOnlyWhenTheyMakeTheCapsuleUsableOrNewer) {
  TempDir dir;
  test::TestContext context;
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  const std::string capsule = R"({"kind":"v2_at_rest","ct":"AA=="})";
  const auto style = std::make_pair(std::string("openai_chat"), kOpenAiUrl);
  const fs::path in = src / "openai.capsule.json", out = dest / "openai.capsule.json";

  struct Step {
    std::string what;
    std::string incoming;
    uint64_t written;
  };
  const std::vector<Step> steps = {
      {"first arrival without a style", write_capsule_envelope(capsule, "2026-01-10T00:00:00Z"), 1},
      {"the phone sends it again with a style",
       write_capsule_envelope(capsule, "2026-01-10T00:00:00Z", style), 1},
      {"only the base URL changed",
       write_capsule_envelope(capsule, "2026-01-10T00:00:00Z",
                              std::make_pair(std::string("openai_chat"), std::string("https://x.example"))),
       0},
      {"an older created_at", write_capsule_envelope(capsule, "2026-01-09T00:00:00Z", style), 0},
      {"a newer created_at", write_capsule_envelope(capsule, "2026-01-11T00:00:00+01:00", style), 1},
      {"the same capsule bare", capsule, 0},
      {"another capsule", write_capsule_envelope(R"({"kind":"v2_at_rest","ct":"AQ=="})", "2026-01-01T00:00:00Z"),
       1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Read before the sync, so that a step which should write nothing can be compared with the
    // exact bytes that were there.
    const std::string before = fs::exists(out) ? read_file(out) : "";
    write_file(in, step.incoming);
    auto r = sync_capsule_folder(context, src, dest);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, step.written);
    // A written envelope arrives byte for byte. That holds for these steps because the ones that
    // write already arrive wrapped.
    EXPECT_EQ(read_file(out), step.written ? step.incoming : before);
  }
}

// One bad file makes the whole result an error, yet the remaining capsules are still copied. A
// caller must therefore not read an error as "nothing was written".
TEST(SyncCapsuleFolder, AnEmptySourceNeverReplacesACapsuleAndOthersStillCopy) {
  TempDir dir;
  test::TestContext context;
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  const std::string stored = write_capsule_envelope(R"({"a":1})", "2026-01-01T00:00:00Z");
  write_file(dest / "openai.capsule.json", stored);
  write_file(src / "openai.capsule.json", "");
  write_file(src / "xai.capsule.json", R"({"b":2})");
  auto r = sync_capsule_folder(context, src, dest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, platform::IoError::Kind::InvalidData);
  // The message starts with the full path of the offending file, so the owner can tell which
  // capsule arrived empty.
  EXPECT_EQ(r.error().to_string(),
            (src / "openai.capsule.json").string() + ": capsule is empty \u2014 refusing to overwrite");
  EXPECT_EQ(read_file(dest / "openai.capsule.json"), stored);
  EXPECT_TRUE(fs::exists(dest / "xai.capsule.json"));
}

// ------------------------------------------------------------------ sync with courier health

// A clock whose monotonic side jumps two seconds at every look, so the 5 s retry window of a
// sync ends after a few short pauses.
class HurryingClock final : public time::Clock {
 public:
  time::Timestamp now() const override { return time::Timestamp::from_unix_seconds(1'767'225'600); }
  // Successive looks give 0, 2, 4 and 6 seconds, so a window opened at 0 is over by the fourth
  // look. The method is const, hence the mutable counter; wall time stays fixed at
  // 2026-01-01T00:00:00Z.
  int64_t monotonic_nanos() const override { return ticks_.fetch_add(1) * 2'000'000'000LL; }

 private:
  mutable std::atomic<int64_t> ticks_{0};
};

// Points the tool table at a fake `cat` that prints the given error lines (one per call, the
// last one repeated) and fails.
class FakeCat {
 public:
  // The script keeps its call number in a file beside itself, so the sequence continues over
  // several syncs while this object lives. It calls `/bin/cat` by full path, or it would be in
  // danger of running itself. `lines` needs at least one entry, and no entry may hold a single
  // quote, since each is put between single quotes in the shell text.
  FakeCat(test::TestContext& context, const std::vector<std::string>& lines) : context_(context) {
    const fs::path script = dir_.path() / "cat";
    std::string body =
        "#!/bin/sh\nn=0\n[ -f \"$0.count\" ] && n=$(/bin/cat \"$0.count\")\n"
        "echo $((n + 1)) > \"$0.count\"\n";
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      body += "if [ \"$n\" = " + std::to_string(i) + " ]; then echo '" + lines[i] +
              "' >&2; exit 1; fi\n";
    }
    body += "echo '" + lines.back() + "' >&2\nexit 1\n";
    write_file(script, body);
    // The script must be executable before the tool table points at it.
    fs::permissions(script, fs::perms::owner_all);
    context_.set_tool_dir(dir_.path());
  }
  // The override is lifted before `dir_` deletes the script, because a destructor's body runs
  // ahead of its members' destructors. The context has to outlive this object.
  ~FakeCat() { context_.set_tool_dir(std::nullopt); }

 private:
  test::TestContext& context_;
  TempDir dir_;
};

TEST(SyncCapsules, ADatalessStreakStopsAtThreeAndOneSuccessEndsIt) {
  TempDir dir;
  test::TestContext context;
  context.use_clock(std::make_shared<HurryingClock>());
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  const fs::path health = dir.path() / "courier-health.json";
  // `gmail_failures` belongs to another courier; it is here to show that rewriting the health file
  // carries foreign members along.
  write_file(health, R"({"gmail_failures":7,"capsule_sync_failures":0})");
  write_file(src / "openai.capsule.json", R"({"a":1})");
  {
    // `Resource deadlock avoided` is the error text that the sync takes for an evicted iCloud
    // placeholder.
    FakeCat cat(context, {"cat: x: Resource deadlock avoided"});
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(sync_capsules(context, src, dest, health), 0u);
      const CourierHealth h = load_courier_health(health);
      EXPECT_EQ(h.capsule_sync_failures, static_cast<uint64_t>(i));
      // Over the four rounds the total goes 1, 2, 3, 4 while the streak goes 1, 2, 3, 3.
      EXPECT_EQ(h.consecutive_capsule_sync_failures, static_cast<uint32_t>(std::min(i, 3)));
    }
  }
  CourierHealth failed = load_courier_health(health);
  // The error names the source folder, not the single capsule file.
  EXPECT_EQ(failed.last_capsule_sync_error,
            src.string() + ": bounded file read failed: icloud-placeholder \u2014 evicted iCloud "
                           "placeholder; materialization requested (brctl download)");
  EXPECT_EQ(failed.first_capsule_sync_failure_at, "2026-01-01T00:00:00+00:00");
  ASSERT_NE(failed.other_members.find("gmail_failures"), nullptr) << "other couriers' counters stay";

  // The fake went away with its scope, so this read succeeds. Success clears the streak and its
  // start time, but the total of 4 stays as history.
  EXPECT_EQ(sync_capsules(context, src, dest, health), 1u);
  const CourierHealth healed = load_courier_health(health);
  EXPECT_EQ(healed.consecutive_capsule_sync_failures, 0u);
  EXPECT_FALSE(healed.first_capsule_sync_failure_at.has_value());
  EXPECT_EQ(healed.capsule_sync_failures, 4u);
  EXPECT_NE(healed.other_members.find("gmail_failures"), nullptr);
}

TEST(SyncCapsules, OtherFailuresCountWithoutAStreakUnlessTheyFollowAPlaceholder) {
  TempDir dir;
  test::TestContext context;
  context.use_clock(std::make_shared<HurryingClock>());
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  const fs::path health = dir.path() / "courier-health.json";
  write_file(src / "openai.capsule.json", R"({"a":1})");
  {
    // No health file exists yet; the first failure has to create it.
    FakeCat cat(context, {"cat: x: Permission denied"});
    EXPECT_EQ(sync_capsules(context, src, dest, health), 0u);
  }
  CourierHealth h = load_courier_health(health);
  EXPECT_EQ(h.capsule_sync_failures, 1u);
  EXPECT_EQ(h.consecutive_capsule_sync_failures, 0u);
  EXPECT_EQ(h.last_capsule_sync_error, src.string() + ": bounded file read failed: child-error");
  {
    // A placeholder first, then a permission error during the retries: counted as dataless.
    FakeCat cat(context, {"cat: x: Resource deadlock avoided", "cat: x: Permission denied"});
    EXPECT_EQ(sync_capsules(context, src, dest, health), 0u);
  }
  h = load_courier_health(health);
  EXPECT_EQ(h.capsule_sync_failures, 2u);
  EXPECT_EQ(h.consecutive_capsule_sync_failures, 1u);
  // The text shows the last error seen, `child-error`, although the streak was raised by the
  // placeholder before it; the part after the dash is what sets it apart from the plain failure
  // above.
  EXPECT_TRUE(h.last_capsule_sync_error->starts_with(src.string() +
                                                     ": bounded file read failed: child-error \u2014"));
}

// ------------------------------------------------------------------ unseal

enum Capsule : size_t { kOpenAiSealed, kAnthropicSealed, kNoSeedOpenAi, kOtherSeedOpenAi, kCapsuleCount };

// Capsules are found by their enum value, so the sealer's results must keep the order of the
// cases.
class Unseal : public ::testing::Test {
 protected:
  // Runs in the first case's SetUp, not in SetUpTestSuite: a sealer failure there would turn
  // every case into a skip instead of a failure.
  static void seal_once() {
    // Later cases reuse the first result, even one of the wrong size, so the sealer is not started
    // again for each case.
    if (sealed_ != nullptr) return;
    std::vector<SealCase> cases(kCapsuleCount);
    for (SealCase& c : cases) {
      c.pair_key_hex = kUnsealPairKeyHex;
      c.scope_seed_hex = kUnsealSeedHex;
      c.plaintext = "sk-live-provider-key";
    }
    cases[kAnthropicSealed].provider = "anthropic";
    // Sealed without a scope seed, for the row whose key material has none either.
    cases[kNoSeedOpenAi].scope_seed_hex.clear();
    cases[kOtherSeedOpenAi].scope_seed_hex = kOtherSeedHex;
    sealed_ = new std::vector<std::string>(seal_with_node(cases));
  }
  static void TearDownTestSuite() {
    delete sealed_;
    // Resetting the pointer lets a repeated run in the same process seal afresh instead of using
    // freed memory.
    sealed_ = nullptr;
  }
  void SetUp() override {
    seal_once();
    // A fatal failure in SetUp keeps the test body from running, so the bodies can index `sealed_`
    // by enum value without checking.
    ASSERT_EQ(sealed_->size(), kCapsuleCount) << "the Node sealer did not run";
  }
  static std::vector<std::string>* sealed_;

  static PairKeyMaterial material(bool with_seed = true) {
    return PairKeyMaterial{std::string("pair-A"), unseal_b64_of_hex(kUnsealPairKeyHex),
                           with_seed ? unseal_b64_of_hex(kUnsealSeedHex) : std::string()};
  }
};
std::vector<std::string>* Unseal::sealed_ = nullptr;

TEST_F(Unseal, SyncedCapsulesUnsealForTheirProvider) {
  TempDir dir;
  test::TestContext context;
  time::ManualClock& clock =
      context.use_manual_clock(time::Timestamp::from_unix_seconds(1'767'225'600));
  const fs::path src = dir.path() / "lane-drop";
  const auto style = std::make_pair(std::string("openai_chat"), kOpenAiUrl);
  write_file(src / "openai.capsule.json",
             write_capsule_envelope((*sealed_)[kOpenAiSealed], rfc3339(clock.now()), style));
  write_file(src / "anthropic.capsule.json",
             write_capsule_envelope((*sealed_)[kAnthropicSealed], rfc3339(clock.now()),
                                    std::make_pair(std::string("anthropic_messages"),
                                                   std::string("https://api.anthropic.com"))));
  // The destination is the folder in which unsealing looks for pair-A under the same root; another
  // pair id here would leave the files unfound.
  auto synced = sync_capsule_folder(context, src, keys_dir_file(dir.path(), "pair-A"));
  ASSERT_TRUE(synced.ok()) << synced.error().to_string();
  EXPECT_EQ(*synced, 2u);

  auto openai = unseal_provider_capsule(context, dir.path(), material(), "openai");
  ASSERT_TRUE(openai.has_value());
  EXPECT_EQ(openai->key, "sk-live-provider-key");
  EXPECT_EQ(openai->destination.provider, "openai");
  EXPECT_EQ(openai->destination.api_style, ApiStyle::OpenAiChat);
  EXPECT_EQ(openai->destination.base_url, kOpenAiUrl);
  auto anthropic = unseal_provider_capsule(context, dir.path(), material(), "anthropic");
  ASSERT_TRUE(anthropic.has_value());
  EXPECT_EQ(anthropic->destination.api_style, ApiStyle::AnthropicMessages);
  // No capsule was delivered for this provider, which gives an empty result rather than an error.
  EXPECT_FALSE(unseal_provider_capsule(context, dir.path(), material(), "xai").has_value());
}

TEST_F(Unseal, RefusesEveryCapsuleThatMustNotGiveAKey) {
  const time::Timestamp now = time::Timestamp::from_unix_seconds(1'767'225'600);
  // Negative values lie in the future: `ago(-300)` is five minutes ahead of `now`.
  auto ago = [&](int64_t seconds) { return rfc3339(time::Timestamp{now.seconds - seconds, 0}); };
  struct Row {
    std::string what;
    Capsule capsule;
    std::string created_at;
    std::optional<std::string> api_style;
    std::optional<std::string> base_url;
    PairKeyMaterial key_material;
    bool opens;
  };
  const std::optional<std::string> S = "openai_chat", U = kOpenAiUrl;
  const PairKeyMaterial M = material();
  // Each refused row differs from "fresh" in one field, so that field must be the cause. The age
  // limit is exclusive: 14 * 86400 = 1,209,600 seconds is refused, and one hour less opens. The
  // limit ahead is inclusive: 300 seconds opens and 301 does not.
  const std::vector<Row> rows = {
      {"fresh", kOpenAiSealed, ago(0), S, U, M, true},
      {"13 days 23 hours old", kOpenAiSealed, ago(14 * 86400 - 3600), S, U, M, true},
      {"exactly 14 days old", kOpenAiSealed, ago(14 * 86400), S, U, M, false},
      {"5 minutes ahead", kOpenAiSealed, ago(-300), S, U, M, true},
      {"more than 5 minutes ahead", kOpenAiSealed, ago(-301), S, U, M, false},
      {"a year ahead", kOpenAiSealed, ago(-365 * 86400), S, U, M, false},
      {"created_at not a time", kOpenAiSealed, "yesterday", S, U, M, false},
      {"no api_style", kOpenAiSealed, ago(0), std::nullopt, U, M, false},
      {"unknown api_style", kOpenAiSealed, ago(0), "open_ai_chat", U, M, false},
      {"plain http address", kOpenAiSealed, ago(0), S, "http://api.openai.com/v1", M, false},
      {"another provider's address", kOpenAiSealed, ago(0), S, "https://api.anthropic.com", M, false},
      {"no address", kOpenAiSealed, ago(0), S, std::nullopt, M, false},
      {"sealed for another provider", kAnthropicSealed, ago(0), S, U, M, false},
      {"pair without a seed opens with the pair key", kNoSeedOpenAi, ago(0), S, U, material(false), true},
      {"a seed the capsule was not sealed under", kOtherSeedOpenAi, ago(0), S, U, M, false},
      {"key material without a pair", kOpenAiSealed, ago(0), S, U,
       PairKeyMaterial{std::nullopt, unseal_b64_of_hex(kUnsealPairKeyHex), unseal_b64_of_hex(kUnsealSeedHex)}, false},
      {"pair key of 31 bytes", kOpenAiSealed, ago(0), S, U,
       PairKeyMaterial{std::string("pair-A"), unseal_b64_of_hex(kUnsealPairKeyHex.substr(2)), unseal_b64_of_hex(kUnsealSeedHex)},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    test::TestContext context;
    context.use_manual_clock(now);
    // Built by hand because `write_capsule_envelope` takes style and address together, while some
    // rows leave out just one of them.
    json::Object envelope;
    envelope.push_back("created_at", row.created_at);
    envelope.push_back("capsule_ct", *json::parse((*sealed_)[row.capsule]));
    if (row.api_style) envelope.push_back("api_style", *row.api_style);
    if (row.base_url) envelope.push_back("base_url", *row.base_url);
    write_file(capsule_file_path(dir.path(), std::string("pair-A"), "openai"),
               json::write(json::Value(std::move(envelope))));
    auto key = unseal_provider_capsule(context, dir.path(), row.key_material, "openai");
    EXPECT_EQ(key.has_value(), row.opens);
    if (key) {
      EXPECT_EQ(key->key, "sk-live-provider-key");
    }
  }
}

// A capsule dated ahead of this Mac's clock is not used; the owner learns why once: which
// pair and provider, and how far ahead, at WARN.
TEST_F(Unseal, ACapsuleDatedAheadIsLoggedOnce) {
  const time::Timestamp now = time::Timestamp::from_unix_seconds(1'767'225'600);
  TempDir dir;
  test::TestContext context;
  context.use_manual_clock(now);
  // 3600 seconds ahead is far over the 300 allowed, so each of the three attempts below is
  // refused.
  const std::string created_at = rfc3339(time::Timestamp{now.seconds + 3600, 0});
  write_file(capsule_file_path(dir.path(), std::string("pair-A"), "openai"),
             write_capsule_envelope((*sealed_)[kOpenAiSealed], created_at,
                                    std::make_pair(std::string("openai_chat"), kOpenAiUrl)));
  test::log_everything_as_json();
  test::StderrCapture capture;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(unseal_provider_capsule(context, dir.path(), material(), "openai").has_value());
  }
  std::vector<test::LogLine> warnings;
  for (test::LogLine& line : test::log_lines(capture.text())) {
    if (line.level == "WARN") warnings.push_back(std::move(line));
  }
  // Stops here unless there is exactly one warning, so the lookups of `warnings[0]` stay in range.
  // The other two refusals must be silent at this level.
  ASSERT_EQ(warnings.size(), 1u) << capture.text();
  EXPECT_EQ(warnings[0].message,
            "capsule for openai of pair pair-A is dated 3600 s ahead of this Mac's clock; it is "
            "not used until the clocks agree within 300 s");
  EXPECT_EQ(warnings[0].fields.find("pair")->as_string(), "pair-A");
  EXPECT_EQ(warnings[0].fields.find("provider")->as_string(), "openai");
  EXPECT_EQ(warnings[0].fields.find("ahead_secs")->get_i64(), 3600);
  EXPECT_EQ(warnings[0].fields.find("created_at")->as_string(), created_at);
}

}  // namespace
}  // namespace kibo::core

// The GitHub courier's cycle against a loopback stand-in of GitHub's contents API
// (tests/peers/github_contents_fake.py): listings, reads, result and twin commits, the 422,
// 409 and 503 answers, branches, and the request log the fake keeps.
#include "runner/couriers/github_courier.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "base/ident.h"
#include "core/engine/outcome_derivation.h"
#include "crypto/hash.h"
#include "crypto/receipt.h"
#include "platform/http_client.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/keys/signing.h"
#include "runner/missions/mission_keys.h"
#include "runner/watch/durable_execution.h"
#include "tests/runner/coding_support.h"
#include "tests/support/github_fake.h"
#include "tests/support/log_lines.h"
#include "tests/support/openssl_receipt.h"
#include "tests/support/script_peer.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using Kind = CourierHandling::Kind;

// The edge table compares the Authorization header against this same constant, so the token the
// courier is given and the one the test expects cannot drift apart.
constexpr const char* kToken = test::kGithubFakeToken;
using test::GithubFake;

// One fake for the whole program (starting the interpreter is slow on a busy machine); each
// test resets it.
GithubFake& shared_fake() {
  // The context is declared before the fake because the fake is built from it. Function-local
  // statics are destroyed in reverse order, so the context also outlives the fake at exit.
  static test::TestContext fake_context("kibo-github-fake");
  static GithubFake fake(fake_context.context());
  return fake;
}

// The id lives inside the envelope, while each test picks the file name on its own. That is how a
// file named file-a can carry mission m-9.
std::string mission_text(const std::string& id) {
  return core::serialize_mission_envelope(testing::research_mission(id));
}

// Fixture that wires the real courier to the shared fake through actual HTTP and replaces only the
// hooks. Each hook writes down what it was called with, so a test runs one or more cycles and then
// compares these records with the branch contents and the request log of the fake.
class GithubCourierTest : public ::testing::Test {
 public:  // the rows of the edge-case table reach in
  GithubCourierTest() {
    // The fake outlives the single test, so files, armed faults and logged requests from the
    // previous test would otherwise show up in this one.
    fake.reset();
    fs::create_directories(ctx.config_dir());
    ctx.set_env(kReceiptKeyStoreVariable, "file");
    // Requests go out through a real curl sender, so URL encoding, headers and status handling are
    // exercised over the wire.
    ctx.http().forward_to(std::make_shared<platform::CurlHttpSender>(ctx.context().text_environment()));
    // Set before github_api_base is called below, because that call works out the base address
    // from the context.
    ctx.set_env("KIBO_MCP_TEST_GITHUB_BASE", fake.base());
    config.token = kToken;
    config.repo = "owner/repo";
    config.api_base = github_api_base(ctx.context());
    config.receipt_key_file = receipt_key_file_in(ctx.config_dir());
    // Default handler. The id is recorded before any decision, so `handled` also counts refused
    // and deferred runs. A refusal is checked first, then the deferral countdown, and a result is
    // what remains.
    hooks.handle = [this](const core::MissionEnvelope& m) -> CourierHandling {
      handled.push_back(m.mission_id);
      if (refuse.count(m.mission_id) != 0) return {Kind::Refused, std::nullopt, "signature does not verify"};
      // Counts down per call: with 1 the first mission handled is deferred and the next call falls
      // through to a result.
      if (defer_left > 0) {
        --defer_left;
        return {Kind::Deferred, std::nullopt, "key material store error: keychain locked"};
      }
      return {Kind::Result,
              core::build_result_envelope(*ctx.context().clock, m.mission_id, "stub",
                                          json::Value(json::Object{{"topic", json::Value(m.spec.topic)}}),
                                          std::nullopt),
              ""};
    };
    // Counts the calls rather than the missions: a cycle that runs three missions is expected to
    // leave 1 here, and a cycle that finds its mission already answered leaves 0.
    hooks.beat_once = [this] { ++beats; };
    hooks.record_deferral = [this](std::string_view id, std::string_view reason) {
      deferrals.push_back(std::string(id) + ": " + std::string(reason));
    };
    hooks.record_drop = [this](std::string_view id, std::string_view reason) {
      drops.push_back(std::string(id) + ": " + std::string(reason));
    };
    // Waits are recorded instead of slept, so retries take no real time and a test can check both
    // their number and their length.
    hooks.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
  }

  // The same config and hooks serve every call. dropped_paths is kept in the config, so what one
  // cycle drops is still known to the next when a test runs several.
  Result<std::vector<ProcessedMission>> cycle() { return run_github_courier(ctx.context(), config, hooks); }

  test::TestContext ctx;
  GithubFake& fake = shared_fake();
  GithubCourierConfig config;
  GithubCycleHooks hooks;
  std::vector<std::string> handled;
  // Mission ids the default handler turns down for good, as opposed to defer_left, which only
  // postpones.
  std::set<std::string> refuse;
  int defer_left = 0;
  int beats = 0;
  std::vector<std::string> drops;
  std::vector<std::string> deferrals;
  std::vector<std::chrono::milliseconds> waits;
};

// A result file name must be reversible to one id: two ids sharing a name would make one mission
// look answered by the other's result. Ids of letters, digits, dash and underscore are kept as
// they are; the others here get a digest.
TEST_F(GithubCourierTest, ResultFileNamesAreUniqueAndKeepPlainIds) {
  ASSERT_TRUE(fake.up());
  struct Case {
    std::string id;
    std::string stem;  // empty: the hashed form
  };
  // The empty id and the non-ASCII one belong to the hashed group too, since neither can serve as
  // a plain stem.
  const std::vector<Case> cases = {
      {"0b6f2d3e-8c41-4f3a-9d2e-5a7c1e9b0f64", "0b6f2d3e-8c41-4f3a-9d2e-5a7c1e9b0f64"},
      {"a-b", "a-b"},
      {"a_b", "a_b"},
      {"a.b", ""},
      {"", ""},
      {"x?ref=evil", ""},
      {"é", ""},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    const std::string name = result_file_name(c.id);
    names.insert(name);
    if (!c.stem.empty()) {
      EXPECT_EQ(name, c.stem + ".result.json");
      continue;
    }
    // The digest is taken over the raw id, not the sanitized one. Sanitizing is what merges
    // different ids, so hashing afterwards would not tell them apart.
    const auto digest = crypto::sha256(c.id);
    const std::string hex_digest = hex::encode(std::span<const uint8_t>(digest.data(), digest.size()));
    EXPECT_EQ(name, ident::sanitize_file_stem(c.id) + "." + hex_digest + ".result.json") << c.id;
    // The signed twin is named from the same stem, digest included, so the pair stays together for
    // hashed ids as well.
    EXPECT_EQ(signed_result_file_name(result_file_stem(c.id)),
              ident::sanitize_file_stem(c.id) + "." + hex_digest + ".result.signed.json");
  }
  // A set drops duplicates, so equal sizes mean that no two ids of the table share a name.
  EXPECT_EQ(names.size(), cases.size());
  // rfind with position 0 is a prefix test. The id a.b sanitizes to a-b, which is itself a valid
  // plain id, so only the digest after the dot keeps the two apart.
  EXPECT_EQ(result_file_name("a.b").rfind("a-b.", 0), 0u);
}

TEST_F(GithubCourierTest, PathSegmentsArePercentEncodedAndSlashesKept) {
  // Only string functions are called in this test and no request is sent, so the address need not
  // exist.
  config.api_base = "https://api.example";
  // An unencoded question mark would end the path and turn the rest of the file name into a ref
  // parameter, which selects the branch.
  EXPECT_EQ(github_contents_url(config, "missions/x?ref=evil.vornmission"),
            "https://api.example/repos/owner/repo/contents/missions/x%3Fref%3Devil.vornmission");
  // Slashes separate segments and stay. Space, hash and percent become %20, %23 and %25, while
  // letters, digits, dash, underscore, dot and tilde pass through unchanged.
  EXPECT_EQ(encode_github_path("a b/c#d/100%/A-z_0.9~"), "a%20b/c%23d/100%25/A-z_0.9~");
  // Trailing slashes on the configured folder are removed before joining, so results// does not
  // yield empty path segments.
  EXPECT_EQ(github_repo_path("results//", "m.result.json"), "results/m.result.json");
}

// One cycle's edge cases, each on a fresh fake.
struct EdgeRow {
  std::string name;
  // Runs after the fixture constructor and before the first cycle, so it may change files, faults,
  // the config and the refuse set.
  std::function<void(GithubCourierTest&)> setup;
  int cycles = 1;
  std::vector<std::string> handled;      // mission ids run, over all cycles
  // The address of the fake is replaced by {base} before comparing, because it is known only at
  // run time.
  std::vector<std::string> statuses;     // outcome statuses of the last cycle
  // Only the listed files are looked at. A row that must prove a file or request is absent does so
  // in `check`.
  std::map<std::string, std::string> present;  // results files on the branch: name -> substring
  // May be null when the common comparisons are enough.
  std::function<void(GithubCourierTest&)> check;
};

// The parameter is an index into edge_rows rather than the row itself, which keeps the parameter a
// plain printable int while the rows hold functions.
class GithubCourierEdges : public GithubCourierTest, public ::testing::WithParamInterface<int> {};

// The table is built on first use, so it exists whenever its size is asked for. The first row sets
// up nothing: a missing missions folder must count as an empty listing, not as a failed cycle. In
// the file-a row the stem has no result of its own, so the file is read in both cycles, but once
// read its id m-9 is found answered and it runs only in the first.
const std::vector<EdgeRow>& edge_rows() {
  static const std::vector<EdgeRow> rows = {
      {"missing_missions_folder", [](GithubCourierTest&) {}, 1, {}, {}, {}, nullptr},
      {"missing_results_folder_and_base64_with_line_breaks",
       [](GithubCourierTest& t) { t.fake.put_file("missions/m-1.vornmission", mission_text("m-1")); }, 1,
       {"m-1"}, {"ok"}, {{"results/m-1.result.json", "\"mission_id\": \"m-1\""}},
       [](GithubCourierTest& t) {
         EXPECT_EQ(t.beats, 1);
         // The fake breaks its base64 into lines of 60, as GitHub does.
         EXPECT_GT(mission_text("m-1").size(), 60u);
         ASSERT_EQ(t.fake.count("PUT", "results/m-1.result.json"), 1);
         const auto puts = t.fake.requests("PUT");
         const std::string body = *puts[0].find("body")->get_string();
         // The body is compared as text, so the order of the keys matters here: branch, content,
         // then message.
         EXPECT_EQ(body.find("{\"branch\":\"main\",\"content\":\""), 0u) << body;
         EXPECT_NE(body.find("\"message\":\"vorn: result for mission m-1\"}"), std::string::npos);
         // In GitHub's contents API a PUT without a sha can only create a file. Leaving it out is
         // what makes an existing file answer 422 instead of being overwritten.
         EXPECT_EQ(body.find("\"sha\""), std::string::npos);
         const json::Value headers = *puts[0].find("headers");
         EXPECT_EQ(*headers.find("authorization")->get_string(), std::string("Bearer ") + kToken);
         EXPECT_EQ(*headers.find("accept")->get_string(), "application/vnd.github+json");
         EXPECT_EQ(*headers.find("user-agent")->get_string(), "kibo-mcp");
       }},
      {"stem_already_answered_is_not_read",
       [](GithubCourierTest& t) {
         t.fake.put_file("missions/m-1.vornmission", mission_text("m-1"));
         t.fake.put_file("results/m-1.result.json", "{}");
       },
       1, {}, {}, {},
       [](GithubCourierTest& t) {
         // The stem m-1 already has a result in the listing, so the mission is skipped on its name
         // alone, without spending a read.
         EXPECT_EQ(t.fake.count("GET", "missions/m-1.vornmission"), 0);
         EXPECT_EQ(t.beats, 0);
       }},
      {"mission_id_other_than_stem_runs_once",
       [](GithubCourierTest& t) { t.fake.put_file("missions/file-a.vornmission", mission_text("m-9")); }, 2,
       {"m-9"}, {}, {{"results/m-9.result.json", "\"m-9\""}},
       [](GithubCourierTest& t) { EXPECT_EQ(t.fake.count("GET", "missions/file-a.vornmission"), 2); }},
      {"refused_mission_is_dropped_once_and_not_read_again",
       [](GithubCourierTest& t) {
         t.refuse.insert("m-1");
         t.fake.put_file("missions/m-1.vornmission", mission_text("m-1"));
       },
       2, {"m-1"}, {}, {},
       [](GithubCourierTest& t) {
         // Two cycles but one read: the second skips the path because the first put it into
         // dropped_paths. That is also why the row expects no statuses for its last cycle.
         EXPECT_EQ(t.fake.count("GET", "missions/m-1.vornmission"), 1);
         // A refusal is reported through the drop hook only; neither a result nor a signed twin is
         // written for it.
         EXPECT_EQ(t.fake.requests("PUT").size(), 0u);
         EXPECT_EQ(t.drops, std::vector<std::string>{"m-1: signature does not verify"});
         // The entry is the path of the file, not the mission id, so the skip works from the
         // listing before anything is read.
         EXPECT_EQ(t.config.dropped_paths, std::set<std::string>{"missions/m-1.vornmission"});
       }},
      {"dir_entries_and_nameless_entries_are_left_out",
       [](GithubCourierTest& t) {
         t.fake.put_file("missions/m-1.vornmission", mission_text("m-1"));
         // The listing is replaced by one with a folder that carries the mission suffix, an entry
         // without a name, one whose name is a number and a file of another type. Only m-1 may
         // survive, and the odd entries must not fail the cycle.
         t.fake.fault("GET", "missions", 200,
                      R"([{"type":"dir","name":"sub.vornmission"},{"type":"file"},)"
                      R"({"type":"file","name":7},{"type":"file","name":"m-1.vornmission"},)"
                      R"({"type":"file","name":"notes.txt"}])");
       },
       1, {"m-1"}, {"ok"}, {{"results/m-1.result.json", "m-1"}},
       [](GithubCourierTest& t) { EXPECT_EQ(t.fake.count("GET", "missions/sub.vornmission"), 0); }},
      {"branch_dev_on_every_read_and_commit",
       [](GithubCourierTest& t) {
         // The mission exists on dev alone, so a listing or read that fell back to main would find
         // nothing to run.
         t.config.branch = "dev";
         t.fake.branch("dev");
         t.fake.put_file("missions/m-1.vornmission", mission_text("m-1"), "dev");
       },
       1, {"m-1"}, {"ok"}, {},
       [](GithubCourierTest& t) {
         EXPECT_TRUE(t.fake.files("main").empty());
         const auto dev = t.fake.files("dev");
         EXPECT_EQ(dev.count("results/m-1.result.json"), 1u);
         EXPECT_EQ(dev.count("results/m-1.result.signed.json"), 1u);
         const auto gets = t.fake.requests("GET");
         EXPECT_EQ(gets.size(), 3u);  // two listings, one read
         for (const auto& r : gets) {
           // Query values are logged as arrays, so a size of 1 also rules out a ref that was sent
           // twice.
           const auto& ref = r.find("query")->find("ref")->as_array();
           ASSERT_EQ(ref.size(), 1u);
           EXPECT_EQ(*ref[0].get_string(), "dev");
         }
         const auto puts = t.fake.requests("PUT");
         EXPECT_EQ(puts.size(), 2u);
         for (const auto& r : puts) {
           // A commit names its branch in the JSON body, whereas reads name it in the ref
           // parameter; hence the empty query on the next line.
           EXPECT_EQ(r.find("body")->get_string()->find("{\"branch\":\"dev\","), 0u);
           EXPECT_TRUE(r.find("query")->as_object().empty());
         }
       }},
      {"existing_own_result_behind_422_sha_counts_as_committed",
       [](GithubCourierTest& t) {
         t.fake.put_file("missions/m-1.vornmission", mission_text("m-1"));
         // The existing file is a valid envelope for the same mission id, marked "earlier" so that
         // it can be told from a new one. The mission runs again, its PUT meets 422, and the file
         // already there is accepted and left as it was.
         t.fake.put_file("results/m-1.result.json",
                         *core::render_result_envelope_pretty(core::build_result_envelope(
                             *t.ctx.context().clock, "m-1", "earlier", std::nullopt, std::nullopt)));
         // Three faults use up the tries for this request. With a readable listing m-1 would be
         // skipped and the commit never attempted.
         t.fake.fault("GET", "results", 500, "{}", 3);  // the listing fails: treated as empty
       },
       1, {"m-1"}, {"ok"}, {{"results/m-1.result.json", "earlier"}}, nullptr},
      {"existing_own_result_behind_422_already_exists_in_mixed_case",
       [](GithubCourierTest& t) {
         t.fake.put_file("missions/file-a.vornmission", mission_text("m-1"));
         t.fake.put_file("results/m-1.result.json",
                         *core::render_result_envelope_pretty(core::build_result_envelope(
                             *t.ctx.context().clock, "m-1", "earlier", std::nullopt, std::nullopt)));
         t.fake.fault("GET", "results", 500, "{}", 3);
         // The answer is forced so that its wording differs from the fake's own and in letter
         // case, which shows that the message is matched without regard to case.
         t.fake.fault("PUT", "results/m-1.result.json", 422, R"({"message":"File Already Exists"})");
       },
       1, {"m-1"}, {"ok"}, {{"results/m-1.result.json", "earlier"}}, nullptr},
      {"other_422_fails_quoting_the_body",
       [](GithubCourierTest& t) {
         t.fake.put_file("missions/m-1.vornmission", mission_text("m-1"));
         // This 422 says nothing about an existing file, so it must not be taken for one; the
         // outcome is a failure that carries the server's words.
         t.fake.fault("PUT", "results/m-1.result.json", 422, R"({"message":"content is not valid Base64"})");
       },
       1, {"m-1"},
       {"result persist failed: PUT {base}/repos/owner/repo/contents/results/m-1.result.json failed with "
        "422: {\"message\":\"content is not valid Base64\"} (source quarantined)"},
       {}, nullptr},
      {"conflict_409_fails_at_once_without_retry",
       [](GithubCourierTest& t) {
         t.fake.put_file("missions/m-1.vornmission", mission_text("m-1"));
         // Three faults are armed but only one may be used: a retry would raise the PUT count
         // above 1 and leave an entry in `waits`.
         t.fake.fault("PUT", "results/m-1.result.json", 409, R"({"message":"is at abc but expected def"})", 3);
       },
       1, {"m-1"},
       {"result persist failed: PUT {base}/repos/owner/repo/contents/results/m-1.result.json failed: HTTP "
        "status 409: {\"message\":\"is at abc but expected def\"} (source quarantined)"},
       {},
       [](GithubCourierTest& t) {
         EXPECT_EQ(t.fake.count("PUT", "results/m-1.result.json"), 1);
         EXPECT_TRUE(t.waits.empty());
       }},
  };
  return rows;
}

TEST_P(GithubCourierEdges, Cycle) {
  ASSERT_TRUE(fake.up());
  const EdgeRow& row = edge_rows()[GetParam()];
  SCOPED_TRACE(row.name);
  // The fixture passes itself, which is why its members are public.
  row.setup(*this);
  std::vector<ProcessedMission> last;
  for (int i = 0; i < row.cycles; ++i) {
    auto out = cycle();
    ASSERT_TRUE(out.ok()) << out.error();
    // Overwritten on each pass, so the statuses below describe the last cycle, while `handled`
    // adds up over all of them.
    last = *out;
  }
  EXPECT_EQ(handled, row.handled);
  std::vector<std::string> statuses;
  for (const auto& o : last) {
    std::string s = o.status;
    const std::string base = fake.base();
    if (auto at = s.find(base); at != std::string::npos) s.replace(at, base.size(), "{base}");
    statuses.push_back(s);
  }
  EXPECT_EQ(statuses, row.statuses);
  // Uses the branch the row configured, so the dev row is checked on dev.
  const auto files = fake.files(config.branch);
  for (const auto& [name, needle] : row.present) {
    ASSERT_EQ(files.count(name), 1u) << name;
    EXPECT_NE(files.at(name).find(needle), std::string::npos) << files.at(name);
  }
  if (row.check) row.check(*this);
}

// Row names become test names, so they must be unique and made of letters, digits and underscores
// only, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Rows, GithubCourierEdges,
                         ::testing::Range(0, static_cast<int>(edge_rows().size())),
                         [](const ::testing::TestParamInfo<int>& info) { return edge_rows()[info.param].name; });

// Files that cannot be decoded or parsed are warned about and passed over without failing the
// cycle, and they are not remembered as dropped. Only an unusable missions listing fails the cycle
// as a whole.
TEST_F(GithubCourierTest, BadInputWarnsEveryCycleAndRunsNothing) {
  ASSERT_TRUE(fake.up());
  fake.put_file("missions/not-base64.vornmission", "x");
  fake.put_file("missions/not-mission.vornmission", "{\"hello\": 1}");
  // The base64 text decodes to the single byte 0xFF, which can occur nowhere in valid UTF-8. It is
  // sent as base64 because JSON text could not carry that byte.
  fake.control(platform::HttpMethod::Post, "/_control/file",
               json::Value(json::Object{{"path", json::Value("missions/not-utf8.vornmission")},
                                        {"base64", json::Value("/w==")}}));
  for (int i = 0; i < 2; ++i) {
    // One unparsable content field: GitHub never sends it, a proxy might.
    fake.fault("GET", "missions/not-base64.vornmission", 200, R"({"type":"file","content":"@@@"})");
    // A new capture for each pass, so the warnings must appear in both cycles and not just once
    // overall.
    test::StderrCapture capture;
    auto out = cycle();
    const std::string logged = capture.text();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->empty());
    EXPECT_NE(logged.find("github courier: could not read missions/not-base64.vornmission: base64 decode failed"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("github courier: could not read missions/not-utf8.vornmission: file not valid UTF-8"),
              std::string::npos);
    EXPECT_NE(logged.find("github courier: invalid mission missions/not-mission.vornmission"), std::string::npos);
  }
  EXPECT_TRUE(handled.empty());
  EXPECT_TRUE(fake.requests("PUT").empty());

  // A listing that is not an array fails the cycle.
  fake.fault("GET", "missions", 200, R"({"type":"file","name":"x"})");
  auto failed = cycle();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "contents response was not an array");
  // A listing the server refuses fails it with the request's message.
  fake.fault("GET", "missions", 403, R"({"message":"Resource not accessible"})");
  failed = cycle();
  ASSERT_FALSE(failed.ok());
  // A prefix comparison: the method, URL and status are fixed, and what follows them is left open.
  EXPECT_EQ(failed.error().rfind("GET " + fake.base() + "/repos/owner/repo/contents/missions failed: HTTP status 403", 0),
            0u)
      << failed.error();
}

// Both ids sanitize to a-b, so without the digest the first result would stand in the way of the
// second. The second cycle checks that each is recognised as answered under its own name.
TEST_F(GithubCourierTest, IdsDifferingOnlyInDotAndDashGetTwoResults) {
  ASSERT_TRUE(fake.up());
  fake.put_file("missions/a.b.vornmission", mission_text("a.b"));
  fake.put_file("missions/a-b.vornmission", mission_text("a-b"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(cycle().ok());
  // The files were added in the other order; dash (0x2D) sorts before dot (0x2E), so a-b comes
  // first.
  EXPECT_EQ(handled, (std::vector<std::string>{"a-b", "a.b"}));  // listing order, each once
  const auto files = fake.files();
  ASSERT_EQ(files.count("results/a-b.result.json"), 1u);
  ASSERT_EQ(files.count("results/" + result_file_name("a.b")), 1u);
  EXPECT_NE(files.at("results/a-b.result.json").find("\"mission_id\": \"a-b\""), std::string::npos);
  EXPECT_NE(files.at("results/" + result_file_name("a.b")).find("\"mission_id\": \"a.b\""), std::string::npos);
  EXPECT_EQ(files.count("results/" + result_file_stem("a.b") + ".result.signed.json"), 1u);
}

// Counterpart of the rows where an existing file counts as committed: a 422 is accepted only if
// the file there is a result for this mission. Here it is other text, so the outcome must be a
// failure and the file must stay untouched.
TEST_F(GithubCourierTest, ForeignFileAtTheResultPathIsNotDelivered) {
  ASSERT_TRUE(fake.up());
  fake.put_file("missions/file-a.vornmission", mission_text("m-1"));
  fake.put_file("results/m-1.result.json", "somebody else's notes");
  fake.fault("GET", "results", 500, "{}", 3);  // the answered set cannot be read this cycle
  test::StderrCapture capture;
  auto out = cycle();
  const std::string logged = capture.text();
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_FALSE((*out)[0].status_ok);
  const std::string url = fake.base() + "/repos/owner/repo/contents/results/m-1.result.json";
  EXPECT_EQ((*out)[0].status,
            "result persist failed: PUT " + url + " failed with 422: a different file exists (source quarantined)");
  EXPECT_NE(logged.find("result persist failed for mission m-1 (PUT " + url +
                        " failed with 422: a different file exists); quarantining source"),
            std::string::npos);
  EXPECT_EQ(fake.files().at("results/m-1.result.json"), "somebody else's notes");
  // The signed twin is not committed when the plain result did not go in, so no twin stands alone.
  EXPECT_EQ(fake.files().count("results/m-1.result.signed.json"), 0u);
}

TEST_F(GithubCourierTest, FileNameWithQueryCharactersIsReadAtItsOwnPath) {
  ASSERT_TRUE(fake.up());
  fake.put_file("missions/x?ref=evil.vornmission", mission_text("evil-1"));
  fake.branch("evil.vornmission");  // where an unencoded name would have sent the read
  auto out = cycle();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(handled, std::vector<std::string>{"evil-1"});
  const auto gets = fake.requests("GET");
  // Two listings come first, so index 2 is the read of the mission file.
  ASSERT_EQ(gets.size(), 3u);
  // The fake logs the path both decoded and as sent: the first shows that the right file was
  // reached, the second that the special characters were encoded on the way.
  EXPECT_EQ(*gets[2].find("path")->get_string(), "missions/x?ref=evil.vornmission");
  EXPECT_EQ(*gets[2].find("raw_path")->get_string(), "/repos/owner/repo/contents/missions/x%3Fref%3Devil.vornmission");
  const auto& ref = gets[2].find("query")->find("ref")->as_array();
  ASSERT_EQ(ref.size(), 1u);
  // The ref comes from the configured branch and not from the text after the question mark in the
  // file name.
  EXPECT_EQ(*ref[0].get_string(), "main");
  EXPECT_EQ(fake.files().count("results/evil-1.result.json"), 1u);
}

TEST_F(GithubCourierTest, TemporaryFailureIsRetriedNextCycleNotDropped) {
  ASSERT_TRUE(fake.up());
  fake.put_file("missions/m-1.vornmission", mission_text("m-1"));
  // One deferral, so the first cycle postpones m-1 and the second delivers it.
  defer_left = 1;
  test::StderrCapture capture;
  auto first = cycle();
  const std::string logged = capture.text();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_FALSE((*first)[0].status_ok);
  EXPECT_EQ((*first)[0].status, "deferred: key material store error: keychain locked (retried next cycle)");
  // A dropped path would never be read again, so a temporary failure must leave this set empty.
  EXPECT_TRUE(config.dropped_paths.empty());
  EXPECT_EQ(logged.find("dropping unauthorized mission"), std::string::npos);
  EXPECT_NE(logged.find("mission deferred; kept for the next cycle"), std::string::npos) << logged;
  EXPECT_TRUE(drops.empty());
  // The hook receives the reason with a courier prefix, unlike the status above, which ends with
  // the note about the next cycle.
  EXPECT_EQ(deferrals,
            std::vector<std::string>{
                "m-1: github-courier/deferred: key material store error: keychain locked"});
  EXPECT_TRUE(fake.requests("PUT").empty());

  auto second = cycle();
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_TRUE((*second)[0].status_ok);
  EXPECT_EQ(handled, (std::vector<std::string>{"m-1", "m-1"}));
  EXPECT_EQ(fake.files().count("results/m-1.result.json"), 1u);
}

// The handler the watch loop builds: the durable run of an addressed mission.
CourierHandling durable_handling(DurableOutcome o) {
  // A present result wins over the other fields. Without one, `temporary` decides between trying
  // again next cycle and dropping the mission for good.
  if (o.result) return {Kind::Result, std::move(o.result), ""};
  return {o.temporary ? Kind::Deferred : Kind::Refused, std::nullopt, std::move(o.failure)};
}

// Runs the courier together with the real signature gate and durable run, with only the mission's
// own work replaced. Three missions cover a delivery, a refusal and a delivery after retries; a
// fourth is deferred by the key store and then delivered.
TEST_F(GithubCourierTest, SignedMissionsThroughTheDurableRun) {
  ASSERT_TRUE(fake.up());
  const fs::path config_dir = ctx.config_dir();
  DeviceLinkKeyStore store = testing::linked_store({testing::pair_material()});
  SignedMissionRun run = [this](const core::MissionEnvelope& m, const core::PairKeyMaterial& p,
                                const std::optional<fs::path>&, const DeviceLinkKeyStore&, const fs::path&,
                                DurableRunContext*, const std::atomic<bool>&)
      -> Result<core::ResultEnvelope, core::MissionAuthorizationError> {
    // The real gate is called with the pairing's key, so a wrong signature is found by actual
    // checking and not by a scripted answer.
    if (auto gate = check_signed_mission_gate(p, m); !gate) return Err(gate.error());
    return core::build_result_envelope(*ctx.context().clock, m.mission_id, "stub", std::nullopt, std::nullopt);
  };
  // Replaces the default handler, so `refuse` and `defer_left` have no effect in this test.
  // `store` is captured by reference, which lets the later steps swap its behaviour without
  // building a new handler.
  hooks.handle = [&](const core::MissionEnvelope& m) {
    handled.push_back(m.mission_id);
    return durable_handling(run_addressed_mission(ctx.context(), run, m, std::nullopt, store, config_dir));
  };
  // The address fields are filled in before the envelope goes to signed_by_node, so the signature
  // is made over the finished mission.
  auto addressed = [](const std::string& id) {
    core::MissionEnvelope m = testing::research_mission(id);
    m.target_pairing_id = testing::kPairId;
    m.origin_device = testing::kPhoneId;
    return m;
  };
  fake.put_file("missions/m-ok.vornmission",
                core::serialize_mission_envelope(testing::signed_by_node(addressed("m-ok"), testing::kPairKeyHex)));
  // Signed with a key other than the one the store holds for this pairing, so the gate has to turn
  // it down.
  fake.put_file("missions/m-refused.vornmission", core::serialize_mission_envelope(testing::signed_by_node(
                                                      addressed("m-refused"), testing::kOtherKeyHex)));
  fake.put_file("missions/m-slow.vornmission",
                core::serialize_mission_envelope(testing::signed_by_node(addressed("m-slow"), testing::kPairKeyHex)));
  // Two 503 answers, each asking for a wait of one second; the third try gets through. Hence
  // exactly two waits of one second below.
  fake.fault("PUT", "results/m-slow.result.json", 503, R"({"message":"Service Unavailable"})", 2, "1");

  auto out = cycle();
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_TRUE((*out)[0].status_ok);
  EXPECT_FALSE((*out)[1].status_ok);
  EXPECT_EQ((*out)[1].status.rfind("unauthorized: ", 0), 0u);
  EXPECT_TRUE((*out)[2].status_ok);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
  EXPECT_EQ(drops.size(), 1u);
  EXPECT_EQ(beats, 1);

  const auto files = fake.files();
  for (const std::string id : {"m-ok", "m-slow"}) {
    ASSERT_EQ(files.count("results/" + id + ".result.json"), 1u) << id;
    ASSERT_EQ(files.count("results/" + id + ".result.signed.json"), 1u) << id;
    // The receipt is verified through OpenSSL instead of the project's own verifier, so an error
    // shared by signing and verifying would still be noticed.
    auto receipt = crypto::read_signed_receipt(files.at("results/" + id + ".result.signed.json"));
    ASSERT_TRUE(receipt.ok());
    EXPECT_TRUE(test::openssl_verifies(*receipt)) << id;
    EXPECT_EQ(*receipt->payload.find("mission_id")->get_string(), id);
  }
  EXPECT_EQ(files.count("results/m-refused.result.json"), 0u);
  EXPECT_EQ(files.count("results/m-refused.result.signed.json"), 0u);

  // A key store that fails by itself defers the mission instead of dropping it.
  store.pair_key_material =
      [](std::string_view) -> Result<core::PairKeyMaterial, core::PairKeyError> {
    return err(core::PairKeyError(core::PairKeyFailure::StoreLocked,
                                  "key material store error: keychain locked"));
  };
  fake.put_file("missions/m-later.vornmission",
                core::serialize_mission_envelope(testing::signed_by_node(addressed("m-later"), testing::kPairKeyHex)));
  out = cycle();
  ASSERT_TRUE(out.ok());
  // The earlier three add no outcomes: m-ok and m-slow have results, and m-refused is a dropped
  // path.
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].status, "deferred: key material store error: keychain locked (retried next cycle)");
  EXPECT_EQ(config.dropped_paths, std::set<std::string>{"missions/m-refused.vornmission"});
  // With a working store the same file is read again and runs, which shows that the deferral left
  // nothing behind to block it.
  store = testing::linked_store({testing::pair_material()});
  out = cycle();
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0].status_ok);
}

// The plain result is what counts as delivery. A twin that fails, whether by a 409 or by another
// file at its path, gives a warning but leaves the status ok.
TEST_F(GithubCourierTest, FailingTwinCommitLeavesThePlainResult) {
  ASSERT_TRUE(fake.up());
  fake.put_file("missions/m-1.vornmission", mission_text("m-1"));
  fake.fault("PUT", "results/m-1.result.signed.json", 409, R"({"message":"conflict"})");
  test::StderrCapture capture;
  auto out = cycle();
  const std::string logged = capture.text();
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0].status_ok);
  EXPECT_EQ(fake.files().count("results/m-1.result.json"), 1u);
  EXPECT_EQ(fake.files().count("results/m-1.result.signed.json"), 0u);
  EXPECT_NE(logged.find("signed result twin not committed (PUT " + fake.base() +
                        "/repos/owner/repo/contents/results/m-1.result.signed.json failed: HTTP status 409"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("; plain result delivered"), std::string::npos);

  // A foreign twin behind a 422 gets the same warning; the plain result stands.
  fake.put_file("missions/m-2.vornmission", mission_text("m-2"));
  fake.put_file("results/m-2.result.signed.json", "not ours");
  test::StderrCapture again;
  out = cycle();
  const std::string logged2 = again.text();
  ASSERT_TRUE(out.ok());
  // Only m-2 appears, since the plain result of m-1 already answers that mission although its twin
  // failed.
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0].status_ok);
  EXPECT_NE(logged2.find("signed result twin not committed (PUT " + fake.base() +
                         "/repos/owner/repo/contents/results/m-2.result.signed.json failed with 422: a different "
                         "file exists); plain result delivered"),
            std::string::npos)
      << logged2;
  EXPECT_EQ(fake.files().at("results/m-2.result.signed.json"), "not ours");
}

// A twin that cannot be committed is told once while it lasts (DEBUG on later cycles, INFO when
// it goes in); one whose path holds another file is given up, said once with the reason.
TEST_F(GithubCourierTest, LastingTwinFailuresAreToldOnce) {
  ASSERT_TRUE(fake.up());
  // The test counts levels, and some of the expected lines are DEBUG, so every level has to reach
  // the capture in a form log_lines can read.
  test::log_everything_as_json();
  fake.put_file("missions/m-1.vornmission", mission_text("m-1"));
  fake.put_file("missions/m-2.vornmission", mission_text("m-2"));
  // Three conflicts over five cycles: the first is told as WARN, the second and third as DEBUG,
  // the fourth cycle commits the twin with INFO, and the fifth has nothing left to say.
  fake.fault("PUT", "results/m-1.result.signed.json", 409, R"({"message":"conflict"})", 3);
  fake.put_file("results/m-2.result.signed.json", "not ours");
  test::StderrCapture capture;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cycle().ok());
  std::map<std::string, int> told;
  for (const auto& l : test::log_lines(capture.text())) {
    if (l.message.starts_with("signed result twin not committed (")) {
      // The URL in the message tells the two missions apart; the count is kept per mission and
      // level, for example "m-1 WARN".
      ++told[l.message.find("m-1.") != std::string::npos ? "m-1 " + l.level : "m-2 " + l.level];
    }
    if (l.message == "kept signed result twin committed") ++told["committed " + l.level];
    if (l.message == "kept signed result twin given up: its path holds another file") {
      ++told["given up " + l.level];
    }
  }
  EXPECT_EQ(told["m-1 WARN"], 1) << capture.text();
  EXPECT_EQ(told["m-1 DEBUG"], 2) << capture.text();
  EXPECT_EQ(told["committed INFO"], 1) << capture.text();
  EXPECT_EQ(told["m-2 WARN"], 1) << capture.text();
  EXPECT_EQ(told["given up WARN"], 1) << capture.text();
  EXPECT_EQ(fake.files().at("results/m-2.result.signed.json"), "not ours");
  EXPECT_EQ(fake.files().count("results/m-1.result.signed.json"), 1u);
  // One PUT in five cycles: once the path is known to hold another file, the twin is not sent
  // again.
  EXPECT_EQ(fake.count("PUT", "results/m-2.result.signed.json"), 1);
}

}  // namespace
}  // namespace kibo::runner

// Mission execution: the prior result of a seeded mission, the topic overlap, the resume cut,
// the refusals before the engine, and the result forms of strict, degraded and floored runs
// over the template floor and over the hosted route at a loopback fake.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/json.h"
#include "base/time.h"
#include "core/engine/outcome_derivation.h"
#include "platform/icloud.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/mission_execution.h"
#include "runner/missions/mission_keys.h"
#include "runner/missions/runner_services.h"
#include "runner/missions/unsigned_lane.h"
#include "tests/runner/coding_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using test::CannedResponse;
using testing::kPairId;
using testing::MemoryDurableRun;
using testing::research_mission;
using testing::test_runner_services;

// Every clock in these tests starts at this instant, so timestamps in the results can be compared
// exactly and do not follow the wall clock.
constexpr int64_t kExecutionNow = 1765800000;
// The text the fake model answers with. The hosted run below expects a topic overlap of at least
// 0.1 with the topic of research_mission, so a rewording that drops the topic's words would fail
// that check rather than only change the prose.
constexpr std::string_view kExecutionProse =
    "Solar battery storage on a small farm rides through grid outages when the battery holds "
    "two days of load; storage cost is the main risk.";

// Creates the parent folders first, since an output stream does not make them. Binary mode keeps
// the byte count exact, which the size limit case depends on. The stream is a temporary, so the
// file is flushed and closed before the function returns and the search can read it at once.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A prior result whose output holds these members.
std::string prior_result(const json::Object& output) {
  // The text goes through the real envelope builder and renderer, so the search reads what a run
  // would write. The mission id inside is "s-1" for each caller, whatever file name the text is
  // saved under. A render failure is recorded as a test failure and gives an empty string.
  time::ManualClock clock(time::Timestamp::from_unix_seconds(kExecutionNow));
  auto text = core::render_result_envelope_pretty(
      core::build_result_envelope(clock, "s-1", "vorn-core/template", json::Value(output),
                                  std::nullopt));
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// ---------------------------------------------------------------- the prior result

TEST(SeedFrom, SearchesTheReturnFolderThenTheMissionsFolder) {
  // One layout of the two folders and the outcome of the search over it. An unset optional means
  // that the file is not written at all, which is a different case from a file that is there but
  // cannot be used.
  struct Case {
    std::string name;
    std::optional<std::string> in_return;    // file text in the return folder
    bool return_is_folder = false;           // the result path there is a folder (unreadable)
    std::optional<std::string> in_missions;  // file text in the missions folder
    std::string channel = "folder";
    // Both sides are strings: the value is the seed text, the error is only the message. The error
    // code is the same for each refusal, so the loop checks it as a constant.
    Result<std::string, std::string> want;   // the seed, or the refusal message
  };
  const std::string with_artifact = prior_result({{"artifact", "prior artifact text"}});
  // The artifact here is present but only spaces, which must count as no artifact. The search then
  // goes on to arbitration.winner.thesis in the same file before it would turn to the next folder.
  const std::string with_thesis = prior_result(
      {{"artifact", "   "},
       {"arbitration", json::Object{{"winner", json::Object{{"thesis", "winner thesis"}}}}}});
  const std::string neither = prior_result({{"summary", "nothing to seed"}});
  const std::string unresolved =
      "unresolved seed_from mission_id=s-1 — prior result not found in watch or return folder";
  // One byte over the limit, so it tests the edge itself. The content is only spaces, which is not
  // valid JSON: if the file were parsed, it would end the search as a broken result, as in the
  // next test, instead of being passed over.
  const std::string oversized(kPriorResultMaxBytes + 1, ' ');
  // The order of the search is shown by putting different texts in the two folders: with "prior
  // artifact text" in the return folder and "other" in the missions folder, the first must win.
  // The "mail" case has a good file at the return address and still ends unresolved, because the
  // channel decides whether that address is a folder to search.
  const Case cases[] = {
      {"return folder first", with_artifact, false, prior_result({{"artifact", "other"}}),
       "folder", std::string("prior artifact text")},
      {"missions folder after the return folder misses", std::nullopt, false, with_artifact,
       "icloud", std::string("prior artifact text")},
      {"a blank artifact gives the winner's thesis", with_thesis, false, std::nullopt, "folder",
       std::string("winner thesis")},
      {"a result without either is passed over", neither, false, with_artifact, "folder",
       std::string("prior artifact text")},
      {"an unreadable file is passed over", std::nullopt, true, with_artifact, "folder",
       std::string("prior artifact text")},
      {"an oversized file is passed over", oversized, false, with_artifact, "folder",
       std::string("prior artifact text")},
      {"another channel's address is not searched", with_artifact, false, std::nullopt, "mail",
       Err(unresolved)},
      {"nothing anywhere", std::nullopt, false, std::nullopt, "folder", Err(unresolved)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestContext context("kibo-seed");
    const fs::path ret = context.root() / "return";
    const fs::path missions = *platform::icloud_mission_dir(context);
    if (c.in_return) write_text(ret / "s-1.result.json", *c.in_return);
    // A folder with the name of the result file exists but cannot be read as a file, which gives
    // an unreadable entry without relying on file permissions.
    if (c.return_is_folder) fs::create_directories(ret / "s-1.result.json");
    if (c.in_missions) write_text(missions / "s-1.result.json", *c.in_missions);
    core::MissionEnvelope m = research_mission();
    // The address is the return folder in each case, whatever the channel, so that only the
    // channel name can explain a difference in where the search looks.
    m.return_channel = core::ReturnChannel{c.channel, ret.string()};
    auto got = find_seed_text(context, m, "s-1");
    if (c.want.ok()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code, "vorn-core/process");
      EXPECT_EQ(got.error().message, c.want.error());
    }
  }
}

// Malformed JSON is treated unlike a missing, unreadable, oversized or seedless file: those are
// passed over, this one ends the search with a refusal. The valid copy in the missions folder
// proves it, since a search that went on would return "never reached" as a success.
TEST(SeedFrom, ABrokenPriorResultRefusesAndStopsTheSearch) {
  test::TestContext context("kibo-seed");
  const fs::path ret = context.root() / "return";
  write_text(ret / "s-1.result.json", "{\"schema\": ");
  write_text(*platform::icloud_mission_dir(context) / "s-1.result.json",
             prior_result({{"artifact", "never reached"}}));
  core::MissionEnvelope m = research_mission();
  m.return_channel = core::ReturnChannel{"folder", ret.string()};
  auto got = find_seed_text(context, m, "s-1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, "vorn-core/process");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // parser's own wording follows the prefix and is left open, apart from the position checked
  // next.
  EXPECT_EQ(got.error().message.rfind("prior result unreadable for s-1: ", 0), 0u)
      << got.error().message;
  EXPECT_NE(got.error().message.find(" at line 1 column"), std::string::npos);
}

// The id "a/.b" is looked up as "a--b": the slash and the dot each become a dash. The slash
// therefore cannot add a folder level to the path. The envelope in the file still says "s-1", so
// it is the file name that is matched, not the id inside.
TEST(SeedFrom, TheSeedFileNameIsTheSanitizedMissionId) {
  test::TestContext context("kibo-seed");
  write_text(*platform::icloud_mission_dir(context) / "a--b.result.json",
             prior_result({{"artifact", "found by stem"}}));
  auto got = find_seed_text(context, research_mission(), "a/.b");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, "found by stem");
}

// ---------------------------------------------------------------- overlap and resume

TEST(TopicTokenOverlap, AsciiRunsOfFourBytesToFourPlaces) {
  // Builds 32 different tokens, tok100 to tok131. Starting at 100 gives each of them six bytes,
  // above the four-byte minimum, so all 32 count in the divisor and one match gives 1/32.
  std::string many_topic;
  for (int i = 0; i < 32; ++i) many_topic += "tok" + std::to_string(100 + i) + " ";
  const struct {
    std::string topic, artifact;
    // The share of topic tokens found in the artifact, ignoring case and rounded to four places:
    // "solar battery storage" has three tokens, two are found, and 2/3 gives 0.6667. A topic with
    // no token of four bytes, or an empty one, must give 0.0 and not a division by zero, even when
    // the artifact is the same text.
    double want;
  } cases[] = {
      {"solar battery storage", "Storage and BATTERY, nothing else", 0.6667},
      {"the sun is hot", "the sun is hot", 0.0},
      {"", "anything", 0.0},
      {"solar solar solar", "solar", 1.0},
      {"naïve solar", "solar", 1.0},  // "na" and "ve" are too short: one token
      {"abc1 x-ray9", "ABC1", 0.5},   // "-" splits: abc1 and ray9, one of them found
      {many_topic, "tok100", 0.0313},  // 1/32 = 0.03125: the half goes away from zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic.substr(0, 40));
    EXPECT_DOUBLE_EQ(topic_token_overlap(c.topic, c.artifact), c.want);
  }
}

// Sets only the two names. That is enough for the resume cut, where the test needs to tell which
// records were kept and nothing more.
core::PhaseRecord phase_named(std::string name) {
  core::PhaseRecord r;
  r.wire_name = name;
  r.display_name = name;
  return r;
}

TEST(ResumePrefix, CutsTheCheckpointToOneLessThanTheLadder) {
  const core::Ladder four = core::phase_ladder(core::ProcessBinding::Research, 4);
  ASSERT_EQ(four.size(), 4u);
  // The number kept is the smaller of the saved count and the depth less one, so at least the last
  // phase of the ladder runs again. With 5 saved and depth 4 it is min(5, 3) = 3; with 2 saved it
  // stays 2; with depth 1 it is 0 even though one phase was saved.
  const struct {
    size_t saved;
    size_t ladder_depth;
    size_t kept;
  } cases[] = {{5, 4, 3}, {3, 4, 3}, {2, 4, 2}, {1, 1, 0}, {0, 4, 0}, {4, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.saved) + " saved, depth " + std::to_string(c.ladder_depth));
    const core::Ladder ladder =
        core::phase_ladder(core::ProcessBinding::Research, static_cast<uint8_t>(c.ladder_depth));
    MemoryDurableRun durable;
    for (size_t i = 0; i < c.saved; ++i) durable.phases.push_back(phase_named("p" + std::to_string(i)));
    auto prefix = resume_prefix(&durable, ladder);
    EXPECT_EQ(durable.phases.size(), c.kept) << "the cut is made in the checkpoint itself";
    // Keeping nothing is reported as no prefix, not as a prefix with an empty list, so a caller
    // has a single form for a start from the beginning.
    if (c.kept == 0) {
      EXPECT_FALSE(prefix.has_value());
      continue;
    }
    ASSERT_TRUE(prefix.has_value());
    ASSERT_EQ(prefix->phases.size(), c.kept);
    // The records are named by position, so the last kept name shows that the cut drops the newest
    // ones. With 5 saved and 3 kept, p0 to p2 stay and the last is "p2".
    EXPECT_EQ(prefix->phases.back().wire_name, "p" + std::to_string(c.kept - 1));
    // The run resumes at the first ladder phase that was not kept, which is the one at index kept.
    // That index is in range because kept is at most the depth less one.
    EXPECT_EQ(prefix->resume_phase, core::phase_wire_name(ladder[c.kept].phase));
  }
  // A run without a durable store has nothing to resume, and the null pointer must be accepted as
  // that case.
  EXPECT_FALSE(resume_prefix(nullptr, four).has_value());
}

// ---------------------------------------------------------------- mission predicates

TEST(MissionPredicates, CodingAttackProfileAndUseCase) {
  // The same mission is changed step by step and each check builds on the earlier changes, so the
  // steps cannot be reordered or removed singly without changing what the later ones prove.
  core::MissionEnvelope m = research_mission();
  EXPECT_FALSE(mission_is_coding(m));
  EXPECT_TRUE(is_research_only_mission(m));
  EXPECT_EQ(outcome_use_case(m), "research");
  EXPECT_EQ(mission_attack_profile(m), "balanced");
  // Without process controls the attack profile comes from the mode. The mode set here matters
  // again further down, as the value to fall back to when the profile is blank.
  m.spec.mode = "adversarial";
  EXPECT_EQ(mission_attack_profile(m), "adversarial");
  m.spec.project_type = "coding";
  EXPECT_TRUE(mission_is_coding(m));
  EXPECT_EQ(outcome_use_case(m), "coding");
  core::ProcessConfigSpec process;
  process.depth = 3;
  process.binding = "research";  // the binding decides over the project type
  // A profile with text in it is returned exactly as given, spaces included. A profile of spaces
  // alone counts as unset, and the mode is used instead, so blankness is judged on the trimmed
  // text while the value itself is not trimmed.
  process.controls = core::ControlOverlaySpec{" full ", false};
  m.spec.process = process;
  EXPECT_FALSE(mission_is_coding(m));
  EXPECT_EQ(mission_attack_profile(m), " full ");
  m.spec.process->controls->attack_profile = "  ";
  EXPECT_EQ(mission_attack_profile(m), "adversarial");
  // An explicit use case wins over the one derived from the binding and the project type.
  m.spec.use_case = "briefing";
  EXPECT_EQ(outcome_use_case(m), "briefing");
  // An empty request is enough: the presence of a repo tool, not its content, stops a mission from
  // being research only.
  m.spec.repo_tool = core::RepoToolRequest{};
  EXPECT_FALSE(is_research_only_mission(m));
}

// ---------------------------------------------------------------- execute_mission

class MissionExecution : public ::testing::Test {
 protected:
  // The config folder must exist before a mission runs with it. Forwarding sends the provider
  // calls of this context to the loopback server, so keys can name the real provider endpoints
  // while their requests are answered and counted here.
  void SetUp() override {
    fs::create_directories(context_.config_dir());
    context_.http().forward_to(redirect_);
  }

  // The shorthand for runs without a checkpoint: it passes a null durable run. Tests of saving and
  // resuming call execute_mission directly.
  core::ResultEnvelope execute(const core::MissionEnvelope& m, const MissionKeys& keys) {
    return execute_mission(context_, services_, context_.config_dir(), m, keys, nullptr, cancel_,
                           sleeper_);
  }

  // The order of these members matters, as they are initialised in declaration order: the services
  // and the clock need the context, the sleeper needs the clock, and the redirect needs the
  // server.
  test::TestContext context_{"kibo-execute"};
  RunnerServices services_ = test_runner_services(context_);
  time::ManualClock& clock_ = context_.use_manual_clock(time::Timestamp::from_unix_seconds(kExecutionNow));
  time::ManualSleeper sleeper_{clock_};
  test::LoopbackHttpServer server_;
  test::ProviderRedirect redirect_{server_};
  std::atomic<bool> cancel_{false};
};

TEST_F(MissionExecution, RefusalsBeforeTheEngine) {
  // Each case changes a fresh research mission, and each refusal has to come before any model
  // work. Some cases are wrong in more than one way, to fix which check comes first.
  const struct {
    std::string name;
    std::function<void(core::MissionEnvelope&)> change;
    std::string key;
    std::string code;
    std::string message;
  } cases[] = {
      {"an addressed mission without its key",
       [](core::MissionEnvelope& m) {
         // The key for this case is two spaces, which must count as no key. The provider is quoted
         // in the message untrimmed, so its trailing space gives the double space in "OpenAI
         // key".
         m.target_pairing_id = kPairId;
         m.spec.provider = "OpenAI ";
         core::Constraints c;  // a bad header too: key readiness comes first
         c.custom_headers = std::map<std::string, std::string>{{"cookie", "x"}};
         m.spec.constraints = c;
       },
       "  ", "vorn-core/route",
       "The selected OpenAI  key is not ready for this Mac. Open this runner in Vorn to confirm "
       "provider access, then retry the mission."},
      {"a header off the allowlist",
       [](core::MissionEnvelope& m) {
         // One allowed header is sent beside the bad one, so the refusal must name "cookie" and
         // not object to custom headers as such.
         core::Constraints c;
         c.custom_headers = std::map<std::string, std::string>{{"x-request-id", "ok"},
                                                               {"cookie", "x"}};
         m.spec.constraints = c;
       },
       "", "vorn-core/process",
       "custom header 'cookie' is not allowlisted (allowed: anthropic-beta, anthropic-version, "
       "openai-organization, openai-project, x-request-id)"},
      {"depth 0",
       [](core::MissionEnvelope& m) { m.spec.process = core::ProcessConfigSpec{}; }, "",
       "vorn-core/process", "invalid process depth: 0"},
      {"depth 7",
       [](core::MissionEnvelope& m) {
         // The depth 0 case above uses a process left at its defaults, so a mission that gives a
         // process must also set a depth. Out of range values are refused rather than clamped to
         // the nearest valid depth.
         core::ProcessConfigSpec p;
         p.depth = 7;
         m.spec.process = p;
       },
       "", "vorn-core/process", "invalid process depth: 7"},
      {"a seed that is nowhere",
       [](core::MissionEnvelope& m) {
         // The depth is a valid one, so the refusal can come only from the seed. The message is
         // the one find_seed_text gives, with the id filled in.
         core::ProcessConfigSpec p;
         p.depth = 3;
         p.seed_from = core::SeedFromSpec{"gone", {}};
         m.spec.process = p;
       },
       "", "vorn-core/process",
       "unresolved seed_from mission_id=gone — prior result not found in watch or return "
       "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::MissionEnvelope m = research_mission();
    c.change(m);
    MissionKeys keys;
    // Only a truly empty string leaves the keys at their defaults. The key of two spaces is passed
    // on, since the code under test has to judge it blank.
    if (!c.key.empty()) keys.key = {c.key, "mission", std::nullopt};
    const core::ResultEnvelope r = execute(m, keys);
    EXPECT_EQ(r.status, core::ResultStatus::Error);
    EXPECT_EQ(r.agent_verdict, core::AgentVerdict::Error);
    // A refused mission has no engine to report, so the engine field carries the error code.
    EXPECT_EQ(r.runner.engine, c.code);
    EXPECT_EQ(r.error, c.message);
    EXPECT_FALSE(r.output.has_value());
  }
  EXPECT_EQ(server_.request_count(), 0u) << "no refusal reaches a model";
}

TEST_F(MissionExecution, ASeededMissionHandsThePriorTextToTheEngine) {
  // A seed that cannot be found ends the mission with an error, as the refusals above show. The Ok
  // status below therefore depends on this file being found and accepted.
  write_text(*platform::icloud_mission_dir(context_) / "s-1.result.json",
             prior_result({{"artifact", "prior artifact text"}}));
  core::MissionEnvelope m = research_mission();
  core::ProcessConfigSpec p;
  p.depth = 1;
  p.seed_from = core::SeedFromSpec{"s-1", {}};
  m.spec.process = p;
  const core::ResultEnvelope r = execute(m, {});
  EXPECT_EQ(r.status, core::ResultStatus::Ok) << r.error.value_or("");
  ASSERT_TRUE(r.output.has_value());
}

// How the run ended, for the table below.
struct RunCase {
  std::string name;
  std::optional<std::string> provider;
  bool strict = false;
  MissionKeys keys;
  // None expects no request at all. CatalogDown fails the first request, RouteDown fails each
  // request, and RouteAnswers plays a working hosted route.
  enum class Model : uint8_t { None, CatalogDown, RouteDown, RouteAnswers } model = Model::None;
  core::ResultStatus status;
  bool degraded;
  std::optional<std::string> error;
  std::string engine;
  core::AgentVerdict verdict;
};

TEST_F(MissionExecution, StrictDegradedAndFlooredRuns) {
  const std::string no_key =
      "vorn-core/template (provider 'openai' has no key configured on this runner — ran "
      "deterministic floor)";
  const std::string unsupported =
      "vorn-core/template (provider 'openai' is unsupported or unavailable — ran deterministic "
      "floor)";
  // Retries count as attempts, so a dead route reads as partly degraded.
  const std::string unreachable = "vorn-core/model+template (degraded: ";
  // The rungs of the hosted route in order. The whole list is reported even when the first rung
  // answers each call.
  const std::string hosted = "vorn-core/sarnovel:openai+openrouter+anthropic+deepseek";
  const std::string strict_text(kStrictDegradedText);
  const std::string degraded_text(kDegradedText);
  // The source "env" is not only a label for the test: it must come back unchanged as key_source
  // in the execution record.
  MissionKeys env_key;
  env_key.key = {"sk-env", "env",
                 core::KeyDestination{"openai", core::ApiStyle::OpenAiChat,
                                      "https://api.openai.com/v1"}};
  MissionKeys route_only;  // no key: the hosted route carries the calls
  route_only.hosted_route = HostedRouteConfig{server_.url("/"), "tok-route"};
  using M = RunCase::Model;
  using S = core::ResultStatus;
  using V = core::AgentVerdict;
  // The rows come mostly in pairs that differ only in strict. Strict turns a floored run into an
  // error without output even where the plain run is Ok and not degraded. Without strict, a
  // missing key for the requested provider or a route that fails its calls gives Partial, while
  // having no provider, or a key whose route is unavailable, stays Ok on the floor.
  const RunCase cases[] = {
      {"no provider: the floor, not degraded", std::nullopt, false, {}, M::None, S::Ok, false,
       std::nullopt, "vorn-core/template", V::Floor},
      {"strict, no provider: floored, so no dossier", std::nullopt, true, {}, M::None, S::Error,
       true, strict_text, "vorn-core/template", V::Error},
      {"a provider without a key: degraded", "openai", false, {}, M::None, S::Partial, true,
       degraded_text, no_key, V::Floor},
      {"strict, a provider without a key", "openai", true, {}, M::None, S::Error, true,
       strict_text, no_key, V::Error},
      {"a key but no route: floored, not degraded", "openai", false, env_key, M::CatalogDown,
       S::Ok, false, std::nullopt, unsupported, V::Floor},
      {"strict, a key but no route: floored, so no dossier", "openai", true, env_key,
       M::CatalogDown, S::Error, true, strict_text, unsupported, V::Error},
      {"the only route fails every call: degraded", "openai", false, route_only, M::RouteDown,
       S::Partial, true, degraded_text, unreachable, V::Floor},
      {"strict, the only route fails every call", "openai", true, route_only, M::RouteDown,
       S::Error, true, strict_text, unreachable, V::Error},
      {"the hosted route answers; no key of our own", "openai", false, route_only,
       M::RouteAnswers, S::Partial, true, degraded_text, hosted, V::ModelOk},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The server and its request count are shared by all rows, so a row that expects no traffic
    // has to compare with the count at its own start.
    const size_t before = server_.request_count();
    // Clears the responder of the row before, which would otherwise go on answering for this one.
    server_.set_responder(nullptr);
    // Queued replies are served once, so this 503 meets only the first request of the run. That is
    // enough to leave the run without a route, and the engine text then says unsupported or
    // unavailable.
    if (c.model == M::CatalogDown) server_.enqueue(CannedResponse::with_status(503, "down"));
    if (c.model == M::RouteDown) {
      server_.set_responder([](const test::ReceivedRequest&) {
        return CannedResponse::with_status(500, "route down");
      });
    }
    if (c.model == M::RouteAnswers) {
      server_.set_responder(test::hosted_route_responder("tok-route", std::string(kExecutionProse)));
    }
    core::MissionEnvelope m = research_mission();
    m.spec.provider = c.provider;
    if (c.strict) {
      core::Constraints k;
      k.strict = true;
      m.spec.constraints = k;
    }
    const core::ResultEnvelope r = execute(m, c.keys);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
    // The text after "(degraded: " depends on the details of the failed run, so only the start is
    // compared. The other rows fix the whole string.
    if (c.model == M::RouteDown) {
      EXPECT_EQ(r.runner.engine.rfind(c.engine, 0), 0u) << r.runner.engine;
    } else {
      EXPECT_EQ(r.runner.engine, c.engine);
    }
    EXPECT_EQ(r.agent_verdict, c.verdict);
    ASSERT_TRUE(r.runner.execution.has_value());
    const core::ExecutionInfo& x = *r.runner.execution;
    EXPECT_EQ(x.degraded, c.degraded);
    EXPECT_EQ(x.key_source, c.keys.key.source);
    EXPECT_EQ(x.requested_provider, c.provider);
    EXPECT_EQ(x.verification.method, "fingerprint+topic");
    EXPECT_EQ(r.output.has_value(), c.status != S::Error) << "a strict error carries no dossier";
    EXPECT_TRUE(r.outcome_v2.has_value()) << "every run with accounting has its outcome";
    if (c.status == S::Partial) {
      // The degraded envelope as the runner builds it.
      EXPECT_EQ(r.schema, "vorn.result/1");
      EXPECT_EQ(r.mission_id, m.mission_id);
      // The expected time is read from the clock after the run and not taken from kExecutionNow,
      // so back-off waits that move the manual clock do not matter.
      EXPECT_EQ(r.produced_at, time::now_rfc3339(clock_));
      EXPECT_EQ(r.runner.version, std::string(core::kRunnerVersion));
      EXPECT_FALSE(r.signature || r.coding_gates || r.coding_change_set);
      // The older single-value form kept inside the outcome must agree with the verdict. The
      // Partial rows cover both Floor and ModelOk, so a fixed value would not pass.
      const json::Value* projection = r.outcome_v2->find("legacy_projection");
      ASSERT_NE(projection, nullptr);
      EXPECT_EQ(projection->as_string(), core::to_text(c.verdict));
    }
    // This row is Partial although no call fell back: it is degraded for want of a key for the
    // requested provider, not for a failed call. The checks here separate the two, since the run
    // still counts as driven by the model.
    if (c.model == M::RouteAnswers) {
      EXPECT_GT(x.model_calls.succeeded, 0u);
      EXPECT_EQ(x.fallback_count, 0u);
      EXPECT_TRUE(x.verified_model_driven);
      EXPECT_FALSE(x.substituted);
      EXPECT_FALSE(x.verification.template_fingerprint_match);
      EXPECT_GE(x.verification.topic_token_overlap, 0.1);
    }
    if (c.model == M::RouteDown) {
      EXPECT_EQ(x.model_calls.succeeded, 0u);
      EXPECT_GT(x.model_calls.failed, 0u);
      EXPECT_FALSE(x.verified_model_driven);
    }
    if (c.model == M::None) {
      EXPECT_EQ(server_.request_count(), before);
    }
  }
}

// A refused key (401) is an authentication failure: each rung is asked once, never again in the
// run, and the result says the key was refused.
TEST_F(MissionExecution, ARefusedKeyEndsEachRungAtOnceAndTheResultSaysSo) {
  MissionKeys route_only;
  // The responder refuses whatever it is sent, so the token's value plays no part. There is no
  // owner key either, which leaves the hosted rungs as the only way to a model.
  route_only.hosted_route = HostedRouteConfig{server_.url("/"), "tok-stale"};
  server_.set_responder([](const test::ReceivedRequest&) {
    return CannedResponse::with_status(401, R"({"error":"invalid token"})");
  });
  core::MissionEnvelope m = research_mission();
  m.spec.provider = "openai";
  const core::ResultEnvelope r = execute(m, route_only);
  ASSERT_TRUE(r.runner.execution.has_value());
  const core::ExecutionInfo& x = *r.runner.execution;
  // openai, openrouter, anthropic, deepseek: one attempt each.
  EXPECT_EQ(server_.request_count(), 4u);
  EXPECT_EQ(x.retry_count, 0u);
  // Guards the loop below, which would pass without checking anything if the list were empty.
  ASSERT_FALSE(x.fallbacks.empty());
  for (const auto& f : x.fallbacks) EXPECT_EQ(f.reason, "auth") << f.phase << " " << f.step;
  EXPECT_EQ(r.agent_verdict, core::AgentVerdict::Floor);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->find(kKeyRefusedText), std::string::npos) << *r.error;
  EXPECT_TRUE(sleeper_.waits().empty()) << "no back-off before a refused key";
}

// A failure is classed by the provider's answer (status, then structured error type), never by
// words of its body: a 500 quoting "401", "403" and "auth" (a request id, a message) is retried
// as the 500 it is, and the result says nothing of a refused key; a 401, and Anthropic's
// 401/403 with their typed errors, end the route at once and the result says the key was
// refused. Owner-key routes of both styles, with the model calls counted at the fake.
TEST_F(MissionExecution, FailuresAreClassedByTheProvidersAnswerNotByWordsOfItsBody) {
  struct Case {
    std::string name;
    std::string provider;
    int status;
    std::string body;
    bool refused;
  };
  // The raw string needs the delimiter j because the body itself contains a closing bracket
  // followed by a quote, after "403", which would end a plain raw string there.
  const std::string openai_wordy =
      R"j({"error":{"message":"The server had an error (auth 401 403)","type":"server_error",)j"
      R"("code":null},"request_id":"req_8a40401403auth"})";
  const std::string anthropic_wordy =
      R"({"type":"error","error":{"type":"api_error","message":"Internal server error: auth )"
      R"(401 403"},"request_id":"req_8a40401403auth"})";
  // The plain 500 of each provider must stay ahead of its wordy 500: the first one run sets the
  // call count that the second is compared with.
  const Case cases[] = {
      {"openai: a plain 500", "openai", 500, R"({"error":{"type":"server_error"}})", false},
      {"openai: a 500 quoting 401, 403 and auth", "openai", 500, openai_wordy, false},
      {"anthropic: a plain 500", "anthropic", 500,
       R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})", false},
      {"anthropic: a 500 quoting 401, 403 and auth", "anthropic", 500, anthropic_wordy, false},
      {"openai: 401", "openai", 401,
       R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error",)"
       R"("code":"invalid_api_key"}})",
       true},
      {"anthropic: 401 authentication_error", "anthropic", 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       true},
      {"anthropic: 403 permission_error", "anthropic", 403,
       R"({"type":"error","error":{"type":"permission_error","message":"not allowed"}})", true},
  };
  std::map<std::string, size_t> plain_500_calls;  // per provider
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool anthropic = c.provider == "anthropic";
    std::atomic<size_t> model_calls{0};
    // Catalog requests are GETs and get a valid page, so the route is set up normally and the
    // failure falls on the model call. Only the other requests are counted, which keeps the
    // catalog out of the numbers checked below.
    server_.set_responder([&](const test::ReceivedRequest& request) {
      if (request.method == "GET") {
        return anthropic ? test::anthropic_models_page({"claude-sonnet-4-5"}, false)
                         : test::openai_models_page({"gpt-4.1"});
      }
      model_calls.fetch_add(1);
      return CannedResponse::with_status(c.status, c.body);
    });
    MissionKeys keys;
    keys.key = {"sk-" + c.provider + "-key", "env",
                core::KeyDestination{c.provider,
                                     anthropic ? core::ApiStyle::AnthropicMessages
                                               : core::ApiStyle::OpenAiChat,
                                     anthropic ? "https://api.anthropic.com"
                                               : "https://api.openai.com/v1"}};
    // The loop variable is a reference into the array, so the subtraction gives the row index and
    // the ids run from m-0 to m-6. Copying the row in the loop header would break this.
    core::MissionEnvelope m = research_mission("m-" + std::to_string(&c - cases));
    m.spec.provider = c.provider;
    // The model must be one that the catalog page above lists for the same provider.
    m.spec.model = anthropic ? "claude-sonnet-4-5" : "gpt-4.1";
    // The sleeper is shared by all rows and earlier ones have waited, so a refused key is checked
    // by its list of waits not growing, not by the list being empty.
    const size_t waits_before = sleeper_.waits().size();
    const core::ResultEnvelope r = execute(m, keys);
    ASSERT_TRUE(r.runner.execution.has_value());
    const core::ExecutionInfo& x = *r.runner.execution;
    ASSERT_FALSE(x.fallbacks.empty());
    // The error is optional, so its presence is tested before the text is searched.
    const bool says_refused = r.error && r.error->find(kKeyRefusedText) != std::string::npos;
    EXPECT_EQ(says_refused, c.refused) << r.error.value_or("");
    if (c.refused) {
      EXPECT_EQ(model_calls.load(), 1u) << "the refused key is asked once";
      EXPECT_EQ(x.retry_count, 0u);
      EXPECT_EQ(sleeper_.waits().size(), waits_before) << "no back-off before a refused key";
      for (const auto& f : x.fallbacks) EXPECT_EQ(f.reason, "auth") << f.phase << " " << f.step;
      continue;
    }
    EXPECT_GT(x.retry_count, 0u);
    EXPECT_GT(model_calls.load(), 1u);
    for (const auto& f : x.fallbacks) EXPECT_NE(f.reason, "auth") << f.phase << " " << f.step;
    // Retried exactly as a 500 without those words.
    auto [plain, first] = plain_500_calls.try_emplace(c.provider, model_calls.load());
    // try_emplace inserts only when the provider is new. The first 500 row stores its count and
    // has nothing to compare; the second finds that entry and must have made the same number of
    // calls.
    if (!first) {
      EXPECT_EQ(model_calls.load(), plain->second);
    }
  }
}

// ---------------------------------------------------------------- the unsigned lane

TEST_F(MissionExecution, TheUnsignedLaneRefusesCodingByProjectTypeAndRecordsEveryOutcome) {
  std::vector<std::pair<std::string, std::string>> recorded;  // mission id, use case
  // Records what the lane reports, in order, so that the end of the test can check both missions
  // at once.
  services_.outcome_lines = [&](const core::ResultEnvelope& r, std::string_view use_case) {
    recorded.emplace_back(r.mission_id, std::string(use_case));
  };
  core::MissionEnvelope coding = research_mission("m-code");
  coding.spec.project_type = "coding";
  coding.spec.provider = "openai";
  core::MissionEnvelope bound = research_mission("m-bound");
  core::ProcessConfigSpec p;
  p.depth = 1;
  p.binding = "coding";  // the binding is not consulted by the lane
  bound.spec.process = p;

  // The mission names a provider, yet the refusal must come without a request to it, which the
  // count at the end of the test confirms.
  const core::ResultEnvelope refused = execute_unsigned_mission(
      context_, services_, coding, runner_key_store(), context_.config_dir());
  EXPECT_EQ(refused.runner.engine, "kibo-mcp/refused-unsigned-coding");
  EXPECT_EQ(refused.status, core::ResultStatus::Error);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->rfind("coding missions require the authorized (signed) lane: gates "
                                 "can only run behind a verified mission signature",
                                 0),
            0u);
  EXPECT_NE(refused.error->find("Running it as research would return prose about a change no "
                                "one made."),
            std::string::npos);
  EXPECT_NE(refused.error->find("mission_submit"), std::string::npos);
  EXPECT_EQ(refused.runner.execution->key_source, "none");

  const core::ResultEnvelope ran = execute_unsigned_mission(context_, services_, bound,
                                                            runner_key_store(),
                                                            context_.config_dir());
  EXPECT_NE(ran.runner.engine, "kibo-mcp/refused-unsigned-coding");
  EXPECT_EQ(ran.runner.engine, "vorn-core/template");

  // The second mission is recorded as "coding" although the lane let it run: the refusal looks at
  // the project type, while the recorded use case also follows the binding.
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, std::string>>{
                          {"m-code", "coding"}, {"m-bound", "coding"}}));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(MissionExecution, ADurableRunSavesEachFinishedPhase) {
  core::MissionEnvelope m = research_mission();
  core::ProcessConfigSpec p;
  p.depth = 2;
  m.spec.process = p;
  MemoryDurableRun durable;
  CheckpointAccounting loaded;
  // Time already spent by earlier attempts. The run is timed by the manual clock, so a duration of
  // at least 7000 ms can be reached only by adding this to the run's own time.
  loaded.elapsed_ms = 7000;
  durable.loaded = loaded;
  const core::ResultEnvelope r = execute_mission(context_, services_, context_.config_dir(), m,
                                                 {}, &durable, cancel_, sleeper_);
  ASSERT_EQ(r.status, core::ResultStatus::Ok) << r.error.value_or("");
  // Depth 2 gives a ladder of two phases, and each is saved as it finishes.
  ASSERT_EQ(durable.saved_phases.size(), 2u);
  EXPECT_EQ(durable.saved_phases[0].wire_name, core::phase_wire_name(core::Phase::Produce));
  EXPECT_EQ(durable.saved_phases[1].wire_name, core::phase_wire_name(core::Phase::Verify));
  EXPECT_GE(r.runner.execution->duration_ms, 7000u) << "earlier attempts count";

  // A restart with both phases saved: the last one runs again, the first is resumed.
  MemoryDurableRun again;
  // phases is the checkpoint a run starts from, while saved_phases lists what that run itself
  // saved. Copying one into the other plays the restart.
  again.phases = durable.saved_phases;
  again.loaded = CheckpointAccounting{};
  const core::ResultEnvelope resumed = execute_mission(
      context_, services_, context_.config_dir(), m, {}, &again, cancel_, sleeper_);
  ASSERT_EQ(resumed.status, core::ResultStatus::Ok) << resumed.error.value_or("");
  // Two phases saved at depth 2 are cut to min(2, 1) = 1, so Produce is taken from the checkpoint
  // and only Verify runs and is saved again.
  ASSERT_EQ(again.saved_phases.size(), 1u);
  EXPECT_EQ(again.saved_phases[0].wire_name, core::phase_wire_name(core::Phase::Verify));
  EXPECT_EQ(again.phases.size(), 2u) << "cut to one, then the re-run phase appended";
}

TEST_F(MissionExecution, AnOwnerKeyLadderThatSwitchesProvidersIsSubstituted) {
  // Keys exist for two other providers but not for the requested one, so the ladder consists of
  // these two as fallback keys.
  context_.set_env("KIBO_ANTHROPIC_API_KEY", "sk-anthropic");
  context_.set_env("KIBO_DEEPSEEK_API_KEY", "sk-deepseek");
  core::MissionEnvelope m = research_mission();
  m.spec.provider = "OpenAI";  // no key for it on this runner
  auto keys = settle_mission_keys(context_, services_, m, runner_key_store(),
                                  context_.config_dir());
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->fallback_keys.size(), 2u);
  // Queued replies are taken in order, ahead of the responder, so they must follow the order of
  // the rungs: first the Anthropic catalog, then the DeepSeek one, which has the OpenAI page form.
  // The responder then answers the model calls in Anthropic form, because the first rung serves
  // them all.
  server_.enqueue(test::anthropic_models_page({"claude-sonnet-4-5"}, false));
  server_.enqueue(test::openai_models_page({"deepseek-chat"}));
  server_.set_responder([](const test::ReceivedRequest& request) {
    return test::anthropic_reply(test::reasoning_answer(request.body, kExecutionProse));
  });
  const core::ResultEnvelope r = execute(m, *keys);
  ASSERT_TRUE(r.runner.execution.has_value());
  const core::ExecutionInfo& x = *r.runner.execution;
  EXPECT_TRUE(x.substituted);
  EXPECT_EQ(x.provider_switch_count, 1u);
  // The requested provider keeps the spelling of the mission, "OpenAI", while the rung is named in
  // lower case.
  EXPECT_EQ(x.recovery_events.at(0).detail,
            "requested OpenAI->rung0 anthropic (requested provider unavailable on this runner)");
  // Starting on another provider counts as a switch and a substitution, but not as a fallback,
  // since no call failed on the way.
  EXPECT_EQ(x.fallback_count, 0u);
  EXPECT_TRUE(x.verified_model_driven);
  EXPECT_TRUE(x.degraded) << "no key of its own for the requested provider";
  EXPECT_EQ(r.status, core::ResultStatus::Partial);
  EXPECT_EQ(r.runner.engine,
            "vorn-core/byok-list:vorn-core/model:anthropic:claude-sonnet-4-5+"
            "vorn-core/model:deepseek:deepseek-chat");
  ASSERT_TRUE(r.outcome_v2.has_value());
  const json::Value* route = r.outcome_v2->find("provider_route");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(json::write(*route), "\"SUBSTITUTED\"");
}

TEST_F(MissionExecution, TheAccountingCarriesTheSpecsRequestAndRouting) {
  core::MissionEnvelope m = research_mission();
  m.spec.model = "gpt-4.1";
  m.spec.mode = "nonsense";  // not a mode: balanced
  m.spec.routed_to = "mac-runner";
  m.spec.routing = core::RouteProvenance{"mac", "heartbeat", "fresh"};
  core::ProcessConfigSpec p;
  p.depth = 1;
  // The profile is set to a value other than the effective mode, so that the check on
  // requested_mode can tell which of the two was recorded.
  p.controls = core::ControlOverlaySpec{"full", false};
  m.spec.process = p;
  clock_.advance(std::chrono::seconds(1));
  const core::ResultEnvelope r = execute(m, {});
  ASSERT_TRUE(r.runner.execution.has_value());
  const core::ExecutionInfo& x = *r.runner.execution;
  EXPECT_EQ(x.requested_provider, std::nullopt);
  EXPECT_EQ(x.requested_model, "gpt-4.1");
  EXPECT_EQ(x.requested_mode, "balanced") << "the effective mode, not the attack profile";
  EXPECT_EQ(x.key_source, "none");
  EXPECT_EQ(x.routed_to, "mac-runner");
  EXPECT_EQ(x.routing, m.spec.routing);
  EXPECT_FALSE(x.model_resolution.has_value());
  // With no provider requested the run goes to the floor, so the call counts must still equal the
  // default ones.
  EXPECT_EQ(x.model_calls, core::ModelCalls{});
  EXPECT_FALSE(x.verified_model_driven) << "the floor is never model-driven";
  EXPECT_TRUE(x.verification.template_fingerprint_match) << "the floor's own answer";
  EXPECT_FALSE(x.substituted);
}

}  // namespace
}  // namespace kibo::runner

// `kibo-mcp run <file>` from the built binary: where the result goes, the five summary lines,
// the exit status by verdict, the one outcome record of every run, and the files that are never
// written. The hosted model route and the outcome endpoint beside it are a loopback fake named
// by KIBO_SARNOVEL_BACKEND_URL and KIBO_SARNOVEL_TOKEN.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/engine/outcome_derivation.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "tests/runner/coding_support.h"
#include "tests/runner/program_run.h"
#include "tests/runner/pty_session.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using testing::finish_run;
using testing::kPairKeyHex;
using testing::program_command;
using testing::ProgramRun;
using testing::research_mission;
using testing::signed_by_node;
using testing::TempDir;

// The text the fake hosted route is set up to answer with, so a run that reaches the route has
// prose to work from.
constexpr std::string_view kRunProse =
    "Solar battery storage on a small farm rides through grid outages when the battery holds "
    "two days of load; storage cost is the main risk.";

// Provider keys and routes of the machine running the tests would change the route.
const std::vector<std::string> kProviderVariables = {
    "OPENAI_API_KEY",   "ANTHROPIC_API_KEY",         "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY",
    "XAI_API_KEY",      "GEMINI_API_KEY",            "KIBO_SARNOVEL_BACKEND_URL",
    "KIBO_SARNOVEL_TOKEN"};

// Takes each provider variable out of the inherited environment unless the case sets it itself.
// With hosted_env, which sets two of the eight, the other six are removed; with an empty env all
// eight are.
ProgramRun run_mission_file(const fs::path& file, const fs::path& home,
                            const std::vector<std::pair<std::string, std::string>>& env) {
  process::Command c = program_command({"run", file.string()}, home, env);
  for (const std::string& v : kProviderVariables) {
    bool set = false;
    // A variable that the case sets must not be put on the remove list as well, or the two
    // requests would contradict each other.
    for (const auto& kv : env) set = set || kv.first == v;
    if (!set) c.env_remove.push_back(v);
  }
  return finish_run(c);
}

void write_mission(const fs::path& file, const core::MissionEnvelope& m) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the program starts.
  std::ofstream(file, std::ios::binary) << core::serialize_mission_envelope(m);
}

// A final newline adds no empty last entry, but empty lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b". That lets the callers' line counts notice a stray blank line.
std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The hosted route's model calls, and the outcome endpoint on the same base, which accepts
// every record.
std::function<test::CannedResponse(const test::ReceivedRequest&)> route_and_outcomes() {
  // Captured by value below, so the responder stays usable after this function has returned.
  auto route = test::hosted_route_responder("tok-route", std::string(kRunProse));
  return [route](const test::ReceivedRequest& request) {
    // Outcome posts are answered here with 201 and do not reach the route's responder; a request
    // with another method or target goes on to it.
    if (request.method == "POST" && request.target == "/v1/outcomes") {
      return test::json_reply(json::Object{{"accepted", true}}, 201);
    }
    return route(request);
  };
}

// Each test gets a fresh home and a fresh server, but the cases inside one test share both, so
// files and recorded requests add up from case to case.
class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override { server_.set_responder(route_and_outcomes()); }
  std::vector<std::pair<std::string, std::string>> hosted_env() const {
    // The spaces around the token are deliberate: the program has to trim them, and the outcome
    // test expects exactly "Bearer tok-route" in the header.
    return {{"KIBO_SARNOVEL_BACKEND_URL", server_.url("")},
            {"KIBO_SARNOVEL_TOKEN", " tok-route "}};
  }
  TempDir home_{"kibo-run"};
  test::LoopbackHttpServer server_;
};

// One table covers where the result is written and how the verdict sets the exit status: MODEL_OK
// gives 0, ERROR gives 1 and FLOOR gives 2. Each run must also leave a readable, unsigned result
// at the expected path.
TEST_F(RunCommand, ResultPathsSummaryAndExitStatuses) {
  const fs::path missions = home_.path() / "missions";
  // Neither this folder nor its parent is made by the test, so the program has to create both for
  // a folder return.
  const fs::path returns = home_.path() / "returns" / "deep";
  struct Case {
    std::string name;
    std::string file_name;
    std::function<void(core::MissionEnvelope&)> change;
    bool hosted = false;
    fs::path result;
    std::string verdict;
    std::string engine;
    int status;
  };
  const std::string floor = "vorn-core/template";
  const Case cases[] = {
      {"a research mission over the hosted route", "job.vornmission",
       [](core::MissionEnvelope& m) { m.spec.provider = "openai"; }, true,
       missions / "job.result.json", "MODEL_OK",
       "vorn-core/sarnovel:openai+openrouter+anthropic+deepseek", 0},
      {"no provider: the floor", "floor.vornmission", [](core::MissionEnvelope&) {}, false,
       missions / "floor.result.json", "FLOOR", floor, 2},
      {"a coding mission is refused", "code.vornmission",
       [](core::MissionEnvelope& m) { m.spec.project_type = "coding"; }, false,
       missions / "code.result.json", "ERROR", "kibo-mcp/refused-unsigned-coding", 1},
      {"a folder return goes to its address under the sanitized id", "ret.vornmission",
       [&](core::MissionEnvelope& m) {
         // The dots become dashes in the file name, m-7-x.result.json, while the result itself
         // must still carry m.7.x, which the mission_id check below compares.
         m.mission_id = "m.7.x";
         m.return_channel = core::ReturnChannel{"folder", returns.string()};
       },
       false, returns / "m-7-x.result.json", "FLOOR", floor, 2},
      {"an icloud return too", "ice.vornmission",
       [&](core::MissionEnvelope& m) {
         m.mission_id = "m-ice";
         m.return_channel = core::ReturnChannel{"icloud", returns.string()};
       },
       false, returns / "m-ice.result.json", "FLOOR", floor, 2},
      {"another channel stays beside the mission", "mail.vornmission",
       [&](core::MissionEnvelope& m) {
         // The address is the same usable folder as in the cases above, so only the channel's name
         // can be what keeps the result beside the mission.
         m.return_channel = core::ReturnChannel{"mail", returns.string()};
       },
       false, missions / "mail.result.json", "FLOOR", floor, 2},
      {"a blank address stays beside the mission", "blank.vornmission",
       [](core::MissionEnvelope& m) { m.return_channel = core::ReturnChannel{"folder", "  "}; },
       false, missions / "blank.result.json", "FLOOR", floor, 2},
      {"a file without an extension", "plain", [](core::MissionEnvelope&) {}, false,
       missions / "plain.result.json", "FLOOR", floor, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::MissionEnvelope m = research_mission("m-run");
    // Applied before signing, so the signature is made over the mission as the case changed it.
    c.change(m);
    // Signed as the phone signs; this lane ignores the signature.
    m = signed_by_node(m, kPairKeyHex);
    // Makes sure the input really is signed. Otherwise the checks that a coding mission is still
    // refused and that the result has no signature would prove little.
    ASSERT_TRUE(m.signature.has_value());
    const fs::path file = missions / c.file_name;
    write_mission(file, m);
    const ProgramRun run =
        run_mission_file(file, home_.path(), c.hosted ? hosted_env()
                                                      : std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::vector<std::string> lines = output_lines(run.out);
    // Must stop the test on failure, because the lines are read by index right after it.
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[0], "✓ ran mission " + file.string() + " → " + c.result.string());
    EXPECT_EQ(lines[1], "kibo-mcp verdict: " + c.verdict);
    EXPECT_EQ(lines[2], "engine: " + c.engine);
    // The time differs from run to run, so only the label is compared.
    EXPECT_EQ(lines[3].rfind("duration_ms: ", 0), 0u);
    EXPECT_EQ(lines[4], "result: " + c.result.string());
    EXPECT_FALSE(fs::exists(home_.path() / "logs" / "daemon-errors.log"));

    ASSERT_TRUE(fs::exists(c.result));
    auto result = core::parse_result_envelope(test::read_file(c.result));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->mission_id, m.mission_id);
    EXPECT_EQ(std::string(core::to_text(result->agent_verdict)), c.verdict);
    EXPECT_EQ(result->runner.engine, c.engine);
    EXPECT_FALSE(result->signature.has_value()) << "no signed result on this lane";
    fs::path twin = c.result;
    // Drops just the last extension: job.result.json becomes job.result, and the suffix added next
    // makes it job.result.signed.json.
    twin.replace_extension();
    twin += ".signed.json";
    EXPECT_FALSE(fs::exists(twin));
    // Only the hosted case calls a model, so the execution details and the recorded requests are
    // checked for it alone.
    if (c.hosted) {
      // Key source "none" keeps a model-driven run partial.
      EXPECT_EQ(result->status, core::ResultStatus::Partial);
      ASSERT_TRUE(result->outcome_v2.has_value());
      // The newer outcome block carries the verdict a second time, and the two must agree.
      const json::Value* projection = result->outcome_v2->find("legacy_projection");
      ASSERT_NE(projection, nullptr);
      EXPECT_EQ(projection->as_string(), "MODEL_OK");
      ASSERT_TRUE(result->runner.execution.has_value());
      EXPECT_EQ(result->runner.execution->key_source, "none");
      // Shows that the verdict rests on an answered model call and not on the template.
      EXPECT_GT(result->runner.execution->model_calls.succeeded, 0u);
      ASSERT_GT(server_.request_count(), 0u);
      for (const auto& r : server_.requests()) {
        // Besides outcome posts the program may contact only the route, so a model call to another
        // path on this base fails here.
        if (r.target != "/v1/outcomes") {
          EXPECT_EQ(r.target, "/v1/route");
        }
      }
    }
  }
  // Checked once after all the cases, since they share one home and a journal left by any of them
  // would still be there.
  EXPECT_FALSE(fs::exists(home_.path() / "config" / "mission-execution-journal.json"))
      << "run keeps no journal";
}

// A provider at a plain-http address on this computer: the settings take it, but `config set`
// and `config apply` warn at once that missions leave it out, and a mission naming it says
// why in its engine label and in a log line, without sending the key there.
TEST_F(RunCommand, APlainHttpProviderIsNamedWhereItIsSetAndWhereAMissionLeavesItOut) {
  // Separate from the fixture's server_, so its request count covers just what was sent to the
  // provider's own address.
  test::LoopbackHttpServer owners_endpoint;
  const std::string base = owners_endpoint.url("/v1");
  // Built once because the same wording has to appear in four places: the warnings of config set
  // and config apply, the engine label and the log line of the run.
  const std::string reason = base +
                             " is not an https address on the standard port, and missions send a "
                             "provider's key only to one";
  const std::string warning = "warning: missions will not use provider mine: " + reason +
                              "; a mission naming it runs the template answer instead.";

  // Only stages the change and prints the code to confirm it with. The warning does not make it
  // fail, so the status is 0.
  const ProgramRun set =
      testing::run_program({"config", "set", "provider.mine",
                            R"({"api_style": "openai_chat", "base_url": ")" + base + R"("})"},
                           home_.path());
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, warning + "\n");
  std::smatch staged;
  // Takes the eight hex digits out of the printed command. The match holds iterators into set.out,
  // so that string must outlive staged.
  ASSERT_TRUE(std::regex_search(set.out, staged, std::regex("config apply ([0-9a-f]{8})`")))
      << set.out;
  {
    // Runs on a pseudo-terminal because apply asks for a typed yes; the prompt is awaited before
    // anything is typed.
    testing::PtySession apply(
        testing::PtySession::program({"config", "apply", staged[1]}, home_.path()));
    ASSERT_TRUE(apply.wait_for("Type yes to apply: ")) << apply.screen();
    // The terminal turns a newline into \r\n, which is why the ending differs from the one
    // compared after config set.
    EXPECT_NE(apply.screen().find(warning + "\r\n"), std::string::npos) << apply.screen();
    apply.type("yes\n");
    EXPECT_EQ(apply.finish(), 0) << apply.screen();
  }

  core::MissionEnvelope m = research_mission("m-http");
  m.spec.provider = "mine";
  const fs::path file = home_.path() / "missions" / "http.vornmission";
  write_mission(file, m);
  // The key for the provider is supplied, so a missing key cannot be the reason it is left out.
  const ProgramRun run =
      run_mission_file(file, home_.path(), {{"KIBO_MINE_API_KEY", "mine-local-key"}});
  const std::string label =
      "vorn-core/template (provider 'mine' left out: " + reason + " — ran deterministic floor)";
  EXPECT_NE(run.out.find("engine: " + label + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("provider mine left out of the mission: " + reason +
                         "; ran the template answer"),
            std::string::npos)
      << run.err;
  // The label is checked again in the result file, since whoever opens that file later does not
  // see the run's output.
  auto result =
      core::parse_result_envelope(test::read_file(home_.path() / "missions" / "http.result.json"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->runner.engine, label);
  // Counts every contact made by config set, config apply and the run, so not even a request
  // without the key would pass.
  EXPECT_EQ(owners_endpoint.request_count(), 0u) << "the key went to the plain-http address";
}

// Every run that finishes a mission, whatever its verdict and exit status, appends one line to
// outcomes.jsonl and posts the record once to the outcome endpoint before the process ends.
TEST_F(RunCommand, EveryFinishedMissionLeavesOneOutcomeLineAndOnePost) {
  // The three cases cover the three exit statuses, 0, 2 and 1, to show that a record does not
  // depend on how well the run went.
  struct Case {
    std::string id;
    std::function<void(core::MissionEnvelope&)> change;
    std::string use_case;
    std::string verdict;
    int status;
  };
  const Case cases[] = {
      {"m-hosted", [](core::MissionEnvelope& m) { m.spec.provider = "openai"; }, "research",
       "MODEL_OK", 0},
      {"m-floor", [](core::MissionEnvelope&) {}, "research", "FLOOR", 2},
      {"m-coding", [](core::MissionEnvelope& m) { m.spec.project_type = "coding"; }, "coding",
       "ERROR", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A home for each case, so that outcomes.jsonl starts out absent and a single line in it can
    // only come from this run.
    TempDir home("kibo-run-outcome");
    core::MissionEnvelope m = research_mission(c.id);
    c.change(m);
    const fs::path file = home.path() / "missions" / (c.id + ".vornmission");
    write_mission(file, m);
    // Every case gets the hosted variables, as the floor and the refused run also need the
    // endpoint's address and token to post their record.
    const ProgramRun run = run_mission_file(file, home.path(), hosted_env());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err.find("outcome records are not kept"), std::string::npos) << run.err;

    const std::vector<std::string> lines =
        output_lines(test::read_file(home.path() / "config" / "outcomes.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    auto line = json::parse(lines[0]);
    ASSERT_TRUE(line.ok()) << lines[0];
    EXPECT_EQ(line->find("trace_id")->as_string(), c.id);
    EXPECT_EQ(line->find("use_case")->as_string(), c.use_case);
    EXPECT_EQ(line->find("verdict")->as_string(), c.verdict);

    std::vector<test::ReceivedRequest> posts;
    // The server is shared by the cases and sees model calls too, so the posts are picked by
    // target and by this case's trace id. Bodies that do not parse or have no trace_id are passed
    // over.
    for (const auto& r : server_.requests()) {
      auto body = json::parse(r.body);
      if (r.target == "/v1/outcomes" && body.ok() && body->find("trace_id") != nullptr &&
          body->find("trace_id")->as_string() == c.id) {
        posts.push_back(r);
      }
    }
    // The requests were read after the program had ended and without waiting, so the post must
    // have arrived before its exit. Two posts would fail as well as none.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    ASSERT_NE(posts[0].header("Authorization"), nullptr);
    EXPECT_EQ(*posts[0].header("Authorization"), "Bearer tok-route");
    auto posted = json::parse(posts[0].body);
    ASSERT_TRUE(posted.ok()) << posts[0].body;
    // Compares the records without regard to the order of their fields, so the line and the post
    // may be written out differently.
    EXPECT_TRUE(json::equal_unordered(*posted, *line)) << "the post holds the line's record";
  }
}

TEST_F(RunCommand, FilesThatCannotRunWriteNothing) {
  const fs::path missions = home_.path() / "missions";
  fs::create_directories(missions);
  const fs::path not_json = missions / "broken.vornmission";
  test::write_file(not_json, "this is not json\n");
  const fs::path big = missions / "big.vornmission";
  // One byte over 4 MiB: (4 << 20) + 1 is 4194305. The content is only spaces, so the expected
  // "larger than" message shows that the size is refused before the text is parsed.
  test::write_file(big, std::string((4u << 20) + 1, ' '));
  // Only a path; the file is deliberately not created.
  const fs::path missing = missions / "missing.vornmission";
  const struct {
    fs::path file;
    std::string error_start;
  } cases[] = {
      {not_json, "error: expected"},
      {big, "error: could not read mission " + big.string() + ": larger than"},
      {missing, "error: could not read mission " + missing.string() + ": No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    const ProgramRun run = run_mission_file(c.file, home_.path(), {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "") << "no summary";
    // Searched for within standard error instead of compared whole, so the rest of the message may
    // change.
    EXPECT_NE(run.err.find(c.error_start), std::string::npos) << run.err;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(missions)) left.push_back(e.path().filename());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  // Only the two files the test wrote itself may be there, so this also catches a result written
  // for the missing mission.
  EXPECT_EQ(left, (std::vector<std::string>{"big.vornmission", "broken.vornmission"}))
      << "no result file for a mission that did not parse or could not be read";
}

// A provider that never answers does not hold a run past its latency budget: every call's
// time-out is cut to what remains of it. The program runs under libfaketime at 25 times the
// speed of the clock, so the 300 s budget of a standard run passes in about 12 s; every time
// the program reads (its own and curl's) is that clock's.
TEST_F(RunCommand, AHangingProviderEndsTheRunWithinItsLatencyBudget) {
  // Replaces the responder from SetUp for every request, so the outcome endpoint hangs as well as
  // the model route.
  server_.set_responder([](const test::ReceivedRequest&) { return test::CannedResponse::hang(); });
  const fs::path file = home_.path() / "missions" / "hang.vornmission";
  core::MissionEnvelope m = research_mission("m-hang");
  m.spec.provider = "openai";
  write_mission(file, m);
  // Put together here instead of through run_mission_file, because the command also needs the
  // preloaded clock and a longer time-out.
  process::Command c = program_command({"run", file.string()}, home_.path(), hosted_env());
  for (const std::string& v : kProviderVariables) {
    // The two hosted variables stay, as hosted_env has just set them; the other provider keys go,
    // so that the hanging route is the one in use.
    if (v != "KIBO_SARNOVEL_BACKEND_URL" && v != "KIBO_SARNOVEL_TOKEN") c.env_remove.push_back(v);
  }
  c.env_set.emplace_back("LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1");
  // No offset, only the speed: 300 s on the program's clock take 300 / 25 = 12 s of real time.
  c.env_set.emplace_back("FAKETIME", "+0 x25");
  // Real time, measured by the test, whose own clock is not sped up. It equals 3000 s on the
  // program's clock and only stops a run that ignores its budget.
  c.timeout = std::chrono::seconds(120);
  const ProgramRun run = finish_run(c);
  // Running out of time is not an error: the run falls back to the template answer and ends with
  // the floor's status.
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_GE(server_.request_count(), 1u) << "the provider was asked";

  auto result = core::parse_result_envelope(test::read_file(home_.path() / "missions" / "hang.result.json"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->agent_verdict, core::AgentVerdict::Floor);
  ASSERT_TRUE(result->runner.execution.has_value());
  const core::ExecutionInfo& x = *result->runner.execution;
  // The budget plus a generous margin for the program's own work at 25 times its speed; each
  // call waiting its full 300 s would take 600 s by the end of the second.
  EXPECT_GE(x.duration_ms, 290'000u);
  // Measured on the faster clock, so the range from 290 s to 420 s is about 11.6 s to 16.8 s of
  // real time. The lower bound rules out a run that gave up early without using its budget.
  EXPECT_LE(x.duration_ms, 420'000u);
  bool budget = false;
  // One such fallback is enough; others with different reasons may stand beside it.
  for (const auto& f : x.fallbacks) budget = budget || f.reason == "latency_budget";
  EXPECT_TRUE(budget) << "the later calls are refused by the latency budget";
  for (const auto& e : x.recovery_events) {
    EXPECT_NE(e.kind, core::RecoveryKind::ComposeReserved) << "no time left to reserve";
  }
}

// On a terminal, `run` shows the phase it is in and the time so far on standard error, one
// line rewritten per phase and cleared before the summary; elsewhere it shows nothing more.
TEST_F(RunCommand, PhasesShowOnATerminalOnly) {
  const fs::path file = home_.path() / "missions" / "shown.vornmission";
  write_mission(file, research_mission("m-shown"));  // no provider: the floor, quickly

  testing::PtySession s(testing::PtySession::program({"run", file.string()}, home_.path()));
  EXPECT_EQ(s.finish(), 2);
  const std::string& screen = s.screen();
  // \r goes back to the start of the line and \x1b[K erases to its end, so each update replaces
  // the one before. The text is matched only up to the minutes, because the seconds may vary.
  const size_t shown = screen.find("\r\x1b[Kkibo-mcp: Drafting (0m");
  EXPECT_NE(shown, std::string::npos) << screen;
  // The last such sequence on the screen, which should be the bare clear that comes before the
  // summary.
  const size_t cleared = screen.rfind("\r\x1b[K");
  const size_t summary = screen.find("kibo-mcp verdict: FLOOR");
  ASSERT_NE(summary, std::string::npos) << screen;
  // The shown phase begins with the same sequence, so a strict less-than demands a further one
  // after it. Without a final clear both positions would be equal and the check would fail.
  EXPECT_LT(shown, cleared);
  EXPECT_LT(cleared, summary) << "cleared before the summary";
  // The sequence is four bytes long (\r, the escape byte, [ and K), so the search starts right
  // behind it.
  EXPECT_EQ(screen.find("kibo-mcp: ", cleared + 4), std::string::npos)
      << "nothing shown after the clear";

  // The same mission again, now without a terminal: the verdict's status is unchanged, but neither
  // a phase line nor an escape sequence may reach standard error.
  const ProgramRun piped = run_mission_file(file, home_.path(), {});
  EXPECT_EQ(piped.status, 2);
  EXPECT_EQ(piped.err.find("kibo-mcp: "), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("\x1b["), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace kibo::runner

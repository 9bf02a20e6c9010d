// The mission tools of the built `kibo-mcp serve` under the official MCP SDK client, with no
// background runner: an AI app submits a research mission, follows it from the queue to its
// dossier (the model behind the hosted route is a loopback fake), resumes it and redoes it in
// another mode; every mission the drain finishes leaves its outcome record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/mission/mission.h"
#include "platform/http_client.h"
#include "program_run.h"
#include "runner/cli/config.h"
#include "runner/watch/watch.h"
#include "tests/support/owner_socket_support.h"
#include "tests/runner/coding_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/git_repository.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/script_peer.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
using json::Value;

// Handed to hosted_route_responder in the first test as the text behind the model's answer. The
// second test names no provider and never uses it.
constexpr std::string_view kMissionToolsProse =
    "Solar battery storage on a small farm rides through grid outages when the battery holds "
    "two days of load; storage cost is the main risk.";

// A text that does not parse is recorded as a non-fatal failure that prints the text, and the
// caller goes on with a default Value.
Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A null pointer or a value that is not an array gives an empty list, so a "states" member the
// peer did not print fails at the emptiness check of expect_followed_to_completion instead of
// crashing here.
std::vector<std::string> strings(const Value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& v : list->as_array()) out.push_back(v.as_string());
  return out;
}

// The states seen are a run of queued, running and complete, in that order, ending complete.
void expect_followed_to_completion(const std::vector<std::string>& states) {
  // Guards the back() call below, which is undefined on an empty vector. ASSERT leaves this helper
  // only; the calling test goes on.
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "complete");
  const std::vector<std::string> order = {"queued", "running", "complete"};
  // The cursor moves forward and never back. Repeats and skipped states pass: queued, queued,
  // complete takes it 0, 0, 2. A step back fails: for running, queued it goes to 1, finds no later
  // "queued" and ends at 3, and from then on each further state fails too.
  size_t at = 0;
  for (const auto& s : states) {
    while (at < order.size() && order[at] != s) ++at;
    EXPECT_LT(at, order.size()) << "state out of order: " << s;
  }
}

// The mission file wherever the queue has it: a drain claims it into `inflight/` and moves it
// into `processed/` after writing its result, so a completed status may come before the move.
std::string claimed_mission_text(const fs::path& queue, const std::string& name_stem) {
  // The stem is the mission id, followed by ".pair-1" when the mission was signed for that pair,
  // because the address is part of the file name.
  const std::string name = name_stem + ".vornmission";
  // A hundred rounds with a pause of 50 ms give the drain about five seconds to finish moving the
  // file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (const fs::path& folder :
         {processed_dir(queue), inflight_dir(queue), queue, failed_dir(queue)}) {
      // With an error code, exists() answers false for a folder that is not there yet instead of
      // throwing.
      std::error_code ec;
      if (fs::exists(folder / name, ec)) {
        const std::string text = rt::read_file(folder / name);
        // An empty read counts as not found, so a file caught in the middle of a move is looked
        // for again in the next folder or the next round.
        if (!text.empty()) return text;
      }
    }
    ::usleep(50'000);
  }
  // The failure is non-fatal and the empty text goes back to the caller, whose own ASSERT on
  // read_mission_envelope then stops the test.
  ADD_FAILURE() << "no claimed mission file " << name;
  return {};
}

// The whole conversation runs inside the Node peer, which prints one JSON object with a member for
// each step; the test checks that object after the process has ended. A tool answer is JSON text
// inside that JSON, which is why the "text" members are parsed a second time.
TEST(MissionToolsBinary, AnAppFollowsAMissionToItsDossierThenResumesAndRedoesIt) {
  rt::TempDir home("kibo-mission-tools-serve");
  const fs::path queue = home.path() / "queue";
  test::LoopbackHttpServer server;
  // The token must be the one the program receives in KIBO_SARNOVEL_TOKEN below.
  server.set_responder(test::hosted_route_responder("tok-route", std::string(kMissionToolsProse)));
  rt::write_file(home.path() / "config" / "watch.json", "{\"dir\": \"" + queue.string() + "\"}");

  // program_command supplies the home folder and the environment. Program and arguments are then
  // replaced, so that Node is started and receives the path of the server binary as an argument.
  process::Command c = rt::program_command({}, home.path(),
                                           {{"KIBO_SARNOVEL_BACKEND_URL", server.url("")},
                                            {"KIBO_SARNOVEL_TOKEN", "tok-route"}});
  c.program = "node";
  // The topic is padded with blanks on purpose: the envelope read back further down must hold it
  // trimmed. The second argument object goes to the redo, which is why the copy is expected in
  // mode "full".
  c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_mission_flow.mjs", KIBO_MCP_BINARY,
            "[\"serve\"]", R"({"topic": "  solar storage for a small farm ", "provider": "openai"})",
            R"({"mode": "full"})", "60000"};
  // Keys set on the machine that runs the test must not reach the child, or a mission for "openai"
  // could find a real key instead of depending on the loopback route.
  for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY"}) {
    c.env_remove.push_back(v);
  }
  c.timeout = std::chrono::seconds(240);
  const rt::ProgramRun run = rt::finish_run(c);
  const Value out = parse(run.out);
  // Fatal, because the lines below dereference the members of a completed flow without checking
  // them. The output and error streams are printed to show where the peer stopped.
  ASSERT_EQ(out.find("error"), nullptr) << run.out << run.err;

  const Value submitted = parse(out.find("submit")->find("text")->as_string());
  const std::string id = submitted.find("mission_id")->as_string();
  EXPECT_EQ(submitted.find("status")->as_string(), "queued");
  expect_followed_to_completion(strings(out.find("states")));

  const Value result = parse(out.find("result")->find("text")->as_string());
  EXPECT_EQ(result.find("status")->as_string(), "complete");
  // MODEL_OK shows that the model's text was used; a mission answered by the template floor has
  // the verdict FLOOR, as the outcome test expects.
  EXPECT_EQ(result.find("agent_verdict")->as_string(), "MODEL_OK");
  const Value* dossier = result.find("dossier");
  ASSERT_NE(dossier, nullptr);
  EXPECT_EQ(dossier->find("mission_id")->as_string(), id);
  // The dossier in the answer must be the content of the result file in the queue folder. Member
  // order is ignored in the comparison.
  EXPECT_TRUE(json::equal_unordered(*dossier, parse(rt::read_file(queue / (id + ".result.json")))));

  EXPECT_EQ(json::write(parse(out.find("resume")->find("text")->as_string())),
            R"({"action":"none","mission_id":")" + id +
                R"(","note":"mission already complete — use mission_redo to run it again"})");

  const Value redo = parse(out.find("redo")->find("text")->as_string());
  const std::string redo_id = redo.find("mission_id")->as_string();
  EXPECT_NE(redo_id, id);
  EXPECT_EQ(redo.find("redo_of")->as_string(), id);
  expect_followed_to_completion(strings(out.find("redo_states")));
  EXPECT_EQ(parse(out.find("redo_result")->find("text")->as_string()).find("status")->as_string(),
            "complete");
  // No phone is linked in this home, so the file names carry no pair suffix and the bare id is the
  // whole stem.
  auto original = core::read_mission_envelope(claimed_mission_text(queue, id));
  auto again = core::read_mission_envelope(claimed_mission_text(queue, redo_id));
  ASSERT_TRUE(original) << original.error();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(original->spec.topic, "solar storage for a small farm");
  EXPECT_EQ(original->spec.mode, std::nullopt);
  // Comparing the whole spec, with the mode as the one change, proves that topic, provider and the
  // other fields were carried over to the redo.
  core::MissionSpec expected = original->spec;
  expected.mode = "full";
  EXPECT_EQ(again->spec, expected);

  // A fractional token count is refused and quoted back as given; it is not rounded to 4096.
  EXPECT_TRUE(out.find("bad_submit")->find("isError")->as_bool());
  EXPECT_EQ(out.find("bad_submit")->find("text")->as_string(),
            "Error: maxTokens must be an integer in 256..=1000000, got 4096.5");
}

// The requests the loopback outcome endpoint (tests/peers/outcome_backend_fake.py) recorded.
json::Array outcome_posts(const test::ScriptPeer& backend) {
  // The test context is there for its environment, which the HTTP sender is built on.
  test::TestContext t;
  platform::CurlHttpSender sender(t.context().environment);
  platform::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(backend.port()) + "/_control/log";
  auto sent = sender.send(request);
  EXPECT_TRUE(sent.ok());
  // After a failed request the empty list makes the caller's comparison of trace ids fail as well,
  // so a dead endpoint cannot pass as "no posts".
  if (!sent.ok()) return {};
  const Value log = parse(sent->body);
  return log.is_array() ? log.as_array() : json::Array{};
}

// The drain of `serve` keeps the outcome record of each mission it finishes: one line in
// outcomes.jsonl and one post to the outcome endpoint, here for a mission and its redo.
TEST(MissionToolsBinary, EveryDrainedMissionLeavesOneOutcomeLineAndOnePost) {
  rt::TempDir home("kibo-mission-tools-outcomes");
  const fs::path queue = home.path() / "queue";
  rt::write_file(home.path() / "config" / "watch.json", "{\"dir\": \"" + queue.string() + "\"}");
  // Started before the program, because the port it listens on becomes part of the backend URL in
  // the program's environment.
  test::ScriptPeer backend("python3",
                           {std::string(KIBO_SOURCE_DIR) + "/tests/peers/outcome_backend_fake.py"});
  ASSERT_GT(backend.port(), 0);

  // No provider named: the template floor answers, and the hosted route is never asked.
  process::Command c = rt::program_command(
      {}, home.path(),
      {{"KIBO_SARNOVEL_BACKEND_URL", "http://127.0.0.1:" + std::to_string(backend.port())},
       {"KIBO_SARNOVEL_TOKEN", "tok-outcome"}});
  c.program = "node";
  c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_mission_flow.mjs", KIBO_MCP_BINARY,
            "[\"serve\"]", R"({"topic": "solar storage for a small farm"})", R"({"mode": "full"})",
            "60000"};
  for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY"}) {
    c.env_remove.push_back(v);
  }
  c.timeout = std::chrono::seconds(240);
  const rt::ProgramRun run = rt::finish_run(c);
  const Value out = parse(run.out);
  ASSERT_EQ(out.find("error"), nullptr) << run.out << run.err;
  const std::string id =
      parse(out.find("submit")->find("text")->as_string()).find("mission_id")->as_string();
  const std::string redo_id =
      parse(out.find("redo")->find("text")->as_string()).find("mission_id")->as_string();
  // Both runs must have ended complete before their records are counted; otherwise a missing line
  // would not tell whether the record or the mission itself failed.
  ASSERT_EQ(strings(out.find("states")).back(), "complete");
  ASSERT_EQ(strings(out.find("redo_states")).back(), "complete");

  // A multiset ignores the order of the lines but keeps duplicates: a mission recorded twice gives
  // {id, id, redo_id}, which differs from the expected {id, redo_id}. A set would hide that.
  std::multiset<std::string> lines;
  std::istringstream file(rt::read_file(home.path() / "config" / "outcomes.jsonl"));
  for (std::string line; std::getline(file, line);) {
    const Value record = parse(line);
    lines.insert(record.find("trace_id")->as_string());
    EXPECT_EQ(record.find("use_case")->as_string(), "research");
    EXPECT_EQ(record.find("verdict")->as_string(), "FLOOR");
  }
  EXPECT_EQ(lines, (std::multiset<std::string>{id, redo_id}));

  std::multiset<std::string> posted;
  for (const Value& request : outcome_posts(backend)) {
    EXPECT_EQ(request.find("method")->as_string(), "POST");
    EXPECT_EQ(request.find("path")->as_string(), "/v1/outcomes");
    EXPECT_EQ(request.find("headers")->find("Authorization")->as_string(), "Bearer tok-outcome");
    // The posted body is itself JSON text, and its trace_id must be the mission id, as in the line
    // of outcomes.jsonl.
    posted.insert(parse(request.find("body")->as_string()).find("trace_id")->as_string());
  }
  EXPECT_EQ(posted, (std::multiset<std::string>{id, redo_id}));
}

// The tool results of the calls, made by the SDK client on the MCP server of a Mac linked to one
// phone.
std::vector<Value> paired_calls(const fs::path& home, const std::string& calls,
                                const std::vector<std::pair<std::string, std::string>>& env) {
  process::Command c = rt::program_command({}, home, env);
  c.program = "node";
  // The calls are a JSON array of [tool name, arguments] pairs, all made in one run of the peer;
  // the server itself gets no arguments.
  c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_calls.mjs", KIBO_PAIRED_MCP_SERVER,
            "[]", calls};
  const rt::ProgramRun run = rt::finish_run(c);
  const Value out = parse(run.out);
  std::vector<Value> results;
  const Value* list = out.find("calls");
  EXPECT_NE(list, nullptr) << run.out << run.err;
  // The empty list is caught by the callers, which assert the number of results before they index
  // into them.
  if (list == nullptr) return results;
  for (const Value& call : list->as_array()) {
    EXPECT_NE(call.find("result"), nullptr) << json::write(call);
    // A call without a result still adds an empty Value, so that position i in the list stays the
    // answer to call i.
    results.push_back(call.find("result") ? *call.find("result") : Value());
  }
  return results;
}

// Takes the first content item, where the tools put their text. It expects a tool result that has
// one.
std::string result_text(const Value& result) {
  return result.find("content")->as_array().at(0).find("text")->as_string();
}

TEST(MissionToolsBinary, ALinkedMacSignsACodingMissionOnlyWhenTheRunnerConfirmsAGrant) {
  rt::TempDir home("kibo-mission-tools-paired");
  const fs::path config = home.path() / "config";
  const fs::path queue = home.path() / "queue";
  fs::create_directories(config);
  // Sets the folder to owner-only access whatever the umask gave it when it was created.
  fs::permissions(config, fs::perms::owner_all, fs::perm_options::replace);
  rt::write_file(config / "watch.json", "{\"dir\": \"" + queue.string() + "\"}");
  test::GitRepository repo({{"notes.txt", "hello\n"}});
  const std::string root = repo.root().string();
  // One coding and one research submit in the same session show that the refusal of the first does
  // not affect the second.
  const std::string calls = R"([["mission_submit", {"topic": "fix it", "project_type": "coding",
      "repo_root": ")" + root + R"("}], ["mission_submit", {"topic": "t"}]])";

  // No runner: nothing answers the grant question, so the coding mission is not signed.
  const auto alone = paired_calls(home.path(), calls, {});
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_TRUE(alone[0].find("isError")->as_bool());
  // The text in parentheses is the reason the connection failed and can vary, so the message is
  // checked by its beginning and its end.
  const std::string no_runner = result_text(alone[0]);
  EXPECT_TRUE(no_runner.starts_with("Error: cannot sign a coding mission for " + root +
                                    ": no background runner answered whether a repository grant "
                                    "covers it ("))
      << no_runner;
  EXPECT_TRUE(no_runner.ends_with("); start it with `kibo-mcp start`")) << no_runner;

  // A research mission never asks: it is signed for the pair.
  const std::string id = parse(result_text(alone[1])).find("mission_id")->as_string();
  auto research = core::read_mission_envelope(claimed_mission_text(queue, id + ".pair-1"));
  ASSERT_TRUE(research) << research.error();
  EXPECT_EQ(research->origin_device, "phone-1");
  core::MissionEnvelope unsigned_copy = *research;
  // The signature is removed before the independent Node signer signs the copy with the pair's
  // key; equal signatures then prove that the program signed this very content.
  unsigned_copy.signature.reset();
  EXPECT_EQ(rt::signed_by_node(unsigned_copy, rt::kPairKeyHex).signature, research->signature);

  // The runner's repository authority answers: no grant covers the repository.
  test::Spawned host({KIBO_OWNER_IPC_HOST},
                     {{"KIBO_MCP_CONFIG_DIR", config.string()},
                      {"HOME", home.path().string()},
                      {"KIBO_MCP_SECRET_STORE_DIR", (home.path() / "secrets").string()}});
  // Waits until the host reports that it is up, so that the next submit gets an answer about the
  // grant and not another connection error.
  ASSERT_EQ(host.read_line(), "READY");
  const auto answered = paired_calls(
      home.path(), R"([["mission_submit", {"topic": "fix it", "project_type": "coding",
      "repo_root": ")" + root + R"("}]])",
      {{std::string(kInstalledProgramVariable), KIBO_OWNER_IPC_HOST}});
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(result_text(answered[0]),
            "Error: cannot sign a coding mission for " + root +
                ": no active repository grant covers it; grant the repository in Vorn Controls "
                "(vorn-controls://show)");

  // Only the research mission was ever written.
  size_t missions = 0;
  // The walk is recursive because the drain may already have moved the file into a subfolder.
  // Three submits were made, and the two refused ones must not have left a file anywhere.
  for (const auto& e : fs::recursive_directory_iterator(queue)) {
    if (e.path().extension() == ".vornmission") ++missions;
  }
  EXPECT_EQ(missions, 1u);
}

}  // namespace
}  // namespace kibo::runner

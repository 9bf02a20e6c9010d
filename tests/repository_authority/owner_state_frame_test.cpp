// The owner's state after long ordinary use, through the real owner socket and Vorn Controls'
// own client and reader: 300 executed reviews of a 60 KB file and an apply that waits for the
// owner still make a state that fits the frame, newest first, with a count of the older actions
// left out. Actions keep each file's digest and size but not its text, also the waiting apply,
// whose whole patch the owner reads with `action_status`; the full receipt stays in the
// action's status. Large waiting applies never push an older waiting action out of the state.
// More waiting actions than one reply holds: the oldest are listed with a count of the rest,
// which Controls' model fetches page by page with `pending_actions`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "controls/core/controls_model.h"
#include "controls/core/owner_ipc.h"
#include "controls/core/owner_state.h"
#include "core/repo_tools/diff_gen.h"
#include "runner/authority/decisions.h"
#include "runner/authority/owner_ipc.h"
#include "runner/authority/owner_ipc_server.h"
#include "runner/authority/owner_methods.h"
#include "tests/repository_authority/execute_fixture.h"
#include "tests/repository_authority/refusing_action_runner.h"
#include "tests/support/processes.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using test::object;

class OwnerStateFrameTest : public test::ExecuteFixture {
 protected:
  void SetUp() override {
    ExecuteFixture::SetUp();
    // The store on a memory file system where there is one: its every commit is flushed, and
    // three hundred executions commit often.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "kibo-owner-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    auto store = authority_store_open(folder_ / "repository-authority.sqlite3", services_,
                                      {.clock = clock_});
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = *store;
    store_grant(*store_, grant_);
  }
  void TearDown() override {
    server_.reset();
    store_.reset();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // The owner socket served by this program, which speaks to it as Controls.
  fs::path serve() {
    // This program installed as Vorn Controls, holding the test's group.
    const fs::path installed = install_.folder() / "vorn-controls";
    std::string refusal;
    EXPECT_TRUE(install_.act_as_installed_controls(&refusal)) << refusal;
    OwnerSocketSettings settings;
    settings.controls_executable = installed;
    const OwnerMethodSettings methods{.authority = store_,
                                      .execution = test::refusing_action_runner()};
    OwnerRequestRoutes routes;
    routes.native = [methods](const json::Value& request,
                              const platform::PeerCredentials& peer) -> Result<json::Value> {
      return handle_owner_method(request, peer.uid, methods);
    };
    const fs::path socket = owner_socket_path(folder_);
    auto server = serve_owner_socket(socket, std::move(routes), settings);
    EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error());
    if (server.ok()) server_ = std::move(server).value();
    return socket;
  }

  fs::path folder_;
  test::TestInstall install_;
  std::unique_ptr<AuthorityServer> server_;
};

// Three hundred grants of folders with 3.8 KB paths, beside the test repository's grant with an
// action waiting for the owner: the state still fits its budget, lists the repositories that
// fit (the one with the waiting action first, although its folder sorts last) and counts the
// rest, and every action it lists names a repository it lists. Controls reads it, and the owner
// revokes the listed grant through the socket: the next state no longer lists it.
TEST_F(OwnerStateFrameTest, ManyGrantsOnLongPathsStillLoadAndOneIsRevoked) {
  constexpr int kGrants = 300;
  for (int i = 0; i < kGrants; ++i) {
    core::RepositoryGrant g = grant_;
    char id[13];
    std::snprintf(id, sizeof id, "%012x", i);
    g.grant_id = "00000000-1b2a-4c3d-9e8f-" + std::string(id);
    g.instance.canonical_root = "/aa/folder-" + std::to_string(i) + "/" + std::string(3800, 'x');
    store_grant(*store_, g);
  }
  const std::string waiting =
      prepare(core::RepoTool::TestRun, object({{"plan_id", "python_unittest"}}), "run-waiting")
          .action_id;
  const fs::path socket = serve();
  ASSERT_TRUE(server_);
  controls::OwnerIPC ipc(socket, fs::read_symlink("/proc/self/exe"));

  auto answer = ipc.call("state", json::Object());
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_LE(json::write(*answer).size(), kStateReplyBudgetBytes);
  auto state = controls::read_owner_state(*answer);
  ASSERT_TRUE(state.ok()) << state.error().message;
  const size_t listed = state->repositories.size();
  ASSERT_GT(listed, 10u);
  ASSERT_LT(listed, kGrants + 1u);
  EXPECT_EQ(json::write(*answer->find("repositories_left_out")),
            std::to_string(kGrants + 1 - listed));
  // Controls says that some are not shown, rather than showing fewer as if that were all.
  EXPECT_EQ(controls::repositories_left_out_text(*state),
            std::to_string(kGrants + 1 - listed) +
                " more repositories not shown: the runner's reply holds no more");
  EXPECT_EQ(state->repositories.back().grant_id, grant_.grant_id);
  ASSERT_EQ(state->actions.size(), 1u);
  EXPECT_EQ(state->actions[0].action_id, waiting);
  EXPECT_EQ(state->actions[0].repository_root, grant_.instance.canonical_root);

  auto revoked = ipc.call("revoke_repository", json::Object{{"grant_id", grant_.grant_id}});
  ASSERT_TRUE(revoked.ok()) << revoked.error().message;
  auto after = ipc.call("state", json::Object());
  ASSERT_TRUE(after.ok()) << after.error().message;
  auto seen = controls::read_owner_state(*after);
  ASSERT_TRUE(seen.ok()) << seen.error().message;
  // Revoked, its waiting action withdrawn, it comes after every grant still in use: it loses
  // its row to them, and is counted.
  const auto row = std::find_if(
      seen->repositories.begin(), seen->repositories.end(),
      [&](const controls::RepositoryRecord& r) { return r.grant_id == grant_.grant_id; });
  EXPECT_EQ(row, seen->repositories.end());
  EXPECT_EQ(json::write(*after->find("repositories_left_out")),
            std::to_string(kGrants + 1 - seen->repositories.size()));
  EXPECT_TRUE(seen->actions.empty());
}

TEST_F(OwnerStateFrameTest, ThreeHundredReviewsOfALargeFileStillLoadInControls) {
  // A 60 KB file of 1 KB lines; each review proposes to replace it by a short text (a diff
  // stays within its 64 KiB bound), so each receipt carries the file twice over.
  std::string file;
  for (int line = 0; line < 60; ++line) file += std::string(1023, static_cast<char>('a' + line % 26)) + "\n";
  test::write_file(repo_.root() / "big.txt", file);
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    const std::string proposed = "edit " + std::to_string(i) + "\n";
    const core::RepositoryAction review = prepare(
        core::RepoTool::DiffGen,
        object({{"file_path", "big.txt"}, {"description", "edit"}, {"proposed_content", proposed}}),
        "review-" + std::to_string(i));
    auto executed = claim_and_execute_action(store_, review.action_id, execution_);
    ASSERT_TRUE(executed.ok()) << executed.error();
    ids.push_back(review.action_id);
  }
  // The apply of the last review waits for the owner (the grant asks for each apply).
  auto last_review = action_status(*store_, ids.back());
  ASSERT_TRUE(last_review.ok()) << last_review.error();
  const json::Value reviewed = *last_review->find("normalized_arguments");
  const core::RepositoryAction apply = prepare(
      core::RepoTool::DiffApply,
      object({{"review_id", *reviewed.find("review_id")}, {"file_path", *reviewed.find("file_path")},
              {"patch", *reviewed.find("patch")}}),
      "apply");
  ids.push_back(apply.action_id);

  const fs::path socket = serve();
  ASSERT_TRUE(server_);
  controls::OwnerIPC ipc(socket, fs::read_symlink("/proc/self/exe"));
  auto answer = ipc.call("state", json::Object());
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_LT(json::write(*answer).size(), kStateReplyBudgetBytes);
  auto state = controls::read_owner_state(*answer);
  ASSERT_TRUE(state.ok()) << state.error().message;

  // The newest first, as many as fit; every other action counted.
  const std::vector<controls::ActionRecord>& actions = state->actions;
  ASSERT_FALSE(actions.empty());
  ASSERT_GT(actions.size(), 2u);
  for (size_t i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(actions[i].action_id, ids[ids.size() - 1 - i]) << i;
    EXPECT_EQ(actions[i].state, i == 0 ? "awaiting_owner" : "succeeded") << i;
  }
  // What the owner is asked to approve is left out of the state like the rest, and read whole
  // through `action_status`.
  EXPECT_EQ(actions[0].normalized_arguments->find("patch"), nullptr);
  auto whole_apply = ipc.call("action_status", json::Object{{"action_id", apply.action_id}});
  ASSERT_TRUE(whole_apply.ok()) << whole_apply.error().message;
  EXPECT_TRUE(*whole_apply->find("normalized_arguments")->find("patch") == *reviewed.find("patch"));
  const json::Value* left_out = answer->find("actions_left_out");
  ASSERT_NE(left_out, nullptr);
  EXPECT_EQ(actions.size() + *left_out->get_u64(), ids.size());
  EXPECT_EQ(state->actions_left_out, left_out->get_u64());
  EXPECT_EQ(controls::older_actions_text(*state),
            std::to_string(*left_out->get_u64()) + " older actions not shown");
  ASSERT_EQ(state->repositories.size(), 1u);

  // The last review's own status still carries the whole stored receipt; the state's copy
  // keeps its digests and sizes but no file text, and so do its arguments.
  auto status = action_status(*store_, ids[ids.size() - 2]);
  ASSERT_TRUE(status.ok()) << status.error();
  const json::Value& arguments = *actions[1].normalized_arguments;
  EXPECT_EQ(arguments.find("patch"), nullptr);
  EXPECT_EQ(json::write(*arguments.find("left_out_bytes")),
            R"({"patch":)" + std::to_string(reviewed.find("patch")->as_string().size()) + "}");
  EXPECT_EQ(json::write(*arguments.find("patch_hash")), json::write(*reviewed.find("patch_hash")));
  // Nor does the state repeat the arguments in the signed action record, or the grant.
  const json::Value& raw = answer->find("actions")->as_array()[1];
  EXPECT_EQ(raw.find("action"), nullptr);
  EXPECT_EQ(raw.find("grant"), nullptr);
  EXPECT_EQ(raw.find("normalized_arguments")->find("patch"), nullptr);
  const json::Value& whole = *status->find("receipt")->find("payload")->find("result");
  const json::Value& shown = *actions[1].receipt->find("payload")->find("result");
  ASSERT_TRUE(whole.find("current_content") != nullptr && whole.find("unified_diff") != nullptr);
  EXPECT_GT(whole.find("current_content")->as_string().size(), file.size() - 2);
  EXPECT_EQ(shown.find("current_content"), nullptr);
  EXPECT_EQ(shown.find("unified_diff"), nullptr);
  EXPECT_EQ(json::write(*shown.find("left_out_bytes")),
            R"({"current_content":)" + std::to_string(whole.find("current_content")->as_string().size()) +
                R"(,"unified_diff":)" + std::to_string(whole.find("unified_diff")->as_string().size()) + "}");
  for (const char* kept : {"current_bytes", "current_hash", "proposed_hash", "path", "status"}) {
    EXPECT_EQ(json::write(*shown.find(kept)), json::write(*whole.find(kept))) << kept;
  }
}

// Three applies at the diff bound and an older small one all wait for the owner: every one is
// in the state, each without its patch, well inside the budget. Controls' approval carries the
// digest of the action as it read it whole; another digest is refused and records nothing.
TEST_F(OwnerStateFrameTest, LargeWaitingAppliesLeaveEveryWaitingActionInTheState) {
  test::write_file(repo_.root() / "small.txt", "one\n");
  std::string file;
  for (int line = 0; line < 32; ++line) file += std::string(1000, 'a') + "\n";
  test::write_file(repo_.root() / "big.txt", file);
  std::vector<std::string> ids;
  ids.push_back(waiting_apply("small.txt", "two\n", "small").action_id);
  std::vector<std::string> patches;
  for (char c : {'x', 'y', 'z'}) {
    std::string proposed;
    for (int line = 0; line < 32; ++line) proposed += std::string(1000, c) + "\n";
    const core::RepositoryAction apply = waiting_apply("big.txt", proposed, std::string(1, c));
    ids.push_back(apply.action_id);
    const std::string patch = apply.normalized_arguments.find("patch")->as_string();
    EXPECT_GT(patch.size(), core::kMaxDiffBytes - 2048);
    EXPECT_LE(patch.size(), core::kMaxDiffBytes);
    patches.push_back(patch);
  }

  const fs::path socket = serve();
  ASSERT_TRUE(server_);
  controls::OwnerIPC ipc(socket, fs::read_symlink("/proc/self/exe"));
  auto answer = ipc.call("state", json::Object());
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  auto state = controls::read_owner_state(*answer);
  ASSERT_TRUE(state.ok()) << state.error().message;
  // The four applies, newest first, each with its review after it.
  std::vector<std::string> waiting;
  for (const controls::ActionRecord& shown : state->actions) {
    if (shown.state != "awaiting_owner") continue;
    waiting.push_back(shown.action_id);
    EXPECT_EQ(shown.normalized_arguments->find("patch"), nullptr) << shown.action_id;
    EXPECT_NE(shown.normalized_arguments->find("left_out_bytes"), nullptr) << shown.action_id;
  }
  EXPECT_EQ(waiting, (std::vector<std::string>{ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_EQ(state->actions.size(), 8u);
  EXPECT_EQ(state->actions_left_out, std::optional<uint64_t>(0));
  EXPECT_EQ(controls::older_actions_text(*state), std::nullopt);
  EXPECT_LT(json::write(*answer).size(), 64u * 1024);

  // The newest apply read whole; a decision on another digest changes nothing.
  auto whole = ipc.call("action_status", json::Object{{"action_id", ids[3]}});
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->find("normalized_arguments")->find("patch")->as_string(), patches[2]);
  const std::string digest = whole->find("action_hash")->as_string();
  auto refused = ipc.call("decide_action", json::Object{{"action_id", ids[3]},
                                                        {"decision", "approve"},
                                                        {"action_hash", digest + "0"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "decision action hash mismatch");
  auto status = action_status(*store_, ids[3]);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->find("state")->as_string(), "awaiting_owner");
  auto approved = ipc.call("decide_action", json::Object{{"action_id", ids[3]},
                                                         {"decision", "approve"},
                                                         {"action_hash", digest}});
  ASSERT_TRUE(approved.ok()) << approved.error().message;
  EXPECT_EQ(approved->find("state")->as_string(), "authorized");
}

// 1,700 test runs wait for the owner (more than one reply holds, each in its compact view) after
// three reads ready to run: the state fits its budget, lists the oldest waiting runs and counts the
// rest and every action it left out; `pending_actions` lists the rest page by page after the
// one the state names. Controls' model, over the same socket, fetches them all: every run is
// listed and counted, and only the three reads are "older actions not shown".
TEST_F(OwnerStateFrameTest, WaitingActionsBeyondOneReplyArePagedIntoControls) {
  for (int i = 0; i < 3; ++i) read_action("read-" + std::to_string(i));
  constexpr size_t kWaiting = 1700;
  std::vector<std::string> ids;
  for (size_t i = 0; i < kWaiting; ++i) {
    ids.push_back(prepare(core::RepoTool::TestRun, object({{"plan_id", "python_unittest"}}),
                          "run-" + std::to_string(i))
                      .action_id);
  }
  const fs::path socket = serve();
  ASSERT_TRUE(server_);
  auto ipc = std::make_shared<controls::OwnerIPC>(socket, fs::read_symlink("/proc/self/exe"));

  auto answer = ipc->call("state", json::Object());
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  const size_t bytes = json::write(*answer).size();
  std::printf("state reply: %zu bytes\n", bytes);
  EXPECT_LE(bytes, kStateReplyBudgetBytes);
  auto state = controls::read_owner_state(*answer);
  ASSERT_TRUE(state.ok()) << state.error().message;
  const size_t listed = state->actions.size();
  ASSERT_GT(listed, 1000u);
  ASSERT_LT(listed, kWaiting);
  // The oldest waiting runs, newest first; the others counted.
  for (size_t i = 0; i < listed; ++i) {
    EXPECT_EQ(state->actions[i].action_id, ids[listed - 1 - i]) << i;
    EXPECT_EQ(state->actions[i].state, "awaiting_owner") << i;
    EXPECT_EQ(state->actions[i].repository_root, grant_.instance.canonical_root) << i;
  }
  EXPECT_EQ(state->pending_left_out, std::optional<uint64_t>(kWaiting - listed));
  EXPECT_EQ(state->pending_next, std::optional<std::string>(ids[listed - 1]));
  EXPECT_EQ(state->actions_left_out, std::optional<uint64_t>(kWaiting + 3 - listed));
  EXPECT_EQ(controls::in_flight_count(*state), kWaiting);

  // The rest, a page after the last one the state listed; an unknown start is refused.
  auto page = ipc->call("pending_actions", json::Object{{"after", ids[listed - 1]}});
  ASSERT_TRUE(page.ok()) << page.error().message;
  auto rest = controls::read_pending_page(*page);
  ASSERT_TRUE(rest.ok()) << rest.error().message;
  ASSERT_EQ(rest->actions.size(), kWaiting - listed);
  EXPECT_EQ(rest->actions.front().action_id, ids[listed]);
  EXPECT_EQ(rest->actions.back().action_id, ids.back());
  EXPECT_EQ(rest->pending_left_out, 0u);
  auto unknown = ipc->call("pending_actions", json::Object{{"after", "no-such-action"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "no such action");

  // Controls' model over the same socket.
  auto queue = std::make_shared<controls::ManualQueue>();
  controls::ControlsServices services;
  services.queue = queue;
  services.ipc = ipc;
  auto model = controls::ControlsModel::create(std::move(services));
  bool refreshed = false;
  model->refresh([&] { refreshed = true; });
  ASSERT_TRUE(queue->run_until([&] { return refreshed; }));
  ASSERT_TRUE(model->connected()) << model->error_message().value_or("");
  std::vector<std::string> shown;
  for (const controls::ActionRecord& a : model->state().actions) {
    if (a.state == "awaiting_owner") shown.push_back(a.action_id);
  }
  EXPECT_EQ(shown, std::vector<std::string>(ids.rbegin(), ids.rend()));
  EXPECT_EQ(controls::in_flight_count(model->state()), kWaiting);
  EXPECT_EQ(controls::older_actions_text(model->state()),
            std::optional<std::string>("3 older actions not shown"));
}

}  // namespace
}  // namespace kibo::runner

// The owner's state after long ordinary use, through the real owner socket and Vorn Controls'
// own client and reader: 300 executed reviews of a 60 KB file and an apply that waits for the
// owner still make a state that fits the frame, newest first, with a count of the older actions
// left out. Ended actions keep each file's digest and size but not its text; the waiting apply
// shows its patch whole; the full receipt stays in the action's status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "controls/core/owner_ipc.h"
#include "controls/core/owner_state.h"
#include "runner/authority/decisions.h"
#include "runner/authority/owner_ipc.h"
#include "runner/authority/owner_ipc_server.h"
#include "runner/authority/owner_methods.h"
#include "tests/repository_authority/execute_fixture.h"
#include "tests/repository_authority/refusing_action_runner.h"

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
    store_.reset();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  fs::path folder_;
};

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

  const fs::path self = fs::read_symlink("/proc/self/exe");
  OwnerSocketSettings settings;
  settings.controls_executable = self;  // this program speaks as Controls
  auto store = store_;
  const OwnerMethodSettings methods{
      .authority = [store]() -> Result<std::shared_ptr<AuthorityStore>> { return store; },
      .execution = test::refusing_action_runner()};
  OwnerRequestRoutes routes;
  routes.native = [methods](const json::Value& request,
                            const platform::PeerCredentials& peer) -> Result<json::Value> {
    return handle_owner_method(request, peer.uid, methods);
  };
  const fs::path socket = owner_socket_path(folder_);
  auto server = serve_owner_socket(socket, std::move(routes), settings);
  ASSERT_TRUE(server.ok()) << server.error();

  controls::OwnerIPC ipc(socket, self);
  auto answer = ipc.call("state", json::Object());
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_LT(json::write(*answer).size(), kStateReplyBudgetBytes);
  auto state = controls::read_owner_state(*answer);
  ASSERT_TRUE(state.ok()) << state.error().message;

  // The newest first, as many as fit; the rest of the 200 newest counted.
  const std::vector<controls::ActionRecord>& actions = state->actions;
  ASSERT_FALSE(actions.empty());
  ASSERT_GT(actions.size(), 2u);
  for (size_t i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(actions[i].action_id, ids[ids.size() - 1 - i]) << i;
    EXPECT_EQ(actions[i].state, i == 0 ? "awaiting_owner" : "succeeded") << i;
  }
  // What the owner is asked to approve is shown whole.
  EXPECT_TRUE(*actions[0].normalized_arguments->find("patch") == *reviewed.find("patch"));
  const json::Value* left_out = answer->find("actions_left_out");
  ASSERT_NE(left_out, nullptr);
  EXPECT_EQ(actions.size() + *left_out->get_u64(), kStateActionLimit);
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
  const json::Value& raw = answer->find("actions")->as_array()[1];
  EXPECT_EQ(raw.find("action")->find("normalized_arguments")->find("patch"), nullptr);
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

}  // namespace
}  // namespace kibo::runner

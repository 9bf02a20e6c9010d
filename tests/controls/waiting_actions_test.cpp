// Actions that wait for the owner, as many as a coding agent cares to make, through the built
// programs: `kibo-mcp serve` under the MCP SDK client asks for them, the runner (`kibo-mcp
// watch`) lists them in its owner state, and the headless Controls shows each one, reads it
// whole and counts how many wait. Long paths, one waiting apply among hundreds of allowed
// reviews and 206 waiting applies each leave the state reply well inside the socket's 1 MiB
// frame; the real window under Xvfb shows the runner connected and the true count. Each
// state reply's size is printed ("state reply: N bytes").
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "tests/controls/runner_controls_fixture.h"
#include "tests/support/files.h"
#include "tests/support/git_repository.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace waiting_actions_tests {
namespace {

namespace fs = std::filesystem;
using kibo::json::Object;
using kibo::json::Value;
using namespace kibo::controls::testing;

constexpr uint64_t kFrameBytes = 1024 * 1024;
const std::string kAccepted = "Request accepted by Vorn. The state and receipts below show what happened.";

std::string text_of(const Value* v) { return v != nullptr && v->is_string() ? v->as_string() : ""; }
uint64_t count_of(const Value* v) { return v != nullptr ? v->get_u64().value_or(0) : 0; }

// A file path of about 3.8 kB inside the repository: fifteen folders of 250 bytes each.
std::string long_path() {
  std::string path;
  for (int i = 0; i < 15; ++i) path += std::string(247, static_cast<char>('a' + i)) + "-" + std::to_string(10 + i) + "/";
  return path + "deep.txt";
}

class WaitingActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunnerControlsOptions options;
    options.watch_arguments = {"--link"};
    options.prepare_home = make_icloud_container;
    runner_ = std::make_unique<RunnerControls>(std::move(options));
    ASSERT_TRUE(runner_->ready());
    ASSERT_TRUE(runner_->link_phone({"t8", "t9", "t10", "t11"}).has_value());
    ASSERT_TRUE(controls("refresh").find("connected")->as_bool());
    // Reviews run at once; every apply waits for the owner.
    runner_->type_password(std::string(kOwnerPassword));
    const Value connected = controls("connect " + repo_.root().string());
    ASSERT_EQ(text_of(connected.find("notice")), kAccepted) << kibo::json::write(connected);
    grant_ = text_of(connected.find("repositories")->as_array().at(0).find("grant_id"));
    const Value asked = controls("modes " + grant_ + " t10=ask_each_time");
    ASSERT_EQ(text_of(asked.find("notice")), kAccepted) << kibo::json::write(asked);
    mcp_ = std::make_unique<McpSession>(*runner_);
    ASSERT_TRUE(mcp_->ready());
  }

  Value controls(const std::string& command) { return runner_->controls(command); }

  // A review of the file to `content` (t9, allowed in the repository); its result.
  Value review(const std::string& file, const std::string& content) {
    const Value reply = McpSession::reply_of(
        mcp_->call("t9", Value(Object{{"file_path", Value((repo_.root() / file).string())},
                                      {"description", Value("edit")},
                                      {"proposed_content", Value(content)},
                                      {"repository_root", Value(repo_.root().string())}})));
    const Value* result = reply.is_object() ? reply.find("receipt") : nullptr;
    result = result != nullptr ? result->find("payload") : nullptr;
    result = result != nullptr ? result->find("result") : nullptr;
    if (result == nullptr || text_of(result->find("review_id")).empty()) {
      ADD_FAILURE() << "no review: " << kibo::json::write(reply).substr(0, 2000);
      return {};
    }
    return *result;
  }

  // The apply of a review of the file (t10, asked each time): its id, waiting for the owner.
  std::string waiting_apply(const std::string& file, const std::string& content) {
    const Value reviewed = review(file, content);
    if (!reviewed.is_object()) return "";
    const Value apply = McpSession::reply_of(
        mcp_->call("t10", Value(Object{{"review_id", *reviewed.find("review_id")},
                                       {"file_path", Value((repo_.root() / file).string())},
                                       {"patch", *reviewed.find("unified_diff")},
                                       {"repository_root", Value(repo_.root().string())}})));
    EXPECT_EQ(text_of(apply.find("state")), "awaiting_owner") << kibo::json::write(apply).substr(0, 2000);
    return text_of(apply.find("action_id"));
  }

  std::vector<std::string> waiting_applies(const std::string& file, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(waiting_apply(file, "edit " + std::to_string(i) + "\n"));
      if (ids.back().empty()) break;
    }
    return ids;
  }

  // What the owner is shown: the runner's state reply fits its frame (its size printed), and
  // Controls lists every waiting action under the repository's folder and counts them all.
  // The window's state.
  Value expect_every_waiting_action_shown(const std::vector<std::string>& waiting) {
    const Value reply = controls("state-reply");
    const uint64_t bytes = count_of(reply.find("bytes"));
    std::printf("state reply: %llu bytes (%llu actions listed, %llu left out, %llu waiting left out)\n",
                static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(count_of(reply.find("actions"))),
                static_cast<unsigned long long>(count_of(reply.find("actions_left_out"))),
                static_cast<unsigned long long>(count_of(reply.find("pending_left_out"))));
    std::fflush(stdout);
    EXPECT_GT(bytes, 0u) << kibo::json::write(reply);
    EXPECT_LT(bytes, kFrameBytes);
    largest_ = std::max(largest_, bytes);

    const Value state = controls("refresh");
    EXPECT_TRUE(state.find("connected")->as_bool()) << text_of(state.find("error"));
    std::set<std::string> listed;
    for (const Value& a : state.find("actions")->as_array()) {
      if (text_of(a.find("state")) != "awaiting_owner") continue;
      listed.insert(text_of(a.find("action_id")));
      EXPECT_EQ(text_of(a.find("repository_root")), fs::canonical(repo_.root()).string());
      EXPECT_EQ(text_of(a.find("tool")), "t10");
      EXPECT_EQ(*a.find("texts_left_out"), Value(true));
    }
    EXPECT_EQ(listed, std::set<std::string>(waiting.begin(), waiting.end()));
    EXPECT_EQ(count_of(state.find("in_flight")), waiting.size());
    return state;
  }

  // Reads the action whole from Controls, as its page does before a decision; its arguments.
  Value read_whole(const std::string& id) {
    const Value read = controls("review " + id);
    const Value* whole = read.find("review");
    if (whole == nullptr || !whole->is_object() || text_of(whole->find("action_id")) != id) {
      ADD_FAILURE() << "Controls did not read " << id << ": " << kibo::json::write(read).substr(0, 2000);
      return {};
    }
    return *whole->find("normalized_arguments");
  }

  void TearDown() override {
    std::printf("largest state reply in this test: %llu bytes\n",
                static_cast<unsigned long long>(largest_));
  }

  std::unique_ptr<RunnerControls> runner_;
  std::unique_ptr<McpSession> mcp_;
  kibo::test::GitRepository repo_{{{"a.txt", "one\n"}, {long_path(), "one\n"}}};
  std::string grant_;
  uint64_t largest_ = 0;
};

// 120 applies of files on a 3.8 kB path wait: each is listed without its path or patch, and
// read whole (path and patch) when the owner opens it.
TEST_F(WaitingActionsTest, ApplicationsOnLongPathsAreEachListed) {
  const std::vector<std::string> waiting = waiting_applies(long_path(), 120);
  ASSERT_EQ(waiting.size(), 120u);
  ASSERT_FALSE(waiting.back().empty());
  expect_every_waiting_action_shown(waiting);
  for (const std::string& id : {waiting.front(), waiting.back()}) {
    const Value arguments = read_whole(id);
    EXPECT_EQ(text_of(arguments.find("file_path")), long_path());
    EXPECT_NE(text_of(arguments.find("patch")).find("+edit "), std::string::npos);
  }
}

// One apply waits, then the agent makes 200 allowed reviews: the apply is still listed and
// counted, and each review is either listed or counted among the older ones.
TEST_F(WaitingActionsTest, OneWaitingApplyOutlastsTwoHundredReviews) {
  const std::vector<std::string> waiting = {waiting_apply("a.txt", "two\n")};
  ASSERT_FALSE(waiting[0].empty());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(review("a.txt", "review " + std::to_string(i) + "\n").is_object());
  const Value state = expect_every_waiting_action_shown(waiting);
  // 202 actions in all: the first review, the apply and 200 reviews.
  const std::string older = text_of(state.find("older_actions"));
  const uint64_t left_out = older.empty() ? 0 : std::stoull(older);
  EXPECT_EQ(state.find("actions")->as_array().size() + left_out, 202u) << older;
  EXPECT_NE(text_of(read_whole(waiting[0]).find("patch")).find("+two"), std::string::npos);
}

// 206 applies wait: every one is listed and counted, in Controls and in the real window under
// Xvfb, which shows the runner connected and 206 actions pending.
TEST_F(WaitingActionsTest, TwoHundredSixWaitingAppliesAreEachListedAndCounted) {
  const std::vector<std::string> waiting = waiting_applies("a.txt", 206);
  ASSERT_EQ(waiting.size(), 206u);
  ASSERT_FALSE(waiting.back().empty());
  expect_every_waiting_action_shown(waiting);
  EXPECT_EQ(text_of(read_whole(waiting.front()).find("file_path")), "a.txt");

  // The real window, with the runner restarted to take it as its owner app.
  runner_->stop_runner();
  fs::remove(runner_->controls_program());
  std::string refusal;
  ASSERT_TRUE(runner_->install().install_as_controls(kibo::test::build_path("vorn-controls"), &refusal))
      << refusal;
  ASSERT_TRUE(runner_->restart_runner());
  const fs::path screens = fs::path(KIBO_BINARY_DIR) / "controls-screens";
  fs::create_directories(screens);
  kibo::process::Command window;
  window.program = "bash";
  window.args = {std::string(KIBO_SOURCE_DIR) + "/tests/controls/app/window_beside.sh",
                 runner_->controls_program().string(), runner_->installed_program().string(),
                 (screens / "waiting-actions.png").string(),
                 "state: 1 repositories, 206 pending or running actions", "connected"};
  window.env_set = runner_->program_environment();
  window.timeout = std::chrono::seconds(300);
  auto shown = kibo::test::process_runner().run(window);
  ASSERT_TRUE(shown.ok()) << shown.error().message;
  EXPECT_EQ(shown->status.code, 0) << shown->out.bytes << shown->err.bytes;
}

// 2,000 applies wait: the real window's views (Qt Quick Test, offscreen), installed as Vorn
// Controls beside the runner, list every one, select the oldest from its row, read it whole,
// refresh while it is selected and approve it with the owner's password; the runner applies it.
TEST_F(WaitingActionsTest, TwoThousandWaitingAppliesThroughTheWindow) {
  constexpr int kWaiting = 2000;
  const std::vector<std::string> waiting = waiting_applies("a.txt", kWaiting);
  ASSERT_EQ(waiting.size(), static_cast<size_t>(kWaiting));
  ASSERT_FALSE(waiting.back().empty());

  runner_->stop_runner();
  fs::remove(runner_->controls_program());
  std::string refusal;
  ASSERT_TRUE(
      runner_->install().install_as_controls(kibo::test::build_path("controls_views_test"), &refusal))
      << refusal;
  ASSERT_TRUE(runner_->restart_runner());
  const kibo::test::TempDir runtime("kibo-views-runtime");
  fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
  kibo::process::Command views;
  views.program = runner_->controls_program().string();
  views.args = {"-input", std::string(KIBO_SOURCE_DIR) +
                              "/tests/controls/app/runner_qml/tst_runner_waiting.qml"};
  views.env_set = runner_->program_environment();
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"PAM_WRAPPER", "1"},
           {"PAM_WRAPPER_SERVICE_DIR", (runner_->home() / "pam" / "pam.d").string()},
           {"QT_QPA_PLATFORM", "offscreen"},
           {"QT_QUICK_BACKEND", "software"},
           {"XDG_RUNTIME_DIR", runtime.path().string()},
           {"KIBO_VIEWS_SOCKET", runner_->socket_path().string()},
           {"KIBO_VIEWS_RUNNER", runner_->installed_program().string()},
           {"KIBO_VIEWS_WAITING", std::to_string(kWaiting)},
           {"KIBO_VIEWS_OLDEST", waiting.front()}}) {
    views.env_set.emplace_back(name, value);
  }
  views.timeout = std::chrono::seconds(600);
  auto ran = kibo::test::process_runner().run(views);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(ran->status.code, 0) << ran->out.bytes << ran->err.bytes;
  EXPECT_EQ(kibo::test::read_file(repo_.root() / "a.txt"), "edit 0\n");
}

}  // namespace
}  // namespace waiting_actions_tests

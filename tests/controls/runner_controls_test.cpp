// Vorn Controls end to end: the headless Controls over the core, accepted by the built runner
// (`kibo-mcp watch`) as its owner app, does each owner operation with the PAM check: connecting
// a git folder and setting its modes, the owner's decisions on a diff_apply that `kibo-mcp
// serve` asked for under the MCP SDK client (also from two windows at once), revoking and
// reauthorizing the grant, the link QR code (read back with zbarimg) and unlinking the phone.
// A wrong password, a cancelled prompt and a missing user change nothing; each side's peer
// check refuses another program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "link/icloud_record_store.h"
#include "link/records.h"
#include "tests/controls/runner_controls_fixture.h"
#include "tests/support/phone_support.h"
#include "tests/support/git_repository.h"
#include "tests/support/test_context.h"

namespace runner_controls_tests {
namespace {

namespace fs = std::filesystem;
using kibo::json::Object;
using kibo::json::Value;
using namespace kibo::controls::testing;

const std::string kAccepted = "Request accepted by Vorn. The state and receipts below show what happened.";
const std::string kRefused = "Authentication failure";
const std::string kCancelled = "Owner authentication was cancelled.";

std::string text_or(const Value* v, std::string fallback) {
  return v != nullptr && v->is_string() ? v->as_string() : fallback;
}

// One member written as JSON ("(absent)" when missing).
std::string member_json(const Value& v, std::string_view key) {
  const Value* m = v.is_object() ? v.find(key) : nullptr;
  return m ? kibo::json::write(*m) : "(absent)";
}

// What the window shows after one operation: whether it is connected and its alert (or else
// its notice).
std::string shown(const Value& state) {
  const Value* connected_value = state.is_object() ? state.find("connected") : nullptr;
  if (connected_value == nullptr || !connected_value->is_bool()) return "(no answer)";
  const bool connected = connected_value->as_bool();
  return std::string(connected ? "connected " : "disconnected ") +
         text_or(state.find("error"), text_or(state.find("notice"), "-"));
}

const Value* find_record(const Value& state, std::string_view list, std::string_view key,
                         std::string_view id) {
  if (!state.is_object()) return nullptr;
  const Value* records = state.find(list);
  if (records == nullptr || !records->is_array()) return nullptr;
  for (const Value& r : records->as_array()) {
    if (text_or(r.find(key), "") == id) return &r;
  }
  return nullptr;
}

// The state of one record ("(absent)" when the list does not hold it).
std::string state_of(const Value& state, std::string_view list, std::string_view key,
                     std::string_view id) {
  const Value* record = find_record(state, list, key, id);
  return record ? text_or(record->find("state"), "(none)") : "(absent)";
}
std::string action_state(const Value& state, std::string_view id) {
  return state_of(state, "actions", "action_id", id);
}

// The number of records in one list of the state (-1 without an answer).
int count_of(const Value& state, std::string_view list) {
  const Value* records = state.is_object() ? state.find(list) : nullptr;
  return records && records->is_array() ? static_cast<int>(records->as_array().size()) : -1;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A runner with the device-link thread over a home with an iCloud container.
RunnerControlsOptions linking_options() {
  RunnerControlsOptions options;
  options.watch_arguments = {"--link"};
  options.prepare_home = make_icloud_container;
  return options;
}

// The runner linked to the owner's phone (whose Link grants the repository tools), over a home
// with an iCloud container, and a git folder to connect.
class RunnerControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_unique<RunnerControls>(linking_options());
    ASSERT_TRUE(runner_->ready());
    phone_ = runner_->link_phone({"t8", "t9", "t10", "t11"});
    ASSERT_TRUE(phone_.has_value());
  }

  Value controls(const std::string& command) { return runner_->controls(command); }

  // Connects the folder with the owner's password; the new grant's id.
  std::string connect(const fs::path& folder) {
    runner_->type_password(std::string(kOwnerPassword));
    const Value state = controls("connect " + folder.string());
    EXPECT_EQ(shown(state), "connected " + kAccepted);
    if (count_of(state, "repositories") != 1) {
      ADD_FAILURE() << kibo::json::write(state);
      return "";
    }
    return text_or(state.find("repositories")->as_array()[0].find("grant_id"), "");
  }

  // An owner operation tried with a wrong password and with a cancelled prompt: each is
  // refused with its text and leaves the window connected; the refresh after it goes on.
  void expect_refused_without_the_owner(const std::string& command) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> attempts = {
        {std::string("right horse"), kRefused}, {std::nullopt, kCancelled}};
    for (const auto& [password, text] : attempts) {
      runner_->type_password(password);
      const Value state = controls(command);
      EXPECT_EQ(shown(state), "connected " + text) << command << "\n" << kibo::json::write(state);
      EXPECT_EQ(shown(controls("refresh")).substr(0, 10), "connected ");
    }
    runner_->type_password(std::string(kOwnerPassword));
  }

  // The owner state once the action has left the states of a run in progress: the runner
  // answers an approval before its worker has run, and the window's refreshes catch up.
  Value settled(const std::string& action) {
    Value state;
    for (int i = 0; i < 600; ++i) {
      state = controls("refresh");
      const Value* listed = find_record(state, "actions", "action_id", action);
      const std::string now = listed ? text_or(listed->find("state"), "") : "";
      if (now != "authorized" && now != "running") break;
      ::usleep(100'000);
    }
    return state;
  }

  // From a fresh window: connects the test repository and has every apply in it wait for the
  // owner; the grant's id, empty when the connect failed.
  std::string connect_asking_for_each_apply() {
    EXPECT_EQ(shown(controls("refresh")), "connected -");
    const std::string grant = connect(repo_.root());
    if (!grant.empty()) {
      EXPECT_EQ(shown(controls("modes " + grant + " t10=ask_each_time")), "connected " + kAccepted);
    }
    return grant;
  }

  std::unique_ptr<RunnerControls> runner_;
  std::optional<PhoneLink> phone_;
  kibo::test::GitRepository repo_{{{"a.txt", "one\n"}}};
};

TEST_F(RunnerControlsTest, ConnectingAGitFolderAndSettingItsModesNeedTheOwner) {
  EXPECT_EQ(shown(controls("refresh")), "connected -");
  expect_refused_without_the_owner("connect " + repo_.root().string());
  EXPECT_EQ(count_of(controls("refresh"), "repositories"), 0);

  const std::string grant = connect(repo_.root());
  ASSERT_FALSE(grant.empty());
  const Value listed = controls("refresh");
  const Value* connected = find_record(listed, "repositories", "grant_id", grant);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(text_or(connected->find("state"), ""), "active");
  EXPECT_EQ(text_or(connected->find("root"), ""), fs::canonical(repo_.root()).string());

  const std::string change = "modes " + grant + " t10=ask_each_time t11=disabled";
  expect_refused_without_the_owner(change);
  const Value refreshed = controls("refresh");
  const Value* before = find_record(refreshed, "repositories", "grant_id", grant);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(member_json(*before, "modes"), member_json(*connected, "modes"));

  const Value changed = controls(change);
  EXPECT_EQ(shown(changed), "connected " + kAccepted);
  const Value* after = find_record(changed, "repositories", "grant_id", grant);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(text_or(after->find("modes")->find("t10"), ""), "ask_each_time");
  EXPECT_EQ(text_or(after->find("modes")->find("t11"), ""), "disabled");
  EXPECT_EQ(text_or(after->find("modes")->find("t8"), ""),
            text_or(connected->find("modes")->find("t8"), "?"));
}

// A diff_apply waiting for the owner, asked for by the MCP session: a review of the change
// (t9), then the apply of that review (t10, mode ask_each_time). The action's id.
std::string pending_apply(McpSession& mcp, const fs::path& root, const std::string& content) {
  const Value review = McpSession::reply_of(
      mcp.call("t9", Value(Object{{"file_path", Value((root / "a.txt").string())},
                                  {"description", Value("edit a.txt")},
                                  {"proposed_content", Value(content)},
                                  {"repository_root", Value(root.string())}})));
  const Value* result = review.is_object() ? review.find("receipt") : nullptr;
  result = result ? result->find("payload") : nullptr;
  result = result ? result->find("result") : nullptr;
  const std::string review_id = result ? text_or(result->find("review_id"), "") : "";
  if (review_id.empty()) {
    ADD_FAILURE() << "no review: " << kibo::json::write(review);
    return "";
  }
  const Value apply = McpSession::reply_of(
      mcp.call("t10", Value(Object{{"review_id", Value(review_id)},
                                   {"file_path", Value((root / "a.txt").string())},
                                   {"patch", *result->find("unified_diff")},
                                   {"repository_root", Value(root.string())}})));
  EXPECT_EQ(text_or(apply.find("state"), ""), "awaiting_owner") << kibo::json::write(apply);
  return text_or(apply.find("action_id"), "");
}

// The owner's decisions on a pending apply. Approving asks for the owner: after a wrong
// password and a cancelled prompt the action still waits and the file is untouched. Declining
// and cancelling ask for nobody (a wrong password typed changes nothing). An approved apply
// runs once, its receipt in the owner state; the MCP session reads the end state of its own
// action, and a second decision is refused by the runner with its own text.
TEST_F(RunnerControlsTest, TheOwnerDecidesOnAPendingApply) {
  const std::string grant = connect_asking_for_each_apply();
  ASSERT_FALSE(grant.empty());
  McpSession mcp(*runner_);
  ASSERT_TRUE(mcp.ready());
  const fs::path file = repo_.root() / "a.txt";

  struct Case {
    std::string decision;  // the driver's command
    bool asks_owner;
    std::string state;     // the action's state afterwards, in the owner state and over MCP
    bool applied;
    std::string again;     // the runner's refusal of an approval afterwards
    std::string mcp_error; // the status result's isError
  };
  const std::vector<Case> cases = {
      {"decline", false, "declined", false, "action was already settled by the first valid decision", "true"},
      {"cancel", false, "cancelled", false, "action is no longer pending under this grant epoch", "false"},
      {"approve", true, "succeeded", true, "action was already settled by the first valid decision", "false"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision);
    const std::string content = "edit " + std::to_string(++n) + "\n";
    const std::string before = read_text(file);
    const std::string action = pending_apply(mcp, repo_.root(), content);
    ASSERT_FALSE(action.empty());
    const Value waiting = controls("refresh");
    const Value* listed = find_record(waiting, "actions", "action_id", action);
    ASSERT_NE(listed, nullptr) << kibo::json::write(waiting);
    EXPECT_EQ(text_or(listed->find("state"), ""), "awaiting_owner");
    EXPECT_EQ(text_or(listed->find("tool"), ""), "t10");

    if (c.asks_owner) {
      expect_refused_without_the_owner(c.decision + " " + action);
      const Value still = controls("refresh");
      EXPECT_EQ(action_state(still, action), "awaiting_owner");
      EXPECT_EQ(read_text(file), before);
    } else {
      runner_->type_password(std::string("wrong-horse"));
    }

    EXPECT_EQ(shown(controls(c.decision + " " + action)), "connected " + kAccepted);
    runner_->type_password(std::string(kOwnerPassword));
    const Value after = settled(action);
    const Value* ended = find_record(after, "actions", "action_id", action);
    ASSERT_NE(ended, nullptr) << kibo::json::write(after);
    EXPECT_EQ(text_or(ended->find("state"), ""), c.state);
    EXPECT_EQ(read_text(file), c.applied ? content : before);
    ASSERT_NE(ended->find("receipt"), nullptr);
    EXPECT_EQ(ended->find("receipt")->is_object(), c.applied) << kibo::json::write(*ended);
    if (c.applied) {
      const Value* payload = ended->find("receipt")->find("payload");
      const Value* evidence = payload ? payload->find("effect_evidence") : nullptr;
      ASSERT_NE(evidence, nullptr) << kibo::json::write(*ended);
      EXPECT_EQ(text_or(payload->find("action_id"), ""), action);
      EXPECT_EQ(member_json(*evidence, "mutated"), "true") << kibo::json::write(*evidence);
      EXPECT_EQ(text_or(evidence->find("path"), ""), "a.txt");
    }
    const Value status_result =
        mcp.call("repository_action_status", Value(Object{{"action_id", Value(action)}}));
    const Value status = McpSession::reply_of(status_result);
    EXPECT_EQ(text_or(status.find("state"), ""), c.state) << kibo::json::write(status);
    EXPECT_EQ(member_json(status_result, "isError"), c.mcp_error);

    // A second decision is refused: the action ran (or ended) once.
    EXPECT_EQ(shown(controls("approve " + action)), "connected " + c.again);
    const Value later = controls("refresh");
    EXPECT_EQ(action_state(later, action), c.state);
    EXPECT_EQ(read_text(file), c.applied ? content : before);
  }
}

// Three applies at the diff bound wait for the owner beside an older small one: the window
// lists all four, each without its patch. Approving the newest reads it whole first, and the
// approval the runner accepts carries the digest of that whole action; the apply then runs.
TEST_F(RunnerControlsTest, LargeWaitingAppliesLeaveEveryWaitingActionListed) {
  const std::string grant = connect_asking_for_each_apply();
  ASSERT_FALSE(grant.empty());
  McpSession mcp(*runner_);
  ASSERT_TRUE(mcp.ready());
  std::vector<std::string> waiting = {pending_apply(mcp, repo_.root(), "small\n")};
  std::string newest;
  for (char c : {'x', 'y', 'z'}) {
    std::string content;
    for (int line = 0; line < 60; ++line) content += std::string(1000, c) + "\n";
    waiting.push_back(pending_apply(mcp, repo_.root(), content));
    newest = content;
  }
  for (const std::string& id : waiting) ASSERT_FALSE(id.empty());

  const Value listed = controls("refresh");
  for (const std::string& id : waiting) {
    const Value* shown_action = find_record(listed, "actions", "action_id", id);
    ASSERT_NE(shown_action, nullptr) << id << "\n" << kibo::json::write(listed).substr(0, 2000);
    EXPECT_EQ(text_or(shown_action->find("state"), ""), "awaiting_owner");
    EXPECT_EQ(member_json(*shown_action, "texts_left_out"), "true");
  }
  EXPECT_EQ(member_json(listed, "older_actions"), "null");
  const Value* big = find_record(listed, "actions", "action_id", waiting.back());
  const std::string listed_hash = text_or(big->find("action_hash"), "");
  ASSERT_FALSE(listed_hash.empty());

  const Value approved = controls("approve " + waiting.back());
  EXPECT_EQ(shown(approved), "connected " + kAccepted);
  const Value* review = approved.find("review");
  ASSERT_TRUE(review != nullptr && review->is_object()) << kibo::json::write(approved).substr(0, 2000);
  EXPECT_EQ(text_or(review->find("action_id"), ""), waiting.back());
  EXPECT_EQ(text_or(review->find("action_hash"), ""), listed_hash);
  const Value* patch = review->find("normalized_arguments")->find("patch");
  ASSERT_TRUE(patch != nullptr && patch->is_string());
  EXPECT_GT(patch->as_string().size(), newest.size());
  EXPECT_NE(patch->as_string().find(newest.substr(0, 1000)), std::string::npos);

  const Value after = settled(waiting.back());
  EXPECT_EQ(action_state(after, waiting.back()), "succeeded");
  EXPECT_EQ(read_text(repo_.root() / "a.txt"), newest);
  for (size_t i = 0; i + 1 < waiting.size(); ++i) {
    EXPECT_EQ(action_state(after, waiting[i]), "awaiting_owner") << i;
  }
}

// Two Controls windows of the owner approve the same apply at once: the runner takes one
// decision, refuses the other with its text, and the change is applied once.
TEST_F(RunnerControlsTest, TwoWindowsApprovingAtOnceRunTheApplyOnce) {
  const std::string grant = connect_asking_for_each_apply();
  ASSERT_FALSE(grant.empty());
  McpSession mcp(*runner_);
  ASSERT_TRUE(mcp.ready());
  const std::string action = pending_apply(mcp, repo_.root(), "two\n");
  ASSERT_FALSE(action.empty());

  std::unique_ptr<LineChild> other = runner_->start_another_driver();
  ASSERT_TRUE(RunnerControls::send(*other, "password " + std::string(kOwnerPassword)));
  ASSERT_TRUE(RunnerControls::send(*other, "refresh"));
  EXPECT_EQ(shown(RunnerControls::answer(*other)), "connected -");
  EXPECT_EQ(shown(controls("refresh")), "connected " + kAccepted);  // the notice of the modes

  ASSERT_TRUE(RunnerControls::send(*other, "approve " + action));
  const std::vector<std::string> outcomes = {shown(controls("approve " + action)),
                                             shown(RunnerControls::answer(*other))};
  const std::string settled_once =
      "connected action was already settled by the first valid decision";
  EXPECT_TRUE((outcomes == std::vector<std::string>{"connected " + kAccepted, settled_once}) ||
              (outcomes == std::vector<std::string>{settled_once, "connected " + kAccepted}))
      << outcomes[0] << "\n" << outcomes[1];
  const Value after = settled(action);
  EXPECT_EQ(action_state(after, action), "succeeded");
  EXPECT_EQ(read_text(repo_.root() / "a.txt"), "two\n");
  int applies = 0;
  for (const Value& a : after.find("actions")->as_array()) applies += text_or(a.find("tool"), "") == "t10";
  EXPECT_EQ(applies, 1);
}

// Revoking the grant asks for the owner; once revoked, the waiting apply can no longer be
// approved and the MCP session's repository tools are refused for that folder.
TEST_F(RunnerControlsTest, RevokingTheGrantNeedsTheOwnerAndEndsItsTools) {
  const std::string grant = connect_asking_for_each_apply();
  ASSERT_FALSE(grant.empty());
  McpSession mcp(*runner_);
  ASSERT_TRUE(mcp.ready());
  const std::string action = pending_apply(mcp, repo_.root(), "two\n");
  ASSERT_FALSE(action.empty());

  expect_refused_without_the_owner("revoke " + grant);
  const Value kept = controls("refresh");
  EXPECT_EQ(state_of(kept, "repositories", "grant_id", grant), "active");

  EXPECT_EQ(shown(controls("revoke " + grant)), "connected " + kAccepted);
  const Value revoked = controls("refresh");
  const Value* record = find_record(revoked, "repositories", "grant_id", grant);
  ASSERT_NE(record, nullptr) << kibo::json::write(revoked);
  EXPECT_EQ(text_or(record->find("state"), ""), "revoked");
  for (const char* tool : {"t8", "t9", "t10", "t11"}) {
    EXPECT_EQ(text_or(record->find("modes")->find(tool), ""), "disabled") << tool;
  }
  EXPECT_EQ(action_state(revoked, action), "revoked");

  const std::string inactive = "repository grant is inactive or expired";
  EXPECT_EQ(shown(controls("approve " + action)), "connected " + inactive);
  EXPECT_EQ(read_text(repo_.root() / "a.txt"), "one\n");
  const Value review = mcp.call("t9", Value(Object{{"file_path", Value((repo_.root() / "a.txt").string())},
                                                   {"description", Value("edit a.txt")},
                                                   {"proposed_content", Value("three\n")},
                                                   {"repository_root", Value(repo_.root().string())}}));
  EXPECT_EQ(member_json(review, "isError"), "true");
  const Value refusal = McpSession::reply_of(review);
  EXPECT_EQ(text_or(&refusal, ""), inactive);
}

// A revoked grant comes back only through reauthorization of the same folder, with the owner:
// another folder is refused, a wrong password or a cancelled prompt leaves it revoked, and the
// reauthorized grant keeps every tool disabled until its modes are edited.
TEST_F(RunnerControlsTest, AReauthorizedGrantComesBackWithItsToolsDisabled) {
  EXPECT_EQ(shown(controls("refresh")), "connected -");
  const std::string grant = connect(repo_.root());
  ASSERT_FALSE(grant.empty());
  EXPECT_EQ(shown(controls("revoke " + grant)), "connected " + kAccepted);
  EXPECT_EQ(state_of(controls("refresh"), "repositories", "grant_id", grant), "revoked");

  kibo::test::GitRepository other({{"b.txt", "other\n"}});
  EXPECT_EQ(shown(controls("reauthorize " + grant + " " + other.root().string())),
            "connected The selected folder is not the repository being reauthorized.");
  const std::string again = "reauthorize " + grant + " " + repo_.root().string();
  expect_refused_without_the_owner(again);
  const Value still = controls("refresh");
  EXPECT_EQ(state_of(still, "repositories", "grant_id", grant), "revoked");
  EXPECT_EQ(count_of(still, "repositories"), 1);

  EXPECT_EQ(shown(controls(again)),
            "connected Reauthorized. Tools stay disabled until you edit permissions.");
  const Value back = controls("refresh");
  const Value* record = find_record(back, "repositories", "grant_id", grant);
  ASSERT_NE(record, nullptr) << kibo::json::write(back);
  EXPECT_EQ(text_or(record->find("state"), ""), "active");
  for (const char* tool : {"t8", "t9", "t10", "t11"}) {
    EXPECT_EQ(text_or(record->find("modes")->find(tool), ""), "disabled") << tool;
  }
  EXPECT_EQ(shown(controls("modes " + grant + " t8=allow_in_repository")), "connected " + kAccepted);
  const Value edited = controls("refresh");
  const Value* changed = find_record(edited, "repositories", "grant_id", grant);
  ASSERT_NE(changed, nullptr) << kibo::json::write(edited);
  EXPECT_EQ(text_or(changed->find("modes")->find("t8"), ""), "allow_in_repository");
}

// The owner's grant and a waiting apply outlive the runner: while it is stopped the window
// shows the client's text and, disconnected, starts nothing; once the runner runs again the
// state is back and the approval runs the apply.
TEST_F(RunnerControlsTest, GrantsAndWaitingAppliesOutliveARunnerRestart) {
  const std::string grant = connect_asking_for_each_apply();
  ASSERT_FALSE(grant.empty());
  std::string action;
  {
    McpSession mcp(*runner_);
    ASSERT_TRUE(mcp.ready());
    action = pending_apply(mcp, repo_.root(), "two\n");
  }
  ASSERT_FALSE(action.empty());

  runner_->stop_runner();
  const std::string unavailable =
      "disconnected Vorn's private owner service is unavailable. Open the current Quillmar Tallox "
      "for Mac installer or refresh after the runner starts.";
  EXPECT_EQ(shown(controls("refresh")), unavailable);
  // A disconnected window starts nothing: no prompt, no call, no alert.
  const Value idle = controls("approve " + action);
  EXPECT_EQ(member_json(idle, "connected"), "false");
  EXPECT_EQ(member_json(idle, "error"), "null");
  EXPECT_EQ(read_text(repo_.root() / "a.txt"), "one\n");

  ASSERT_TRUE(runner_->restart_runner());
  const Value back = controls("refresh");
  EXPECT_EQ(shown(back).substr(0, 10), "connected ");
  const Value* record = find_record(back, "repositories", "grant_id", grant);
  ASSERT_NE(record, nullptr) << kibo::json::write(back);
  EXPECT_EQ(text_or(record->find("modes")->find("t10"), ""), "ask_each_time");
  EXPECT_EQ(action_state(back, action), "awaiting_owner");
  EXPECT_EQ(shown(controls("approve " + action)), "connected " + kAccepted);
  EXPECT_EQ(action_state(settled(action), action), "succeeded");
  EXPECT_EQ(read_text(repo_.root() / "a.txt"), "two\n");
}

// Unlinking the phone asks for the owner; the runner writes a Revoke signed by this Mac that
// the phone accepts, and the pair leaves the owner state.
TEST_F(RunnerControlsTest, UnlinkingThePhoneWritesARevokeThePhoneAccepts) {
  const Value linked = controls("refresh");
  ASSERT_NE(find_record(linked, "devices", "pair_id", phone_->pair_id), nullptr) << kibo::json::write(linked);
  kibo::test::TestContext reader("kibo-controls-e2e-reader");
  kibo::link::IcloudRecordStore store(icloud_devices(runner_->home()), reader.context());

  expect_refused_without_the_owner("unlink " + phone_->pair_id);
  EXPECT_NE(find_record(controls("refresh"), "devices", "pair_id", phone_->pair_id), nullptr);
  auto none = store.read(kibo::link::RecordKind::Revocations, phone_->pair_id);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  EXPECT_EQ(shown(controls("unlink " + phone_->pair_id)), "connected " + kAccepted);
  const Value after = controls("refresh");
  EXPECT_EQ(find_record(after, "devices", "pair_id", phone_->pair_id), nullptr) << kibo::json::write(after);

  auto bytes = store.read(kibo::link::RecordKind::Revocations, phone_->pair_id);
  ASSERT_TRUE(bytes.ok() && bytes->has_value());
  auto revoke = kibo::link::read_revoke(**bytes);
  ASSERT_TRUE(revoke.ok()) << revoke.error();
  EXPECT_EQ(revoke->pair_id, phone_->pair_id);
  EXPECT_EQ(revoke->author_device_id, phone_->mac_device_id);
  EXPECT_EQ(revoke->reason, "unlinked by owner in Vorn Controls");
  const Value verdict = kibo::link::testing::run_phone_one(
      Value(Object{{"op", Value("verify")},
                   {"record", Value("revoke")},
                   {"json", Value(**bytes)},
                   {"sign_pub", Value(phone_->mac_sign_pub)}}));
  EXPECT_EQ(member_json(verdict, "ok"), "true") << kibo::json::write(verdict);
}

// The link QR code without a linked phone: with the iCloud container the driver's image reads
// back (zbarimg) as the Mac's device card the runner published, a card the phone accepts;
// without the container the runner's own text is shown.
TEST(RunnerControlsLinkQr, TheCodeReadsBackAsThisMacsCard) {
  struct Row {
    bool container;
    std::string error;
  };
  const std::vector<Row> rows = {
      {true, ""},
      {false, "iCloud Drive isn't ready for Vorn on this Mac. Sign in to iCloud with the same Apple "
               "Account as your iPhone, turn on iCloud Drive, open Vorn on the iPhone once, then try again."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.container ? "container" : "no container");
    RunnerControlsOptions options;
    if (row.container) options.prepare_home = make_icloud_container;
    RunnerControls runner(options);
    ASSERT_TRUE(runner.ready());
    EXPECT_EQ(shown(runner.controls("refresh")), "connected -");
    const Value shown_qr = runner.controls("link-qr");
    if (!row.container) {
      EXPECT_EQ(text_or(shown_qr.find("error"), ""), row.error);
      EXPECT_EQ(member_json(shown_qr, "qr"), "null");
      continue;
    }
    const std::string qr = text_or(shown_qr.find("qr"), "");
    ASSERT_FALSE(qr.empty()) << kibo::json::write(shown_qr);
    EXPECT_EQ(shown(shown_qr), "connected Scan this Mac's link QR in Vorn. Showing the QR does not "
                               "complete or replace a pairing.");
    std::string card;
    const fs::path cards = icloud_devices(runner.home()) / "devices";
    for (const auto& e : fs::directory_iterator(cards)) {
      const std::string text = read_text(e.path());
      if (text.find("\"kind\":\"mac\"") != std::string::npos) card = text;
    }
    EXPECT_EQ(qr, card);
    const Value verdict = kibo::link::testing::run_phone_one(
        Value(Object{{"op", Value("verify")}, {"record", Value("device_card")}, {"json", Value(qr)}}));
    EXPECT_EQ(member_json(verdict, "ok"), "true") << kibo::json::write(verdict);
  }
}

// Without a user to authenticate, nothing that needs the owner happens: connecting a folder
// is refused with the authenticator's text, while the owner state still loads.
TEST(RunnerControlsWithoutAUser, NothingNeedingTheOwnerHappens) {
  RunnerControlsOptions options = linking_options();
  options.driver_without_user = true;
  RunnerControls runner(options);
  ASSERT_TRUE(runner.ready());
  ASSERT_TRUE(runner.link_phone({"t8", "t9", "t10", "t11"}));
  kibo::test::GitRepository repo({{"a.txt", "one\n"}});
  EXPECT_EQ(shown(runner.controls("refresh")), "connected -");
  runner.type_password(std::string(kOwnerPassword));
  EXPECT_EQ(shown(runner.controls("connect " + repo.root().string())),
            "connected Mac owner authentication is unavailable.");
  const Value after = runner.controls("refresh");
  EXPECT_EQ(shown(after), "connected -");
  EXPECT_EQ(count_of(after, "repositories"), 0);
}

// The two peer checks on the real programs: a runner refuses a Controls that is not the
// installed `vorn-controls`, and the driver refuses a runner that is not the program it expects
// (here the driver itself); each shows its text and stays disconnected.
TEST(RunnerControlsPeers, EachSideRefusesAnotherProgram) {
  struct Row {
    std::string name;
    bool driver_installed;
    std::optional<fs::path> expected_runner;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"controls not installed", false, std::nullopt,
       "disconnected this action requires the signed Vorn Controls owner app. This Vorn Controls "
       "is not installed: install it as root with \"cmake --install <build folder>\" and open "
       "the installed one."},
      {"another runner expected", true, fs::path(KIBO_CONTROLS_DRIVER_PROGRAM),
       "disconnected This owner service is not the signed Quillmar Tallox for Mac runner. Install "
       "the current signed Vorn package."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunnerControlsOptions options;
    options.driver_installed = row.driver_installed;
    options.driver_expects_runner = row.expected_runner;
    RunnerControls runner(options);
    ASSERT_TRUE(runner.ready());
    EXPECT_EQ(shown(runner.controls("refresh")), row.shown);
  }
}

}  // namespace
}  // namespace runner_controls_tests

// The authority fixture with what executions need: a grant over the test repository, actions
// prepared by one caller, owner approvals, durable reviews made by real diff_gen runs, and test
// runs under the real bubblewrap started through a wrapper that notes every start in a marker
// file (each line one sandbox started).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/tool_paths.h"
#include "runner/authority/decisions.h"
#include "runner/authority/execute.h"
#include "runner/authority/prepare.h"
#include "tests/repository_authority/authority_fixture.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kibo::test {

inline const runner::AuthorityCaller kExecCaller{"mcp-501-812", 501, 812};
inline const runner::AuthorityCaller kOtherCaller{"mcp-501-813", 501, 813};
inline const core::OwnerPrincipal kMacOwner{"mac_owner", "local-owner-uid-501", "", 0};

inline json::Value object(json::Object o) { return json::Value(std::move(o)); }

class ExecuteFixture : public AuthorityFixture {
 protected:
  void SetUp() override {
    store_ = open_store();
    ASSERT_TRUE(store_ != nullptr);
    grant_ = make_grant(repo_.root());
    store_grant(*store_, grant_);
    const std::filesystem::path wrapper = tools_.path() / "bwrap-counting";
    write_file(wrapper, "#!/bin/sh\necho started >> '" + marker().string() + "'\nexec '" +
                            platform::ToolPaths{}.path(platform::Tool::Bwrap).string() +
                            "' \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    core::SandboxSetting sandbox;
    sandbox.processes = &process_runner();
    sandbox.clock = clock_.get();
    sandbox.sandbox_tool = wrapper.string();
    const char* path = std::getenv("PATH");
    sandbox.path_variable = path != nullptr ? path : "/usr/bin:/bin";
    sandbox.temp_dir = tools_.path().string();
    execution_.sandbox = sandbox;
  }

  std::filesystem::path marker() const { return tools_.path() / "sandbox-starts"; }
  // How many sandboxes were started.
  size_t sandbox_starts() const {
    if (!std::filesystem::exists(marker())) return 0;
    const std::string text = read_file(marker());
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  core::RepositoryAction prepare(core::RepoTool tool, const json::Value& args, std::string_view key,
                                 const runner::AuthorityCaller& caller = kExecCaller) {
    auto action = runner::prepare_repository_action(*store_, repo_.root().string(), tool, args,
                                                    caller, caller.caller_key, key);
    EXPECT_TRUE(action.ok()) << (action.ok() ? "" : action.error());
    return action.ok() ? *action : core::RepositoryAction{};
  }

  std::string prepare_error(core::RepoTool tool, const json::Value& args, std::string_view key,
                            const runner::AuthorityCaller& caller) {
    auto action = runner::prepare_repository_action(*store_, repo_.root().string(), tool, args,
                                                    caller, caller.caller_key, key);
    return action.ok() ? "prepared" : action.error();
  }

  void approve(const core::RepositoryAction& action) {
    const std::string n = action.action_id.substr(0, 8);
    auto decided = runner::record_owner_decision(*store_, action.action_id, "approve",
                                                 "decision-" + n, "nonce-" + n, action.action_hash,
                                                 kMacOwner, store_->now() + 90);
    ASSERT_TRUE(decided.ok()) << decided.error();
  }

  // A read of a.txt, ready at once under the grant.
  core::RepositoryAction read_action(std::string_view key) {
    return prepare(core::RepoTool::RepoRead, object({{"path", "a.txt"}}), key);
  }

  // Runs a review of `file` to `content` through its own claim (so it becomes durable) and
  // prepares the apply of it, approved by the owner.
  core::RepositoryAction approved_apply(const std::string& file, const std::string& content,
                                        const std::string& key) {
    core::RepositoryAction apply = waiting_apply(file, content, key);
    approve(apply);
    return apply;
  }

  // The same apply before the owner's decision.
  core::RepositoryAction waiting_apply(const std::string& file, const std::string& content,
                                       const std::string& key) {
    const core::RepositoryAction review = prepare(
        core::RepoTool::DiffGen,
        object({{"file_path", file}, {"description", "edit"}, {"proposed_content", content}}),
        "review-" + key);
    auto reviewed = runner::claim_and_execute_action(store_, review.action_id, execution_);
    EXPECT_TRUE(reviewed.ok()) << (reviewed.ok() ? "" : reviewed.error());
    const json::Value& n = review.normalized_arguments;
    core::RepositoryAction apply = prepare(
        core::RepoTool::DiffApply,
        object({{"review_id", *n.find("review_id")}, {"file_path", *n.find("file_path")},
                {"patch", *n.find("patch")}}),
        key);
    return apply;
  }

  // A python_unittest action whose one test runs `body` (Python, indented 8), approved.
  core::RepositoryAction approved_test_run(const std::string& body, const std::string& key) {
    write_file(repo_.root() / "tests/test_case.py",
               "import unittest\n\nclass Case(unittest.TestCase):\n    def test_it(self):\n" +
                   body + "\n");
    core::RepositoryAction run =
        prepare(core::RepoTool::TestRun, object({{"plan_id", "python_unittest"}}), key);
    approve(run);
    return run;
  }

  // Runs statements on the file through a connection of this process (texts with double quotes
  // that the sqlite3 command line cannot take).
  void sql(const std::string& statements) {
    auto db = sqlite::Database::open(db_path());
    ASSERT_TRUE(db.ok());
    auto done = db->execute(statements);
    ASSERT_TRUE(done.ok()) << done.error().message;
  }

  std::string state_of(const std::string& action_id) {
    return cli("SELECT state FROM prepared_actions WHERE id='" + action_id + "'");
  }
  std::string claim_state_of(const std::string& action_id) {
    return cli("SELECT state FROM execution_claims WHERE action_id='" + action_id + "'");
  }
  size_t receipts_of(const std::string& action_id) {
    return std::stoul(cli("SELECT count(*) FROM action_receipts WHERE action_id='" + action_id + "'"));
  }
  // The stored receipt envelope (null when none).
  json::Value receipt_of(const std::string& action_id) {
    const std::string text =
        cli("SELECT body FROM action_receipts WHERE action_id='" + action_id + "'");
    if (text.empty()) return json::Value();
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : json::Value();
  }

  std::shared_ptr<runner::AuthorityStore> store_;
  core::RepositoryGrant grant_;
  TempDir tools_{"kibo-execute-tools"};
  runner::ActionExecution execution_;
};

}  // namespace kibo::test

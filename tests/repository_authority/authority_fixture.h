// A repository authority over a real SQLite file in a temporary configuration folder, signing
// with the runner's real receipt key, a real git repository granted to it, accepted links the
// test lists itself and a manual clock; the sqlite3 command reads and tampers the file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/repository_authority/grant.h"
#include "core/repository_authority/link_checks.h"
#include "runner/authority/authority_services.h"
#include "runner/authority/repository_authority_store.h"
#include "tests/support/git_repository.h"
#include "tests/support/processes.h"
#include "tests/support/test_context.h"

namespace kibo::test {

inline constexpr int64_t kStart = 1'700'000'000;

// What the sqlite3 command prints for the statements, standard error included.
inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  return command_output("sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1");
}

class AuthorityFixture : public ::testing::Test {
 protected:
  AuthorityFixture()
      : clock_(std::make_shared<time::ManualClock>(time::Timestamp{kStart, 0})),
        links_(std::make_shared<std::vector<core::AcceptedPair>>(std::vector<core::AcceptedPair>{
            {"pair-1", "phone-1", "mac-1", {"t1", "t8", "t9", "t10", "t11"}, 3}})),
        repo_({{"a.txt", "one\n"}}) {
    std::filesystem::create_directories(context_.config_dir());
    std::filesystem::permissions(context_.config_dir(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    auto links = links_;
    services_ = runner::runner_authority_services(
        context_, [links]() -> Result<std::vector<core::AcceptedPair>> { return *links; });
  }

  std::filesystem::path db_path() const {
    return context_.config_dir() / "repository-authority.sqlite3";
  }

  std::shared_ptr<runner::AuthorityStore> open_store() {
    auto store = runner::authority_store_open(db_path(), services_, {.clock = clock_});
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error());
    return store.ok() ? *store : nullptr;
  }

  // A grant of the test repository: t8 and t9 run at once, t10 and t11 ask.
  core::RepositoryGrant make_grant(const std::filesystem::path& root) {
    auto instance = core::repository_instance_for_root(root.string());
    EXPECT_TRUE(instance.ok()) << (instance.ok() ? "" : instance.error());
    core::RepositoryGrant g;
    g.grant_id = "5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f";
    g.runner_identity = "mac-1";
    g.instance = instance.ok() ? *instance : core::RepositoryInstance{};
    g.principal = {"mac_owner", "local-owner-uid-501", "", 0};
    g.pairing_id = "pair-1";
    g.pair_generation = 3;
    g.tool_modes = {{core::RepoTool::RepoRead, core::ToolMode::AllowInRepository},
                    {core::RepoTool::DiffGen, core::ToolMode::AllowInRepository},
                    {core::RepoTool::DiffApply, core::ToolMode::AskEachTime},
                    {core::RepoTool::TestRun, core::ToolMode::AskEachTime}};
    g.allowed_test_plans = {"python_unittest"};
    g.expires_at = static_cast<uint64_t>(kStart) + 86'400;
    return g;
  }

  // Signs and stores the grant as the owner methods would.
  void store_grant(runner::AuthorityStore& store, core::RepositoryGrant grant) {
    auto signed_grant = runner::sign_repository_grant(*services_, std::move(grant));
    ASSERT_TRUE(signed_grant.ok()) << signed_grant.error();
    auto guard = runner::authority_lock(store);
    ASSERT_TRUE(guard.ok());
    auto stored = guard->db().run(
        "INSERT OR REPLACE INTO repository_grants(id,root,body) VALUES(?,?,?)",
        {std::string_view(signed_grant->grant_id),
         std::string_view(signed_grant->instance.canonical_root),
         std::string_view(core::write_grant_json(*signed_grant))});
    ASSERT_TRUE(stored.ok()) << stored.error().message;
  }

  std::string cli(const std::string& sql) const { return sqlite_cli(db_path(), sql); }

  TestContext context_{"kibo-authority"};
  std::shared_ptr<time::ManualClock> clock_;
  std::shared_ptr<std::vector<core::AcceptedPair>> links_;
  std::shared_ptr<const runner::AuthorityServices> services_;
  GitRepository repo_;
};

}  // namespace kibo::test

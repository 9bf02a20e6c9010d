// The Mac owner's repository methods against a real store, real git folders and the runner's
// real receipt key: connecting and reauthorizing folders, modes and revocation with the
// withdrawal of waiting actions, the state view (with damaged rows left out), decisions that
// start the real at-most-once execution, and the owner's cancellation of any caller's action.
#include "runner/authority/owner_methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "core/repo_tools/dispatch.h"
#include "runner/authority/decisions.h"
#include "tests/repository_authority/execute_fixture.h"
#include "tests/support/owner_socket_support.h"
#include "tests/support/git_repository.h"
#include "tests/support/stderr_capture.h"
#include "tests/repository_authority/refusing_action_runner.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using core::RepoTool;
using core::ToolMode;
using test::object;

// Uid handed to the handler as the calling peer. It ends up in the grant's principal: with 501 the
// device id of a new grant reads local-owner-uid-501, which the first test checks literally.
constexpr uint32_t kMethodsUid = 501;
// Request id used when a test does not pass its own. For decide_action the request id is stored as
// the decision id, so tests that make several decisions give each one a separate id instead of
// sharing this default.
constexpr std::string_view kMethodsRequestId = "5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f";

json::Value text_list(const std::vector<std::string>& texts) {
  json::Array a;
  for (const auto& t : texts) a.push_back(json::Value(t));
  return json::Value(std::move(a));
}

// Folds a result into one comparable text. Success becomes "ok", so a call that wrongly succeeds
// shows up as a plain mismatch against the expected error, and a test that accepts whatever error
// comes can just compare against "ok".
std::string method_error_of(const Result<json::Value>& r) { return r.ok() ? "ok" : r.error(); }

// Runs git clone of `source` into `target`, replacing the folder there. The old folder is kept
// aside so that the new one cannot reuse its inode.
void reclone(const fs::path& source, const fs::path& target) {
  // Works once per target: the .old folder stays behind with its files, and a second rename onto
  // that non-empty folder would throw.
  fs::rename(target, target.string() + ".old");
  // The clone runs in the parent folder and names the target by its last path component, so the
  // new repository lands at the same path as the old one while being another filesystem instance.
  test::run_git(target.parent_path(), {"clone", "-q", source.string(), target.filename().string()});
}

// The owner methods over the fixture's store; approvals start workers through `execution_`.
class OwnerMethodsBase {
 protected:
  // Builds the four-member request that the socket would deliver and hands it straight to the
  // handler, so neither framing nor peer routing takes part. The settings are rebuilt for each
  // call, which is why a test may replace owner_execution_ halfway and have the next call use the
  // new runner.
  Result<json::Value> call(const std::shared_ptr<AuthorityStore>& store, std::string_view method,
                           json::Value payload, std::string_view id = kMethodsRequestId) {
    const OwnerMethodSettings settings{.authority = store, .execution = owner_execution_};
    const json::Value request = object({{"schema", "vorn.owner_ipc/1"},
                                        {"id", json::Value(id)},
                                        {"method", json::Value(method)},
                                        {"payload", std::move(payload)}});
    return handle_owner_method(request, kMethodsUid, settings);
  }

  // Default for tests that do not execute anything. An approval still answers with success under
  // it, which EveryChangeWithdrawsWaitingActions needs in order to get an approved action that has
  // not started. Tests that want real execution assign another runner before their first decision.
  ActionRunner owner_execution_ = test::refusing_action_runner();
};

// One store per test, reached through the public owner methods, with direct database reads and
// edits beside them for checking and for damage. A test that deletes the database file must first
// reset store_ and then open it again.
class OwnerMethodsTest : public test::AuthorityFixture, public OwnerMethodsBase {
 protected:
  // Opened here and not in a constructor because a fatal gtest assertion needs a function
  // returning void; when the store cannot be opened the test body is then skipped instead of
  // running on a null pointer.
  void SetUp() override {
    store_ = open_store();
    ASSERT_TRUE(store_ != nullptr);
  }

  Result<json::Value> owner(std::string_view method, json::Value payload) {
    return call(store_, method, std::move(payload));
  }
  // Connects the folder with the payload's other members; the grant's JSON value.
  json::Value connect(const fs::path& root, json::Object extra = {}) {
    // The root is set after the caller's members are in place, so extra needs to carry just what a
    // test wants besides the folder, such as modes or allowed_test_plans.
    extra.set("root", json::Value(root.string()));
    auto grant = owner("grant_repository", json::Value(std::move(extra)));
    // A non-fatal check, since a function that returns a value cannot use a fatal one. On failure
    // the caller receives a null JSON value.
    EXPECT_TRUE(grant.ok()) << method_error_of(grant);
    return grant.ok() ? *grant : json::Value();
  }
  // Reads the setting through the database and not through the state view. The printed row ends
  // with a line feed, so comparisons append "\n" to the grant id.
  std::string active_grant() { return cli("SELECT value FROM authority_settings WHERE key='active_grant'"); }
  // Dumps ids and whole bodies in id order. Two equal dumps therefore mean that no grant was
  // added, removed or rewritten, not even with a new signature or epoch.
  std::string grants_table() { return cli("SELECT id||' '||body FROM repository_grants ORDER BY id"); }
  // Changes what the first device link grants, in the list the open store consults. The next owner
  // call sees it without reopening the store; a link must be present, so this cannot follow
  // links_->clear().
  void set_capabilities(std::vector<std::string> capabilities) {
    (*links_)[0].capabilities = std::move(capabilities);
  }
  // The grant stored for the id, as loaded (signature verified).
  core::RepositoryGrant stored(const std::string& grant_id) {
    // The lock is held by this local until the function returns, which covers the load and its
    // signature check. The grant comes back as a copy that may be used after the lock is gone.
    auto guard = authority_lock(*store_);
    EXPECT_TRUE(guard.ok());
    auto grant = load_repository_grant(*guard, grant_id);
    EXPECT_TRUE(grant.ok()) << (grant.ok() ? "" : grant.error().message());
    return grant.ok() ? *grant : core::RepositoryGrant{};
  }

  std::shared_ptr<AuthorityStore> store_;
  // A second repository with different content. It serves as another folder to connect and as the
  // source that reclone puts in place of a connected folder.
  test::GitRepository other_{{{"b.txt", "other\n"}}};
};

// The modes as text in the order they are written. Tool names sort as text, so t10 and t11 come
// before t8 and t9 in the expected strings, whatever order the request gave them in.
std::string modes_text(const json::Value& grant) { return json::write(*grant.find("tool_modes")); }

// Pins what a grant takes from each source when the request says nothing more: modes and plans
// from the defaults, pairing, runner and generation from the fixture's link, the principal from
// the caller's uid, and the root in canonical form.
TEST_F(OwnerMethodsTest, ConnectingANewFolderWithOnlyItsRootUsesTheDefaults) {
  const json::Value grant = connect(repo_.root());
  const std::string id = grant.find("grant_id")->as_string();
  EXPECT_EQ(modes_text(grant),
            R"({"t10":"allow_in_repository","t11":"allow_in_repository","t8":"allow_in_repository","t9":"allow_in_repository"})");
  EXPECT_EQ(*grant.find("allowed_test_plans"), text_list(core::test_run_plan_ids()));
  EXPECT_EQ(grant.find("epoch")->get_u64(), 1u);
  EXPECT_EQ(grant.find("state")->as_string(), "active");
  // Either form means that the grant does not expire: the member may be absent or null.
  EXPECT_TRUE(grant.find("expires_at") == nullptr || grant.find("expires_at")->is_null());
  EXPECT_EQ(grant.find("pairing_id")->as_string(), "pair-1");
  EXPECT_EQ(grant.find("runner_identity")->as_string(), "mac-1");
  EXPECT_EQ(grant.find("pair_generation")->get_u64(), 3u);
  EXPECT_EQ(grant.find("principal")->find("device_id")->as_string(), "local-owner-uid-501");
  EXPECT_EQ(grant.find("principal")->find("kind")->as_string(), "mac_owner");
  EXPECT_EQ(grant.find("canonical_root")->as_string(), fs::canonical(repo_.root()).string());
  EXPECT_FALSE(grant.find("issuer_signature")->is_null());
  EXPECT_EQ(active_grant(), id + "\n");
  // What was stored is what was answered, and it verifies.
  EXPECT_EQ(core::grant_to_value(stored(id)), grant);
}

struct GrantRow {
  std::string name;
  // Runs before the table is photographed, so rows may store grants or narrow the link here
  // without that counting as a change made by the refused call.
  std::function<json::Object(OwnerMethodsTest&)> payload;  // also prepares the store
  std::string error;  // empty: success
};

// Each row expects one exact refusal and an untouched grants table and active grant. Rows often
// break one thing while leaving an earlier check satisfied, so the text also shows how far the
// request got.
TEST_F(OwnerMethodsTest, GrantRefusalsComeInOrderAndChangeNothing) {
  const std::string plan64(64, 'p');
  // Sixteen ids of 64 bytes sit exactly on both limits. Against the missing folder they get as far
  // as the folder error, and against the real one as far as the unsupported-plan error, so the
  // limits are inclusive.
  const std::vector<std::string> sixteen(16, plan64);
  // Seventeen copies of a plan that the tool does offer, so the refusal can come from the count
  // and not from an unknown id.
  std::vector<std::string> seventeen(17, "python_unittest");
  const std::string missing = "/nonexistent-kibo-folder/gone";
  // Takes the error for a missing folder from the function that reports it, so the row below need
  // not spell out a system-dependent text.
  auto probe = core::repository_instance_for_root(missing);
  ASSERT_FALSE(probe.ok());
  const std::string unavailable = probe.error();
  const auto root_of = [](const fs::path& p) { return json::Value(p.string()); };
  const std::vector<GrantRow> rows = {
      // The plan limits are judged before the folder is looked at.
      {"17 plans", [&](OwnerMethodsTest&) {
         // The folder does not exist either. Getting the size error and not the folder error is
         // what proves the order of the two checks.
         return json::Object{{"root", json::Value(missing)}, {"allowed_test_plans", text_list(seventeen)}};
       }, "test-plan grant is oversized"},
      {"a 65-byte plan id", [&](OwnerMethodsTest&) {
         return json::Object{{"root", json::Value(missing)},
                             {"allowed_test_plans", text_list({std::string(65, 'p')})}};
       }, "test-plan grant is oversized"},
      {"16 plans of 64 bytes pass the limit", [&](OwnerMethodsTest&) {
         return json::Object{{"root", json::Value(missing)}, {"allowed_test_plans", text_list(sixteen)}};
       }, unavailable},
      {"plans not texts", [&](OwnerMethodsTest& t) {
         return json::Object{{"root", root_of(this->repo_.root())}, {"allowed_test_plans", json::Value(7)}};
       }, "invalid type: integer `7`, expected a sequence"},
      {"grant id not text", [&](OwnerMethodsTest& t) {
         return json::Object{{"root", root_of(this->repo_.root())}, {"grant_id", json::Value(7)}};
       }, "missing or malformed grant_id"},
      {"no root", [&](OwnerMethodsTest&) { return json::Object{}; }, "missing or malformed root"},
      {"unknown mode", [&](OwnerMethodsTest& t) {
         return json::Object{{"root", root_of(this->repo_.root())},
                             {"modes", object({{"t10", "sometimes"}})}};
       }, "invalid tool modes: unknown variant `sometimes`, expected one of `disabled`, "
          "`allow_in_repository`, `ask_each_time`"},
      {"unknown tool", [&](OwnerMethodsTest& t) {
         return json::Object{{"root", root_of(this->repo_.root())},
                             {"modes", object({{"t12", "disabled"}})}};
       }, "invalid tool modes: unknown variant `t12`, expected one of `t8`, `t9`, `t10`, `t11`"},
      {"16 plans of 64 bytes are not offered", [&](OwnerMethodsTest& t) {
         return json::Object{{"root", root_of(this->repo_.root())}, {"allowed_test_plans", text_list(sixteen)}};
       }, "repository grant contains an unsupported test plan"},
      {"all disabled still needs a t8 link", [&](OwnerMethodsTest& t) {
         // Even a grant that would allow nothing is refused when the link lacks t8: having the
         // other three capabilities does not make up for it.
         this->set_capabilities({"t9", "t10", "t11"});
         return json::Object{{"root", root_of(this->repo_.root())},
                             {"modes", object({{"t8", "disabled"}, {"t9", "disabled"},
                                               {"t10", "disabled"}, {"t11", "disabled"}})}};
       }, "repository tool t8 is not granted by any currently accepted device Link; open Vorn "
          "Controls to review pairing and selected tools"},
      {"t10 without its capability", [&](OwnerMethodsTest& t) {
         // Here t8 is granted, so the request passes the check of the previous row and fails on
         // t10, which is asked for but missing from the link's list.
         this->set_capabilities({"t8", "t9"});
         return json::Object{{"root", root_of(this->repo_.root())},
                             {"modes", object({{"t8", "allow_in_repository"}, {"t10", "ask_each_time"}})}};
       }, "capability pairing is inconsistent"},
      {"another folder's grant id", [&](OwnerMethodsTest& t) {
         // Connecting the other folder succeeds and makes it active. Both effects happen before
         // the snapshot, so the refused call must leave the other folder's grant active.
         const json::Value other = this->connect(this->other_.root());
         return json::Object{{"root", root_of(this->repo_.root())}, {"grant_id", *other.find("grant_id")}};
       }, "selected folder is not the repository being reauthorized"},
      {"epoch at its largest", [&](OwnerMethodsTest& t) {
         core::RepositoryGrant g = this->make_grant(this->repo_.root());
         // The grant has to be revoked for this case: connecting an active, unchanged folder just
         // makes it active and does not raise the epoch. Reauthorizing must add one, which at the
         // largest 64-bit value would wrap to 0, so it is refused.
         g.state = "revoked";
         g.expires_at.reset();
         g.epoch = std::numeric_limits<uint64_t>::max();
         this->store_grant(*this->store_, g);
         return json::Object{{"root", root_of(this->repo_.root())}};
       }, "grant epoch exhausted"},
  };
  for (const GrantRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Undoes the narrower capability lists that earlier rows set, so the rows do not depend on
    // their order.
    set_capabilities({"t1", "t8", "t9", "t10", "t11"});
    json::Object payload = row.payload(*this);
    // Taken after the payload function and before the call; the active grant is part of it because
    // connecting a folder may change that setting without touching a grant row.
    const std::string before = grants_table() + "|" + active_grant();
    EXPECT_EQ(method_error_of(owner("grant_repository", json::Value(std::move(payload)))), row.error);
    EXPECT_EQ(grants_table() + "|" + active_grant(), before);
  }
}

TEST_F(OwnerMethodsTest, ConnectingAnUnchangedFolderAgainOnlyMakesItActive) {
  const json::Value first = connect(repo_.root(), {{"modes", object({{"t8", "allow_in_repository"},
                                                                      {"t11", "ask_each_time"}})},
                                                   {"allowed_test_plans", text_list({"python_unittest"})}});
  // Moves the active setting to the second folder. Without this step the last check could not tell
  // whether connecting the first folder again had made it active.
  const json::Value second = connect(other_.root());
  const std::string before = grants_table();
  EXPECT_EQ(active_grant(), second.find("grant_id")->as_string() + "\n");
  // Other modes and a plan the tool does not offer: neither is applied to an existing grant.
  const json::Value again = connect(repo_.root(), {{"modes", object({{"t8", "disabled"}})},
                                                   {"allowed_test_plans", text_list({"no-such-plan"})}});
  // Compares the whole grant, signature included, so a grant rebuilt with equal modes but signed
  // again or given a new epoch would be noticed.
  EXPECT_EQ(again, first);
  EXPECT_EQ(again.find("epoch")->get_u64(), 1u);
  EXPECT_EQ(grants_table(), before);
  EXPECT_EQ(active_grant(), first.find("grant_id")->as_string() + "\n");
}

// The epoch counts the changes to one grant: 1 when connected, 2 after the revocation, 3 after
// reauthorization by id and 4 after the folder was replaced and connected again.
TEST_F(OwnerMethodsTest, ReauthorizingKeepsModesAndPlansAndRaisesTheEpoch) {
  const json::Value first = connect(repo_.root(), {{"allowed_test_plans", text_list({"python_unittest"})}});
  const std::string id = first.find("grant_id")->as_string();
  ASSERT_TRUE(owner("revoke_repository", object({{"grant_id", json::Value(id)}})).ok());
  // A revoked grant given by id, same folder: active again, modes as the revocation left them.
  auto back = owner("grant_repository", object({{"root", json::Value(repo_.root().string())},
                                                 {"grant_id", json::Value(id)},
                                                 {"modes", object({{"t8", "allow_in_repository"}})}}));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->find("grant_id")->as_string(), id);
  EXPECT_EQ(back->find("state")->as_string(), "active");
  EXPECT_EQ(back->find("epoch")->get_u64(), 3u);
  // The request asked for t8 to be allowed, yet t8 is still disabled: reauthorizing does not apply
  // the modes it is sent. Turning tools on again takes a set_modes call afterwards.
  EXPECT_EQ(modes_text(*back),
            R"({"t10":"disabled","t11":"disabled","t8":"disabled","t9":"disabled"})");
  EXPECT_EQ(*back->find("allowed_test_plans"), text_list({"python_unittest"}));
  EXPECT_EQ(core::grant_to_value(stored(id)), *back);

  // A folder re-cloned in place is another instance: reconnecting takes the new one.
  reclone(other_.root(), repo_.root());
  auto moved = owner("grant_repository", object({{"root", json::Value(repo_.root().string())}}));
  ASSERT_TRUE(moved.ok()) << moved.error();
  // No grant id was sent, so the grant was found through the folder's path. Epoch 4 shows that the
  // old grant was carried on; a new one would start at 1.
  EXPECT_EQ(moved->find("epoch")->get_u64(), 4u);
  EXPECT_NE(moved->find("repository_instance_id")->as_string(),
            first.find("repository_instance_id")->as_string());
}

struct ChangeRow {
  std::string name;
  std::string method;
  // Receives the id and folder of the grant stored for this row. It may revoke, re-clone, move the
  // clock or rewrite the grant first; the comparison values are read after it returns.
  std::function<json::Object(OwnerMethodsTest&, const std::string& grant_id, const fs::path& root)> payload;
  std::string error;       // empty: success
  std::string modes_after;  // on success: the stored modes
  std::string state_after;  // on success: the shown state
};

TEST_F(OwnerMethodsTest, SetModesAndRevokeTable) {
  const auto id_member = [](const std::string& id) { return json::Value(id); };
  const std::vector<ChangeRow> rows = {
      {"only t11", "set_modes", [&](OwnerMethodsTest&, const std::string& id, const fs::path&) {
         // Modes that are not named stay as they were. The expired row shows that a freshly made
         // grant already has t11 at ask_each_time, so this request changes no mode, and still the
         // epoch must rise by one.
         return json::Object{{"grant_id", id_member(id)}, {"modes", object({{"t11", "ask_each_time"}})}};
       }, "", R"({"t10":"ask_each_time","t11":"ask_each_time","t8":"allow_in_repository","t9":"allow_in_repository"})",
       "active"},
      {"unknown mode", "set_modes", [&](OwnerMethodsTest&, const std::string& id, const fs::path&) {
         return json::Object{{"grant_id", id_member(id)}, {"modes", object({{"t11", "always"}})}};
       }, "invalid tool modes: unknown variant `always`, expected one of `disabled`, "
          "`allow_in_repository`, `ask_each_time`", "", ""},
      {"modes missing", "set_modes", [&](OwnerMethodsTest&, const std::string& id, const fs::path&) {
         return json::Object{{"grant_id", id_member(id)}};
       }, "modes required", "", ""},
      {"revoked", "set_modes", [&](OwnerMethodsTest& t, const std::string& id, const fs::path& root) {
         EXPECT_TRUE(this->owner("revoke_repository", object({{"grant_id", id_member(id)}})).ok());
         return json::Object{{"grant_id", id_member(id)}, {"modes", object({{"t8", "allow_in_repository"}})}};
       }, "revoked grant requires explicit native reauthorization", "", ""},
      {"moved folder", "set_modes", [&](OwnerMethodsTest& t, const std::string& id, const fs::path& root) {
         // Even a change that just takes rights away is refused once the folder is another
         // instance. Revoking such a grant does work, as a later row shows.
         reclone(this->other_.root(), root);
         return json::Object{{"grant_id", id_member(id)}, {"modes", object({{"t8", "disabled"}})}};
       }, "repository filesystem instance changed; reauthorization required", "", ""},
      {"expired", "set_modes", [&](OwnerMethodsTest& t, const std::string& id, const fs::path& root) {
         // One day after the start the made grant has run out. Its modes can still be changed, but
         // that does not renew it: the state view goes on showing it as expired.
         this->clock_->set(time::Timestamp{test::kStart + 86'400, 0});
         return json::Object{{"grant_id", id_member(id)}, {"modes", object({{"t9", "disabled"}})}};
       }, "", R"({"t10":"ask_each_time","t11":"ask_each_time","t8":"allow_in_repository","t9":"disabled"})",
       "expired"},
      {"link no longer grants t10", "set_modes", [&](OwnerMethodsTest& t, const std::string& id, const fs::path& root) {
         // The grant was made while the link offered t10. Allowing a tool is judged against the
         // link as it is now, not as it was when the folder was connected.
         this->set_capabilities({"t8", "t9"});
         return json::Object{{"grant_id", id_member(id)}, {"modes", object({{"t10", "allow_in_repository"}})}};
       }, "the current signed Link does not grant t10", "", ""},
      {"revoke", "revoke_repository", [&](OwnerMethodsTest&, const std::string& id, const fs::path&) {
         return json::Object{{"grant_id", id_member(id)}};
       }, "", R"({"t10":"disabled","t11":"disabled","t8":"disabled","t9":"disabled"})", "revoked"},
      {"revoke a moved, revoked grant", "revoke_repository", [&](OwnerMethodsTest& t, const std::string& id, const fs::path& root) {
         // Revoking is accepted twice and without the original folder, so an owner can withdraw a
         // grant whose repository is gone. The second revocation still raises the epoch, from 2 to
         // 3.
         EXPECT_TRUE(this->owner("revoke_repository", object({{"grant_id", id_member(id)}})).ok());
         reclone(this->other_.root(), root);
         return json::Object{{"grant_id", id_member(id)}};
       }, "", R"({"t10":"disabled","t11":"disabled","t8":"disabled","t9":"disabled"})", "revoked"},
      {"set modes at the largest epoch", "set_modes", [&](OwnerMethodsTest&, const std::string& id, const fs::path& root) {
         // Written over the row's own grant, since make_grant gives the same id for the same
         // folder. The next epoch would wrap round to 0, so the change is refused and the stored
         // body stays.
         core::RepositoryGrant g = this->make_grant(root);
         g.epoch = std::numeric_limits<uint64_t>::max();
         this->store_grant(*this->store_, g);
         return json::Object{{"grant_id", id_member(id)}, {"modes", object({{"t9", "disabled"}})}};
       }, "grant epoch exhausted", "", ""},
      {"revoke at the largest epoch", "revoke_repository", [&](OwnerMethodsTest&, const std::string& id, const fs::path& root) {
         // The limit holds for revocation too: with no higher epoch left, the request fails and
         // the grant keeps its state.
         core::RepositoryGrant g = this->make_grant(root);
         g.epoch = std::numeric_limits<uint64_t>::max();
         this->store_grant(*this->store_, g);
         return json::Object{{"grant_id", id_member(id)}};
       }, "grant epoch exhausted", "", ""},
      {"unknown grant", "revoke_repository", [&](OwnerMethodsTest&, const std::string&, const fs::path&) {
         return json::Object{{"grant_id", json::Value("no-such-grant")}};
       }, "", "", ""},  // the loader's text, whatever it is, and nothing written
  };
  for (const ChangeRow& row : rows) {
    SCOPED_TRACE(row.name);
    test::GitRepository folder({{"a.txt", "one\n"}});  // a fresh folder and store each row
    // The old store is let go before its file is removed, so that the new one starts from an empty
    // database and does not meet a store still open on the same folder.
    store_.reset();
    std::filesystem::remove(db_path());
    store_ = open_store();
    set_capabilities({"t1", "t8", "t9", "t10", "t11"});
    // The expired row moves the clock by a day; setting it back before the grant is made keeps
    // later rows from starting with a grant that has already run out.
    clock_->set(time::Timestamp{test::kStart, 0});
    store_grant(*store_, make_grant(folder.root()));
    const std::string id = make_grant(folder.root()).grant_id;
    json::Object payload = row.payload(*this, id, folder.root());
    const std::string before = grants_table();
    // Read after the payload function, so a row that revokes first compares against the epoch its
    // own revocation left. The grant must still verify at this point, since the helper loads it
    // with its signature.
    const uint64_t epoch_before = stored(id).epoch;
    auto answer = owner(row.method, json::Value(std::move(payload)));
    // Both texts empty marks a row that must fail with an error it does not name. This has to come
    // before the next test, because an empty error alone means success.
    if (row.error.empty() && row.modes_after.empty()) {
      EXPECT_FALSE(answer.ok());
      EXPECT_EQ(grants_table(), before);
      continue;
    }
    if (!row.error.empty()) {
      EXPECT_EQ(method_error_of(answer), row.error);
      EXPECT_EQ(grants_table(), before);
      continue;
    }
    ASSERT_TRUE(answer.ok()) << answer.error();
    const core::RepositoryGrant after = stored(id);
    EXPECT_EQ(after.epoch, epoch_before + 1);
    EXPECT_EQ(core::grant_to_value(after), *answer);
    EXPECT_EQ(modes_text(*answer), row.modes_after);
    auto state = owner("state", object({}));
    ASSERT_TRUE(state.ok()) << state.error();
    // The store of this row holds one grant, so the first repository listed is the one just
    // changed.
    EXPECT_EQ(state->find("repositories")->as_array().at(0).find("state")->as_string(), row.state_after);
  }
}

// Every grant change withdraws the actions that have not started; running ones keep their
// state, and a decision sent afterwards fails.
TEST_F(OwnerMethodsTest, EveryChangeWithdrawsWaitingActions) {
  // The three changes share one set-up: four actions, one each waiting for a decision, authorized,
  // approved and running. Each change starts from a new store, so the epoch goes from 1 to 2 in
  // all three.
  const std::vector<std::string> changes = {"set_modes", "revoke_repository", "grant_repository"};
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    store_.reset();
    std::filesystem::remove(db_path());
    store_ = open_store();
    clock_->set(time::Timestamp{test::kStart, 0});
    core::RepositoryGrant g = make_grant(repo_.root());
    store_grant(*store_, g);
    const test::GitRepository& r = repo_;
    const auto prepare = [&](RepoTool tool, json::Value args, std::string key) {
      auto a = prepare_repository_action(*store_, r.root().string(), tool, args, test::kExecCaller,
                                         "run", key);
      EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
      return a.ok() ? *a : core::RepositoryAction{};
    };
    // A test run falls under ask_each_time and waits for the owner, while a read is authorized as
    // soon as it is prepared. That difference gives the first two starting states without any
    // decision.
    const auto pending = prepare(RepoTool::TestRun, object({{"plan_id", "python_unittest"}}), "p");
    const auto ready = prepare(RepoTool::RepoRead, object({{"path", "a.txt"}}), "r");
    const auto approved = prepare(RepoTool::TestRun, object({{"plan_id", "python_unittest"}}), "a");
    const auto running = prepare(RepoTool::RepoRead, object({{"path", "a.txt"}}), "x");
    ASSERT_TRUE(call(store_, "decide_action",
                     object({{"action_id", json::Value(approved.action_id)}, {"decision", "approve"}}),
                     "decision-a")
                    .ok());
    // Set by hand because no worker runs in this test. It stands for an action whose execution had
    // already begun when the owner changed the grant.
    ASSERT_EQ(cli("UPDATE prepared_actions SET state='running' WHERE id='" + running.action_id + "'"), "");
    // Connecting the folder again after its grant expired is a reauthorization.
    if (change == "grant_repository") clock_->set(time::Timestamp{test::kStart + 86'400, 0});
    json::Object payload{{"grant_id", json::Value(g.grant_id)}};
    if (change == "set_modes") payload.set("modes", object({{"t9", "disabled"}}));
    if (change == "grant_repository") payload.set("root", json::Value(repo_.root().string()));
    auto changed = owner(change, json::Value(std::move(payload)));
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_EQ(changed->find("epoch")->get_u64(), 2u);
    // Rows come in the order of preparation. The three that had not started become revoked,
    // approval or not; the running one keeps its state and gets just the cancel request.
    EXPECT_EQ(cli("SELECT state||','||cancel_requested FROM prepared_actions ORDER BY rowid"),
              "revoked,1\nrevoked,1\nrevoked,1\nrunning,1\n");
    // Sent under a new decision id, so it is a fresh approval and not a repeat of the earlier one.
    // The error text is left open; what counts is the failure and the unchanged state below.
    EXPECT_NE(method_error_of(call(store_, "decide_action",
                            object({{"action_id", json::Value(pending.action_id)}, {"decision", "approve"}}),
                            "decision-p")),
              "ok");
    EXPECT_EQ(cli("SELECT state FROM prepared_actions WHERE id='" + pending.action_id + "'"),
              "revoked\n");
    (void)ready;
  }
}

TEST_F(OwnerMethodsTest, StateWithNothingStored) {
  auto state = owner("state", object({{"ignored", 1}}));
  ASSERT_TRUE(state.ok()) << state.error();
  // Compared as written text, so the order of the members matters: the handler keeps its own order
  // here, and the capabilities run t8 to t11 by number and not as text.
  EXPECT_EQ(json::write(*state),
            R"({"repositories":[],"actions":[],"capabilities":["t8","t9","t10","t11"],"active_grant_id":null,"available_test_plans":)" +
                json::write(text_list(core::test_run_plan_ids())) + R"(,"actions_left_out":0})");
  set_capabilities({"t9", "t11"});
  EXPECT_EQ(json::write(*owner("state", object({}))->find("capabilities")), R"(["t9","t11"])");
  // Without a link the view still succeeds and offers no capabilities, so the owner can see the
  // state before anything is paired.
  links_->clear();
  EXPECT_EQ(json::write(*owner("state", object({}))->find("capabilities")), "[]");
}

TEST_F(OwnerMethodsTest, StateListsThe200NewestActionsNewestFirst) {
  store_grant(*store_, make_grant(repo_.root()));
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    // The test does not move the clock between these actions, so the order it expects cannot rest
    // on different preparation times.
    auto a = prepare_repository_action(*store_, repo_.root().string(), RepoTool::RepoRead,
                                       object({{"path", "a.txt"}}), test::kExecCaller, "run",
                                       "key-" + std::to_string(i));
    ASSERT_TRUE(a.ok()) << a.error();
    ids.push_back(a->action_id);
  }
  auto state = owner("state", object({}));
  ASSERT_TRUE(state.ok()) << state.error();
  const json::Array& actions = state->find("actions")->as_array();
  ASSERT_EQ(actions.size(), 200u);
  EXPECT_EQ(actions.front().find("action_id")->as_string(), ids[249]);
  // With 250 actions numbered 0 to 249, the newest 200 are 249 down to 50.
  EXPECT_EQ(actions.back().find("action_id")->as_string(), ids[50]);
  EXPECT_EQ(actions.front().find("state")->as_string(), "authorized");
}

// A test run waits for the owner, an older one has expired, and 250 reads follow: the waiting
// run is listed beside the 200 newest reads, in its compact view (no grant, folder or text; its
// ids and digests), and every action not listed is counted, the expired run among them.
// `pending_actions` lists the one waiting run; a malformed start is refused.
TEST_F(OwnerMethodsTest, WaitingActionsAreSelectedOnTheirOwn) {
  store_grant(*store_, make_grant(repo_.root()));
  auto prepare = [&](RepoTool tool, json::Value args, std::string key) {
    auto a = prepare_repository_action(*store_, repo_.root().string(), tool, std::move(args),
                                       test::kExecCaller, "run", key);
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
    return a.ok() ? *a : core::RepositoryAction{};
  };
  const auto stale = prepare(RepoTool::TestRun, object({{"plan_id", "python_unittest"}}), "stale");
  // With a start of T and a lifetime of L, the first run is prepared at T and the second at T +
  // 300. At T + L + 1 the first is one second past its lifetime and the second still has 299
  // seconds left.
  clock_->set(time::Timestamp{test::kStart + 300, 0});
  const auto waiting = prepare(RepoTool::TestRun, object({{"plan_id", "python_unittest"}}), "waiting");
  // The first run has expired; the second waits.
  clock_->set(time::Timestamp{test::kStart + static_cast<int64_t>(core::kActionLifetimeSecs) + 1, 0});
  for (int i = 0; i < 250; ++i) prepare(RepoTool::RepoRead, object({{"path", "a.txt"}}), "read-" + std::to_string(i));

  auto state = owner("state", object({}));
  ASSERT_TRUE(state.ok()) << state.error();
  const json::Array& actions = state->find("actions")->as_array();
  ASSERT_EQ(actions.size(), 201u);
  // There are 252 actions: 2 test runs and 250 reads. Listed are 200 reads and the waiting run, so
  // 50 older reads and the expired run make 51.
  EXPECT_EQ(*state->find("actions_left_out"), json::Value(uint64_t{51}));
  EXPECT_EQ(state->find("pending_left_out"), nullptr);
  // Newest first: the reads, then the waiting run, prepared before them.
  const json::Value& listed = actions.back();
  EXPECT_EQ(listed.find("action_id")->as_string(), waiting.action_id);
  // The full view of the same action supplies the arguments from which the expected compact view
  // is built, so the test does not repeat what preparation adds to them.
  auto whole = action_status(*store_, waiting.action_id);
  ASSERT_TRUE(whole.ok()) << whole.error();
  // Of the arguments: ids, digests and numbers as they are; every other text, list or object
  // by its size.
  json::Object kept;
  json::Object sizes;
  for (const auto& [key, value] : whole->find("normalized_arguments")->as_object()) {
    if (value.is_object() || value.is_array()) {
      // A list or object counts by its written JSON, so ["a"] is 5 bytes, while a text counts by
      // its own bytes without quotes, so hello is also 5.
      sizes.push_back(key, json::Value(static_cast<uint64_t>(json::write(value).size())));
    } else if (!value.is_string() || key.ends_with("_id") || key.ends_with("_hash")) {
      kept.push_back(key, value);
    } else {
      sizes.push_back(key, json::Value(static_cast<uint64_t>(value.as_string().size())));
    }
  }
  // Makes sure that something was in fact left out; otherwise the comparison below would hold
  // without testing the sizes at all.
  ASSERT_FALSE(sizes.empty());
  // Appended last because the comparison is made on written text, where the place of a member
  // counts.
  kept.push_back("left_out_bytes", json::Value(std::move(sizes)));
  EXPECT_EQ(json::write(listed),
            json::write(json::Value(json::Object{{"action_id", json::Value(waiting.action_id)},
                                                 {"tool", json::Value("t11")},
                                                 {"state", json::Value("awaiting_owner")},
                                                 {"action_hash", json::Value(waiting.action_hash)},
                                                 {"grant_id", json::Value(waiting.grant_id)},
                                                 {"normalized_arguments", json::Value(std::move(kept))}})));
  for (const json::Value& read : actions) {
    EXPECT_NE(read.find("action_id")->as_string(), stale.action_id);
    EXPECT_EQ(read.find("grant"), nullptr);
    EXPECT_EQ(read.find("action"), nullptr);
  }
  EXPECT_EQ(actions.front().find("state")->as_string(), "authorized");
  EXPECT_EQ(actions.front().find("grant_id")->as_string(), waiting.grant_id);

  auto page = owner("pending_actions", object({}));
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(json::write(*page), R"({"actions":[)" + json::write(listed) +
                                    R"(],"pending_left_out":0,"pending_next":null})");
  // A start of the wrong type and a start that names no action get different errors, so a client
  // can tell a malformed request from an id that is not there.
  EXPECT_EQ(method_error_of(owner("pending_actions", object({{"after", 7}}))), "missing or malformed after");
  EXPECT_EQ(method_error_of(owner("pending_actions", object({{"after", "nope"}}))), "no such action");
}

TEST_F(OwnerMethodsTest, ShownStatesAndDamagedRows) {
  // Four folders: active, expired, re-cloned (needs reauthorization), revoked.
  test::GitRepository expired({{"e.txt", "e\n"}}), moved({{"m.txt", "m\n"}}), revoked({{"r.txt", "r\n"}}),
      damaged({{"d.txt", "d\n"}});
  const json::Value active_grant = connect(repo_.root());
  const json::Value moved_grant = connect(moved.root());
  const json::Value revoked_grant = connect(revoked.root());
  const json::Value damaged_grant = connect(damaged.root());
  ASSERT_TRUE(owner("revoke_repository", object({{"grant_id", *revoked_grant.find("grant_id")}})).ok());
  {
    core::RepositoryGrant g = make_grant(expired.root());
    g.grant_id = "expired-grant";
    // Equal to the current time, which already counts as expired: a grant is valid strictly before
    // its expiry.
    g.expires_at = static_cast<uint64_t>(test::kStart);  // not later than now
    store_grant(*store_, g);
  }
  reclone(other_.root(), moved.root());

  // Two actions under the active grant, one of them altered; the damaged grant altered too.
  const auto prepare = [&](std::string key) {
    auto a = prepare_repository_action(*store_, repo_.root().string(), RepoTool::RepoRead,
                                       object({{"path", "a.txt"}}), test::kExecCaller, "run", key);
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
    return a.ok() ? a->action_id : std::string();
  };
  const std::string good = prepare("good");
  const std::string altered = prepare("altered");
  // Changes the epoch inside the signed body from 1 to 7, so the signature no longer fits.
  // char(34) is the double quote, written this way to keep JSON quotes out of the SQL text.
  ASSERT_EQ(cli("UPDATE repository_grants SET body=replace(body,char(34)||'epoch'||char(34)||':1,',"
                "char(34)||'epoch'||char(34)||':7,') WHERE id='" +
                damaged_grant.find("grant_id")->as_string() + "'"), "");
  // The trigger stands in the way of editing an action's body and has to go first. With the path
  // changed, the stored action no longer matches what was prepared.
  ASSERT_EQ(cli("DROP TRIGGER immutable_prepared_action; UPDATE prepared_actions SET "
                "body=replace(body,'a.txt','b.txt') WHERE id='" + altered + "'"), "");

  // Capturing starts after the damage is done, so the log lines examined below come from the state
  // call and not from the set-up.
  test::StderrCapture captured;
  auto state = owner("state", object({}));
  const std::string logged = captured.text();
  ASSERT_TRUE(state.ok()) << state.error();
  std::map<std::string, std::string> shown;
  for (const json::Value& r : state->find("repositories")->as_array()) {
    shown[r.find("grant_id")->as_string()] = r.find("state")->as_string();
  }
  EXPECT_EQ(shown, (std::map<std::string, std::string>{
                       {active_grant.find("grant_id")->as_string(), "active"},
                       {"expired-grant", "expired"},
                       {moved_grant.find("grant_id")->as_string(), "needs_reauthorization"},
                       {revoked_grant.find("grant_id")->as_string(), "revoked"},
                       {damaged_grant.find("grant_id")->as_string(), "needs_reauthorization"}}));
  const json::Array& actions = state->find("actions")->as_array();
  // The altered action is left out, while the damaged grant above stays listed as needing
  // reauthorization, so the owner still has something to act on.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].find("action_id")->as_string(), good);
  // The damaged grant was connected last through the owner method, and it is still reported as the
  // active one. The grant stored directly as expired-grant did not take that place.
  EXPECT_EQ(state->find("active_grant_id")->as_string(), damaged_grant.find("grant_id")->as_string());
  EXPECT_NE(logged.find(damaged_grant.find("grant_id")->as_string()), std::string::npos) << logged;
  EXPECT_NE(logged.find(altered), std::string::npos) << logged;
  EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
}

// After the phone relinks at a new generation every tool call under the grant fails; the
// state says so, and reauthorizing binds the grant to the new link.
TEST_F(OwnerMethodsTest, AGrantOfARelinkedPairingNeedsReauthorization) {
  const json::Value grant = connect(repo_.root());
  const std::string id = grant.find("grant_id")->as_string();
  auto shown = [&] {
    auto state = owner("state", object({}));
    EXPECT_TRUE(state.ok()) << method_error_of(state);
    return state.ok() ? state->find("repositories")->as_array().at(0).find("state")->as_string()
                      : std::string();
  };
  EXPECT_EQ(shown(), "active");
  (*links_)[0].pair_generation = 4;
  // Nothing in the store changed. The grant is bound to generation 3 and the link now says 4, and
  // the state is worked out from that comparison when it is asked for.
  EXPECT_EQ(shown(), "needs_reauthorization");
  auto again = owner("grant_repository", object({{"root", repo_.root().string()}, {"grant_id", id}}));
  ASSERT_TRUE(again.ok()) << method_error_of(again);
  EXPECT_EQ(again->find("pair_generation")->get_u64(), 4u);
  EXPECT_EQ(again->find("epoch")->get_u64(), 2u);
  EXPECT_EQ(shown(), "active");
}

// A grant row that no longer verifies is named in the state by its folder; the owner can
// revoke it and connect the folder again, each time getting a fresh grant that verifies.
TEST_F(OwnerMethodsTest, ADamagedGrantCanBeRevokedAndReplaced) {
  // Three tools are disabled at the start, so that the default modes expected at the end cannot be
  // mistaken for modes carried over from this grant.
  const json::Value grant = connect(repo_.root(), {{"modes", object({{"t8", "allow_in_repository"},
                                                                     {"t9", "disabled"},
                                                                     {"t10", "disabled"},
                                                                     {"t11", "disabled"}})}});
  const std::string id = grant.find("grant_id")->as_string();
  const std::string root = grant.find("canonical_root")->as_string();
  // Turns a disabled t9 into an allowed one inside the stored body, behind the signature's back.
  // It finds its text the second time as well, because the revocation in between leaves t9
  // disabled again.
  auto tamper = [&] {
    ASSERT_EQ(cli("UPDATE repository_grants SET body=replace(body,char(34)||'t9'||char(34)||':'||"
                  "char(34)||'disabled'||char(34),char(34)||'t9'||char(34)||':'||char(34)||"
                  "'allow_in_repository'||char(34)) WHERE id='" + id + "'"),
              "");
  };
  tamper();
  auto state = owner("state", object({}));
  ASSERT_TRUE(state.ok()) << method_error_of(state);
  const json::Value& shown = state->find("repositories")->as_array().at(0);
  EXPECT_EQ(shown.find("grant_id")->as_string(), id);
  EXPECT_EQ(shown.find("root")->as_string(), root);
  EXPECT_EQ(shown.find("state")->as_string(), "needs_reauthorization");
  EXPECT_EQ(*shown.find("damaged"), json::Value(true));

  auto revoked = owner("revoke_repository", object({{"grant_id", id}}));
  ASSERT_TRUE(revoked.ok()) << method_error_of(revoked);
  EXPECT_EQ(stored(id).state, "revoked");
  EXPECT_EQ(modes_text(*revoked), R"({"t10":"disabled","t11":"disabled","t8":"disabled","t9":"disabled"})");
  // The replacement must outrank what it replaces: the damaged body says 1, so the fresh grant
  // gets 2 and the old epoch is not used again.
  EXPECT_EQ(stored(id).epoch, 2u);  // above the damaged grant's

  tamper();
  auto replaced = owner("grant_repository", object({{"root", root}, {"grant_id", id}}));
  ASSERT_TRUE(replaced.ok()) << method_error_of(replaced);
  EXPECT_EQ(replaced->find("grant_id")->as_string(), id);
  EXPECT_EQ(stored(id).state, "active");
  // Unlike an intact revoked grant, which keeps its disabled modes on reauthorization, a damaged
  // one is replaced with the defaults. The owner's earlier choices are not carried over from a row
  // that does not verify.
  EXPECT_EQ(modes_text(*replaced),
            R"({"t10":"allow_in_repository","t11":"allow_in_repository","t8":"allow_in_repository","t9":"allow_in_repository"})");
  EXPECT_EQ(active_grant(), id + "\n");
}

TEST_F(OwnerMethodsTest, UnknownIdsAreNamedPlainly) {
  const struct {
    const char* method;
    json::Value payload;
    const char* error;
  } cases[] = {
      {"decide_action", object({{"action_id", "nope"}, {"decision", "approve"}}), "no such action"},
      {"cancel_action", object({{"action_id", "nope"}}), "no such action"},
      {"action_status", object({{"action_id", "nope"}}), "no such action"},
      {"revoke_repository", object({{"grant_id", "nope"}}),
       "no such repository grant exists on this Mac"},
      {"set_modes", object({{"grant_id", "nope"}, {"modes", object({})}}),
       "no such repository grant exists on this Mac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(method_error_of(owner(c.method, c.payload)), c.error) << c.method;
  }
  // A decision about an unknown action must leave no record, or the table would hold a decision
  // that belongs to nothing.
  EXPECT_EQ(cli("SELECT count(*) FROM owner_decisions"), "0\n");
}

TEST_F(OwnerMethodsTest, TheCommonStartComesFirst) {
  // The name is one the socket server routes to its other handler. Sent here directly it is
  // refused, so the owner handler does not depend on the routing to keep such methods out.
  EXPECT_EQ(method_error_of(owner("tool_call", object({}))), "unsupported owner method");
  EXPECT_EQ(method_error_of(owner("cancel_action", object({}))), "missing or malformed action_id");
  EXPECT_EQ(method_error_of(owner("decide_action", object({{"action_id", "x"}}))), "missing or malformed decision");
  // The decision's text is judged before the action is looked up: x does not exist, yet the error
  // is about maybe.
  EXPECT_EQ(method_error_of(owner("decide_action", object({{"action_id", "x"}, {"decision", "maybe"}}))),
            "decision must be approve or decline");
  const OwnerMethodSettings settings{.authority = store_, .execution = test::refusing_action_runner()};
  const json::Value array_payload = object({{"schema", "vorn.owner_ipc/1"}, {"id", json::Value(kMethodsRequestId)},
                                            {"method", "state"}, {"payload", json::Array{}}});
  EXPECT_EQ(method_error_of(handle_owner_method(array_payload, kMethodsUid, settings)), "payload must be an object");
}

// ---------------------------------------------------------------- decisions with execution

// Workers started by approvals, each held until the test lets it run the real execution.
struct HeldWorkers {
  // Guards the flag and both lists, which are used by the thread making the decision and by the
  // workers.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> started;
  std::vector<std::thread> threads;

  // Takes the ordinary executing runner and replaces just the step that starts a worker. The
  // replacement keeps a pointer to this object, so the runner must not be asked to start work once
  // this object is gone.
  ActionRunner seam(ActionExecution execution) {
    ActionRunner runner = executing_action_runner(execution);
    runner.spawn_action_worker = [this, execution](const std::shared_ptr<AuthorityStore>& store,
                                                   std::string_view id) -> Status {
      std::lock_guard<std::mutex> lock(mu);
      started.emplace_back(id);
      // The id is copied because the view may end with the call, and the shared pointer keeps the
      // store alive while the worker is held. The new thread cannot pass the mutex before this
      // call gives it up.
      threads.emplace_back([this, store, id = std::string(id), execution] {
        std::unique_lock<std::mutex> wait(mu);
        // Waiting on the flag and not on the signal alone lets a worker that starts after the
        // release go straight through.
        cv.wait(wait, [&] { return released; });
        // Given up before executing, so that several workers can run at the same time and compete
        // for the same action, and a long execution does not block the start of another.
        wait.unlock();
        (void)claim_and_execute_action(store, id, execution);
      });
      // Returns success while the worker is still held, which is what lets a test look at the
      // answer to an approval before anything has run.
      return {};
    };
    return runner;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Changed under the mutex, so a worker between its check and its wait cannot miss the
      // signal. The flag is not set back: one release frees later workers too.
      released = true;
    }
    cv.notify_all();
  }
  ~HeldWorkers() {
    // Must come before the joins: a worker still held would otherwise keep this destructor waiting
    // forever, for example after a fatal assertion ended the test early.
    release();
    // Joining a thread twice throws, so a test that joins the workers itself has to clear the list
    // afterwards.
    for (auto& t : threads) t.join();
  }
};

class OwnerDecisionTest : public test::ExecuteFixture, public OwnerMethodsBase {
 protected:
  // A pending apply of `content` to a.txt, after its review ran.
  core::RepositoryAction pending_apply(const std::string& content, const std::string& key,
                                       const AuthorityCaller& caller = test::kExecCaller) {
    const core::RepositoryAction review = prepare(
        RepoTool::DiffGen,
        object({{"file_path", "a.txt"}, {"description", "edit"}, {"proposed_content", content}}),
        "review-" + key, caller);
    // The review runs on the calling thread through the fixture's execution and not through
    // owner_execution_, so it does not appear among the workers the decision tests count.
    auto reviewed = claim_and_execute_action(store_, review.action_id, execution_);
    EXPECT_TRUE(reviewed.ok()) << (reviewed.ok() ? "" : reviewed.error());
    const json::Value& n = review.normalized_arguments;
    // An apply is built from the arguments the review ended up with, not from the proposed text:
    // its review id, path and patch must refer to the review that has just run. The key and caller
    // are the test's own.
    return prepare(RepoTool::DiffApply,
                   object({{"review_id", *n.find("review_id")}, {"file_path", *n.find("file_path")},
                           {"patch", *n.find("patch")}}),
                   key, caller);
  }
  Result<json::Value> decide(const std::string& action_id, std::string_view decision,
                             std::string_view id) {
    return call(store_, "decide_action",
                object({{"action_id", json::Value(action_id)}, {"decision", json::Value(decision)}}),
                id);
  }
};

TEST_F(OwnerDecisionTest, AnApprovalAnswersAtOnceAndTheActionThenRunsOnce) {
  HeldWorkers workers;
  owner_execution_ = workers.seam(execution_);
  const core::RepositoryAction apply = pending_apply("two\n", "apply");
  EXPECT_EQ(state_of(apply.action_id), "pending\n");

  auto decided = decide(apply.action_id, "approve", "11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(decided.ok()) << decided.error();
  // The answer says authorized while the database row says approved: the owner methods show their
  // own name for the stored state.
  EXPECT_EQ(decided->find("state")->as_string(), "authorized");
  // Answered while the worker is still held: nothing ran yet.
  EXPECT_EQ(state_of(apply.action_id), "approved\n");
  EXPECT_EQ(receipts_of(apply.action_id), 0u);
  EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), "one\n");
  EXPECT_EQ(cli("SELECT decision_id FROM owner_decisions WHERE action_id='" + apply.action_id + "'"),
            "11111111-2222-4333-8444-555555555555\n");

  // The same decision again is idempotent and starts nothing more.
  auto again = decide(apply.action_id, "approve", "11111111-2222-4333-8444-555555555555");
  // Sent while the first worker is still held, so the repeat meets an approved action that has not
  // started, the moment at which a double execution would be easiest to cause.
  ASSERT_TRUE(again.ok()) << again.error();
  workers.release();
  // Execution happens on another thread, so the state is polled; reading it once right after the
  // release could still find approved.
  ASSERT_TRUE(test::eventually([&] { return state_of(apply.action_id) == "succeeded\n"; }))
      << state_of(apply.action_id);
  EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), "two\n");
  EXPECT_EQ(receipts_of(apply.action_id), 1u);
  // Once the threads have ended nothing can add a receipt, so the count that follows is final,
  // unlike the one taken while a second worker might still have been running.
  for (auto& t : workers.threads) t.join();
  workers.threads.clear();
  // The second worker found nothing to claim: the action ran once.
  EXPECT_EQ(receipts_of(apply.action_id), 1u);
}

TEST_F(OwnerDecisionTest, ADeclineNeverRunsAndTheOwnerCancelsAnyCallersAction) {
  HeldWorkers workers;
  owner_execution_ = workers.seam(execution_);
  // Released at the start, so a worker wrongly started by the decline or the cancellation would
  // run at once and not sit unnoticed behind the hold.
  workers.release();
  const core::RepositoryAction declined = pending_apply("two\n", "declined");
  auto answer = decide(declined.action_id, "decline", "22222222-2222-4333-8444-555555555555");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->find("state")->as_string(), "declined");
  EXPECT_TRUE(workers.started.empty());
  EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), "one\n");

  // An action an MCP server process prepared, cancelled by the owner without an owner check.
  const core::RepositoryAction theirs = pending_apply("three\n", "theirs", test::kOtherCaller);
  auto cancelled = call(store_, "cancel_action", object({{"action_id", json::Value(theirs.action_id)}}));
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_EQ(cancelled->find("state")->as_string(), "cancelled");
  // An approval that arrives after the cancellation is refused, and no worker is started for it,
  // so the cancelled action cannot be brought back.
  EXPECT_EQ(method_error_of(decide(theirs.action_id, "approve", "33333333-2222-4333-8444-555555555555")),
            "action is no longer pending under this grant epoch");
  EXPECT_TRUE(workers.started.empty());
}

}  // namespace
}  // namespace kibo::runner

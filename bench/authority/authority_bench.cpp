// The repository authority's execution cycle on a real database file (journal DELETE,
// synchronous FULL): prepare, claim, effect and receipt of one repo_read action per cycle,
// signed with a real Ed25519 receipt key. Every mode prints one line of figures.
//   bench_authority ours <work folder> <repository> <cycles>  through the authority
//   bench_authority raw <work folder> <cycles>                the same four transactions and
//                                                             PRAGMAs straight on libsqlite3
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/authority/authority_fixture.h"
#include "runner/authority/execute.h"

namespace {

using namespace kibo;
using bench::fail;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void report(const char* what, long cycles, Clock::time_point started) {
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("%s: %ld cycles in %.3f s, %.1f cycles/s\n", what, cycles, secs, cycles / secs);
}

// Stops at the first failure and returns 1 without a figure, so a printed line means that every
// cycle went through.
int ours(const fs::path& work, const std::string& repository, long cycles) {
  auto authority = bench::open_bench_authority(work, {"t1", "t8", "t9", "t10", "t11"});
  if (!authority) return fail(authority.error());
  auto root = bench::store_bench_grant(*authority, "5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f",
                                       repository, core::ToolMode::AllowInRepository);
  if (!root) return fail(root.error());
  const std::shared_ptr<runner::AuthorityStore>& store = authority->store;

  const runner::AuthorityCaller caller{"mcp-501-812", 501, 812};
  const json::Value args(json::Object{{"path", "a.txt"}});
  // The clock starts after the store is open and the grant is signed and stored, so only the
  // cycles are timed.
  const auto started = Clock::now();
  for (long i = 0; i < cycles; ++i) {
    // The "call-" text differs in each cycle, so no two cycles of a run present the same request.
    // The action id that comes back is the link to the claim and execution step.
    auto action = runner::prepare_repository_action(*store, *root,
                                                    core::RepoTool::RepoRead, args, caller,
                                                    "bench", "call-" + std::to_string(i));
    if (!action) return fail(action.error());
    auto done = runner::claim_and_execute_action(store, action->action_id);
    if (!done) return fail(done.error());
  }
  report("authority", cycles, started);
  return 0;
}

// The same statements as the authority's four transactions, with texts of the same sizes.
int raw(const fs::path& work, long cycles) {
  bench::RawDatabase db(work);
  auto exec = [&](const std::string& sql) { db.exec(sql); };
  auto run = [&](const char* sql, std::initializer_list<std::string> params) { db.run(sql, params); };
  // Only the lengths matter; the contents are filler. One cycle binds 900 + 450 + 700 bytes in
  // prepare, 1100 in claim, 600 in effect and 2400 in receipt, 6150 in all besides the ids and
  // short texts.
  const std::string body(900, 'b'), signature(450, 's'), operation(700, 'o'), permit(1100, 'p'),
      evidence(600, 'e'), receipt(2400, 'r');
  const auto started = Clock::now();
  for (long i = 0; i < cycles; ++i) {
    const std::string id = "action-" + std::to_string(i);
    // IMMEDIATE takes the write lock at once instead of at the first write. The split into four
    // transactions must stay: each commit has its own journal and disk syncs, so 1000 cycles make
    // 4000 commits, and merging them would make this side look faster than the work it is compared
    // with.
    exec("BEGIN IMMEDIATE");  // prepare
    // Rows from the queries are stepped through and dropped; the queries are here for their cost,
    // and no later statement depends on what they return.
    run("SELECT id,request_hash FROM prepared_actions WHERE owner_key=? AND request_key=?",
        {"o", id});
    run("SELECT body FROM repository_grants WHERE root=?", {"/r"});
    run("INSERT INTO prepared_actions(id,grant_id,owner_key,request_key,request_hash,signature,"
        "body,operation,operation_hash,state) VALUES(?,'g','o',?,'h',?,?,?,'x','ready')",
        {id, id, signature, body, operation});
    exec("COMMIT");
    exec("BEGIN IMMEDIATE");  // claim
    run("SELECT body,state,signature FROM prepared_actions WHERE id=?", {id});
    run("SELECT body FROM repository_grants WHERE id=?", {"g"});
    run("SELECT operation,operation_hash,cancel_requested FROM prepared_actions WHERE id=?", {id});
    run("SELECT decision_id FROM owner_decisions WHERE action_id=?", {id});
    run("INSERT INTO execution_claims(action_id,nonce,repository_instance_id,tool,state,permit) "
        "VALUES(?,?,'i','t8','running',?)",
        {id, "n-" + id, permit});
    run("UPDATE prepared_actions SET state='running' WHERE id=?", {id});
    exec("COMMIT");
    // The action, grant and claim are read again because this is a separate transaction from the
    // claim. The evidence is committed before the receipt begins, which then reads it back from
    // the database.
    exec("BEGIN IMMEDIATE");  // effect
    run("SELECT body,state,signature FROM prepared_actions WHERE id=?", {id});
    run("SELECT body FROM repository_grants WHERE id=?", {"g"});
    run("SELECT nonce,state,permit FROM execution_claims WHERE action_id=?", {id});
    run("SELECT cancel_requested FROM prepared_actions WHERE id=?", {id});
    run("UPDATE execution_claims SET effect_result=? WHERE action_id=?", {evidence, id});
    exec("COMMIT");
    exec("BEGIN IMMEDIATE");  // receipt
    run("SELECT effect_result FROM execution_claims WHERE action_id=?", {id});
    // The receipt and both state changes share one transaction, so they take effect together or
    // not at all.
    run("INSERT INTO action_receipts(action_id,body) VALUES(?,?)", {id, receipt});
    run("UPDATE prepared_actions SET state=? WHERE id=?", {"succeeded", id});
    run("UPDATE execution_claims SET state=? WHERE action_id=?", {"succeeded", id});
    exec("COMMIT");
  }
  report("raw sqlite3", cycles, started);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Four is the count for the raw mode, the shorter of the two, so argv[1] to argv[3] can be read
  // below. The other mode needs exactly five and otherwise ends at the usage message.
  if (argc < 4) return fail("usage: see the source");
  const std::string mode = argv[1];
  // atol gives 0 for a text that does not start with a number; the loop then runs no cycle and the
  // report shows 0.
  if (mode == "ours" && argc == 5) return ours(argv[2], argv[3], std::atol(argv[4]));
  if (mode == "raw") return raw(argv[2], std::atol(argv[3]));
  return fail("usage: see the source");
}

// How long one approval pass holds the authority: issue_approval_records over 10 grants of 128
// pending actions each (every grant and action read back and its signature checked) on a real
// database file. Every mode prints one line of figures.
//   bench_authority_issue ours <work folder> <passes>   through the authority
//   bench_authority_issue raw <work folder> <passes>    the same reads and the one commit straight
//                                                       on libsqlite3 (no signature checks)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/authority/authority_fixture.h"
#include "runner/authority/approval_records.h"

namespace {

using namespace kibo;
using bench::fail;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both modes take their load from these two counts: 10 grants of 128 actions make 1,280 action
// records read in each pass. The LIMIT 128 clauses in the raw mode repeat kActions as a literal,
// so a change here has to be carried into those statements too.
constexpr int kGrants = 10;
constexpr int kActions = 128;

// Dividing the whole elapsed time by the number of passes gives a mean: 2 s over 100 passes prints
// as 20.00 ms a pass. The caller has to take the starting time after its set-up, or the filling of
// the database is counted as well.
void report(const char* what, long passes, Clock::time_point started) {
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("%s: %ld passes over %d grants of %d actions in %.3f s, %.2f ms a pass\n", what,
              passes, kGrants, kActions, secs, 1000.0 * secs / passes);
}

int ours(const fs::path& work, long passes) {
  auto authority = bench::open_bench_authority(work, {"t8", "t9", "t10", "t11"});
  if (!authority) return fail(authority.error());
  const std::shared_ptr<runner::AuthorityStore>& store = authority->store;

  // One caller and one argument object serve every action. Only the last argument of the prepare
  // call differs, from call-0-0 to call-9-127, which keeps the 1,280 requests apart.
  const runner::AuthorityCaller caller{"mcp-501-812", 501, 812};
  const json::Value args(json::Object{{"path", "a.txt"}});
  for (int g = 0; g < kGrants; ++g) {
    const fs::path root = work / ("repo-" + std::to_string(g));
    fs::create_directories(root);
    // Opening for writing creates the empty a.txt that the prepared read names in its arguments.
    std::FILE* f = std::fopen((root / "a.txt").c_str(), "w");
    if (f != nullptr) std::fclose(f);
    // The actions below are prepared against the root that the grant call returns, not against the
    // path built here.
    auto canonical_root = bench::store_bench_grant(*authority, "grant-" + std::to_string(g),
                                                   root.string(), core::ToolMode::AskEachTime);
    if (!canonical_root) return fail(canonical_root.error());
    for (int a = 0; a < kActions; ++a) {
      auto action = runner::prepare_repository_action(*store, *canonical_root,
                                                      core::RepoTool::RepoRead, args, caller,
                                                      "bench",
                                                      "call-" + std::to_string(g) + "-" + std::to_string(a));
      if (!action) return fail(action.error());
    }
  }
  // The first pass stores a snapshot per grant; the measured ones reuse them.
  if (auto first = runner::issue_approval_records(*store, "phone-1", "pair-1", 3); !first) {
    return fail(first.error());
  }
  // Folders, grants, actions and the first pass all lie before this point, so none of them is in
  // the figure.
  const auto started = Clock::now();
  for (long i = 0; i < passes; ++i) {
    auto issued = runner::issue_approval_records(*store, "phone-1", "pair-1", 3);
    if (!issued) return fail(issued.error());
  }
  report("authority", passes, started);
  return 0;
}

// The same statements with texts of the same sizes, in one immediate transaction.
int raw(const fs::path& work, long passes) {
  bench::RawDatabase db(work);
  auto exec = [&](const std::string& sql) { db.exec(sql); };
  auto run = [&](const char* sql, std::initializer_list<std::string> params) { db.run(sql, params); };
  // Only the lengths matter. One pass reads back about 12,000 bytes of grants, 1,728,000 of action
  // bodies with signatures and 140,000 of snapshots.
  const std::string grant_body(1200, 'g'), body(900, 'b'), signature(450, 's'),
      snapshot(14000, 'n');
  // The whole fill is one transaction, so its 1,300 inserts share a single commit.
  exec("BEGIN");
  for (int g = 0; g < kGrants; ++g) {
    const std::string gid = "grant-" + std::to_string(g);
    run("INSERT INTO repository_grants(id,root,body) VALUES(?,?,?)", {gid, "/r" + gid, grant_body});
    for (int a = 0; a < kActions; ++a) {
      const std::string id = gid + "-" + std::to_string(a);
      // The action id is bound twice, as id and as request_key, so both columns differ from row to
      // row.
      run("INSERT INTO prepared_actions(id,grant_id,owner_key,request_key,request_hash,signature,"
          "body,operation,operation_hash,state) VALUES(?,?,'o',?,'h',?,?,'op','oh','pending')",
          {id, gid, id, signature, body});
    }
    run("INSERT INTO issued_snapshots(id,revision,body) VALUES(?,1,?)", {"snap-" + gid, snapshot});
  }
  exec("COMMIT");
  const auto started = Clock::now();
  for (long i = 0; i < passes; ++i) {
    // IMMEDIATE takes the write lock at the start of the pass, although the statements inside it
    // only read.
    exec("BEGIN IMMEDIATE");
    run("SELECT id FROM repository_grants ORDER BY id", {});
    for (int g = 0; g < kGrants; ++g) {
      const std::string gid = "grant-" + std::to_string(g);
      run("SELECT body FROM repository_grants WHERE id=?", {gid});
      run("SELECT id FROM prepared_actions WHERE grant_id=? ORDER BY rowid DESC LIMIT 128", {gid});
      // The ids are rebuilt by the same rule as in the fill, not taken from the SELECT above, so
      // the two loops must keep the same naming.
      for (int a = 0; a < kActions; ++a) {
        const std::string id = gid + "-" + std::to_string(a);
        run("SELECT body,state,signature FROM prepared_actions WHERE id=?", {id});
      }
      run("SELECT value FROM authority_settings WHERE key=?", {"snapshot_slot:" + gid});
      // With the one stored revision 1 this yields 2; COALESCE makes it 1 for an id without
      // revisions.
      run("SELECT COALESCE(MAX(revision),0)+1 FROM issued_snapshots WHERE id=?", {"snap-" + gid});
      run("SELECT result FROM owner_messages WHERE grant_id=? AND pair_id=? AND "
          "kind='grant_intent' ORDER BY rowid DESC LIMIT 128",
          {gid, "pair-1"});
      run("SELECT body FROM issued_snapshots WHERE id=? ORDER BY revision DESC LIMIT 1",
          {"snap-" + gid});
    }
    exec("COMMIT");
  }
  report("raw sqlite3", passes, started);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    return fail("usage: bench_authority_issue ours|raw <work folder> <passes>");
  }
  const std::string mode = argv[1];
  const long passes = std::strtol(argv[3], nullptr, 10);
  if (mode == "ours") return ours(argv[2], passes);
  if (mode == "raw") return raw(argv[2], passes);
  return fail("unknown mode " + mode);
}

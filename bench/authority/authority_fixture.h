// What both authority benchmarks set up: an authority over a fresh configuration folder with a
// file secret store and one accepted phone, and signed grants stored straight in its database.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/repository_authority/grant.h"
#include "platform/environment.h"
#include "platform/secret_store.h"
#include "runner/authority/authority_services.h"
#include "runner/authority/prepare.h"
#include "runner/authority/repository_authority_store.h"

namespace kibo::bench {

inline int fail(const std::string& e) {
  std::fprintf(stderr, "%s\n", e.c_str());
  return 1;
}

struct BenchAuthority {
  std::shared_ptr<const runner::AuthorityServices> services;
  std::shared_ptr<runner::AuthorityStore> store;
};

// The phone "pair-1" (generation 3) of "phone-1" on "mac-1" may approve `tools`.
inline Result<BenchAuthority> open_bench_authority(const std::filesystem::path& work,
                                                   std::vector<std::string> tools) {
  const std::filesystem::path config = work / "config";
  std::filesystem::create_directories(config);
  std::filesystem::permissions(config, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  platform::Context context;
  const std::string config_text = config.string();
  const std::string home = (work / "home").string();
  context.environment = [config_text, home](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "KIBO_MCP_CONFIG_DIR") return config_text;
    if (std::string(name) == "HOME") return home;
    return std::nullopt;
  };
  context.clock = std::make_shared<time::SystemClock>();
  context.secret_store = std::make_shared<platform::FileSecretStore>(
      work / "secrets", platform::current_program_path());
  auto services = runner::runner_authority_services(
      context, [tools = std::move(tools)]() -> Result<std::vector<core::AcceptedPair>> {
        return std::vector<core::AcceptedPair>{{"pair-1", "phone-1", "mac-1", tools, 3}};
      });
  auto store = runner::authority_store_open(config / "repository-authority.sqlite3", services, {});
  if (!store) return err(std::move(store).error());
  return BenchAuthority{std::move(services), std::move(*store)};
}

// A grant of one tool mode over the repository at `root`, signed and stored under `grant_id`;
// the repository's canonical root.
inline Result<std::string> store_bench_grant(const BenchAuthority& authority, const std::string& grant_id,
                                      const std::string& root, core::ToolMode mode) {
  auto instance = core::repository_instance_for_root(root);
  if (!instance) return err(std::move(instance).error());
  core::RepositoryGrant grant;
  grant.grant_id = grant_id;
  grant.runner_identity = "mac-1";
  grant.instance = *instance;
  grant.principal = {"mac_owner", "local-owner-uid-501", "", 0};
  grant.pairing_id = "pair-1";
  grant.pair_generation = 3;
  grant.tool_modes = {{core::RepoTool::RepoRead, mode}};
  grant.expires_at = authority.store->now() + 86'400;
  auto signed_grant = runner::sign_repository_grant(*authority.services, grant);
  if (!signed_grant) return err(std::move(signed_grant).error());
  auto guard = runner::authority_lock(*authority.store);
  if (!guard) return err(std::move(guard).error());
  auto stored = guard->db().run(
      "INSERT OR REPLACE INTO repository_grants(id,root,body) VALUES(?,?,?)",
      {std::string_view(signed_grant->grant_id),
       std::string_view(signed_grant->instance.canonical_root),
       std::string_view(core::write_grant_json(*signed_grant))});
  if (!stored) return err(stored.error().message);
  return signed_grant->instance.canonical_root;
}

// The raw side of a comparison: a database file on libsqlite3 with the authority's PRAGMAs and
// schema, and statements run straight on it; any failure ends the benchmark.
class RawDatabase {
 public:
  explicit RawDatabase(const std::filesystem::path& work) {
    std::filesystem::create_directories(work);
    const std::string path = (work / "raw.sqlite3").string();
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die(sqlite3_errmsg(db_));
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA foreign_keys=ON; PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
    exec("BEGIN IMMEDIATE;" + runner::authority_schema_batch() + "COMMIT;");
  }
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      die(message ? message : "sqlite error");
    }
  }
  // One statement with text parameters, stepped through every row.
  void run(const char* sql, std::initializer_list<std::string> params) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    int i = 1;
    for (const std::string& p : params) {
      sqlite3_bind_text(st, i++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
  }

 private:
  [[noreturn]] static void die(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::exit(1);
  }
  sqlite3* db_ = nullptr;
};

}  // namespace kibo::bench

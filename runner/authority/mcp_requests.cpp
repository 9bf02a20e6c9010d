/*
 * Answers one owner-socket frame from an MCP server, with the caller's identity taken from the
 * socket peer. A read or diff review first tries the direct path, which runs at once and returns a
 * signed preview if no stored grant overlaps the folder. Otherwise, and for diff applies and test
 * runs from the start, the call is assigned a root, its target is made relative to it, and it
 * becomes a prepared action that is run, handed to a worker or only reported. Grants are read
 * under the authority lock, which tool_call releases before it goes on to functions that take the
 * store itself.
 */
#include "runner/authority/mcp_requests.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/ident.h"
#include "base/json_arguments.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/repo_tools/authorization.h"
#include "core/repository_authority/grant.h"
#include "core/repository_authority/instance.h"
#include "runner/authority/decisions.h"
#include "runner/authority/owner_ipc.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using core::RepoTool;

constexpr std::string_view kLogTarget = "kibo_mcp::repository_authority";
// Stands both inside the signed preview and beside it in the answer, so the two copies must stay
// the same text.
constexpr std::string_view kReviewScope = "preview_only_connect_and_regenerate_before_t10";
constexpr std::string_view kNoUniqueRepository =
    "select an explicitly granted repository_root; no unique repository matches this request";
// Members that route or label a single call. They are removed before the request is normalized, so
// two calls that differ only in these give the same arguments; repository_root must therefore be
// read before the removal.
constexpr std::string_view kPerCallMembers[] = {"repository_root", "session_id", "run_id",
                                                "call_id"};

// The tool a `tool` value selects, with the tool's own name and the argument naming its target.
struct ToolChoice {
  RepoTool tool;
  std::string_view id;
  std::string_view name;
  // The argument that rewrite_target makes relative to the root; for a test run it is the working
  // directory rather than a file.
  std::string_view target_key;
};

std::optional<ToolChoice> choose_tool(std::string_view value) {
  static constexpr ToolChoice kTools[] = {
      {RepoTool::RepoRead, "t8", "repo_read", "path"},
      {RepoTool::DiffGen, "t9", "diff_gen", "file_path"},
      {RepoTool::DiffApply, "t10", "diff_apply", "file_path"},
      {RepoTool::TestRun, "t11", "test_run", "cwd"},
  };
  // Matches the whole value, case included, against either spelling: "t9" and "diff_gen" select
  // the same entry, while "T9" selects none.
  for (const ToolChoice& t : kTools) {
    if (value == t.id || value == t.name) return t;
  }
  return std::nullopt;
}

// Whether `inner` is `outer` or lies inside it, compared by path components.
bool path_within(const fs::path& inner, const fs::path& outer) {
  // Walks both paths in step, so /w/apple is not inside /w/app, although a plain text prefix test
  // would say so.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Holds in both directions: a grant on /w/app overlaps a read of /w as well as one of /w/app/src,
// but not one of /w/lib.
bool paths_overlap(const fs::path& a, const fs::path& b) {
  return path_within(a, b) || path_within(b, a);
}

// The target relative to the root: none when it lies outside.
std::optional<std::string> relative_inside(const fs::path& target, const fs::path& root) {
  // This check comes first because the loop below skips components by count alone and relies on
  // the root being a prefix of the target.
  if (!path_within(target, root)) return std::nullopt;
  fs::path rest;
  auto t = target.begin();
  // Steps over one target component for each non-empty root component. With target
  // /w/app/src/a.cpp and root /w/app it skips "/", "w" and "app", which leaves src/a.cpp.
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (!r->empty()) ++t;
  }
  for (; t != target.end(); ++t) {
    if (!t->empty()) rest /= *t;
  }
  // A target equal to the root leaves nothing over and becomes ".", so the argument is never
  // turned into an empty text.
  return rest.empty() ? std::string(".") : rest.string();
}

// Rewrites an absolute target argument relative to the root (both failure texts given).
Status rewrite_target(json::Value& arguments, std::string_view key, const fs::path& root,
                      std::string_view outside_text, std::string_view utf8_text) {
  // Arguments must already be an object here; tool_call checks that. A target that is missing or
  // not a text is left as it stands and counts as success.
  json::Value* target = arguments.as_object().find(key);
  if (target == nullptr || !target->is_string()) return {};
  const fs::path path(target->as_string());
  // A relative target is passed on unchanged; the outside check below applies to absolute ones.
  if (!path.is_absolute()) return {};
  auto relative = relative_inside(path, root);
  if (!relative) return err(std::string(outside_text));
  if (!utf8::is_valid(*relative)) return err(std::string(utf8_text));
  *target = json::Value(std::move(*relative));
  return {};
}

void remove_per_call_members(json::Value& arguments) {
  for (std::string_view key : kPerCallMembers) arguments.as_object().erase(key);
}

// The grants stored, split into those that verify and the roots of those that do not. A grant
// that does not read or verify (a receipt key recreated since, a damaged row) grants nothing;
// it is named in a WARN line and passed over, so that one bad row never blocks the others.
struct StoredGrants {
  std::vector<core::RepositoryGrant> verified;
  // Filled from the root column instead of the body, since the body may be the very part that did
  // not parse.
  std::vector<std::string> unverified_roots;
};

// A database error ends the whole read with an error, whereas a row that does not parse or verify
// is only set aside. Callers must hold the authority lock, which the guard parameter stands for.
Result<StoredGrants> read_stored_grants(AuthorityGuard& guard) {
  auto query = guard.db().prepare("SELECT id, root, body FROM repository_grants");
  if (!query) return err(storage_error(query.error()).message());
  StoredGrants grants;
  while (true) {
    auto row = query->step();
    if (!row) return err(storage_error(row.error()).message());
    if (!*row) break;
    const std::string id = query->column_text(0);
    const std::string root = query->column_text(1);
    auto grant = core::parse_grant_json(query->column_text(2));
    // Folds a parse failure and a signature failure into one status, so both take the same
    // warn-and-skip branch below.
    Status checked = grant ? verify_grant_signature(guard.services(), *grant)
                           : Status(err(std::string(grant.error())));
    if (!checked) {
      log::warn(kLogTarget, "repository grant " + id + " does not verify and grants nothing: " +
                                checked.error());
      grants.unverified_roots.push_back(root);
      continue;
    }
    grants.verified.push_back(std::move(grant).value());
  }
  return grants;
}

// A grant without expires_at does not run out. The expiry second itself no longer counts: with
// expires_at 1000 the grant is active at 999 and inactive at 1000.
bool grant_is_active(const core::RepositoryGrant& grant, uint64_t now) {
  return grant.state == core::kGrantActive && (!grant.expires_at || *grant.expires_at > now);
}

// The signed preview of a read or review that ran without an owner grant.
Result<json::Value> direct_result(AuthorityGuard& guard, std::string_view tool_id,
                                  const core::RepositoryInstance& instance, json::Value result) {
  // The result is copied into the preview here because the same value is moved into the outer
  // answer further down.
  json::Value preview(json::Object{
      {"schema", json::Value("vorn.repository_read_preview/1")},
      {"tool", json::Value(tool_id)},
      {"repository_instance_id", json::Value(instance.repository_instance_id)},
      {"result", result},
      {"mutated", json::Value(false)},
      {"process_started", json::Value(false)},
      {"review_scope", json::Value(kReviewScope)},
  });
  // The signature covers the preview exactly as built above, so a member added to it later must go
  // in before this call.
  auto signature = guard.services().sign_authority_payload(preview);
  if (!signature) return err(std::move(signature).error());
  json::Value receipt(
      json::Object{{"payload", std::move(preview)}, {"signature", std::move(signature).value()}});
  return json::Value(json::Object{{"ok", json::Value(true)},
                                  {"state", json::Value("succeeded")},
                                  {"result", std::move(result)},
                                  {"receipt", std::move(receipt)},
                                  {"review_scope", json::Value(kReviewScope)}});
}

// What the direct read decided: its answer, or that a grant covers the folder.
struct DirectRead {
  bool governed = false;
  // Left at its default when governed is true; tool_call reads it only in the other case.
  json::Value answer;
};

Result<DirectRead> try_direct_read(AuthorityStore& store, const ToolChoice& choice,
                                   const json::Value& arguments) {
  // Only the success of this lookup matters here. It comes before the grant check, so a tool
  // without an accepted pairing fails even for a governed folder.
  auto binding = store.services().accepted_pairing_for_tool(choice.id);
  if (!binding) return err(std::move(binding).error());
  auto context = core::repo_tool_authorization_context(arguments, choice.name);
  if (!context) return err(std::move(context).error());
  // The root is taken from the authorization context rather than straight from the call's
  // arguments.
  const std::optional<std::string> root = json::Arguments(*context).text("repository_root");
  if (!root) return err(std::string("read root unavailable"));
  auto instance = core::repository_instance_for_root(*root);
  if (!instance) return err(std::move(instance).error());
  const fs::path folder(instance->canonical_root);

  // The guard lives until the function returns, so the grant check, the read and the signing
  // happen under one hold of the lock. Returning releases it, which lets tool_call lock again for
  // a governed folder.
  auto guard = authority_lock(store);
  if (!guard) return err(std::move(guard).error().message());
  auto grants = read_stored_grants(*guard);
  if (!grants) return err(std::move(grants).error());
  // Any grant touching the folder governs it, whatever its state; a grant that no longer
  // verifies still keeps the folder from being read ungoverned.
  bool governed = false;
  for (const auto& g : grants->verified) {
    governed = governed || paths_overlap(g.instance.canonical_root, folder);
  }
  for (const auto& r : grants->unverified_roots) governed = governed || paths_overlap(r, folder);
  // Being governed is not an error: the caller goes on with the prepared path, where the grants
  // decide.
  if (governed) return DirectRead{true, {}};

  // Works on a copy, because for a governed folder tool_call still needs the original arguments
  // with their repository_root.
  json::Value args = arguments;
  remove_per_call_members(args);
  if (Status rewritten = rewrite_target(args, choice.target_key, folder,
                                        "preview path outside canonical root",
                                        "preview path must be UTF-8");
      !rewritten) {
    return err(std::move(rewritten).error());
  }
  auto operation = core::normalize_repo_tool_request(instance->canonical_root, choice.tool, args,
                                                     nullptr, guard->repo_tools(), guard->clock());
  if (!operation) return err(std::move(operation).error());
  auto operation_id = new_uuid_text();
  if (!operation_id) return err(std::move(operation_id).error());
  // A new boundary for each call, so its single use limits this one read and not later ones.
  DirectReadBoundary boundary;
  auto result =
      core::recheck_prepared_operation(*operation, *operation_id, boundary, guard->repo_tools());
  if (!result) return err(std::move(result).error());
  auto answer = direct_result(*guard, choice.id, *instance, std::move(result).value());
  if (!answer) return err(std::move(answer).error());
  return DirectRead{false, std::move(answer).value()};
}

// Step 2 of the granted path: the canonical root the call falls under.
Result<std::string> granted_root(AuthorityGuard& guard, const ToolChoice& choice,
                                 const json::Value& arguments, const std::string* explicit_root,
                                 const std::string& target, const AuthorityCaller& caller) {
  // An explicit root wins for every tool and is only made canonical here; no grant is looked up at
  // this step.
  if (explicit_root != nullptr) {
    auto instance = core::repository_instance_for_root(*explicit_root);
    if (!instance) return err(std::move(instance).error());
    return instance->canonical_root;
  }
  // An apply takes its root from the grant behind its review, so it needs review_id but no root or
  // absolute path.
  if (choice.tool == RepoTool::DiffApply) {
    const std::optional<std::string> review_id = json::Arguments(arguments).text("review_id");
    if (!review_id) return err(std::string("review_id required"));
    auto query = guard.db().prepare(
        "SELECT g.body FROM durable_reviews r JOIN repository_grants g ON g.id=r.grant_id "
        "WHERE r.review_id=? AND r.owner_key=?");
    if (!query) return err(storage_error(query.error()).message());
    // Kept in a named local because the bind below takes a view of it.
    const std::string owner_key = owner_key_for_caller(caller);
    if (auto bound = query->bind_all({std::string_view(*review_id), std::string_view(owner_key)});
        !bound) {
      return err(storage_error(bound.error()).message());
    }
    auto row = query->step();
    if (!row) return err(storage_error(row.error()).message());
    // A review that does not exist and one that belongs to another owner give the same answer, so
    // the caller cannot tell them apart.
    if (!*row) return err(std::string("review is unavailable to this caller"));
    auto grant = core::parse_grant_json(query->column_text(0));
    if (!grant) return err(std::move(grant).error());
    return grant->instance.canonical_root;
  }
  if (choice.tool == RepoTool::TestRun) {
    // A test run without an explicit root falls back to the stored active grant; its cwd is not
    // used to pick a repository.
    auto query =
        guard.db().prepare("SELECT value FROM authority_settings WHERE key='active_grant'");
    if (!query) return err(storage_error(query.error()).message());
    auto row = query->step();
    if (!row) return err(storage_error(row.error()).message());
    if (!*row) {
      return err(std::string(
          "t11 requires an explicit repository_root or native selected repository"));
    }
    const std::string grant_id = query->column_text(0);
    auto grant = load_repository_grant(guard, grant_id);
    if (!grant) return err(std::move(grant).error().message());
    return grant->instance.canonical_root;
  }
  // Reached by reads and diff reviews whose folder some grant governs. Unverified grants kept the
  // folder from a direct read, but they cannot supply a root here.
  auto grants = read_stored_grants(guard);
  if (!grants) return err(std::move(grants).error());
  const bool absolute = fs::path(target).is_absolute();
  std::vector<std::string> kept;
  for (const auto& g : grants->verified) {
    if (g.state != core::kGrantActive) continue;
    // Only an absolute target can rule a grant out; a relative one fits under every root and so
    // keeps them all.
    if (absolute && !path_within(target, g.instance.canonical_root)) continue;
    kept.push_back(g.instance.canonical_root);
  }
  // With an absolute target every root kept contains it, so they are nested and the longest is the
  // innermost. For /w/app/src/a.cpp with grants on /w and /w/app, /w/app comes first.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // A relative target is accepted only when exactly one root is left: src/a.cpp with active grants
  // on /w/app and /w/lib is refused rather than guessed.
  if (kept.empty() || (kept.size() > 1 && !absolute)) {
    return err(std::string(kNoUniqueRepository));
  }
  return kept.front();
}

Result<json::Value> tool_call(const std::shared_ptr<AuthorityStore>& store,
                              const ActionRunner& execution, const json::Object& payload,
                              const AuthorityCaller& caller, const std::string& request_key) {
  const json::Value payload_value(payload);
  auto tool_text = require_text_field(payload_value, "tool");
  if (!tool_text) return err(std::move(tool_text).error());
  const auto choice = choose_tool(*tool_text);
  if (!choice) return err(std::string("unsupported repository tool"));
  const json::Value* arguments = payload.find("arguments");
  if (arguments == nullptr || !arguments->is_object()) {
    return err(std::string("tool arguments must be an object"));
  }

  // Applies and test runs never take the direct path, whatever grants exist.
  if (choice->tool == RepoTool::RepoRead || choice->tool == RepoTool::DiffGen) {
    auto direct = try_direct_read(*store, *choice, *arguments);
    if (!direct) return err(std::move(direct).error());
    if (!direct->governed) return std::move(direct->answer);
  }

  // Only this copy is rewritten. The reader below stays on the original arguments, so root and
  // target are seen as the caller sent them.
  json::Value args = *arguments;
  const json::Arguments given(*arguments);
  const std::optional<std::string> explicit_root = given.text("repository_root");
  std::string root;
  {
    // The block limits the lock to choosing the root and rewriting the target;
    // prepare_repository_action below is given the store, not this guard.
    auto guard = authority_lock(*store);
    if (!guard) return err(std::move(guard).error().message());
    // A missing target becomes an empty text, which counts as relative and so needs a single
    // active grant.
    const std::string target = given.text(choice->target_key).value_or("");
    auto chosen = granted_root(*guard, *choice, args, explicit_root ? &*explicit_root : nullptr,
                               target, caller);
    if (!chosen) return err(std::move(chosen).error());
    root = std::move(chosen).value();
    if (Status rewritten = rewrite_target(args, choice->target_key, root,
                                          "path is outside selected repository",
                                          "path must be UTF-8");
        !rewritten) {
      return err(std::move(rewritten).error());
    }
    // Must follow granted_root and the reading of explicit_root, since it erases repository_root
    // from the arguments that are prepared.
    remove_per_call_members(args);
  }

  auto action = prepare_repository_action(*store, root, choice->tool, args, caller,
                                          caller.caller_key, request_key);
  if (!action) return err(std::move(action).error());
  const bool runnable = action->state == "ready" || action->state == "approved";
  if (runnable && choice->tool == RepoTool::TestRun) {
    // The status is read before the worker starts, so the reply shows the action before its run,
    // and a failed status read starts nothing.
    auto status = action_status(*store, action->action_id);
    if (!status) return err(std::move(status).error().message());
    if (Status started = execution.spawn_action_worker(store, action->action_id); !started) {
      return err(std::move(started).error());
    }
    return std::move(status).value();
  }
  // The other tools run on this thread, and the caller gets the claim's result instead of a
  // status.
  if (runnable) {
    return execution.claim_and_execute_action(store, action->action_id);
  }
  // In any other state nothing is run; the caller gets the action's current status.
  auto status = action_status(*store, action->action_id);
  if (!status) return err(std::move(status).error().message());
  return std::move(status).value();
}

}  // namespace

ActionRunner::ActionRunner(ClaimAndExecute claim_and_execute_action_in,
                           SpawnWorker spawn_action_worker_in)
    : claim_and_execute_action(std::move(claim_and_execute_action_in)),
      spawn_action_worker(std::move(spawn_action_worker_in)) {}

ActionRunner executing_action_runner(ActionExecution settings) {
  // Each function keeps its own copy of the settings, so the runner does not depend on the
  // argument's lifetime. What the settings point to, such as the sandbox's process runner, must
  // still outlive the workers.
  return ActionRunner(
      [settings](const std::shared_ptr<AuthorityStore>& store, std::string_view action_id) {
        return claim_and_execute_action(store, action_id, settings);
      },
      [settings](const std::shared_ptr<AuthorityStore>& store,
                 std::string_view action_id) -> Status {
        // This call returns nothing, so success here means only that the start was requested; a
        // failed start or claim shows up later through action_status.
        spawn_action_worker(store, action_id, settings);
        return {};
      });
}

// For uid 501 and pid 4242 the key is "mcp-501-4242", so a server started again under another pid
// has another key.
AuthorityCaller mcp_caller(uint32_t uid, int32_t pid) {
  return AuthorityCaller{"mcp-" + std::to_string(uid) + "-" + std::to_string(pid), uid, pid};
}

Result<std::string> request_id_or_new(const json::Value& request) {
  const json::Value* id = request.find("id");
  if (id != nullptr && id->is_string()) {
    const std::string& text = id->as_string();
    const bool clean = std::none_of(text.begin(), text.end(), [](char c) {
      // Without the cast a signed char would make bytes from 0x80 up negative, and every non-ASCII
      // letter would count as a control character.
      const auto b = static_cast<unsigned char>(c);
      return b < 0x20 || b == 0x7F;
    });
    // C1 controls are two-byte sequences 0xC2 0x80..0x9F in UTF-8.
    bool c1 = false;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const auto next = static_cast<unsigned char>(text[i + 1]);
      c1 = c1 || (lead == 0xC2 && next >= 0x80 && next <= 0x9F);
    }
    if (!text.empty() && text.size() <= 256 && clean && !c1) return text;
  }
  // Also the path for a numeric id, so a repeated request with such an id gets a different key
  // each time.
  return new_uuid_text();
}

Result<json::Value> handle_mcp_authority_request(const std::shared_ptr<AuthorityStore>& store,
                                                 const ActionRunner& execution,
                                                 const json::Value& request, uint32_t peer_uid,
                                                 int32_t peer_pid) {
  auto frame = check_owner_frame(request);
  if (!frame) return err(std::move(frame).error());
  // Built from the peer's uid and pid, so nothing in the request can name another caller.
  const AuthorityCaller caller = mcp_caller(peer_uid, peer_pid);
  const json::Value payload(frame->payload);
  if (frame->method == "tool_call") {
    auto request_key = request_id_or_new(request);
    if (!request_key) return err(std::move(request_key).error());
    return tool_call(store, execution, frame->payload, caller, *request_key);
  }
  if (frame->method == "action_status" || frame->method == "cancel_action") {
    auto action_id = require_text_field(payload, "action_id");
    if (!action_id) return err(std::move(action_id).error());
    // Ownership is checked before the method is told apart, so reading a status needs the same
    // right as cancelling.
    if (Status owned = check_action_owner(*store, *action_id, caller); !owned) {
      return err(std::move(owned).error());
    }
    auto answer = frame->method == "action_status" ? action_status(*store, *action_id)
                                                   : cancel_prepared_action(*store, *action_id);
    if (!answer) return err(std::move(answer).error().message());
    return std::move(answer).value();
  }
  if (frame->method == "repository_grant_status") {
    auto root = require_text_field(payload, "repository_root");
    if (!root) return err(std::move(root).error());
    return repository_grant_status(*store, *root);
  }
  return err(std::string("MCP cannot call owner methods"));
}

Result<json::Value> DirectReadBoundary::run_once(
    const std::function<Result<json::Value>()>& body) {
  if (consumed_) return err(std::string("execution boundary already consumed"));
  // Set before the body runs, so a body that fails has used up the boundary too and cannot be
  // tried again through it.
  consumed_ = true;
  return body();
}

Result<json::Value> repository_grant_status(AuthorityStore& store, std::string_view root) {
  auto instance = core::repository_instance_for_root(root);
  if (!instance) return err(std::move(instance).error());
  auto guard = authority_lock(store);
  if (!guard) return err(std::move(guard).error().message());
  auto grants = read_stored_grants(*guard);
  if (!grants) return err(std::move(grants).error());
  // Points into grants->verified, which must not change while this pointer is in use.
  const core::RepositoryGrant* innermost = nullptr;
  for (const auto& g : grants->verified) {
    if (!grant_is_active(g, guard->now())) continue;
    // One direction only, unlike the overlap test of the direct read: a grant on /w/app does not
    // answer for /w, which then gets granted false.
    if (!path_within(instance->canonical_root, g.instance.canonical_root)) continue;
    // The roots that pass all contain the folder, so the longer text is the deeper one: for
    // /w/app/src, a grant on /w/app wins over one on /w.
    if (innermost == nullptr ||
        g.instance.canonical_root.size() > innermost->instance.canonical_root.size()) {
      innermost = &g;
    }
  }
  if (innermost == nullptr) return json::Value(json::Object{{"granted", json::Value(false)}});
  const auto mode_of = [&](RepoTool tool) {
    auto found = innermost->tool_modes.find(tool);
    // A tool the grant does not list is reported as disabled, so both members are present whenever
    // granted is true.
    return core::tool_mode_name(found == innermost->tool_modes.end() ? core::ToolMode::Disabled
                                                                     : found->second);
  };
  return json::Value(json::Object{{"granted", json::Value(true)},
                                  {"t10", json::Value(mode_of(RepoTool::DiffApply))},
                                  {"t11", json::Value(mode_of(RepoTool::TestRun))}});
}

}  // namespace kibo::runner

#include "runner/authority/owner_methods.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "base/json_record.h"
#include "base/log.h"
#include "core/repo_tools/dispatch.h"
#include "core/repository_authority/instance.h"
#include "runner/authority/decisions.h"
#include "runner/authority/owner_ipc.h"
#include "runner/authority/prepare.h"

namespace kibo::runner {
namespace {

using core::RepositoryTool;
using core::ToolMode;

constexpr std::string_view kLogTarget = "kibo_mcp::repository_authority";
constexpr RepositoryTool kToolOrder[] = {RepositoryTool::RepoRead, RepositoryTool::DiffGen,
                                         RepositoryTool::DiffApply, RepositoryTool::TestRun};
constexpr std::string_view kWithdrawWaitingActions =
    "UPDATE prepared_actions SET cancel_requested=1,state=CASE WHEN state IN "
    "('pending','ready','approved') THEN 'revoked' ELSE state END WHERE grant_id=?";
constexpr std::string_view kSetActiveGrant =
    "INSERT INTO authority_settings(key,value) VALUES('active_grant',?) ON CONFLICT(key) DO "
    "UPDATE SET value=excluded.value";

// The reader's own message, without where in the text it stopped: the value was handed over
// already parsed, so a line and column would point nowhere.
template <typename Read>
Result<void> read_member_value(const json::Value& value, Read read) {
  const std::string text = json::write(value);
  json::Cursor cursor(text);
  if (auto done = read(cursor); !done) return err(std::move(done).error().message);
  return {};
}

Result<ToolModes> read_tool_modes(const json::Value& value) {
  ToolModes modes;
  auto read = read_member_value(value, [&](json::Cursor& c) -> json::record::ReadStatus {
    std::map<std::string, std::string> texts;
    if (auto r = json::record::read_string_map(c, texts, true); !r) return r;
    for (const auto& [key, mode_text] : texts) {
      auto tool = core::parse_repository_tool(key);
      if (!tool) return err(c.error(tool.error()));
      auto mode = core::parse_tool_mode(mode_text);
      if (!mode) return err(c.error(mode.error()));
      modes[*tool] = *mode;
    }
    return {};
  });
  if (!read) return err(std::move(read).error());
  return modes;
}

Result<std::vector<std::string>> read_text_list(const json::Value& value) {
  std::vector<std::string> list;
  auto read = read_member_value(
      value, [&](json::Cursor& c) { return json::record::read_string_list(c, list); });
  if (!read) return err(std::move(read).error());
  return list;
}

Result<std::string> text_field(const json::Object& payload, std::string_view key) {
  return require_text_field(json::Value(payload), key);
}

bool epoch_exhausted(const core::RepositoryGrant& grant) {
  return grant.epoch == std::numeric_limits<uint64_t>::max();
}

Status run_write(AuthorityGuard& guard, std::string_view sql,
                 std::initializer_list<sqlite::Param> params) {
  auto done = guard.db().run(sql, params);
  if (!done) return err(storage_error(done.error()).message());
  return {};
}

// Stores the grant's new body under its id and withdraws its actions that have not started.
Status store_changed_grant(AuthorityGuard& guard, const core::RepositoryGrant& grant) {
  const std::string body = core::write_grant_json(grant);
  if (Status s = run_write(guard, "UPDATE repository_grants SET body=? WHERE id=?",
                           {std::string_view(body), std::string_view(grant.grant_id)});
      !s) {
    return s;
  }
  return run_write(guard, kWithdrawWaitingActions, {std::string_view(grant.grant_id)});
}

// ---------------------------------------------------------------- state

// Whether the link that authorized the grant was unlinked or relinked: then no tool runs under
// it until the owner reauthorizes. A link store that cannot be read says nothing of the kind.
bool authorizing_link_gone(const AuthorityServices& services, const core::RepositoryGrant& grant) {
  bool gone = false;
  for (RepositoryTool tool : kToolOrder) {
    auto held = services.check_authorizing_link(grant.runner_identity, grant.pairing_id,
                                                grant.pair_generation,
                                                core::repository_tool_name(tool));
    if (held) return false;
    gone = gone || held.error().kind() == core::LinkCheckFailure::LineageChanged ||
           held.error().kind() == core::LinkCheckFailure::LinkGone;
  }
  return gone;
}

// Members of a tool's arguments and result that hold a file's text (or a diff of it). The
// state view leaves them out of every action, waiting or ended: their digests and sizes stay,
// and what is stored stays whole. Vorn Controls reads an action whole with `action_status`
// before the owner decides on it, so one large change never crowds the others out of the state.
constexpr std::string_view kFileTextMembers[] = {"content",          "current_content",
                                                 "new_content",      "proposed_content",
                                                 "unified_diff",     "patch"};

// Removes the file texts from every object in the value, noting the size of each under
// `left_out_bytes` of the object it was in.
void leave_out_file_texts(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& element : value.as_array()) leave_out_file_texts(element);
    return;
  }
  if (!value.is_object()) return;
  json::Object& object = value.as_object();
  json::Object sizes;
  for (std::string_view key : kFileTextMembers) {
    const json::Value* text = object.find(key);
    if (text == nullptr || !text->is_string()) continue;
    sizes.push_back(std::string(key), json::Value(static_cast<uint64_t>(text->as_string().size())));
    object.erase(key);
  }
  for (auto& [key, member] : object) leave_out_file_texts(member);
  if (!sizes.empty()) object.set("left_out_bytes", json::Value(std::move(sizes)));
}

// Whether an action row waits for the owner: pending and not yet expired. A body that is not
// JSON never reads as waiting here; its status, when read, says what it is.
constexpr std::string_view kAwaitingOwnerRow =
    "state='pending' AND CASE WHEN json_valid(body) THEN json_extract(body,'$.expires_at')>?1 "
    "ELSE 0 END";

// The longest id or digest a waiting action's compact view keeps; a longer one is left out
// with its size like any other text.
constexpr size_t kCompactKeptBytes = 128;

bool names_id_or_digest(std::string_view key) {
  return key.ends_with("_id") || key.ends_with("_hash");
}

// The arguments of a waiting action as the state lists it: ids and digests, numbers and flags;
// every other text, list or object only by its size under `left_out_bytes`. A view stays small
// whatever the caller sent, so that every waiting action fits; Controls reads the action whole
// with `action_status` before the owner decides on it.
json::Value compact_arguments(const json::Value& arguments) {
  if (!arguments.is_object()) return json::Value(json::Object{});
  json::Object kept;
  json::Object sizes;
  for (const auto& [key, member] : arguments.as_object()) {
    if (member.is_string()) {
      if (names_id_or_digest(key) && member.as_string().size() <= kCompactKeptBytes) {
        kept.push_back(key, member);
      } else {
        sizes.push_back(key, json::Value(static_cast<uint64_t>(member.as_string().size())));
      }
    } else if (member.is_object() || member.is_array()) {
      sizes.push_back(key, json::Value(static_cast<uint64_t>(json::write(member).size())));
    } else {
      kept.push_back(key, member);
    }
  }
  if (!sizes.empty()) kept.push_back("left_out_bytes", json::Value(std::move(sizes)));
  return json::Value(std::move(kept));
}

// The grant an action status was made under, by id: the state lists each grant once, among
// its repositories, and its actions name it.
std::string status_grant_id(const json::Value& status) {
  const json::Value* action = status.find("action");
  const json::Value* id = action != nullptr ? action->find("grant_id") : nullptr;
  return id != nullptr && id->is_string() ? id->as_string() : std::string();
}

// A waiting action as the state lists it: its id, tool, state, digest and grant, and its
// arguments compacted.
json::Value compact_action_view(const json::Value& status) {
  json::Object view;
  for (std::string_view key : {"action_id", "tool", "state", "action_hash"}) {
    if (const json::Value* member = status.find(key)) view.push_back(std::string(key), *member);
  }
  view.push_back("grant_id", json::Value(status_grant_id(status)));
  const json::Value* arguments = status.find("normalized_arguments");
  view.push_back("normalized_arguments",
                 arguments != nullptr ? compact_arguments(*arguments) : json::Value(json::Object{}));
  return json::Value(std::move(view));
}

// Any other action as the state lists it: its status without file texts, and without the
// grant and the signed action record, which repeat what the repository and the status say.
json::Value action_state_view(json::Value status) {
  const std::string grant_id = status_grant_id(status);
  json::Object& view = status.as_object();
  view.erase("grant");
  view.erase("action");
  view.erase("repository_root");
  view.set("grant_id", json::Value(grant_id));
  if (json::Value* receipt = view.find("receipt")) leave_out_file_texts(*receipt);
  if (json::Value* arguments = view.find("normalized_arguments")) leave_out_file_texts(*arguments);
  return status;
}

// The grants whose repositories a reply leaves out.
using GrantIds = std::set<std::string, std::less<>>;

// One action row as `state` reads it.
struct ListedRow {
  int64_t rowid = 0;
  std::string id;
};

// The views chosen for a reply, with their rows, and what the reply holds so far in bytes.
struct ChosenViews {
  std::vector<std::pair<int64_t, json::Value>> views;
  size_t used = 0;
};

// Reads the status of one listed action: none for a damaged or foreign-signed row, which is
// logged and left out, as the recovery at opening does, so that one bad row never hides every
// other action from the owner. A storage failure fails the reply.
AuthorityResult<std::optional<json::Value>> listed_status(AuthorityStore& store,
                                                         const std::string& id) {
  auto status = action_status(store, id);
  if (status) return std::optional<json::Value>(std::move(status).value());
  if (status.error().is_storage_failure()) return err(std::move(status).error());
  log::warn(kLogTarget, "prepared action left out of the owner state",
            {{"action_id", id}, {"error", status.error().message()}});
  return std::optional<json::Value>();
}

// The rows of the actions that wait for the owner after the given row, oldest first.
AuthorityResult<std::vector<ListedRow>> awaiting_rows_after(AuthorityGuard& guard, int64_t after) {
  auto query = guard.db().prepare("SELECT rowid,id FROM prepared_actions WHERE " +
                                  std::string(kAwaitingOwnerRow) + " AND rowid>?2 ORDER BY rowid");
  if (!query) return err(storage_error(query.error()));
  if (auto bound = query->bind_all({sqlite::Unsigned{guard.now()}, after}); !bound) {
    return err(storage_error(bound.error()));
  }
  std::vector<ListedRow> rows;
  for (;;) {
    auto row = query->step();
    if (!row) return err(storage_error(row.error()));
    if (!*row) break;
    rows.push_back({query->column_int64(0), query->column_text(1)});
  }
  return rows;
}

// The waiting actions listed in a reply, oldest first, while it stays within the budget.
struct WaitingPage {
  uint64_t left_out = 0;            // waiting after the last one read, not listed
  std::optional<std::string> next;  // where a later page starts, while some are left out
};

// Adds the compact views of the waiting rows, oldest first, while the reply stays within the
// budget and lists their repositories; the first that would not fit and every one after it are
// left out and counted.
AuthorityResult<WaitingPage> choose_waiting(AuthorityStore& store,
                                            const std::vector<ListedRow>& rows,
                                            const GrantIds& left_out_grants, ChosenViews& chosen) {
  WaitingPage page;
  std::optional<std::string> last_read;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto status = listed_status(store, rows[i].id);
    if (!status) return err(std::move(status).error());
    if (*status) {
      json::Value view = compact_action_view(**status);
      const size_t size = json::write(view).size() + 1;  // and its comma
      // An action is listed with its repository: one whose repository the reply leaves out
      // ends the page as one that does not fit.
      if (chosen.used + size > kStateReplyBudgetBytes ||
          left_out_grants.contains(status_grant_id(**status))) {
        page.left_out = rows.size() - i;
        page.next = last_read;
        return page;
      }
      chosen.used += size;
      chosen.views.emplace_back(rows[i].rowid, std::move(view));
    }
    last_read = rows[i].id;
  }
  return page;
}

// Room in a reply for the counts and the cursor set after its views were chosen.
constexpr size_t kCountsRoomBytes = 256;

// The repositories a reply lists, in folder order, and the grants it leaves out.
struct ChosenRepositories {
  json::Array views;
  GrantIds left_out;
  size_t used = 0;
};

// The repositories while they stay within their share of the reply: first those that waiting
// actions name, by their oldest waiting action (the owner decides those first), then the
// others by folder, revoked ones last. Every reply (the state and each page of waiting
// actions) chooses alike, so that a page never names a repository the state left out.
Result<ChosenRepositories> choose_repositories(AuthorityStore& store) {
  std::vector<StoredGrantBody> bodies;
  std::vector<std::string> waiting_order;
  {
    auto guard = authority_lock(store);
    if (!guard) return err(std::move(guard).error().message());
    auto grants = guard->db().prepare("SELECT id,body,root FROM repository_grants ORDER BY root");
    if (!grants) return err(storage_error(grants.error()).message());
    for (;;) {
      auto row = grants->step();
      if (!row) return err(storage_error(row.error()).message());
      if (!*row) break;
      bodies.push_back({grants->column_text(0), grants->column_text(1), grants->column_text(2)});
    }
    auto named = guard->db().prepare("SELECT grant_id FROM prepared_actions WHERE " +
                                     std::string(kAwaitingOwnerRow) +
                                     " GROUP BY grant_id ORDER BY min(rowid)");
    if (!named) return err(storage_error(named.error()).message());
    if (auto bound = named->bind(1, sqlite::Unsigned{guard->now()}); !bound) {
      return err(storage_error(bound.error()).message());
    }
    for (;;) {
      auto row = named->step();
      if (!row) return err(storage_error(row.error()).message());
      if (!*row) break;
      waiting_order.push_back(named->column_text(0));
    }
  }
  json::Value views = grant_state_views(store.services(), bodies, store.now());
  json::Array& all = views.as_array();
  std::vector<size_t> order;
  std::vector<bool> placed(all.size(), false);
  for (const std::string& grant_id : waiting_order) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      if (!placed[i] && bodies[i].id == grant_id) {
        order.push_back(i);
        placed[i] = true;
      }
    }
  }
  for (const bool revoked : {false, true}) {
    for (size_t i = 0; i < all.size(); ++i) {
      const json::Value* shown = all[i].find("state");
      const bool is_revoked = shown != nullptr && *shown == json::Value(core::kGrantRevoked);
      if (!placed[i] && is_revoked == revoked) order.push_back(i);
    }
  }
  ChosenRepositories chosen;
  std::vector<bool> listed(all.size(), false);
  // The first that does not fit and every one after it are left out, as actions are.
  bool full = false;
  for (size_t i : order) {
    const size_t size = json::write(all[i]).size() + 1;  // and its comma
    full = full || chosen.used + size > kStateRepositoryBudgetBytes;
    if (full) {
      chosen.left_out.insert(bodies[i].id);
      continue;
    }
    chosen.used += size;
    listed[i] = true;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (listed[i]) chosen.views.push_back(std::move(all[i]));
  }
  return chosen;
}

// The actions in the state: every action that waits for the owner in its compact view, oldest
// first while they fit (the rest counted, and listed by `pending_actions`); then the other
// actions, newest first, up to the limit while the reply stays within the budget. The views
// go out newest first; every action not shown is counted in `actions_left_out`.
Status add_state_actions(AuthorityStore& store, const GrantIds& left_out_grants,
                         json::Value& state) {
  uint64_t total = 0;
  std::vector<ListedRow> waiting;
  std::vector<ListedRow> others;
  {
    auto guard = authority_lock(store);
    if (!guard) return err(std::move(guard).error().message());
    auto count = guard->db().prepare("SELECT count(*) FROM prepared_actions");
    if (!count) return err(storage_error(count.error()).message());
    if (auto row = count->step_row(); !row) return err(storage_error(row.error()).message());
    total = static_cast<uint64_t>(std::max<int64_t>(count->column_int64(0), 0));
    auto rows = awaiting_rows_after(*guard, 0);
    if (!rows) return err(std::move(rows).error().message());
    waiting = std::move(rows).value();
    auto query = guard->db().prepare("SELECT rowid,id FROM prepared_actions WHERE NOT (" +
                                     std::string(kAwaitingOwnerRow) +
                                     ") ORDER BY rowid DESC LIMIT " +
                                     std::to_string(kStateActionLimit));
    if (!query) return err(storage_error(query.error()).message());
    if (auto bound = query->bind(1, sqlite::Unsigned{guard->now()}); !bound) {
      return err(storage_error(bound.error()).message());
    }
    for (;;) {
      auto row = query->step();
      if (!row) return err(storage_error(row.error()).message());
      if (!*row) break;
      others.push_back({query->column_int64(0), query->column_text(1)});
    }
  }

  ChosenViews chosen;
  chosen.used = json::write(state).size() + kCountsRoomBytes;
  auto page = choose_waiting(store, waiting, left_out_grants, chosen);
  if (!page) return err(std::move(page).error().message());
  for (const ListedRow& row : others) {
    auto status = listed_status(store, row.id);
    if (!status) return err(std::move(status).error().message());
    if (!*status || left_out_grants.contains(status_grant_id(**status))) continue;
    json::Value view = action_state_view(std::move(**status));
    const size_t size = json::write(view).size() + 1;
    if (chosen.used + size > kStateReplyBudgetBytes) break;
    chosen.used += size;
    chosen.views.emplace_back(row.rowid, std::move(view));
  }

  std::sort(chosen.views.begin(), chosen.views.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  json::Array actions;
  for (auto& [rowid, view] : chosen.views) actions.push_back(std::move(view));
  const uint64_t shown = actions.size();
  json::Object& object = state.as_object();
  object.set("actions", json::Value(std::move(actions)));
  object.set("actions_left_out", json::Value(total > shown ? total - shown : uint64_t{0}));
  if (page->left_out > 0) {
    object.set("pending_left_out", json::Value(page->left_out));
    object.set("pending_next", page->next ? json::Value(*page->next) : json::Value());
  }
  return {};
}

Result<json::Value> owner_state(AuthorityStore& store) {
  auto repositories = choose_repositories(store);
  if (!repositories) return err(std::move(repositories).error());

  json::Array capabilities;
  for (RepositoryTool tool : kToolOrder) {
    const std::string_view id = core::repository_tool_name(tool);
    if (store.services().accepted_pairing_for_tool(id)) capabilities.push_back(json::Value(id));
  }

  json::Value active_grant;
  {
    auto guard = authority_lock(store);
    if (!guard) return err(std::move(guard).error().message());
    auto query =
        guard->db().prepare("SELECT value FROM authority_settings WHERE key='active_grant'");
    if (!query) return err(storage_error(query.error()).message());
    auto row = query->step();
    if (!row) return err(storage_error(row.error()).message());
    if (*row) active_grant = json::Value(query->column_text(0));
  }

  json::Array plans;
  for (std::string& plan : core::test_run_plan_ids()) plans.push_back(json::Value(std::move(plan)));

  const GrantIds left_out_grants = std::move(repositories->left_out);
  json::Value state(json::Object{
      {"repositories", json::Value(std::move(repositories->views))},
      {"actions", json::Value(json::Array())},
      {"capabilities", json::Value(std::move(capabilities))},
      {"active_grant_id", std::move(active_grant)},
      {"available_test_plans", json::Value(std::move(plans))},
      {"actions_left_out", json::Value(uint64_t{0})},
  });
  if (!left_out_grants.empty()) {
    state.as_object().set("repositories_left_out",
                          json::Value(static_cast<uint64_t>(left_out_grants.size())));
  }
  if (Status added = add_state_actions(store, left_out_grants, state); !added) {
    return err(std::move(added).error());
  }
  return state;
}

// The waiting actions after the one named by `after` (from the oldest without it), in their
// compact views, oldest first, as many as fit one reply; with the count of the rest and where
// the next page starts while some are left out. Vorn Controls pages through them when the
// state could not list them all.
Result<json::Value> pending_actions_page(AuthorityStore& store, const json::Object& payload) {
  std::vector<ListedRow> rows;
  {
    auto guard = authority_lock(store);
    if (!guard) return err(std::move(guard).error().message());
    int64_t after = 0;
    if (payload.contains("after")) {
      auto id = text_field(payload, "after");
      if (!id) return err(std::move(id).error());
      auto query = guard->db().prepare("SELECT rowid FROM prepared_actions WHERE id=?");
      if (!query) return err(storage_error(query.error()).message());
      if (auto bound = query->bind(1, std::string_view(*id)); !bound) {
        return err(storage_error(bound.error()).message());
      }
      auto row = query->step();
      if (!row) return err(storage_error(row.error()).message());
      if (!*row) return err(std::string(kNoSuchAction));
      after = query->column_int64(0);
    }
    auto found = awaiting_rows_after(*guard, after);
    if (!found) return err(std::move(found).error().message());
    rows = std::move(found).value();
  }
  auto repositories = choose_repositories(store);
  if (!repositories) return err(std::move(repositories).error());
  json::Value reply(json::Object{{"actions", json::Value(json::Array())}});
  ChosenViews chosen;
  chosen.used = json::write(reply).size() + kCountsRoomBytes;
  auto page = choose_waiting(store, rows, repositories->left_out, chosen);
  if (!page) return err(std::move(page).error().message());
  json::Array actions;
  for (auto& [rowid, view] : chosen.views) actions.push_back(std::move(view));
  json::Object& object = reply.as_object();
  object.set("actions", json::Value(std::move(actions)));
  object.set("pending_left_out", json::Value(page->left_out));
  object.set("pending_next", page->next ? json::Value(*page->next) : json::Value());
  return reply;
}

// ---------------------------------------------------------------- grant_repository

// A fresh grant under the id of a damaged one: nothing of the damaged body is kept, every tool
// starts disabled and the epoch lies above every one issued under that id.
Result<core::RepositoryGrant> fresh_grant_over(const DamagedGrant& damaged,
                                               core::RepositoryInstance instance,
                                               const core::OwnerPrincipal& principal) {
  if (damaged.next_epoch == std::numeric_limits<uint64_t>::max()) {
    return err("grant epoch exhausted");
  }
  core::RepositoryGrant grant;
  grant.grant_id = damaged.grant_id;
  grant.instance = std::move(instance);
  grant.principal = principal;
  for (RepositoryTool tool : kToolOrder) grant.tool_modes[tool] = ToolMode::Disabled;
  grant.allowed_test_plans = core::test_run_plan_ids();
  grant.epoch = damaged.next_epoch;
  return grant;
}

// The binding for an existing grant: its own when some tool still yields it, else the first
// found; every tool failing gives the first tool's refusal.
Result<core::ApprovalBinding> binding_for_existing(const AuthorityServices& services,
                                                   const core::RepositoryGrant& grant) {
  const core::ApprovalBinding own{grant.runner_identity, grant.pairing_id, grant.pair_generation};
  std::optional<core::ApprovalBinding> first;
  std::optional<std::string> first_error;
  for (RepositoryTool tool : kToolOrder) {
    auto binding = services.accepted_pairing_for_tool(core::repository_tool_name(tool));
    if (!binding) {
      if (!first_error) first_error = binding.error();
      continue;
    }
    if (*binding == own) return std::move(binding).value();
    if (!first) first = std::move(binding).value();
  }
  if (first) return *first;
  return err(*first_error);
}

Result<json::Value> grant_repository(AuthorityStore& store, const json::Object& payload,
                                     const core::OwnerPrincipal& principal) {
  std::vector<std::string> plans;
  if (const json::Value* given = payload.find("allowed_test_plans")) {
    auto read = read_text_list(*given);
    if (!read) return err(std::move(read).error());
    plans = std::move(read).value();
  } else {
    plans = core::test_run_plan_ids();
  }
  if (plans.size() > kMaxAllowedTestPlans) return err("test-plan grant is oversized");
  for (const std::string& plan : plans) {
    if (plan.size() > kMaxTestPlanIdBytes) return err("test-plan grant is oversized");
  }
  std::optional<std::string> grant_id;
  if (payload.contains("grant_id")) {
    auto id = text_field(payload, "grant_id");
    if (!id) return err(std::move(id).error());
    grant_id = std::move(id).value();
  }
  auto root = text_field(payload, "root");
  if (!root) return err(std::move(root).error());
  auto modes = read_modes_payload(payload, true);
  if (!modes) return err(std::move(modes).error());
  auto instance = core::repository_instance_for_root(*root);
  if (!instance) return err(std::move(instance).error());

  auto guard = authority_lock(store);
  if (!guard) return err(std::move(guard).error().message());
  auto tx = sqlite::Transaction::begin_immediate(guard->db());
  if (!tx) return err(storage_error(tx.error()).message());
  const AuthorityServices& services = guard->services();

  if (grant_id) {
    auto named = load_repository_grant(*guard, *grant_id);
    if (!named) {
      // A grant that no longer verifies is named by its row's folder.
      auto damaged = find_damaged_grant(*guard, *grant_id);
      if (!damaged) return err(std::move(damaged).error().message());
      if (!*damaged) return err(std::move(named).error().message());
      if ((*damaged)->root != instance->canonical_root) {
        return err("selected folder is not the repository being reauthorized");
      }
    } else if (named->instance.canonical_root != instance->canonical_root) {
      return err("selected folder is not the repository being reauthorized");
    }
  }

  std::optional<std::string> stored_body;
  std::optional<DamagedGrant> replaced;
  {
    auto query = guard->db().prepare("SELECT id,body FROM repository_grants WHERE root=?");
    if (!query) return err(storage_error(query.error()).message());
    if (auto bound = query->bind(1, std::string_view(instance->canonical_root)); !bound) {
      return err(storage_error(bound.error()).message());
    }
    auto row = query->step();
    if (!row) return err(storage_error(row.error()).message());
    if (*row) {
      const std::string id = query->column_text(0);
      stored_body = query->column_text(1);
      auto damaged = find_damaged_grant(*guard, id);
      if (!damaged) return err(std::move(damaged).error().message());
      // The folder's grant no longer verifies: connected afresh in its place.
      if (*damaged) {
        replaced = std::move(**damaged);
        stored_body.reset();
      }
    }
  }

  if (!stored_body) {
    const std::vector<std::string> offered = core::test_run_plan_ids();
    for (const std::string& plan : plans) {
      if (std::find(offered.begin(), offered.end(), plan) == offered.end()) {
        return err("repository grant contains an unsupported test plan");
      }
    }
    const auto enabled = [&](RepositoryTool tool) {
      auto it = modes->find(tool);
      return it != modes->end() && it->second != ToolMode::Disabled;
    };
    RepositoryTool first_enabled = RepositoryTool::RepoRead;
    for (RepositoryTool tool : kToolOrder) {
      if (enabled(tool)) {
        first_enabled = tool;
        break;
      }
    }
    auto binding = services.accepted_pairing_for_tool(core::repository_tool_name(first_enabled));
    if (!binding) return err(std::move(binding).error());
    for (RepositoryTool tool : kToolOrder) {
      if (!enabled(tool)) continue;
      if (!services.check_authorizing_link(binding->runner_identity, binding->pairing_id,
                                           binding->pair_generation,
                                           core::repository_tool_name(tool))) {
        return err("capability pairing is inconsistent");
      }
    }
    core::RepositoryGrant grant;
    if (replaced) {
      auto fresh = fresh_grant_over(*replaced, *instance, principal);
      if (!fresh) return err(std::move(fresh).error());
      grant = std::move(fresh).value();
    } else {
      auto new_id = new_uuid_text();
      if (!new_id) return err(std::move(new_id).error());
      grant.grant_id = std::move(new_id).value();
      grant.epoch = 1;
    }
    grant.runner_identity = binding->runner_identity;
    grant.pairing_id = binding->pairing_id;
    grant.pair_generation = binding->pair_generation;
    grant.instance = *instance;
    grant.principal = principal;
    grant.tool_modes = *modes;
    grant.allowed_test_plans = plans;
    grant.state = std::string(core::kGrantActive);
    auto signed_grant = sign_repository_grant(services, std::move(grant));
    if (!signed_grant) return err(std::move(signed_grant).error());
    if (replaced) {
      if (Status s = store_changed_grant(*guard, *signed_grant); !s) {
        return err(std::move(s).error());
      }
    } else {
      const std::string body = core::write_grant_json(*signed_grant);
      if (Status s = run_write(*guard, "INSERT INTO repository_grants(id,root,body) VALUES(?,?,?)",
                               {std::string_view(signed_grant->grant_id),
                                std::string_view(instance->canonical_root), std::string_view(body)});
          !s) {
        return err(std::move(s).error());
      }
    }
    if (Status s = run_write(*guard, kSetActiveGrant, {std::string_view(signed_grant->grant_id)});
        !s) {
      return err(std::move(s).error());
    }
    if (auto committed = tx->commit(); !committed) {
      return err(storage_error(committed.error()).message());
    }
    return core::grant_to_value(*signed_grant);
  }

  auto grant = core::parse_grant_json(*stored_body);
  if (!grant) return err(std::move(grant).error());
  if (Status verified = verify_grant_signature(services, *grant); !verified) {
    return err(std::move(verified).error());
  }
  auto binding = binding_for_existing(services, *grant);
  if (!binding) return err(std::move(binding).error());
  const uint64_t now = guard->now();
  const bool unchanged =
      grant->state == core::kGrantActive && grant->instance == *instance &&
      *binding == core::ApprovalBinding{grant->runner_identity, grant->pairing_id,
                                        grant->pair_generation} &&
      (!grant->expires_at || *grant->expires_at > now);
  if (unchanged) {
    if (Status s = run_write(*guard, kSetActiveGrant, {std::string_view(grant->grant_id)}); !s) {
      return err(std::move(s).error());
    }
    if (auto committed = tx->commit(); !committed) {
      return err(storage_error(committed.error()).message());
    }
    return core::grant_to_value(*grant);
  }

  // Reauthorization: the folder and link as they are now; the owner's modes and plans stay.
  if (epoch_exhausted(*grant)) return err("grant epoch exhausted");
  grant->instance = *instance;
  grant->runner_identity = binding->runner_identity;
  grant->pairing_id = binding->pairing_id;
  grant->pair_generation = binding->pair_generation;
  grant->principal = principal;
  grant->epoch += 1;
  grant->state = std::string(core::kGrantActive);
  grant->expires_at.reset();
  grant->issuer_signature = json::Value();
  auto signed_grant = sign_repository_grant(services, std::move(grant).value());
  if (!signed_grant) return err(std::move(signed_grant).error());
  if (Status s = store_changed_grant(*guard, *signed_grant); !s) return err(std::move(s).error());
  if (Status s = run_write(*guard, kSetActiveGrant, {std::string_view(signed_grant->grant_id)});
      !s) {
    return err(std::move(s).error());
  }
  if (auto committed = tx->commit(); !committed) {
    return err(storage_error(committed.error()).message());
  }
  return core::grant_to_value(*signed_grant);
}

// ---------------------------------------------------------------- decisions

Result<json::Value> decide_action(const std::shared_ptr<AuthorityStore>& store,
                                  const json::Value& request, const json::Object& payload,
                                  const core::OwnerPrincipal& principal,
                                  const ActionRunner& execution) {
  auto action_id = text_field(payload, "action_id");
  if (!action_id) return err(std::move(action_id).error());
  auto decision = text_field(payload, "decision");
  if (!decision) return err(std::move(decision).error());
  // The digest of the action as Vorn Controls fetched it whole: the decision holds only for
  // exactly what the owner read.
  std::optional<std::string> action_hash;
  if (payload.contains("action_hash")) {
    auto hash = text_field(payload, "action_hash");
    if (!hash) return err(std::move(hash).error());
    action_hash = std::move(hash).value();
  }
  auto decision_id = request_id_or_new(request);
  if (!decision_id) return err(std::move(decision_id).error());
  auto nonce = new_uuid_text();
  if (!nonce) return err(std::move(nonce).error());
  auto decided = record_owner_decision(
      *store, *action_id, *decision, *decision_id, *nonce,
      action_hash ? std::optional<std::string_view>(*action_hash) : std::nullopt, principal,
      store->now() + kDecisionLifetimeSecs);
  if (!decided) return err(std::move(decided).error());
  if (*decision == "approve") {
    // The answer does not wait for the execution; a worker that cannot start leaves the
    // action approved with its start error.
    Status started = execution.spawn_action_worker(store, *action_id);
    if (!started) {
      log::warn(kLogTarget, "approved repository action did not start",
                {{"action_id", *action_id}, {"error", started.error()}});
    }
  }
  return decided;
}

}  // namespace

core::OwnerPrincipal mac_owner_principal(uint32_t peer_uid) {
  return core::OwnerPrincipal{std::string(core::kMacOwner),
                              "local-owner-uid-" + std::to_string(peer_uid), "", 0};
}

Result<ToolModes> read_modes_payload(const json::Object& payload, bool default_wanted) {
  if (const json::Value* given = payload.find("modes")) {
    auto modes = read_tool_modes(*given);
    if (!modes) return err("invalid tool modes: " + modes.error());
    return std::move(modes).value();
  }
  if (!default_wanted) return err("modes required");
  ToolModes all;
  for (RepositoryTool tool : kToolOrder) all[tool] = ToolMode::AllowInRepository;
  return all;
}

json::Value grant_state_views(const AuthorityServices& services,
                              const std::vector<StoredGrantBody>& bodies, uint64_t now) {
  json::Array records;
  for (const StoredGrantBody& stored : bodies) {
    auto grant = core::parse_grant_json(stored.body);
    Status readable = grant ? verify_grant_signature(services, *grant)
                            : Status(err(std::string(grant.error())));
    if (!readable) {
      // Shown by its id and folder only (nothing of its body can be trusted), so the owner can
      // revoke or replace it; the view never fails for it.
      log::warn(kLogTarget, "repository grant does not verify",
                {{"grant_id", stored.id}, {"error", readable.error()}});
      records.push_back(json::Value(json::Object{
          {"grant_id", stored.id},
          {"root", stored.root},
          {"modes", json::Value(json::Object{})},
          {"allowed_test_plans", json::Value(json::Array{})},
          {"state", "needs_reauthorization"},
          {"epoch", uint64_t{0}},
          {"repository_instance_id", ""},
          {"damaged", true},
      }));
      continue;
    }
    std::string shown = grant->state;
    if (grant->state == core::kGrantActive) {
      if (grant->expires_at && *grant->expires_at <= now) {
        shown = "expired";
      } else if (!core::check_repository_instance(grant->instance) ||
                 authorizing_link_gone(services, *grant)) {
        shown = "needs_reauthorization";
      }
    }
    json::Object modes;
    for (const auto& [tool, mode] : grant->tool_modes) {
      modes.set(std::string(core::repository_tool_name(tool)),
                json::Value(core::tool_mode_name(mode)));
    }
    json::Array plans;
    for (const std::string& plan : grant->allowed_test_plans) plans.push_back(json::Value(plan));
    records.push_back(json::Value(json::Object{
        {"grant_id", grant->grant_id},
        {"root", grant->instance.canonical_root},
        {"modes", json::Value(std::move(modes))},
        {"allowed_test_plans", json::Value(std::move(plans))},
        {"state", std::move(shown)},
        {"epoch", grant->epoch},
        {"repository_instance_id", grant->instance.repository_instance_id},
    }));
  }
  return json::Value(std::move(records));
}

Result<json::Value> apply_grant_change(AuthorityStore& store, std::string_view grant_id,
                                       const GrantChange& change,
                                       const core::OwnerPrincipal& principal) {
  auto guard = authority_lock(store);
  if (!guard) return err(std::move(guard).error().message());
  auto tx = sqlite::Transaction::begin_immediate(guard->db());
  if (!tx) return err(storage_error(tx.error()).message());
  auto grant = load_repository_grant(*guard, grant_id);
  if (!grant && std::holds_alternative<RevokeChange>(change)) {
    // A grant that no longer verifies can still be revoked: a fresh revoked grant takes its
    // place, so its folder is neither locked out nor authorized by the damaged body.
    auto damaged = find_damaged_grant(*guard, grant_id);
    if (!damaged) return err(std::move(damaged).error().message());
    if (*damaged) {
      auto instance = core::repository_instance_for_root((*damaged)->root);
      core::RepositoryInstance where =
          instance ? std::move(instance).value()
                   : core::RepositoryInstance{(*damaged)->root, {}, std::string()};
      auto fresh = fresh_grant_over(**damaged, std::move(where), principal);
      if (!fresh) return err(std::move(fresh).error());
      grant = std::move(fresh).value();
      grant->state = std::string(core::kGrantRevoked);
      grant->epoch -= 1;  // raised below like every change
    }
  }
  if (!grant) return err(std::move(grant).error().message());

  if (const auto* set = std::get_if<SetModesChange>(&change)) {
    if (Status same = core::check_repository_instance(grant->instance); !same) {
      return err(std::move(same).error());
    }
    for (RepositoryTool tool : kToolOrder) {
      auto it = set->modes.find(tool);
      if (it == set->modes.end()) continue;
      if (it->second != ToolMode::Disabled) {
        auto held = check_grant_authorizing_link(guard->services(), *grant, tool);
        if (!held) return err(std::move(held).error());
      }
      grant->tool_modes[tool] = it->second;
    }
    if (grant->state != core::kGrantActive) {
      return err("revoked grant requires explicit native reauthorization");
    }
  } else {
    grant->state = std::string(core::kGrantRevoked);
    for (auto& [tool, mode] : grant->tool_modes) mode = ToolMode::Disabled;
  }
  if (epoch_exhausted(*grant)) return err("grant epoch exhausted");
  grant->epoch += 1;
  grant->issuer_signature = json::Value();
  auto signed_grant = sign_repository_grant(guard->services(), std::move(grant).value());
  if (!signed_grant) return err(std::move(signed_grant).error());
  // Stored under the id as the owner gave it (the loaded row's key).
  const std::string body = core::write_grant_json(*signed_grant);
  if (Status s = run_write(*guard, "UPDATE repository_grants SET body=? WHERE id=?",
                           {std::string_view(body), grant_id});
      !s) {
    return err(std::move(s).error());
  }
  if (Status s = run_write(*guard, kWithdrawWaitingActions, {grant_id}); !s) {
    return err(std::move(s).error());
  }
  if (auto committed = tx->commit(); !committed) {
    return err(storage_error(committed.error()).message());
  }
  return core::grant_to_value(*signed_grant);
}

Result<json::Value> handle_owner_method(const json::Value& request, uint32_t peer_uid,
                                        const OwnerMethodSettings& settings) {
  auto frame = check_owner_frame(request);
  if (!frame) return err(std::move(frame).error());
  const std::shared_ptr<AuthorityStore>& store = settings.authority;
  const core::OwnerPrincipal principal = mac_owner_principal(peer_uid);
  const std::string& method = frame->method;
  const json::Object& payload = frame->payload;

  if (method == "state") return owner_state(*store);
  if (method == "pending_actions") return pending_actions_page(*store, payload);
  if (method == "grant_repository") return grant_repository(*store, payload, principal);
  if (method == "set_modes") {
    auto grant_id = text_field(payload, "grant_id");
    if (!grant_id) return err(std::move(grant_id).error());
    auto modes = read_modes_payload(payload, false);
    if (!modes) return err(std::move(modes).error());
    return apply_grant_change(*store, *grant_id, SetModesChange{std::move(modes).value()});
  }
  if (method == "revoke_repository") {
    auto grant_id = text_field(payload, "grant_id");
    if (!grant_id) return err(std::move(grant_id).error());
    return apply_grant_change(*store, *grant_id, RevokeChange{}, principal);
  }
  if (method == "decide_action") {
    return decide_action(store, request, payload, principal, settings.execution);
  }
  if (method == "action_status") {
    auto action_id = text_field(payload, "action_id");
    if (!action_id) return err(std::move(action_id).error());
    auto status = action_status(*store, *action_id);
    if (!status) return err(std::move(status).error().message());
    return std::move(status).value();
  }
  if (method == "cancel_action") {
    auto action_id = text_field(payload, "action_id");
    if (!action_id) return err(std::move(action_id).error());
    auto cancelled = cancel_prepared_action(*store, *action_id);
    // No row to flag: the id names no action, in the words of the owner's other methods.
    if (!cancelled && cancelled.error().kind() == AuthorityErrorKind::ActionUnavailable) {
      return err(std::string(kNoSuchAction));
    }
    if (!cancelled) return err(std::move(cancelled).error().message());
    return std::move(cancelled).value();
  }
  return err("unsupported owner method");
}

}  // namespace kibo::runner

// The settings, probe, decision and link tools of the MCP server.
#include "runner/mcp/settings_tools.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "core/llm_client/llm_probe.h"
#include "core/llm_client/llm_routes.h"
#include "core/settings/settings.h"
#include "runner/coding/runner.h"
#include "runner/keys/local_keys.h"
#include "runner/keys/probe_provider.h"

namespace kibo::runner {

namespace {

using json::Object;
using json::Value;

// The same text answers a missing action, one that is not text and one that is unknown.
constexpr std::string_view kActionError =
    "action must be list, get, set, set_key, staged, discard or controls";

// A member as text; absent or of another type is none.
std::optional<std::string> text_member(const Value& arguments, std::string_view name) {
  // A member of the wrong type reads like an absent one, so {"action": "get", "key": 5} is
  // answered with "get needs a key".
  const Value* v = arguments.find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

Value controls_pointer() {
  return Value(Object{{"url", Value("vorn-controls://show")},
                      {"purpose", Value("Connect repositories, select tool modes, review "
                                        "optional approvals and revoke access. Opening this "
                                        "screen grants nothing.")}});
}

// Passes the change to core::set_setting and turns its outcome into a tool result. A change is
// either in force at once or held under an id until the user runs the returned command, and
// `applied` tells the caller which.
Value set_answer(const platform::Context& context, const std::filesystem::path& root,
                 const std::string& key, const Value& value) {
  auto outcome =
      core::set_setting(context, root, key, value, core::kRequestedBySettingsTool);
  if (!outcome) return core::tool_error_result(outcome.error());
  if (outcome->kind == core::SetOutcome::Kind::Applied) {
    // The setting is read back from the root, so the answer shows the entry as it now stands, not
    // the value sent. The change is already made here, so a failed read leaves `setting` null and
    // `applied` true.
    auto entry = core::get_setting(root, key);
    return core::tool_text_result(Value(Object{
        {"applied", Value(true)}, {"setting", entry ? std::move(*entry) : Value()}}));
  }
  // Each outcome other than Applied ends here, so a new SetOutcome kind would be reported as
  // staged unless it gets its own branch. The `staged` id is the one the discard action takes.
  return core::tool_text_result(Value(Object{
      {"applied", Value(false)},
      {"staged", Value(outcome->id)},
      {"tell_the_user",
       Value("This change affects where keys are sent or which files are written, so it waits "
             "for you. Run `" +
             outcome->command + "` in Terminal to review and apply it.")},
      {"command", Value(outcome->command)}}));
}

// Finds the provider's key in the device link's capsules. A missing config folder and a failed
// search both give none, so callers can fall back to another source. `unsealed` may be null; it is
// written only on success.
std::optional<std::string> capsule_key(const platform::Context& context,
                                       const DeviceLinkKeyStore& device_link,
                                       std::string_view provider,
                                       std::optional<capsules::UnsealedProviderKey>* unsealed) {
  auto dir = context.config_dir();
  if (!dir) return std::nullopt;
  auto scope = load_pairing_scope(device_link);
  // A pairing scope that fails to load does not end the search, which then runs with no scope.
  const std::optional<PairingScope> none;
  auto found = find_pair_provider_capsule(context, *dir, device_link,
                                          scope ? *scope : none, provider);
  if (!found) return std::nullopt;
  // Copied before the move below, which leaves `found` without dependable contents.
  std::string key = found->key;
  if (unsealed != nullptr) *unsealed = std::move(found);
  return key;
}

}  // namespace

// Dispatches on `action` in a fixed order: answers that need no stored state come first, then
// unknown actions are refused, and only then is the settings root resolved. Each failure comes
// back as a tool error result, not as a JSON-RPC error.
json::Value settings_tool(const platform::Context& context, const json::Value& arguments) {
  const std::optional<std::string> action = text_member(arguments, "action");
  if (!action) return core::tool_error_result(kActionError);
  if (*action == "controls") return core::tool_text_result(controls_pointer());
  // Checked before anything else is read: the value of a refused key is never looked at.
  if (*action == "set_key") return core::tool_error_result(kSetKeyRefusal);
  // A new action must be added to this list as well as given a branch below, because the last
  // branch takes whatever is left to be discard.
  if (*action != "list" && *action != "get" && *action != "set" && *action != "staged" &&
      *action != "discard") {
    return core::tool_error_result(kActionError);
  }
  auto root = core::settings_root(context);
  if (!root) return core::tool_error_result(root.error());
  const std::optional<std::string> key = text_member(arguments, "key");
  if (*action == "list") return core::tool_text_result(core::list_settings(*root));
  if (*action == "get") {
    if (!key) return core::tool_error_result("get needs a key");
    auto entry = core::get_setting(*root, *key);
    if (!entry) return core::tool_error_result(entry.error());
    return core::tool_text_result(*entry);
  }
  if (*action == "set") {
    // Looked up directly, not through text_member, because a setting's value may be a number, a
    // boolean or another JSON type.
    const Value* value = arguments.find("value");
    if (!key || value == nullptr) return core::tool_error_result("set needs a key and a value");
    return set_answer(context, *root, *key, *value);
  }
  if (*action == "staged") {
    // With nothing staged the answer is an empty array, not an error.
    json::Array changes;
    for (const core::StagedChange& change : core::list_staged_changes(*root)) {
      changes.push_back(core::staged_change_to_json(change));
    }
    return core::tool_text_result(Value(std::move(changes)));
  }
  const std::optional<std::string> id = text_member(arguments, "id");
  if (!id) return core::tool_error_result("discard needs an id");
  auto discarded = core::discard_staged_change(*root, *id);
  if (!discarded) return core::tool_error_result(discarded.error());
  return core::tool_text_result(Value(Object{{"discarded", Value(*id)}}));
}

// Picks one key for the provider, runs a probe with it and returns the report as text. Only a
// missing provider gives a JSON-RPC error.
ToolAnswer completion_probe_tool(const platform::Context& context,
                                 const core::ModelAccessServices& model_access,
                                 const DeviceLinkKeyStore& device_link,
                                 const json::Value& arguments) {
  // A provider that is absent, not text or only blanks becomes empty here and is refused below.
  const std::string provider(utf8::trim(text_member(arguments, "provider").value_or("")));
  if (provider.empty()) {
    std::string ids;
    // The ids only help the caller, so a root that cannot be resolved just leaves the parentheses
    // in the message empty.
    if (auto root = core::settings_root(context)) {
      for (const auto& def : core::provider_defs(*root)) {
        if (!ids.empty()) ids += " | ";
        ids += def.id;
      }
    }
    return err(JsonRpcError{kInvalidRequest,
                            "missing required argument: provider (" + ids + ")", std::nullopt});
  }
  const std::string model(utf8::trim(text_member(arguments, "model").value_or("")));
  // All three are looked up whatever is found first, as missions do.
  const std::optional<std::string> capsule =
      capsule_key(context, device_link, provider, nullptr);
  const std::optional<std::string> saved = mac_key_for(context, provider);
  const std::optional<std::string> env = core::provider_env_key(context, provider);
  std::string key;
  std::string source = "none";
  // The first source present wins: capsule, then saved, then environment. With a saved key and an
  // environment key but no capsule, `source` is "saved". With none, the probe still runs, with an
  // empty key and source "none".
  if (capsule) {
    key = *capsule;
    source = "capsule";
  } else if (saved) {
    key = *saved;
    source = "saved";
  } else if (env) {
    key = *env;
    source = "env";
  }
  const core::CompletionProbe probe = core::probe_completion(
      context, model_access, provider, model, key, source);
  json::WriteOptions in_order;
  in_order.pretty = true;
  const Value text(json::write(core::completion_probe_to_json(probe), in_order));
  // No isError member is set, so a probe that failed is told only by the report's text.
  return Value(Object{
      {"content", Value(json::Array{Value(Object{{"type", Value("text")}, {"text", text}})})}});
}

// The lookups run after this function has returned, so they hold their own copies of the context
// and the key store.
core::QuibKeySources quib_key_sources(const platform::Context& context,
                                      const DeviceLinkKeyStore& device_link) {
  core::QuibKeySources keys;
  keys.openrouter_capsule = [context, device_link]() -> std::optional<core::ProviderCapsuleKey> {
    std::optional<capsules::UnsealedProviderKey> unsealed;
    if (!capsule_key(context, device_link, "openrouter", &unsealed) || !unsealed) {
      return std::nullopt;
    }
    // The base URL is taken from the same capsule as the key, so the two stay paired.
    return core::ProviderCapsuleKey{unsealed->destination.provider,
                                    unsealed->destination.base_url, unsealed->key};
  };
  keys.mac_key_for = [context](std::string_view id) -> std::optional<std::string> {
    if (id == "cloudflare-account") {
      // As stored: a blank item is the owner's choice and hides the environment.
      auto item = read_mac_key_item(context, id);
      // A failed read becomes none, while an item that was read is passed on unchanged, even when
      // blank.
      return item ? *item : std::nullopt;
    }
    return mac_key_for(context, id);
  };
  return keys;
}

// The handlers outlive this call, so each captures copies, not references to the parameters.
InlineToolHandlers inline_tool_handlers(const platform::Context& context,
                                        const core::ModelAccessServices& model_access,
                                        const DeviceLinkKeyStore& device_link,
                                        const core::DecisionSettings& decision) {
  InlineToolHandlers handlers;
  handlers.settings = [context](std::string_view, const ToolRoute&,
                                const Value& arguments) -> ToolAnswer {
    return settings_tool(context, arguments);
  };
  handlers.completion_probe = [context, model_access, device_link](
                                  std::string_view, const ToolRoute&,
                                  const Value& arguments) -> ToolAnswer {
    return completion_probe_tool(context, model_access, device_link, arguments);
  };
  // The decision settings and endpoints are read once per process, the keys at each call.
  handlers.decision =
      [call = core::quib_call_context(context, quib_key_sources(context, device_link), decision)](
          std::string_view name, const ToolRoute&, const Value& arguments) -> ToolAnswer {
    // One handler serves the decision route, so the tool's name is passed on to tell the calls
    // apart.
    return core::handle_quib_call(name, arguments, call);
  };
  return handlers;
}

}  // namespace kibo::runner

// The owner's settings: the key catalogue with the rules every value must pass, direct keys
// written at once to settings.json (or watch.json) and staged keys recorded in
// settings-staged/ until the owner applies them at a terminal; the provider and AI-app entries
// the owner can add; and the accessors through which the rest of the program reads settings.
// The files themselves are kept by settings_store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/providers/provider_table.h"
#include "core/settings/settings_store.h"
#include "platform/context.h"

namespace kibo::core {

// ---------------------------------------------------------------- provider and AI-app entries

enum class ClientFormat : uint8_t { JsonMcpServers, JsonServers, CodexToml };

std::string_view client_format_text(ClientFormat format);

// One AI app whose MCP configuration file can name kibo-mcp.
struct ClientDef {
  std::string id;
  std::string name;
  std::string config_path;  // "~/..."
  ClientFormat format = ClientFormat::JsonMcpServers;
  std::string detect;  // "~/...": exists when the app is installed
  bool operator==(const ClientDef&) const = default;
};

// JSON forms in declared member order; default_model left out when absent.
json::Value provider_def_to_json(const ProviderDef& def);
json::Value client_def_to_json(const ClientDef& def);

// Reads a `provider.<id>` entry (api_style "openai_chat" or "anthropic_messages") and checks
// its address; "provider.{id}: {reason}" for an entry that does not read, or the address
// rule's own message.
Result<ProviderDef> parse_provider_entry(std::string_view id, const json::Value& entry);
// Reads a `client.<id>` entry and checks its paths; "client.{id}: {reason}" or a path message.
Result<ClientDef> parse_client_entry(std::string_view id, const json::Value& entry);
// A "~/..." path inside the home folder, ending with one of `endings` when any are given.
Result<void> check_home_path(std::string_view field, std::string_view path,
                             const std::vector<std::string>& endings);

// The built-in AI apps in their fixed order (the built-in providers are
// `builtin_providers`, core/providers/provider_table.h).
std::vector<ClientDef> builtin_clients();

// The effective lists: built-ins overlaid with the valid entries of the values (invalid
// entries are skipped silently; a null client entry hides that app).
std::vector<ProviderDef> provider_defs_from(const SettingsValues& values);
std::vector<ClientDef> client_defs_from(const SettingsValues& values);

// ---------------------------------------------------------------- the catalogue

enum class SettingTier : uint8_t { Direct, Staged };
// "direct", or "staged: the owner applies it with `kibo-mcp config apply <id>` in Terminal".
std::string_view tier_text(SettingTier tier);

// One row of the key catalogue.
struct SettingSpec {
  std::string_view key;  // pattern: "fallback_order", "default_model.<provider>", ...
  std::string_view meaning;
  SettingTier tier;
  std::string_view format;
};
// The eight rows in catalogue order.
const std::vector<SettingSpec>& setting_catalogue();

// What set_setting did: wrote a direct key, or staged a change to apply with `command`.
struct SetOutcome {
  enum class Kind : uint8_t { Applied, Staged };
  Kind kind = Kind::Applied;
  std::string id;       // Staged only
  std::string command;  // "kibo-mcp config apply <id>"
};

inline constexpr std::string_view kRequestedByTerminal = "terminal";
inline constexpr std::string_view kRequestedBySettingsTool = "settings tool";

// ---------------------------------------------------------------- operations

// The configuration folder that holds every settings file (the context's).
Result<std::filesystem::path> settings_root(const platform::Context& context);

// The catalogue row of a key, or the unknown-setting or invalid-id message.
Result<SettingSpec> spec_for(std::string_view key);
// The first value rule the value breaks (credential-looking values first), or success.
Result<void> validate_setting(const std::filesystem::path& root, std::string_view key,
                              const json::Value& value);
// Checks, then writes a direct key or records a staged change (stamped by the context's clock).
Result<SetOutcome> set_setting(const platform::Context& context, const std::filesystem::path& root,
                               std::string_view key, const json::Value& value,
                               std::string_view requested_by);
// {key, value, source, tier, meaning, format} for one concrete key.
Result<json::Value> get_setting(const std::filesystem::path& root, std::string_view key);
// {settings, patterns, staged}.
json::Value list_settings(const std::filesystem::path& root);

// Accessors every reader of these settings goes through.
std::vector<ProviderDef> provider_defs(const std::filesystem::path& root);
std::vector<ClientDef> client_defs(const std::filesystem::path& root);
std::optional<ProviderDef> provider_def(const std::filesystem::path& root, std::string_view name);
std::optional<std::string> default_model_for(const std::filesystem::path& root,
                                             std::string_view name);
std::vector<std::string> provider_fallback_order(const std::filesystem::path& root);
// The stored port (0 included); none means the default 4142.
std::optional<uint16_t> serve_http_port_setting(const std::filesystem::path& root);

// MCP results of the settings tool.
json::Value tool_text_result(const json::Value& value);
json::Value tool_error_result(std::string_view message);

}  // namespace kibo::core
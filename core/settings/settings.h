// The owner's settings: the key catalogue with the rules every value must pass, direct keys
// written at once to settings.json (or watch.json) and staged keys recorded in
// settings-staged/ until the owner applies them at a terminal; the provider and AI-app entries
// the owner can add; and the accessors through which the rest of the program reads settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "core/providers/provider_table.h"
#include "platform/context.h"

namespace kibo::core {

// Log target of the settings code.
inline constexpr std::string_view kSettingsTarget = "runner::config";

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

// The settings values map of settings.json: key text to any JSON value, sorted by key.
using SettingsValues = std::map<std::string, json::Value>;

// The effective lists: built-ins overlaid with the valid entries of the values (invalid
// entries are skipped silently; a null client entry hides that app).
std::vector<ProviderDef> provider_defs_from(const SettingsValues& values);
std::vector<ClientDef> client_defs_from(const SettingsValues& values);

// ---------------------------------------------------------------- records

// settings.json: {"values": {...}}, written pretty (two spaces), no final line feed.
struct UserValues {
  SettingsValues values;
};
std::string serialize_user_values(const UserValues& user);
// A file without `values` reads as empty; other members are ignored.
Result<UserValues> parse_user_values(std::string_view text);

// One staged change, settings-staged/<id>.json (mode 0600).
struct StagedChange {
  std::string id;  // 8 lowercase hex digits
  std::string key;
  json::Value value;         // null included
  std::string requested_at;  // RFC 3339, "+00:00"
  std::string requested_by;  // "terminal" or "settings tool"
};
json::Value staged_change_to_json(const StagedChange& change);
std::string serialize_staged_change(const StagedChange& change);
// All five members are required; others are ignored.
Result<StagedChange> parse_staged_change(std::string_view text);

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

// Every readable staged change (the files <id>.json whose change has that id), sorted by
// requested_at. Temporary files that writers which are gone left in the settings root and in
// the staged folder are removed on the way.
std::vector<StagedChange> list_staged_changes(const std::filesystem::path& root);
// "no staged change {id}" for a bad id or a missing file; the reader's error for a bad file.
Result<StagedChange> load_staged_change(const std::filesystem::path& root, std::string_view id);
// Loads first (a file that does not read is kept), then removes it.
Result<void> discard_staged_change(const std::filesystem::path& root, std::string_view id);
// Removes the file of an applied change; a failure is ignored.
void remove_staged_change_file(const std::filesystem::path& root, std::string_view id);

// Stores an already validated value under the settings lock. A file that does not parse is
// kept aside as <name>.corrupt-<unix seconds> (never copied over the .bak) and a fresh file
// written, the .bak held as replace_settings_file says; a file that cannot be read at all
// stops the write.
Result<void> write_setting_value(const platform::Context& context,
                                 const std::filesystem::path& root, std::string_view key,
                                 const json::Value& value);

// The values of settings.json; a missing, unreadable or broken file gives an empty map.
SettingsValues load_user_values(const std::filesystem::path& root);

// Accessors every reader of these settings goes through.
std::vector<ProviderDef> provider_defs(const std::filesystem::path& root);
std::vector<ClientDef> client_defs(const std::filesystem::path& root);
std::optional<ProviderDef> provider_def(const std::filesystem::path& root, std::string_view name);
std::optional<std::string> default_model_for(const std::filesystem::path& root,
                                             std::string_view name);
std::vector<std::string> provider_fallback_order(const std::filesystem::path& root);
// The stored port (0 included); none means the default 4142.
std::optional<uint16_t> serve_http_port_setting(const std::filesystem::path& root);

// One line per settings file (settings.json, watch.json) that exists but cannot be used, for
// the owner to see; empty when all is well.
std::vector<std::string> settings_file_warnings(const std::filesystem::path& root);

// The settings lock (<root>/settings.lock), held around every read-modify-write of
// settings.json and watch.json so that concurrent writers lose no update. A lock held by
// another writer is waited for up to 30 s of the clock's monotonic time.
Result<files::InstanceLock> lock_settings(const std::filesystem::path& root,
                                          const time::Clock& clock);

// Moves a file that did not parse to <name>.corrupt-<unix seconds> beside itself (a free
// name; seconds of the context's clock), logging one warning; the new path.
Result<std::filesystem::path> set_aside_unparsable(const platform::Context& context,
                                                   const std::filesystem::path& file,
                                                   std::string_view error);

// Replaces a settings file (settings.json, watch.json) with `text` after its writer read it.
// A `broken` file (it did not parse) is kept aside first. With `backup` the file is copied to
// <name>.bak first, except while the .bak is held: from the first write after a broken file
// until the owner puts a readable file of their own in place, the .bak keeps the copy made
// before the damage (noted in <name>.bak.held). Callers hold the settings lock. A broken
// file's name is dated by the context's clock.
Result<void> replace_settings_file(const platform::Context& context,
                                  const std::filesystem::path& file, bool broken,
                                  std::string_view error, std::string_view text, bool backup);

// Reads a small settings file whole: none when it does not exist, an error text when it
// cannot be read or is larger than the settings bound.
Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& file);

// MCP results of the settings tool.
json::Value tool_text_result(const json::Value& value);
json::Value tool_error_result(std::string_view message);

}  // namespace kibo::core

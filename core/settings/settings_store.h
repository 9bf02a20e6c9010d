// The settings files on disk: settings.json (the values map), the staged changes in
// settings-staged/, the lock every writer of them holds, and the replacement of a settings file
// that keeps a broken file aside and the .bak from before the damage.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/context.h"

namespace kibo::core {

// Log target of the settings code.
inline constexpr std::string_view kSettingsTarget = "runner::config";

// The settings values map of settings.json: key text to any JSON value, sorted by key.
using SettingsValues = std::map<std::string, json::Value>;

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

// ---------------------------------------------------------------- files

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
// Records a change as settings-staged/<id>.json (mode 0600), making the folder when needed.
Result<void> write_staged_change(const platform::Context& context,
                                 const std::filesystem::path& root, const StagedChange& change);

// Stores an already validated value under the settings lock. A file that does not parse is
// kept aside as <name>.corrupt-<unix seconds> (never copied over the .bak) and a fresh file
// written, the .bak held as replace_settings_file says; a file that cannot be read at all
// stops the write.
Result<void> write_setting_value(const platform::Context& context,
                                 const std::filesystem::path& root, std::string_view key,
                                 const json::Value& value);

// The values of settings.json; a missing, unreadable or broken file gives an empty map.
SettingsValues load_user_values(const std::filesystem::path& root);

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

}  // namespace kibo::core

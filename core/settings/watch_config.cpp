/*
 * Reads and writes the runner's settings record as JSON and turns each way a read can end into a
 * state or a default. Text goes through parse_watch_config, which accepts or rejects a file as a
 * whole; read_watch_file puts file access in front of it and sorts the outcome into four states.
 * The two config loaders both build on that reading and differ in whether a failure is logged.
 * Nothing here takes the settings lock or writes to disk: a writer serializes the config and hands
 * the text on.
 */
#include "core/settings/watch_config.h"

#include "base/log.h"
#include "core/settings/settings_store.h"

namespace kibo::core {

namespace {

// Null clears the field and counts as success, so a member set to null and a missing one give the
// same config. On a wrong type `out` is left as it was and the caller adds the member's name to
// the error.
Result<void> read_text_member(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return err(json::invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}

}  // namespace

// Only the five known members are written. Since parsing skips unknown ones, a config that is read
// and serialized again does not carry them.
json::Value watch_config_to_json(const WatchConfig& config) {
  json::Object o;
  if (config.dir) o.push_back("dir", *config.dir);
  if (config.interval_secs) o.push_back("interval_secs", *config.interval_secs);
  if (config.bookmark) o.push_back("bookmark", *config.bookmark);
  if (config.coding_repo_root) o.push_back("coding_repo_root", *config.coding_repo_root);
  if (config.repository_identity) o.push_back("repository_identity", *config.repository_identity);
  return o;
}

std::string serialize_watch_config(const WatchConfig& config) {
  json::WriteOptions options;
  options.pretty = true;
  return json::write(watch_config_to_json(config), options);
}

Result<WatchConfig> parse_watch_config(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err(doc.error().to_string());
  if (!doc->is_object()) return err(json::invalid_type(*doc, "struct WatchConfig"));
  WatchConfig config;
  for (const auto& [key, v] : doc->as_object()) {
    // Starts as success, so a key that matches no branch passes the check at the end of the loop
    // and is ignored.
    Result<void> read;
    if (key == "dir") {
      read = read_text_member(v, config.dir);
    } else if (key == "interval_secs") {
      if (v.is_null()) {
        config.interval_secs.reset();
      } else if (auto n = v.get_u64(); n && v.is_integer()) {
        config.interval_secs = *n;
      } else {
        read = err(json::invalid_type(v, "u64"));
      }
    } else if (key == "bookmark") {
      read = read_text_member(v, config.bookmark);
    } else if (key == "coding_repo_root") {
      read = read_text_member(v, config.coding_repo_root);
    } else if (key == "repository_identity") {
      read = read_text_member(v, config.repository_identity);
    }
    // The first bad member ends the parse and the fields read so far are dropped, so callers never
    // see a half-filled config.
    if (!read) return err("`" + key + "`: " + read.error());
  }
  return config;
}

std::filesystem::path watch_json_in(const std::filesystem::path& root) {
  return root / "watch.json";
}

Result<std::filesystem::path> watch_json_path(const platform::Context& context) {
  auto root = context.config_dir();
  if (!root) return err(std::move(root).error());
  return watch_json_in(*root);
}

WatchFileReading read_watch_file(const std::filesystem::path& file) {
  WatchFileReading reading;
  auto text = read_settings_file(file);
  if (!text) {
    reading.state = WatchFileReading::State::Unreadable;
    reading.error = text.error();
    return reading;
  }
  // The state keeps its default here. An existing but empty file is not Missing: its text goes on
  // to the parser.
  if (!text->has_value()) return reading;  // Missing
  auto parsed = parse_watch_config(**text);
  if (!parsed) {
    reading.state = WatchFileReading::State::Corrupt;
    reading.error = parsed.error();
    return reading;
  }
  reading.state = WatchFileReading::State::Parsed;
  reading.config = std::move(*parsed);
  return reading;
}

// Gives an empty config for each failure, a missing configuration folder included, so callers
// cannot tell defaults from a failed read except through the log.
WatchConfig load_watch_config(const platform::Context& context) {
  auto path = watch_json_path(context);
  if (!path) {
    log::warn(kSettingsTarget,
              "watch config unreadable (" + path.error() + "); falling back to defaults");
    return {};
  }
  WatchFileReading reading = read_watch_file(*path);
  switch (reading.state) {
    case WatchFileReading::State::Missing:
      return {};
    case WatchFileReading::State::Unreadable:
      log::warn(kSettingsTarget, "watch config " + path->string() + " unreadable (" +
                                     reading.error + "); falling back to defaults");
      return {};
    case WatchFileReading::State::Corrupt:
      log::warn(kSettingsTarget, "watch config " + path->string() + " is corrupt (" +
                                     reading.error +
                                     "); falling back to defaults — re-save the lane from the "
                                     "runner utility");
      return {};
    case WatchFileReading::State::Parsed:
      break;
  }
  return std::move(reading.config);
}

WatchConfig read_watch_settings(const std::filesystem::path& root) {
  WatchFileReading reading = read_watch_file(watch_json_in(root));
  // Missing, Corrupt and Unreadable are folded together without a log line; a caller that must
  // tell them apart uses read_watch_file.
  if (reading.state != WatchFileReading::State::Parsed) return {};
  return std::move(reading.config);
}

}  // namespace kibo::core

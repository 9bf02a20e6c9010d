/*
 * Keeps setting values and staged changes on disk. A value write takes the settings lock, reads
 * the current file, changes one key in memory and hands the full new text to
 * replace_settings_file, which looks after the .bak copy and then writes atomically. A file that
 * does not parse is moved aside first, while one that cannot be read stops the write. Staged
 * changes are separate files named by their id, so listing, loading and removing them goes by file
 * name. Reads go through read_settings_file, which tells a missing file from a failed read.
 */
#include "core/settings/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ranges>
#include <system_error>

#include "base/log.h"
#include "crypto/hash.h"
#include "core/settings/watch_config.h"

namespace kibo::core {

namespace fs = std::filesystem;

namespace {

// Settings files are small records; anything larger is not one of ours.
constexpr size_t kMaxSettingsFileBytes = 1 << 20;

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kStagedFolder = "settings-staged";
constexpr std::string_view kSettingsLockFile = "settings.lock";

// How long a writer waits for another writer of the settings to finish.
constexpr std::chrono::milliseconds kSettingsLockPatience = std::chrono::seconds(30);

std::string pretty_in_order(const json::Value& v) {
  json::WriteOptions options;
  options.pretty = true;
  return json::write(v, options);
}

std::string errno_text(int e) { return std::string(std::strerror(e)); }

fs::path settings_json_in(const fs::path& root) { return root / kSettingsFile; }
fs::path staged_folder_in(const fs::path& root) { return root / kStagedFolder; }

// Missing and Unreadable stay apart because a writer may start from empty values when there is no
// file, but must refuse when a file exists whose contents it could not see. Corrupt sits between
// them: the write goes ahead once the damaged file has been moved aside.
enum class FileState : uint8_t { Missing, Parsed, Corrupt, Unreadable };
// The values in user count only in the Parsed state, and error is filled only for Corrupt and
// Unreadable.
struct SettingsFileReading {
  FileState state = FileState::Missing;
  UserValues user;
  std::string error;
};

SettingsFileReading read_settings_json(const fs::path& root) {
  SettingsFileReading reading;
  auto text = read_settings_file(settings_json_in(root));
  if (!text) {
    reading.state = FileState::Unreadable;
    reading.error = text.error();
    return reading;
  }
  // No file is not an error: the state keeps its initial Missing and the values stay empty.
  if (!text->has_value()) return reading;
  auto parsed = parse_user_values(**text);
  if (!parsed) {
    reading.state = FileState::Corrupt;
    reading.error = parsed.error();
    return reading;
  }
  reading.state = FileState::Parsed;
  reading.user = std::move(*parsed);
  return reading;
}

// Copies the current file to <name>.bak with the file's own mode; failures are ignored.
void refresh_backup(const fs::path& file) {
  fs::path bak = file;
  bak += ".bak";
  std::error_code ec;
  fs::copy_file(file, bak, fs::copy_options::overwrite_existing, ec);
  if (ec) return;
  // Overwriting an existing .bak may leave that file's old mode in place, so the mode is copied
  // over as a separate step.
  const fs::perms mode = fs::status(file, ec).permissions();
  if (!ec) fs::permissions(bak, mode, ec);
}

Result<void> create_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return err(ec.message());
  return {};
}

std::string text_digest(std::string_view text) {
  return crypto::digest_hex(crypto::blake3(crypto::as_bytes(text)));
}

// <name>.bak.held: while it exists the .bak is the copy from before the file was found broken.
// It lists the digests of the files written since from nothing (the last two, so that a write
// that failed half way still counts).
fs::path hold_marker_for(const fs::path& file) {
  fs::path held = file;
  held += ".bak.held";
  return held;
}

// Reads one digest per line and skips the empty piece after the last newline. A marker that is
// missing or cannot be read gives an empty list, which backup_still_held takes as no hold.
std::vector<std::string> held_digests(const fs::path& marker) {
  std::vector<std::string> digests;
  auto text = read_settings_file(marker);
  if (!text || !text->has_value()) return digests;
  for (const auto part : std::views::split(std::string_view(**text), '\n')) {
    const std::string_view line(part.begin(), part.end());
    if (!line.empty()) digests.emplace_back(line);
  }
  return digests;
}

// True while the file is still one written from nothing after the damage (or is gone): the
// owner's earlier values then live only in the .bak.
bool backup_still_held(const fs::path& file, const fs::path& marker) {
  const std::vector<std::string> digests = held_digests(marker);
  if (digests.empty()) return false;
  auto current = read_settings_file(file);
  // When the file cannot be read there is no telling whose values it holds, so the answer leans
  // towards keeping the .bak as it is.
  if (!current) return true;
  if (!current->has_value()) return true;
  const std::string digest = text_digest(**current);
  // A match means the file is still one this code wrote after the damage. Once the owner restores
  // or edits it by hand the digest differs, the hold ends and the .bak follows the file again.
  return std::find(digests.begin(), digests.end(), digest) != digests.end();
}

bool bak_exists(const fs::path& file) {
  fs::path bak = file;
  bak += ".bak";
  std::error_code ec;
  return fs::exists(bak, ec);
}

Result<void> write_watch_key(const platform::Context& context, const fs::path& root,
                             std::string_view key, const json::Value& value) {
  const fs::path file = watch_json_in(root);
  WatchFileReading reading = read_watch_file(file);
  // Writing now would replace values that were never seen, so the change is refused before
  // anything is touched.
  if (reading.state == WatchFileReading::State::Unreadable) {
    return err("could not read " + file.string() + " (" + reading.error + "); nothing was changed");
  }
  // All the watch keys share one record, so the other fields must be carried over from the file.
  // They start from defaults only when the file is missing or corrupt.
  WatchConfig config =
      reading.state == WatchFileReading::State::Parsed ? reading.config : WatchConfig{};
  if (key == "watch.interval_secs") {
    config.interval_secs = value.get_u64();
  } else {
    // A value that is not a string, such as null, leaves text empty and so clears the field.
    std::optional<std::string> text;
    if (value.is_string()) text = value.as_string();
    if (key == "watch.dir") {
      config.dir = text;
    } else {
      config.coding_repo_root = text;
    }
  }
  const bool broken = reading.state == WatchFileReading::State::Corrupt;
  return replace_settings_file(context, file, broken, reading.error,
                               serialize_watch_config(config), true);
}

Result<void> write_user_value(const platform::Context& context, const fs::path& root,
                              std::string_view key, const json::Value& value) {
  const fs::path file = settings_json_in(root);
  SettingsFileReading reading = read_settings_json(root);
  if (reading.state == FileState::Unreadable) {
    return err("could not read " + file.string() + " (" + reading.error + "); nothing was changed");
  }
  UserValues user = reading.state == FileState::Parsed ? std::move(reading.user) : UserValues{};
  // For most keys null means going back to unset, so the entry is erased. Under client. a null is
  // itself a setting that client_defs_from must see, so it is stored.
  if (value.is_null() && !key.starts_with("client.")) {
    user.values.erase(std::string(key));
  } else {
    user.values[std::string(key)] = value;
  }
  const bool broken = reading.state == FileState::Corrupt;
  return replace_settings_file(context, file, broken, reading.error,
                               serialize_user_values(user), true);
}

// An id becomes part of a file name, so only a non-empty run of hex digits, in either case, is
// accepted. That keeps slashes and dots out, and with them paths that lead outside the staged
// folder.
bool is_hex_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- records

std::string serialize_user_values(const UserValues& user) {
  json::Object values;
  for (const auto& [key, value] : user.values) values.push_back(key, value);
  json::Object root;
  root.push_back("values", std::move(values));
  return pretty_in_order(root);
}

Result<UserValues> parse_user_values(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err(doc.error().to_string());
  if (!doc->is_object()) return err(json::invalid_type(*doc, "struct UserValues"));
  UserValues user;
  const json::Value* values = doc->find("values");
  // An object without a values member is valid and simply holds no settings; a values member of
  // another type is an error, which makes the file count as corrupt.
  if (values == nullptr) return user;
  if (!values->is_object()) return err("`values`: " + json::invalid_type(*values, "a map"));
  for (const auto& [key, value] : values->as_object()) user.values[key] = value;
  return user;
}

json::Value staged_change_to_json(const StagedChange& change) {
  json::Object o;
  o.push_back("id", change.id);
  o.push_back("key", change.key);
  o.push_back("value", change.value);
  o.push_back("requested_at", change.requested_at);
  o.push_back("requested_by", change.requested_by);
  return o;
}

std::string serialize_staged_change(const StagedChange& change) {
  return pretty_in_order(staged_change_to_json(change));
}

Result<StagedChange> parse_staged_change(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err(doc.error().to_string());
  if (!doc->is_object()) return err(json::invalid_type(*doc, "struct StagedChange"));
  StagedChange change;
  // The four text fields are filled through pointers into change, so one loop gives them the same
  // missing-field and wrong-type messages.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"id", &change.id},
      {"key", &change.key},
      {"requested_at", &change.requested_at},
      {"requested_by", &change.requested_by},
  };
  for (const auto& [name, out] : texts) {
    const json::Value* v = doc->find(name);
    if (v == nullptr) return err("missing field `" + std::string(name) + "`");
    if (!v->is_string()) {
      return err("`" + std::string(name) + "`: " + json::invalid_type(*v, "a string"));
    }
    *out = v->as_string();
  }
  // The value may be of any JSON type, null included, since null is a request to unset a key or
  // hide an app. Only its absence is an error.
  const json::Value* value = doc->find("value");
  if (value == nullptr) return err("missing field `value`");
  change.value = *value;
  return change;
}

std::vector<StagedChange> list_staged_changes(const fs::path& root) {
  std::vector<StagedChange> changes;
  // Writers killed between their write and rename leave temporary files behind; they are
  // never changes, and would otherwise pile up under their unique names.
  (void)files::remove_abandoned_temporaries(root);
  (void)files::remove_abandoned_temporaries(staged_folder_in(root));
  std::error_code ec;
  fs::directory_iterator it(staged_folder_in(root), ec);
  // The folder may not exist before the first staged change, so failing to open it gives an empty
  // list and no error.
  if (ec) return changes;
  for (const fs::directory_entry& entry : it) {
    // Only <id>.json is a change, and only one whose id is its file's: a change listed must
    // be one that apply and discard can find.
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    // The 5 is the length of ".json": "a1b2.json" gives the id "a1b2", and a file named just
    // ".json" gives an empty id, which is_hex_id turns down.
    const std::string_view id = std::string_view(name).substr(0, name.size() - 5);
    if (!is_hex_id(id)) continue;
    auto text = read_settings_file(entry.path());
    if (!text || !text->has_value()) continue;
    auto change = parse_staged_change(**text);
    if (change && change->id == id) changes.push_back(std::move(*change));
  }
  // Oldest first. The times are compared as text, so this follows real time only while every
  // requested_at uses the same fixed-width format. Changes with equal stamps keep the order the
  // folder gave them.
  std::stable_sort(
      changes.begin(), changes.end(),
      [](const StagedChange& a, const StagedChange& b) { return a.requested_at < b.requested_at; });
  return changes;
}

Result<StagedChange> load_staged_change(const fs::path& root, std::string_view id) {
  const std::string missing = "no staged change " + std::string(id);
  if (!is_hex_id(id)) return err(missing);
  auto text = read_settings_file(staged_folder_in(root) / (std::string(id) + ".json"));
  // A file that cannot be read is reported just like one that is absent. One that is read but does
  // not parse returns the parse error instead.
  if (!text || !text->has_value()) return err(missing);
  return parse_staged_change(**text);
}

// Loading first makes an unknown id an error for the caller, where removing a file that is not
// there would count as success. It also means a staged file that does not parse is left in place.
Result<void> discard_staged_change(const fs::path& root, std::string_view id) {
  auto change = load_staged_change(root, id);
  if (!change) return err(std::move(change).error());
  std::error_code ec;
  fs::remove(staged_folder_in(root) / (std::string(id) + ".json"), ec);
  if (ec) return err(ec.message());
  return {};
}

// Unlike discard_staged_change this neither loads the record nor reports a failure, so a bad id or
// a file already gone is passed over silently.
void remove_staged_change_file(const fs::path& root, std::string_view id) {
  if (!is_hex_id(id)) return;
  std::error_code ec;
  fs::remove(staged_folder_in(root) / (std::string(id) + ".json"), ec);
}

// The id becomes the file name and is not checked here. The caller must pass hex digits only,
// because list_staged_changes and load_staged_change ignore any other id.
Result<void> write_staged_change(const platform::Context& context, const fs::path& root,
                                 const StagedChange& change) {
  const fs::path folder = staged_folder_in(root);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(ec.message());
  return files::atomic_write_private(folder / (change.id + ".json"),
                                     serialize_staged_change(change), context.atomic_stage_dir());
}

Result<void> write_setting_value(const platform::Context& context, const fs::path& root,
                                 std::string_view key, const json::Value& value) {
  // The lock file lives inside root, so the folder has to exist before the lock can be taken.
  if (auto made = create_root(root); !made) return made;
  // Held until this function returns, so that reading the file, changing one key and writing it
  // back is one step. Without it two writers could both start from the same old contents, and the
  // later write would drop the earlier one's key.
  auto lock = lock_settings(root, *context.clock);
  if (!lock) return err(std::move(lock).error());
  (void)files::remove_abandoned_temporaries(root);
  if (key == "watch.interval_secs" || key == "watch.dir" || key == "repo.root") {
    return write_watch_key(context, root, key, value);
  }
  return write_user_value(context, root, key, value);
}

SettingsValues load_user_values(const fs::path& root) {
  SettingsFileReading reading = read_settings_json(root);
  // Missing, corrupt and unreadable files all read as no values, so callers fall back to defaults;
  // settings_file_warnings is where the last two are reported.
  if (reading.state != FileState::Parsed) return {};
  return std::move(reading.user.values);
}

std::vector<std::string> settings_file_warnings(const fs::path& root) {
  std::vector<std::string> lines;
  auto say = [&](const fs::path& file, bool corrupt, const std::string& error) {
    if (corrupt) {
      lines.push_back(file.string() + " does not parse (" + error +
                      "); its values are ignored. The next change keeps it as " +
                      file.filename().string() + ".corrupt-<time> instead of overwriting it.");
    } else {
      lines.push_back(file.string() + " cannot be read (" + error +
                      "); its values are ignored and changes to it are refused.");
    }
  };
  SettingsFileReading settings = read_settings_json(root);
  if (settings.state == FileState::Corrupt || settings.state == FileState::Unreadable) {
    say(settings_json_in(root), settings.state == FileState::Corrupt, settings.error);
  }
  WatchFileReading watch = read_watch_file(watch_json_in(root));
  if (watch.state == WatchFileReading::State::Corrupt ||
      watch.state == WatchFileReading::State::Unreadable) {
    say(watch_json_in(root), watch.state == WatchFileReading::State::Corrupt, watch.error);
  }
  return lines;
}

// The caller owns the returned lock and must keep it alive for its whole read, change and write. A
// failure to lock and a wait that ran out are separate errors, and only the second says that
// another process is busy.
Result<files::InstanceLock> lock_settings(const fs::path& root, const time::Clock& clock) {
  const fs::path path = root / kSettingsLockFile;
  auto outcome = files::lock_file_within(path, kSettingsLockPatience, clock);
  if (!outcome) return err(std::move(outcome).error());
  if (outcome->acquired()) return std::move(*outcome->lock);
  return err("another kibo-mcp is still changing the settings (" + path.string() +
             " is locked); nothing was changed, try again");
}

Result<fs::path> set_aside_unparsable(const platform::Context& context, const fs::path& file,
                                      std::string_view error) {
  // A link in the file's place stays and keeps pointing where it did: the file it leads to is
  // the one kept aside (beside itself), and the fresh write goes through the link again.
  auto destination = files::write_destination(file);
  if (!destination) {
    return err("could not keep the unreadable " + file.string() + " aside (" +
               destination.error() + "); nothing was changed");
  }
  const fs::path& damaged = *destination;
  // The name carries the clock's seconds, for example settings.json.corrupt-1700000000. If that is
  // taken, the loop below tries the same name with -2, then -3 and so on, so an earlier damaged
  // copy is not overwritten.
  const std::string base =
      damaged.filename().string() + ".corrupt-" + std::to_string(context.clock->now().seconds);
  fs::path aside = damaged.parent_path() / base;
  std::error_code ec;
  // A failing exists check also enters the loop, so that its error is returned instead of being
  // read as a free name.
  for (int n = 2; fs::exists(aside, ec) || ec; ++n) {
    if (ec) return err(ec.message());
    aside = damaged.parent_path() / (base + "-" + std::to_string(n));
  }
  // The new name is in the same folder, so this stays a plain rename within one file system. After
  // it the original path is free for the fresh write.
  fs::rename(damaged, aside, ec);
  if (ec) {
    return err("could not keep the unreadable " + file.string() + " aside (" + ec.message() +
               "); nothing was changed");
  }
  log::warn(kSettingsTarget, file.string() + " did not parse (" + std::string(error) +
                                 "); kept it as " + aside.string() + " and wrote a fresh file");
  return aside;
}

// Replaces the whole file with text. The order matters: a broken file is moved aside first, then
// the .bak is either held or refreshed from the current contents, and the new text is written
// last. While a hold lasts the .bak is not touched, because it may be the only copy of the owner's
// earlier values.
Result<void> replace_settings_file(const platform::Context& context, const fs::path& file,
                                  bool broken, std::string_view error,
                                  std::string_view text, bool backup) {
  const fs::path marker = hold_marker_for(file);
  bool hold = false;
  if (broken) {
    auto aside = set_aside_unparsable(context, file, error);
    if (!aside) return err(std::move(aside).error());
    // With no .bak there is nothing to protect, so no hold starts and the marker is cleared below.
    hold = bak_exists(file);
  } else {
    hold = backup_still_held(file, marker);
  }
  std::error_code ec;
  if (hold) {
    // Lists the present contents and the new text. If the write below fails, the file still
    // matches the first digest; if it succeeds, it matches the second. Right after damage the file
    // is gone, so only the new digest is listed.
    std::string digests;
    if (auto current = read_settings_file(file); current && current->has_value()) {
      digests = text_digest(**current) + "\n";
    }
    digests += text_digest(text) + "\n";
    // The marker has to be written before the file. In the other order, a stop between the two
    // would leave a file the marker does not know, and the next change would copy it over the held
    // .bak. Failing to write the marker is only logged and the change still goes ahead.
    if (auto held = files::atomic_write_private(marker, digests, context.atomic_stage_dir());
        !held) {
      log::warn(kSettingsTarget, "could not note that " + file.string() +
                                     ".bak holds the values from before the damage (" +
                                     held.error() + ")");
    }
  } else {
    if (fs::exists(marker, ec)) {
      log::info(kSettingsTarget,
                file.string() + " was put back by hand; its .bak copy follows it again");
    }
    fs::remove(marker, ec);
    // Runs before the new text is written, so the .bak holds the version just before this change.
    // If there is no file yet, the copy fails quietly and an existing .bak stays.
    if (backup) refresh_backup(file);
  }
  return files::atomic_write(file, text, context.atomic_stage_dir());
}

// Gives three outcomes: the text, an empty optional when the file does not exist, and an error for
// anything else. Callers rely on the difference to decide whether they may start from nothing.
Result<std::optional<std::string>> read_settings_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return err(errno_text(errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int e = errno;
      ::close(fd);
      return err(errno_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after every chunk, so an oversized file is dropped early instead of being read to
    // its end. Exactly 1048576 bytes still passes; one more is an error, which makes the file
    // unreadable rather than corrupt, and so it is never moved aside.
    if (text.size() > kMaxSettingsFileBytes) {
      ::close(fd);
      return err("larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}
}  // namespace kibo::core

/*
 * Replaces watch.json with a record built from the command's options and, for the repository pair,
 * from the old file. configure_watch takes the settings lock before reading and keeps it past the
 * write, so another holder of that lock cannot change the file in between. configured_watch merges
 * in memory without touching the disk, which lets it serve first as a check of the options and
 * later as the real merge. The handler prints the line once the write has succeeded.
 */
#include "runner/cli/configure_watch.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/settings/settings.h"
#include "core/settings/settings_store.h"
#include "runner/cli/output.h"

namespace kibo::runner {

// Settings and the watch configuration are shared with the engine.
using namespace kibo::core;

namespace fs = std::filesystem;

Result<WatchConfig> configured_watch(const commands::ConfigureWatch& options,
                                     const WatchConfig& current) {
  // The two differ when exactly one option was given; both or neither pass.
  if (options.coding_repo_root.has_value() != options.repository_identity.has_value()) {
    return err("--coding-repo-root and --repository-identity must be supplied together");
  }
  // Starts from an empty record, so an old value survives only where it is copied below. With a
  // stored dir "/a" and interval 60, options holding just dir "/b" give dir "/b" and no interval.
  WatchConfig next;
  next.dir = options.dir;
  next.interval_secs = options.interval;
  next.bookmark = options.bookmark;
  if (options.coding_repo_root) {
    next.coding_repo_root = options.coding_repo_root;
    next.repository_identity = options.repository_identity;
  } else {
    next.coding_repo_root = current.coding_repo_root;
    next.repository_identity = current.repository_identity;
  }
  return next;
}

// The repository pair appears only as "set" or "missing", so its values stay out of the output. A
// dir of /x with interval 30 starts the line as dir=Some("/x") interval=Some(30).
std::string configured_watch_line(const WatchConfig& config) {
  std::string line = "configured watch: dir=";
  line += config.dir ? "Some(" + utf8::debug_quoted(*config.dir) + ")" : "None";
  line += " interval=";
  line += config.interval_secs ? "Some(" + std::to_string(*config.interval_secs) + ")" : "None";
  line += " bookmark=";
  line += config.bookmark ? "yes" : "no";
  line += " coding_repo_root=";
  line += config.coding_repo_root ? "set" : "missing";
  line += " repository_identity=";
  line += config.repository_identity ? "set" : "missing";
  return line;
}

Result<std::string> configure_watch(const platform::Context& context, const fs::path& root,
                                    const commands::ConfigureWatch& options) {
  // The pairing rule is checked before anything is touched.
  if (auto checked = configured_watch(options, {}); !checked)
    return err(std::move(checked).error());

  std::error_code ec;
  // The folder may not exist on a first run; one that already exists is no error here.
  fs::create_directories(root, ec);
  if (ec) return err(ec.message());
  auto lock = lock_settings(root, *context.clock);
  if (!lock) return err(std::move(lock).error());

  const fs::path file = watch_json_in(root);
  WatchFileReading reading = read_watch_file(file);
  // Stays empty for a missing or corrupt file, so the repository pair is then set only if the
  // options supply it.
  WatchConfig current;
  switch (reading.state) {
    case WatchFileReading::State::Missing:
      break;
    case WatchFileReading::State::Parsed:
      current = reading.config;
      break;
    case WatchFileReading::State::Unreadable:
      // Nothing of it can be kept, and overwriting it could lose the repository pair.
      return err("could not read " + file.string() + " (" + reading.error +
                 "); nothing was changed");
    case WatchFileReading::State::Corrupt:
      break;  // kept aside when the new file is written
  }
  // The pairing rule has already passed; this second call is for the merge with what the file
  // held.
  auto next = configured_watch(options, current);
  if (!next) return err(std::move(next).error());
  // Tells the writer that the old file did not parse, with the parse error alongside, so that it
  // can be kept aside.
  const bool broken = reading.state == WatchFileReading::State::Corrupt;
  if (auto written = replace_settings_file(context, file, broken, reading.error,
                                           serialize_watch_config(*next), false);
      !written) {
    return err(written.error());
  }
  return configured_watch_line(*next);
}

Result<void> configure_watch_main(const platform::Context& context,
                                  const commands::ConfigureWatch& options) {
  auto root = settings_root(context);
  if (!root) return err(std::move(root).error());
  auto line = configure_watch(context, *root, options);
  if (!line) return err(std::move(line).error());
  AnswerOutput answer;
  answer.write(*line + "\n");
  return answer.finish({});
}

}  // namespace kibo::runner

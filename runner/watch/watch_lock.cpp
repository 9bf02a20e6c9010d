/*
 * Lets one watch daemon at a time poll a given target, using a lock file named after the source
 * kind and the target. The daemon that gets the lock appends the full target to the file, and
 * watch_lock_target later reads it back, accepting it only if it yields the file's own name.
 * Writer and reader therefore share the key function and the file layout, and these must change
 * together.
 */
#include "runner/watch/watch_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"

namespace kibo::runner {
namespace fs = std::filesystem;

std::string watch_lock_key(std::string_view kind, std::string_view target) {
  std::string key(kind);
  key += '-';
  for (size_t pos = 0; pos < target.size();) {
    unsigned char c = static_cast<unsigned char>(target[pos]);
    if (c < 0x80) {
      // Everything else in ASCII becomes '_', including '/', so a target cannot add path
      // components: kind "folder" with "/tmp/a b" gives "folder-_tmp_a_b".
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.';
      key += keep ? static_cast<char>(c) : '_';
      ++pos;
    } else {
      key += '_';  // one '_' per character, however many bytes it takes
      pos += std::max<size_t>(1, utf8::decode_at(target, pos).length);
    }
  }
  // With the "watch-" prefix and ".lock" suffix the name stays within 191 bytes, below the usual
  // 255-byte limit for a file name.
  if (key.size() > 180) key.resize(180);
  return key;
}

Result<fs::path> watch_lock_path(const platform::Context& context, std::string_view kind,
                                 std::string_view target) {
  auto dir = context.config_dir();
  if (!dir) return err(std::move(dir).error());
  return *dir / ("watch-" + watch_lock_key(kind, target) + ".lock");
}

Result<std::optional<files::InstanceLock>> watch_instance_lock(const platform::Context& context,
                                                               bool skip, std::string_view kind,
                                                               std::string_view target) {
  if (skip) return std::optional<files::InstanceLock>{};
  auto path = watch_lock_path(context, kind, target);
  if (!path) return err(std::move(path).error());
  auto outcome = files::lock_file_wait(*path, *context.clock);
  if (!outcome) return err(std::move(outcome).error());
  if (outcome->held()) {
    return err("another kibo-mcp watch daemon already polls this " + std::string(kind) +
               " target (" + std::string(target) +
               ") — refusing to start a second instance (#472). Stop the other daemon (or the "
               "background service: `kibo-mcp stop`) first; `watch --once` stays allowed beside a "
               "live daemon.");
  }
  // The doctor reads the target back: the file's name only keeps a lossy key of it.
  if (const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
    (void)files::write_all(fd, std::string(target) + "\n");
    ::close(fd);
  }
  log::info("single_instance", "watch daemon single-instance lock held",
            {{"lock", json::Value(path->string())}});
  return std::move(outcome->lock);
}

std::optional<std::string> watch_lock_target(const fs::path& lock_file) {
  constexpr size_t kMaxLockFileBytes = 64 * 1024;
  auto text = files::read_whole_file(lock_file, kMaxLockFileBytes);
  if (!text || !text->has_value()) return std::nullopt;
  const std::string& whole = **text;
  const size_t line_end = whole.find('\n');
  // Expects a first line, then the target, then a closing newline. For "812\nINBOX\n" the size is
  // 10 and line_end is 3, so five characters from offset 4 give "INBOX". A file holding just the
  // first line, or lacking the last newline, gives none.
  if (line_end == std::string::npos || whole.size() < line_end + 2 || whole.back() != '\n') {
    return std::nullopt;
  }
  std::string target = whole.substr(line_end + 1, whole.size() - line_end - 2);
  const std::string name = lock_file.filename().string();
  // The kind is not stored, so each known one is tried against the file name; a new source kind
  // must be added here or its targets are never recognised.
  for (std::string_view kind : {"folder", "gmail", "imap", "github"}) {
    if (name == "watch-" + watch_lock_key(kind, target) + ".lock") return target;
  }
  return std::nullopt;
}

}  // namespace kibo::runner

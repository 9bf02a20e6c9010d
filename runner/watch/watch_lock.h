// The single-instance lock of a watch runner: one background runner per mission source, held
// through an advisory lock file in the configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "platform/context.h"

namespace kibo::runner {

// "{kind}-{target}" with every character other than ASCII letters, digits, '-' and '.'
// replaced by '_', cut to at most 180 bytes.
std::string watch_lock_key(std::string_view kind, std::string_view target);

// The lock file of a watch runner: <configuration folder>/watch-<key>.lock.
Result<std::filesystem::path> watch_lock_path(const platform::Context& context,
                                              std::string_view kind, std::string_view target);

// The single-instance lock of a watch runner over one mission source (kind "folder", "gmail",
// "imap" or "github"). With skip set (watch --once) returns none and touches nothing; a lock
// held elsewhere gives the owner-facing refusal text. Waits on the context's clock. The target
// is written into the lock file after the holder's process id, for watch_lock_target.
Result<std::optional<files::InstanceLock>> watch_instance_lock(const platform::Context& context,
                                                               bool skip, std::string_view kind,
                                                               std::string_view target);

// The target a watch lock file names after its holder's process id, when the file's own name
// is that target's lock (the key cannot be turned back into a folder); none otherwise.
std::optional<std::string> watch_lock_target(const std::filesystem::path& lock_file);

}  // namespace kibo::runner

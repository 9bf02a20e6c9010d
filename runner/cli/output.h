// What the command handlers share: writing an answer, pretty JSON, and the executable path of
// a running process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/context.h"

namespace kibo::runner {

// The executable path of a running process, if it can be found (the kernel's answer, else
// `lsof` through the context's tool table and process runner).
std::optional<std::string> process_executable_path(const platform::Context& context, pid_t pid);

// Removes the file (a failure is ignored) and gives the error "Not installed: <reason>."
std::string not_installed(const std::filesystem::path& path, std::string_view reason);

// Two-space indentation, members sorted by key.
std::string pretty_json(const json::Value& value);

// True when one of the lines equals the text exactly.
bool contains_line(const std::vector<std::string>& lines, std::string_view text);

// Writes the text to `fd`, retrying after interruptions; any other failure ends the write
// silently, since a closed output stream must not change what the command does.
void write_best_effort(int fd, std::string_view text);

}  // namespace kibo::runner

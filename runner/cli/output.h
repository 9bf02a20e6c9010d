// What the command handlers share: reading the environment, writing an answer, pretty JSON,
// and the executable path of a running process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kibo::runner {

// Reads one environment variable; values that are not valid UTF-8 count as unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// The executable path of a running process, if it can be found.
std::optional<std::string> process_executable_path(pid_t pid);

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

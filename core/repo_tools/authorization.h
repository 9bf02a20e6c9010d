// The authorization context of one repository tool call: which folder is the call's
// repository root, the path argument rewritten relative to it, and the scope and tool flags.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace kibo::core {

// A copy of the call's arguments with `repository_root` (kept when given as a string, else
// derived from the tool's path argument or the current folder), the path key rewritten when
// the root was derived, and the seven flags granting exactly `tool`. A name outside the four
// tools gets `file_path` as its path key and no tool flag. Refusals:
// "missing required argument: <key>", "path has no repository parent", "path has no file
// name", or the platform's text when the current folder cannot be read.
Result<json::Value, std::string> repo_tool_authorization_context(const json::Value& arguments,
                                                                 std::string_view tool);

}  // namespace kibo::core

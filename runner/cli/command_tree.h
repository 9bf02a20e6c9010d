// The command tree of kibo-mcp: its twenty subcommands with their options, arguments and help
// texts, declared as data for the parser.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runner/cli/parser.h"

namespace kibo::runner {

// The built-in provider ids in table order, for the after-help of `key add`.
std::vector<std::string> builtin_provider_ids();

// The whole declaration: the top-level command and its twenty subcommands in help order.
CommandSpec build_command_tree();
// The program's answer to a leading `--version` or `-V`, given without building the tree.
std::optional<ParseExit> leading_version_request(const std::vector<std::string>& args);

}  // namespace kibo::runner

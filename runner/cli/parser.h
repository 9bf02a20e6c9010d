// A declared command line and its parser: commands with their options, positional arguments
// and subcommands as data, a parser that matches an argument vector against them, and the
// help, version and usage-error texts it renders. It knows no program's commands; the caller
// hands it the tree, whose top-level name and version it answers with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kibo::runner {

// ---------------------------------------------------------------- declaration

enum class ValueKind : uint8_t {
  Text,      // any valid UTF-8, the empty text included
  Flag,      // no value; present means true
  Port,      // 0..=65535
  Seconds,   // unsigned 64-bit whole number
  TextList,  // repeatable; one value per occurrence
};

struct ArgSpec {
  std::string id;         // snake_case identifier, also the record field name
  std::string long_name;  // without "--"; empty for a positional argument
  ValueKind kind = ValueKind::Text;
  bool required = false;
  std::optional<std::string> default_value;  // filled in by the parser, shown in help
  std::string help;
  std::string requires_id;  // another argument that must be present with this one

  bool positional() const { return long_name.empty(); }
  // "<PORT>" style value name.
  std::string value_name() const;
  // How errors name the argument: "--port <PORT>", "--http", "<FILE>", "[TARGET]".
  std::string display() const;
};

// A word that is no subcommand but names something a person may look for there, and the
// sentence that says where it is: shown as a tip under the unrecognized-subcommand error.
struct SubcommandTip {
  std::string word;
  std::string tip;
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;
  bool help_when_bare = false;       // no arguments at all: help on stderr, status 2
  std::string version;               // -V / --version: "<name> <version>" (top level; empty: none)
  bool has_help_subcommand = false;  // the extra `help` action
  std::string after_help;
  std::vector<SubcommandTip> subcommand_tips;

  const CommandSpec* find_subcommand(std::string_view sub) const;
  const ArgSpec* find_arg(std::string_view id) const;
};

// ---------------------------------------------------------------- parsing

// What the parser recorded: values by argument id (flags as "true"/"false", defaults filled
// in, optional values only when given) and the chosen subcommand, if any.
struct Matches {
  std::string name;
  std::map<std::string, std::vector<std::string>> values;
  std::string subcommand_name;
  std::shared_ptr<Matches> subcommand;
};

// The number an option of kind Port or Seconds holds: the program's one unsigned reader with
// the kind's bound, its refusal text the reason shown after "invalid value".
Result<uint64_t> option_number(ValueKind kind, std::string_view text);

// A parse that ends the process: text for stdout or stderr and the exit status.
struct ParseExit {
  bool to_stderr = false;
  std::string text;
  int status = 0;
};

// Parses the argument vector (args[0] is the program path). Never ends the process itself.
std::variant<Matches, ParseExit> parse_command_line(const CommandSpec& tree,
                                                    const std::vector<std::string>& args);

// The answer to `--version` or `-V` given as the first argument, which the parser gives
// whatever follows; none for any other command line. It needs no command tree, so a program
// answers it without building one.
std::optional<ParseExit> leading_version_request(const std::vector<std::string>& args,
                                                 std::string_view name, std::string_view version);

// The help text of the command reached by the path of subcommand names (empty: top level),
// named by `bin_name`, or by the tree's own name when none is given.
std::string render_help(const CommandSpec& tree, const std::vector<std::string>& path);
std::string render_help(const CommandSpec& tree, const std::vector<std::string>& path,
                        std::string_view bin_name);

// A usage error for the command reached by the path of subcommand names (empty: top level),
// with its usage and the hint line (status 2), named as render_help names it.
ParseExit render_usage_error(const CommandSpec& tree, std::string_view message);
ParseExit render_usage_error(const CommandSpec& tree, std::string_view message,
                             std::string_view bin_name);
ParseExit render_usage_error(const CommandSpec& tree, const std::vector<std::string>& path,
                             std::string_view message, std::string_view bin_name);

}  // namespace kibo::runner

// The command line of kibo-mcp: the declared command tree, a parser that renders help, version
// and usage errors, and the subcommand record `Command` that the handlers receive.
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
#include "base/version.h"

namespace kibo::runner {

inline constexpr std::string_view kProgramName = "kibo-mcp";
inline const std::string_view kProgramVersion = kVersion;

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

struct CommandSpec {
  std::string name;
  std::string about;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;
  bool help_when_bare = false;       // no arguments at all: help on stderr, status 2
  bool has_version = false;          // -V / --version (top level only)
  bool has_help_subcommand = false;  // the extra `help` action
  std::string after_help;

  const CommandSpec* find_subcommand(std::string_view sub) const;
  const ArgSpec* find_arg(std::string_view id) const;
};

// The built-in provider ids in table order, for the after-help of `key add`.
std::vector<std::string> builtin_provider_ids();

// The whole declaration: the top-level command and its twenty subcommands in help order.
CommandSpec build_command_tree();

// ---------------------------------------------------------------- parsing

// What the parser recorded: values by argument id (flags as "true"/"false", defaults filled
// in, optional values only when given) and the chosen subcommand, if any.
struct Matches {
  std::string name;
  std::map<std::string, std::vector<std::string>> values;
  std::string subcommand_name;
  std::shared_ptr<Matches> subcommand;
};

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
// whatever follows; none for any other command line. It needs no command tree, so the
// program answers it without building one.
std::optional<ParseExit> leading_version_request(const std::vector<std::string>& args);

// The help text of the command reached by the path of subcommand names (empty: top level).
std::string render_help(const CommandSpec& tree, const std::vector<std::string>& path,
                        std::string_view bin_name = kProgramName);

// A usage error for the top-level command with its usage and the hint line (status 2).
ParseExit render_usage_error(const CommandSpec& tree, std::string_view message,
                             std::string_view bin_name = kProgramName);

// ---------------------------------------------------------------- the record

// The record variants live in their own namespace so that `commands::Status` (the status
// subcommand) never hides kibo::Status inside kibo::runner.
namespace commands {

struct Serve {
  bool http = false;
  std::optional<uint16_t> port;
  bool operator==(const Serve&) const = default;
};

struct ServeApi {
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::optional<std::string> provider;
  std::optional<std::string> upstream_base_url;
  std::optional<uint64_t> connect_timeout_secs;
  std::optional<uint64_t> upstream_request_timeout_secs;
  std::optional<uint64_t> first_frame_timeout_secs;
  std::optional<uint64_t> idle_frame_timeout_secs;
  std::optional<uint64_t> total_stream_timeout_secs;
  std::optional<uint64_t> downstream_send_timeout_secs;
  bool operator==(const ServeApi&) const = default;
};

struct Run {
  std::string file;
  bool operator==(const Run&) const = default;
};

struct Watch {
  std::optional<std::string> dir;
  bool once = false;
  uint64_t interval = 5;
  std::optional<std::string> github;
  std::optional<std::string> branch;
  std::optional<std::string> missions_dir;
  std::optional<std::string> results_dir;
  std::optional<std::string> mail;
  std::optional<std::string> imap;
  bool link = false;
  bool operator==(const Watch&) const = default;
};

struct Link {
  bool no_wait = false;
  uint64_t timeout = 600;
  bool operator==(const Link&) const = default;
};

struct Unlink {
  std::string pair_id;
  bool confirm = false;
  bool operator==(const Unlink&) const = default;
};

}  // namespace commands

namespace config_actions {
struct List {
  bool operator==(const List&) const = default;
};
struct Get {
  std::string key;
  bool operator==(const Get&) const = default;
};
struct Set {
  std::string key;
  std::string value;
  bool operator==(const Set&) const = default;
};
struct Staged {
  bool operator==(const Staged&) const = default;
};
struct Apply {
  std::string id;
  bool operator==(const Apply&) const = default;
};
struct Discard {
  std::string id;
  bool operator==(const Discard&) const = default;
};
}  // namespace config_actions
using ConfigAction = std::variant<config_actions::List, config_actions::Get, config_actions::Set,
                                  config_actions::Staged, config_actions::Apply,
                                  config_actions::Discard>;

namespace commands {

struct Config {
  std::optional<ConfigAction> action;  // absent: list every setting
  bool operator==(const Config&) const = default;
};

struct Status {
  bool operator==(const Status&) const = default;
};

}  // namespace commands

namespace token_actions {
struct Create {
  bool operator==(const Create&) const = default;
};
struct Rotate {
  bool operator==(const Rotate&) const = default;
};
struct Revoke {
  bool operator==(const Revoke&) const = default;
};
}  // namespace token_actions
using TokenAction = std::variant<token_actions::Create, token_actions::Rotate, token_actions::Revoke>;

namespace commands {

struct Token {
  std::optional<TokenAction> action;  // absent: say whether a token exists
  bool operator==(const Token&) const = default;
};

struct Update {
  bool check = false;
  bool operator==(const Update&) const = default;
};
struct Start {
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Uninstall {
  bool operator==(const Uninstall&) const = default;
};

}  // namespace commands

namespace key_actions {
struct Add {
  std::string provider;
  bool operator==(const Add&) const = default;
};
struct Remove {
  std::string provider;
  bool operator==(const Remove&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
}  // namespace key_actions
using KeyAction = std::variant<key_actions::Add, key_actions::Remove, key_actions::List>;

namespace commands {

struct Key {
  KeyAction action;
  bool operator==(const Key&) const = default;
};

struct RunnerStatus {
  bool operator==(const RunnerStatus&) const = default;
};

struct ProbeProvider {
  std::string pair_id;
  std::string provider;
  bool operator==(const ProbeProvider&) const = default;
};

struct Register {
  std::optional<std::string> target;  // absent: every app found on this Mac
  bool operator==(const Register&) const = default;
};

struct RetireLegacy {
  std::string user;
  std::string step;
  bool operator==(const RetireLegacy&) const = default;
};

struct ConfigureWatch {
  std::string dir;
  std::optional<uint64_t> interval;
  std::optional<std::string> bookmark;
  std::optional<std::string> coding_repo_root;
  std::optional<std::string> repository_identity;
  bool operator==(const ConfigureWatch&) const = default;
};

struct News {
  bool once = false;
  std::optional<std::string> dir;
  std::vector<std::string> feeds;
  bool synthesize = false;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<uint64_t> interval;
  bool save = false;
  bool operator==(const News&) const = default;
};

}  // namespace commands

// One alternative per subcommand, in help order (dispatch relies on this order).
using Command =
    std::variant<commands::Serve, commands::ServeApi, commands::Run, commands::Watch,
                 commands::Link, commands::Unlink, commands::Config, commands::Status,
                 commands::Token, commands::Update, commands::Start, commands::Stop,
                 commands::Uninstall, commands::Key, commands::RunnerStatus,
                 commands::ProbeProvider, commands::Register, commands::RetireLegacy,
                 commands::ConfigureWatch, commands::News>;

// The record variants by their plain names, all but `Status`, which inside kibo::runner keeps
// meaning kibo::Status; the status subcommand's record is commands::Status.
using commands::Config;
using commands::ConfigureWatch;
using commands::Key;
using commands::Link;
using commands::News;
using commands::ProbeProvider;
using commands::Register;
using commands::RetireLegacy;
using commands::Run;
using commands::RunnerStatus;
using commands::Serve;
using commands::ServeApi;
using commands::Start;
using commands::Stop;
using commands::Token;
using commands::Uninstall;
using commands::Unlink;
using commands::Update;
using commands::Watch;

// The parsed command line.
struct Cli {
  Command command;
};

// The subcommand names in help order; index i names Command alternative i.
inline constexpr std::string_view kSubcommandNames[] = {
    "serve",     "serve-api",     "run",            "watch",         "link",
    "unlink",    "config",        "status",         "token",         "update",
    "start",     "stop",          "uninstall",      "key",           "runner-status",
    "probe-provider", "register", "retire-legacy",  "configure-watch", "news",
};
static_assert(std::size(kSubcommandNames) == std::variant_size_v<Command>);

// The subcommand name of a record ("serve-api").
std::string_view command_name(const Command& command);

// Turns parsed values into the record; fails only when they disagree with the declaration.
Result<Command> command_from_matches(const Matches& matches);

}  // namespace kibo::runner

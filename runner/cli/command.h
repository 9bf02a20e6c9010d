// The command line of kibo-mcp as its handlers receive it: the program's name and version, and
// the subcommand record `Command` that the parsed values convert into.
#pragma once

#include <cstdint>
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

// What the parser recorded (runner/cli/parser.h).
struct Matches;

// Turns parsed values into the record; fails only when they disagree with the declaration.
Result<Command> command_from_matches(const Matches& matches);

}  // namespace kibo::runner

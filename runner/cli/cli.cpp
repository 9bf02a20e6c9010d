/*
 * Turns the program's argument list into one typed command record, with help and usage text drawn
 * from the same declarations. A tree of CommandSpec values describes the commands; the recursive
 * level parser reads the arguments against it and gives either matches, which are texts keyed by
 * argument id, or a finished answer with its text, output stream and exit status.
 * command_from_matches then converts the matches into a Command, so a caller parses first and
 * converts second. The id strings tie the halves together: one spelled differently in the tree and
 * in the conversion surfaces as a conversion error or reads as an argument that was not given.
 */
#include "runner/cli/cli.h"

#include "core/providers/provider_table.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "base/case_map.h"
#include "base/utf8.h"

namespace kibo::runner {

namespace {

// Shared by the `help` row in command lists and by the page that `help help` prints, so the two
// texts stay the same.
constexpr std::string_view kHelpActionAbout =
    "Print this message or the help of the given subcommand(s)";

// Gives the spelling the user types: `missions_dir` becomes `missions-dir`. The id keeps its
// underscores and stays the key under which the parsed value is stored.
std::string long_name_of(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Declaration shorthands. Long names follow the identifier unless given.
ArgSpec flag(std::string id, std::string help) {
  ArgSpec a;
  // The long name has to be taken before the next line moves the id away; in the other order it
  // would be built from a moved-from string.
  a.long_name = long_name_of(id);
  a.id = std::move(id);
  a.kind = ValueKind::Flag;
  a.help = std::move(help);
  return a;
}

// Declares an argument that takes one value and may be left out. Callers adjust the returned spec
// for anything further, such as a dependency or a different long name.
ArgSpec option(std::string id, ValueKind kind, std::string help) {
  ArgSpec a;
  a.long_name = long_name_of(id);
  a.id = std::move(id);
  a.kind = kind;
  a.help = std::move(help);
  return a;
}

// Leaving one of these out ends parsing with the missing-argument error, and usage lines name it
// outright instead of folding it into `[OPTIONS]`.
ArgSpec required_option(std::string id, std::string help) {
  ArgSpec a = option(std::move(id), ValueKind::Text, std::move(help));
  a.required = true;
  return a;
}

// The default is kept as text and the parser stores it without running check_value on it. A bad
// default for a numeric kind would therefore show up only when the typed record is read.
ArgSpec defaulted(std::string id, ValueKind kind, std::string default_value, std::string help) {
  ArgSpec a = option(std::move(id), kind, std::move(help));
  a.default_value = std::move(default_value);
  return a;
}

// Positionals are filled in declaration order, one value each, so a required one belongs before an
// optional one. No long name is set here, unlike in the option helpers.
ArgSpec positional(std::string id, bool required, std::string help = {}) {
  ArgSpec a;
  a.id = std::move(id);
  a.kind = ValueKind::Text;
  a.required = required;
  a.help = std::move(help);
  return a;
}

// Fills in the parts that commands have in common. Behaviour switches such as subcommand_required
// or has_help_subcommand are set on the result by the callers that need them.
CommandSpec command(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

CommandSpec serve_command() {
  ArgSpec port = option("port", ValueKind::Port,
                        "Port for --http (loopback only; 0 picks a free one). Default: the "
                        "`serve_http.port` setting, else 4142, else a free port if 4142 is busy");
  // Names the other argument by id. `serve --port 4142` without `--http` is refused with `--http`
  // listed as the missing argument.
  port.requires_id = "http";
  return command("serve", "Start the MCP server (stdio transport by default)",
                 {flag("http",
                       "Serve MCP over Streamable HTTP on 127.0.0.1 instead, for exposing Quillmar "
                       "Tallox for Mac yourself. Needs a token (`kibo-mcp token create`)"),
                  port});
}

// No defaults are declared here, so an option the user leaves out reaches the ServeApi record as
// an empty optional and the choice of a value stays with the code that uses the record.
CommandSpec serve_api_command() {
  return command(
      "serve-api", "Start the local OpenAI-compatible streaming proxy",
      {option("host", ValueKind::Text, "Host interface to bind"),
       option("port", ValueKind::Port, "Port to bind"),
       option("provider", ValueKind::Text,
              "Default provider route (openai, deepseek, anthropic, auto)"),
       option("upstream_base_url", ValueKind::Text, "Override the upstream base URL or endpoint"),
       option("connect_timeout_secs", ValueKind::Seconds, "TCP connect timeout in seconds"),
       option("upstream_request_timeout_secs", ValueKind::Seconds,
              "Upstream request timeout in seconds"),
       option("first_frame_timeout_secs", ValueKind::Seconds,
              "Wait for the first streamed frame in seconds"),
       option("idle_frame_timeout_secs", ValueKind::Seconds,
              "Max idle gap between streamed frames in seconds"),
       option("total_stream_timeout_secs", ValueKind::Seconds,
              "Max total stream duration in seconds"),
       option("downstream_send_timeout_secs", ValueKind::Seconds,
              "Downstream send timeout in seconds")});
}

// For the parser the folder, GitHub, mail and IMAP options are independent: whichever are given
// reach the Watch record together. `interval` alone has a default, which is why the record reads
// it as a plain number and the rest as flags or optionals.
CommandSpec watch_command() {
  return command(
      "watch",
      "Watch a folder for `*.vornmission` files and run each as it appears. The hermetic "
      "local-folder courier (iCloud = the same, pointed at the ubiquity container). Results land "
      "as `<id>.result.json`; inputs move to `processed/`; malformed files are quarantined in "
      "`failed/`",
      {option("dir", ValueKind::Text, "Folder to watch."),
       flag("once", "Process the currently-pending missions once and exit (no polling)"),
       defaulted("interval", ValueKind::Seconds, "5",
                 "Poll interval in seconds (watch mode). Default 5"),
       option("github", ValueKind::Text,
              "Watch a GitHub repo (owner/repo) instead of a folder. Requires KIBO_GITHUB_TOKEN "
              "(missions must be signed)"),
       option("branch", ValueKind::Text, "Branch for the github courier (default: main)"),
       option("missions_dir", ValueKind::Text, "Missions directory in the repo (default: missions)"),
       option("results_dir", ValueKind::Text, "Results directory in the repo (default: results)"),
       option("mail", ValueKind::Text,
              "Watch a Gmail search/label instead of a folder (e.g. \"label:VORN is:unread\"). "
              "Requires KIBO_GMAIL_TOKEN (the user's OAuth access token) \xE2\x80\x94 mail is "
              "attacker-reachable, so missions must be signed"),
       option("imap", ValueKind::Text,
              "Watch a BYO IMAP mailbox (e.g. \"INBOX\") instead of a folder. Requires "
              "KIBO_IMAP_HOST / KIBO_SMTP_HOST / KIBO_MAIL_USER / KIBO_MAIL_PASS / KIBO_MAIL_FROM "
              "\xE2\x80\x94 mail is attacker-reachable, missions signed"),
       flag("link",
            "Also run this Mac's link service: accept the iPhone's link, keys and revokes, and "
            "answer its health checks. The Quillmar Tallox for Mac LaunchAgent passes this")});
}

// A subcommand is not demanded, so a bare `config` parses and becomes a Config record with no
// action.
CommandSpec config_command() {
  CommandSpec c = command(
      "config",
      "Settings: providers (OpenRouter and any OpenAI-compatible endpoint), fallback order, "
      "default models, AI apps, mission folder. Changes to where keys go or which files are "
      "written are staged and applied here with `config apply <id>`, which asks you to confirm");
  // Adds the `help` row to the command list and makes the parser answer `config help set`. `help`
  // is not an entry in the subcommand list itself, so it never becomes a record.
  c.has_help_subcommand = true;
  c.subcommands = {
      command("list", "Every setting with its meaning, value and source (the default)"),
      command("get", "One setting", {positional("key", true)}),
      command("set",
              "Change a setting. VALUE is JSON (`'[\"openrouter\",\"anthropic\"]'`, `null`) or a "
              "plain word",
              {positional("key", true), positional("value", true)}),
      command("staged", "Changes waiting for you to apply"),
      command("apply", "Review and apply a staged change (asks you to confirm)",
              {positional("id", true)}),
      command("discard", "Drop a staged change", {positional("id", true)}),
  };
  return c;
}

// Like `config`, this may stand alone: `token` without an action parses and yields a Token record
// with an empty action, the case the help describes as saying whether a token exists.
CommandSpec token_command() {
  CommandSpec c = command(
      "token",
      "The bearer token for `serve --http`, for exposing Quillmar Tallox for Mac yourself. Shown "
      "once on your Terminal; only its hash is kept. Creating, rotating and revoking ask you to "
      "confirm. With no action, says whether one exists");
  c.has_help_subcommand = true;
  c.subcommands = {
      command("create", "Make a token (refused if one exists; use rotate)"),
      command("rotate", "Replace the token; clients using the old one are refused"),
      command("revoke", "Delete the token; serve --http refuses every request"),
  };
  return c;
}

CommandSpec key_command() {
  CommandSpec c = command(
      "key",
      "Provider keys saved on this Mac, in the login Keychain. Used by missions started on this "
      "Mac (terminal and IDE agents); a phone's mission uses only that phone's key. Keys are read "
      "at a hidden prompt (or from stdin when piped), never from arguments, and are never printed");
  c.has_help_subcommand = true;
  // Both switches are needed. A bare `key` is answered with the help page by help_when_bare, while
  // `key --` has a further argument, gets past that test and is stopped by subcommand_required.
  c.subcommand_required = true;
  c.help_when_bare = true;
  CommandSpec add = command("add", "Save a provider key on this Mac",
                            {positional("provider", true, "The provider the key is for")});
  // The provider list is built from the table, so a new row there appears in this help without an
  // edit here. The result reads "Built-in providers: a, b (or any custom route slug)."
  std::string line = "Built-in providers: ";
  const std::vector<std::string> ids = builtin_provider_ids();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) line += ", ";
    line += ids[i];
  }
  line += " (or any custom route slug).";
  // Has to be set before `add` is moved into the subcommand list below; a later change to the
  // local would not reach the tree.
  add.after_help = std::move(line);
  c.subcommands = {
      std::move(add),
      command("remove", "Remove the key saved on this Mac for a provider",
              {positional("provider", true, "The provider whose key to remove")}),
      command("list", "List the providers that have a key saved on this Mac (names only)"),
  };
  return c;
}

// Unlike in `watch`, the interval has no default here, so the record can tell "not given" from a
// number the user typed.
CommandSpec configure_watch_command() {
  ArgSpec dir = required_option("dir", "Absolute folder the LaunchAgent should watch");
  return command(
      "configure-watch",
      "Persist the autonomous runner's watch folder (read by `watch` when no --dir is given). The "
      "macOS runner utility writes this when a lane is picked, so a static LaunchAgent can run "
      "bare `kibo-mcp watch`",
      {dir, option("interval", ValueKind::Seconds, "Poll interval in seconds"),
       option("bookmark", ValueKind::Text,
              "Base64 security-scoped bookmark for a user-selected folder lane (required under the "
              "macOS App Sandbox to reach an operator-picked folder). Omitted for the iCloud / "
              "App-Group lanes"),
       option("coding_repo_root", ValueKind::Text,
              "Explicit Mac-side repository root for Chat t11. Never inferred from the phone "
              "bookmark or the courier lane"),
       option("repository_identity", ValueKind::Text,
              "Phone-issued logical repository identity to bind to the root")});
}

CommandSpec news_command() {
  ArgSpec feeds = option("feeds", ValueKind::TextList,
                         "Feed URL (repeatable); overrides the saved feeds when given");
  // The user repeats `--feed URL`, while the values collect under the id `feeds`. The placeholder
  // still comes from the id, so help shows `--feed <FEEDS>`.
  feeds.long_name = "feed";
  return command(
      "news",
      "build a news briefing (fetch feeds + optional synthesis) and write `vorn-briefing.json` "
      "into the courier folder the iOS app reads",
      {flag("once", "Build once and exit. Default: rebuild every `--interval` seconds"),
       option("dir", ValueKind::Text, "Output folder override (default: the configured watch dir)"),
       feeds, flag("synthesize", "Synthesize a short briefing via the desktop's BYOK key"),
       option("provider", ValueKind::Text, "Synthesis provider (openai / deepseek / anthropic)"),
       option("model", ValueKind::Text, "Synthesis model id"),
       option("interval", ValueKind::Seconds,
              "Rebuild interval in seconds (daemon mode). Default: 3h"),
       flag("save",
            "Save these settings to `<config>/news.json` for later bare runs (e.g. a LaunchAgent). "
            "Without it, flags apply to this run only")});
}

}  // namespace

// Keeps the table's order, which is also the order the help for `key add` lists them in.
std::vector<std::string> builtin_provider_ids() {
  std::vector<std::string> ids;
  for (const core::ProviderDef& row : core::builtin_providers()) ids.emplace_back(row.id);
  return ids;
}

// Built from the id and not the long name, so underscores stay: `--upstream-base-url` is shown
// with `<UPSTREAM_BASE_URL>`.
std::string ArgSpec::value_name() const { return "<" + case_map::ascii_upper(id) + ">"; }

// The one spelling used in help, usage lines and errors: `<FILE>` for a required positional,
// `[TARGET]` for an optional one, `--once` for a flag and `--dir <DIR>` for an option with a
// value.
std::string ArgSpec::display() const {
  if (positional()) return required ? value_name() : "[" + case_map::ascii_upper(id) + "]";
  if (kind == ValueKind::Flag) return "--" + long_name;
  return "--" + long_name + " " + value_name();
}

// Matches the whole name; abbreviations are not accepted. The pointer refers into this spec's own
// list, so it holds only while the tree is alive and unchanged.
const CommandSpec* CommandSpec::find_subcommand(std::string_view sub) const {
  for (const CommandSpec& c : subcommands) {
    if (c.name == sub) return &c;
  }
  return nullptr;
}

// Looks up by id, so `no_wait` is found and `no-wait` is not. Null when this command does not
// declare the argument; subcommands are not searched.
const ArgSpec* CommandSpec::find_arg(std::string_view id) const {
  for (const ArgSpec& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// A top-level command needs its name in three places that must agree: this tree, kSubcommandNames,
// and a branch in subcommand_record. One that is only in the tree parses and shows in help, but
// command_from_matches then refuses it.
CommandSpec build_command_tree() {
  CommandSpec top = command(std::string(kProgramName), "MCP companion for Vorn-P0");
  top.subcommand_required = true;
  top.help_when_bare = true;
  // Set on the top command alone, so `--version` or `-V` after a subcommand name is an unexpected
  // argument.
  top.has_version = true;
  top.has_help_subcommand = true;
  // The order here is the order of the rows in the top help page and of the names in the
  // missing-subcommand error.
  top.subcommands = {
      serve_command(),
      serve_api_command(),
      command("run",
              "Run a single mission file headless and write its result envelope beside it (or to "
              "the mission's return folder). The offload worker's one-shot mode",
              {positional("file", true, "Path to a `.vornmission` JSON file")}),
      watch_command(),
      command("link",
              "Link this runner to Vorn on your iPhone or Android phone: shows a QR code to scan "
              "with Add Mac, then waits until the iPhone's link is accepted",
              {flag("no_wait", "Show the code and return without waiting"),
               defaulted("timeout", ValueKind::Seconds, "600",
                         "How long to wait for the iPhone, in seconds")}),
      command("unlink",
              "Unlink an iPhone or iPad pair from this Mac: writes a signed v4 revocation and "
              "wipes this Mac's per-pair Keychain keys and capsules",
              {positional("pair_id", true, "The 32-character hex device-link pair id"),
               flag("confirm", "Skip the interactive Terminal confirmation prompt")}),
      config_command(),
      command("status",
              "Show how this Mac stands: the running program, linked phone, provider keys, AI "
              "apps, updates, serve --http and staged settings"),
      token_command(),
      command("update",
              "Install a newer Quillmar Tallox for Mac (asks you to confirm, then opens the "
              "notarized package in Installer). `--check` only looks",
              {flag("check", "Only check for a newer version; install nothing")}),
      command("start",
              "Start Quillmar Tallox for Mac's background service (the link endpoint the installer "
              "adds; it also starts at every login)"),
      command("stop", "Stop the background service until your next login or `start`"),
      command("uninstall",
              "Remove Quillmar Tallox for Mac: its entries in your AI apps, the background "
              "service, the program and the installer receipt (asks you to confirm, then for your "
              "Mac password). Your settings, link and keys are kept"),
      key_command(),
      command("runner-status",
              "Print the runner's key-health report as JSON \xE2\x80\x94 what the executor can "
              "actually USE (per-provider capsule present? env fallback?) plus "
              "`usable_key_count`. The same probe the MCP `runner_status` tool runs. BYOK-safe: "
              "booleans + reasons only, never key material"),
      command("probe-provider",
              "P4 (device-link-v4, verifying agent hand-off ea3acd6ef, decision C): unseal an "
              "installed `ProviderCapsule` for `pair_id`/`provider` and run the SAME authenticated "
              "check `probe_completion` (the MCP tool) runs, printing its `CompletionProbe` JSON to "
              "stdout. Only this program holds the provider key or makes the request",
              {positional("pair_id", true, "The device-link-v4 pair id (`Link.pair_id`)"),
               positional("provider", true,
                          "The provider id (`openai`, `deepseek`, `anthropic`)")}),
      command("register", "Write MCP configuration for a target IDE or tool",
              {positional("target", false,
                          "One app (claude-code, claude-desktop, cursor, vscode, windsurf, "
                          "antigravity, codex, or one you added in settings). Default: every app "
                          "found on this Mac")}),
      command("retire-legacy",
              "Retire older Vorn runners for a person on this Mac (the installer runs this): stop "
              "the older runner's background service, quit the VornRunner app, point AI apps at "
              "the installed kibo-mcp, and move every older VornRunner app to that person's Trash "
              "(never deleted)",
              {required_option("user",
                               "The person at the screen (the installer passes the console user)"),
               required_option("step",
                               "`registrations` (run as the person, before anything moves) or "
                               "`system` (run as root)")}),
      configure_watch_command(),
      news_command(),
  };
  return top;
}

// ---------------------------------------------------------------- rendering

namespace {

// Decides whether a usage line shows `[OPTIONS]`. `--help` and `--version` are not declared
// arguments and do not count, so `config get` shows just `<KEY>` after its name.
bool has_plain_options(const CommandSpec& c) {
  for (const ArgSpec& a : c.args) {
    if (!a.positional() && !a.required) return true;
  }
  return false;
}

// "kibo-mcp config set", the command name chain used in usage lines.
std::string command_path(std::string_view bin_name, const std::vector<std::string>& path) {
  // An empty path gives the program name alone, which is how the top level is shown.
  std::string out(bin_name);
  for (const std::string& p : path) out += " " + p;
  return out;
}

// Required options are spelled out before the positionals, whatever the declaration order.
// `configure-watch` gives `configure-watch [OPTIONS] --dir <DIR>`, and `unlink` gives `unlink
// [OPTIONS] <PAIR_ID>`, each after the program name.
std::string usage_line(const CommandSpec& c, const std::string& cmd_path) {
  std::string out = cmd_path;
  if (has_plain_options(c)) out += " [OPTIONS]";
  for (const ArgSpec& a : c.args) {
    if (!a.positional() && a.required) out += " " + a.display();
  }
  for (const ArgSpec& a : c.args) {
    if (a.positional()) out += " " + a.display();
  }
  if (!c.subcommands.empty()) out += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// Usage naming the given arguments (the required ones and those used), as missing-argument
// errors show it.
std::string usage_with(const CommandSpec& c, const std::string& cmd_path,
                       const std::set<std::string>& ids) {
  // Leaves out `[OPTIONS]` and the command placeholder, since this line should show just what the
  // failed call needs. For `serve --port 1` it reads `serve --http --port <PORT>` after the
  // program name.
  std::string out = cmd_path;
  for (const ArgSpec& a : c.args) {
    if (!a.positional() && ids.count(a.id)) out += " " + a.display();
  }
  for (const ArgSpec& a : c.args) {
    if (a.positional() && ids.count(a.id)) out += " " + a.display();
  }
  return out;
}

// Two passes: the widest left cell must be known before the first row is written. Widths are byte
// counts, so left cells need to be ASCII to line up.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    if (!right.empty()) {
      // The subtraction cannot wrap, because width is the largest left size. With `run` beside
      // `serve` the width is 5, so `run` gets 5 - 3 + 2 = 4 spaces. A row without a description
      // gets no trailing blanks.
      out.append(width - left.size() + 2, ' ');
      out += right;
    }
    out += "\n";
  }
}

// Builds the whole page from the spec: about text, usage, commands, arguments, options and the
// closing note. Empty sections are left out, apart from Options, which has at least the `--help`
// row.
std::string help_of(const CommandSpec& c, const std::string& cmd_path) {
  std::string out = c.about + "\n\nUsage: " + usage_line(c, cmd_path) + "\n";
  if (!c.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CommandSpec& s : c.subcommands) rows.emplace_back(s.name, s.about);
    if (c.has_help_subcommand) rows.emplace_back("help", std::string(kHelpActionAbout));
    out += "\nCommands:\n";
    append_rows(out, rows);
  }
  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  for (const ArgSpec& a : c.args) {
    std::string text = a.help;
    if (a.default_value) text += " [default: " + *a.default_value + "]";
    if (a.positional()) {
      positionals.emplace_back(a.display(), text);
    } else {
      // The four spaces take the place of `-h, `, so long names without a short form start in the
      // same column as `--help`.
      options.emplace_back("    " + a.display(), text);
    }
  }
  options.emplace_back("-h, --help", "Print help");
  if (c.has_version) options.emplace_back("-V, --version", "Print version");
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positionals);
  }
  out += "\nOptions:\n";
  append_rows(out, options);
  if (!c.after_help.empty()) out += "\n" + c.after_help + "\n";
  return out;
}

// The `help` action has no CommandSpec of its own, so its page is written out by hand here.
std::string help_action_help(const std::string& parent_path) {
  return std::string(kHelpActionAbout) + "\n\nUsage: " + parent_path +
         " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

// `/usr/local/bin/kibo-mcp` gives `kibo-mcp`. An empty path or one ending in a slash has no last
// part and falls back to the built-in program name. Invalid bytes are replaced because the name
// goes into printed text.
std::string file_name_of(std::string_view program_path) {
  size_t slash = program_path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? program_path : program_path.substr(slash + 1);
  if (name.empty()) return std::string(kProgramName);
  return utf8::to_valid_lossy(name);
}

// The common shape of refused input: text for stderr and exit status 2, whereas help and version
// that were asked for go out with status 0. `usage` is passed without its `Usage: ` label, which
// is added here.
ParseExit error_exit(std::string_view message, const std::string& usage) {
  ParseExit e;
  e.to_stderr = true;
  e.status = 2;
  e.text = "error: " + std::string(message) + "\n\nUsage: " + usage +
           "\n\nFor more information, try '--help'.\n";
  return e;
}

// Rust-compatible integer texts: the reasons clap shows for a refused number.
constexpr std::string_view kEmptyNumber = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// Checks a value against its kind; the refusal reason on failure.
std::optional<std::string> check_value(ValueKind kind, std::string_view v) {
  // Seconds are an unsigned 64-bit number made of digits alone, with no sign, blanks or unit.
  if (kind == ValueKind::Seconds) {
    if (v.empty()) return std::string(kEmptyNumber);
    uint64_t n = 0;
    // from_chars stops at the first byte that is not a digit, so `12s` reads as 12 with `end`
    // before the end of the text. The comparison of `end` further down is what refuses it.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (!(v[0] >= '0' && v[0] <= '9')) return std::string(kInvalidDigit);
    if (ec == std::errc::result_out_of_range) {
      // Every byte a digit but too many of them.
      for (char c : v) {
        // Overflow is reported from the leading digits alone, so twenty nines followed by `x` also
        // arrive here. The stray byte is then given as the reason instead of the size.
        if (c < '0' || c > '9') return std::string(kInvalidDigit);
      }
      return std::string(kTooLarge);
    }
    if (ec != std::errc() || end != v.data() + v.size()) return std::string(kInvalidDigit);
    return std::nullopt;
  }
  if (kind == ValueKind::Port) {
    // Read as a signed 64-bit number first, then held to the port range.
    std::string_view digits = v;
    // The sign is split off so that the rest can be checked digit by digit. A sign with nothing
    // after it is an invalid digit, while wholly empty text gets the empty-string reason below.
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
      if (digits.empty()) return std::string(kInvalidDigit);
    }
    if (v.empty()) return std::string(kEmptyNumber);
    for (char c : digits) {
      if (c < '0' || c > '9') return std::string(kInvalidDigit);
    }
    int64_t n = 0;
    // from_chars takes a leading minus but not a leading plus, so the text is rebuilt with the
    // minus put back and a plus dropped.
    std::string signed_text = (negative ? "-" : "") + std::string(digits);
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), n);
    // Reached when the number does not fit 64 signed bits; the sign tells which end it passed.
    // Smaller misses go on to the port range below and are reported with the number itself.
    if (ec == std::errc::result_out_of_range) {
      return std::string(negative ? kTooSmall : kTooLarge);
    }
    // Both ends are allowed, 0 included. `--port=65536` is refused with "65536 is not in
    // 0..=65535" and `--port=-1` with the same text for -1.
    if (n < 0 || n > 65535) return std::to_string(n) + " is not in 0..=65535";
    return std::nullopt;
  }
  // The text kinds accept anything, the empty string from `--dir=` included. Flags do not come
  // through here, as the parser handles them before it looks for a value.
  return std::nullopt;
}

// Shared by the parser and leading_version_request, so both print the same line. It goes to stdout
// with status 0.
ParseExit version_answer() {
  return ParseExit{false, std::string(kProgramName) + " " + std::string(kProgramVersion) + "\n", 0};
}

// A lone `-` does not count and may be a value. `-5` and `--` do count, so a value that starts
// with a dash has to be attached with `=`, as in `--dir=-x`.
bool looks_like_flag(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// Parses one command level per call and recurses for a subcommand. All levels index the same
// argument list through `pos`. The tree and the arguments are held by reference and must outlive
// the parser.
struct LevelParser {
  const CommandSpec& root;
  const std::vector<std::string>& args;
  std::string bin_name;

  // Reads arguments from `pos` on as belonging to `c`, whose names from the top are in `path`. The
  // order is scanning, then missing arguments, then a missing subcommand, then defaults; the first
  // problem found ends the parse.
  std::variant<Matches, ParseExit> parse_level(const CommandSpec& c, std::vector<std::string> path,
                                               size_t pos) {
    const std::string cmd_path = command_path(bin_name, path);
    const std::string usage = usage_line(c, cmd_path);
    Matches m;
    m.name = c.name;
    // `pos` at the end means nothing followed the command's name. The full help page is printed,
    // but to stderr with status 2, because the call did no work.
    if (c.help_when_bare && pos == args.size()) {
      return ParseExit{true, help_of(c, cmd_path), 2};
    }
    std::vector<const ArgSpec*> positionals;
    for (const ArgSpec& a : c.args) {
      if (a.positional()) positionals.push_back(&a);
    }
    size_t next_positional = 0;
    bool only_positional = false;
    // Holds the ids the user actually typed. Defaults are filled in at the end and never enter
    // this set, so they can neither satisfy a dependency nor count as a repeat.
    std::set<std::string> given;

    for (; pos < args.size(); ++pos) {
      const std::string& a = args[pos];
      // Checked before anything else because the argument's text is quoted in the error messages
      // below.
      if (!utf8::is_valid(a)) {
        return error_exit("invalid UTF-8 was detected in one or more arguments", usage);
      }
      // Only the first `--` is a separator. It is dropped, and whatever follows is taken as
      // positional, a second `--` included.
      if (!only_positional && a == "--") {
        only_positional = true;
        continue;
      }
      if (!only_positional && a.size() > 2 && a.compare(0, 2, "--") == 0) {
        std::string name = a.substr(2);
        std::optional<std::string> inline_value;
        // Splits at the first equals sign, so `--dir=a=b` gives the value `a=b`. The value is
        // copied out before the name is cut short.
        if (size_t eq = name.find('='); eq != std::string::npos) {
          inline_value = name.substr(eq + 1);
          name.resize(eq);
        }
        // Answered on the spot, ahead of the check for missing arguments, so `unlink --help` works
        // without a pair id. With a value attached, as in `--help=x`, it falls through and is
        // refused as unexpected.
        if (name == "help" && !inline_value) return ParseExit{false, help_of(c, cmd_path), 0};
        if (name == "version" && c.has_version && !inline_value) return version_exit();
        const ArgSpec* spec = nullptr;
        for (const ArgSpec& s : c.args) {
          if (!s.positional() && s.long_name == name) spec = &s;
        }
        if (spec == nullptr) {
          return error_exit("unexpected argument '--" + name + "' found", usage);
        }
        // The id is looked up before it is recorded, so the first use passes. Only the list kind
        // may repeat; a flag given twice is refused as well.
        if (given.count(spec->id) && spec->kind != ValueKind::TextList) {
          return error_exit("the argument '" + spec->display() + "' cannot be used multiple times",
                            usage);
        }
        given.insert(spec->id);
        if (spec->kind == ValueKind::Flag) {
          if (inline_value) {
            return error_exit("unexpected value '" + *inline_value + "' for '" + spec->display() +
                                  "' found; no more were expected",
                              usage);
          }
          // Flags are stored as the texts "true" and "false", which FieldReader::flag turns back
          // into a bool.
          m.values[spec->id] = {"true"};
          continue;
        }
        std::string value;
        // An attached value is taken as it is, even empty or starting with a dash. The separate
        // form refuses something that looks like a flag, so `--dir --once` reports a missing value
        // for `--dir` instead of swallowing `--once`.
        if (inline_value) {
          value = *inline_value;
        } else if (pos + 1 < args.size() && !looks_like_flag(args[pos + 1])) {
          // Stepping `pos` here consumes the value, so the loop does not read it again as a
          // positional. That also means it skipped the check at the top of the loop, hence the
          // UTF-8 test below.
          value = args[++pos];
          if (!utf8::is_valid(value)) {
            return error_exit("invalid UTF-8 was detected in one or more arguments", usage);
          }
        } else {
          return error_exit(
              "a value is required for '" + spec->display() + "' but none was supplied", usage);
        }
        if (auto reason = check_value(spec->kind, value)) {
          return error_exit("invalid value '" + value + "' for '" + spec->display() + "': " + *reason,
                            usage);
        }
        // Appending lets repeated list options collect in typed order. For other kinds the repeat
        // check above keeps this to a single entry.
        m.values[spec->id].push_back(std::move(value));
        continue;
      }
      if (!only_positional && looks_like_flag(a)) {
        // Short options are compared whole, so bundles such as `-hV` are unexpected arguments.
        if (a == "-h") return ParseExit{false, help_of(c, cmd_path), 0};
        if (a == "-V" && c.has_version) return version_exit();
        return error_exit("unexpected argument '" + a + "' found", usage);
      }
      // A positional value or a subcommand name.
      if (!c.subcommands.empty() && !only_positional) {
        if (a == "help" && c.has_help_subcommand) return help_action(c, path, pos + 1);
        if (const CommandSpec* sub = c.find_subcommand(a)) {
          std::vector<std::string> sub_path = path;
          sub_path.push_back(a);
          // The nested level reads all the remaining arguments, so an option that belongs to this
          // level has to come before the subcommand name. A help page or an error from below is
          // passed up unchanged.
          auto parsed = parse_level(*sub, sub_path, pos + 1);
          if (auto* exit = std::get_if<ParseExit>(&parsed)) return *exit;
          m.subcommand_name = a;
          m.subcommand = std::make_shared<Matches>(std::move(std::get<Matches>(parsed)));
          // Nothing is left for this level to scan, but its own checks and defaults below still
          // run.
          pos = args.size();
          break;
        }
        // Without positionals the word can only have been meant as a command, so the error says
        // so. None of the commands declared above has both subcommands and positionals.
        if (positionals.empty()) return error_exit("unrecognized subcommand '" + a + "'", usage);
      }
      if (next_positional >= positionals.size()) {
        return error_exit("unexpected argument '" + a + "' found", usage);
      }
      // Takes the next declared positional in order and moves on, so a further word goes to the
      // following one. `run a b` is refused at `b` because `run` declares a single positional.
      const ArgSpec* spec = positionals[next_positional++];
      given.insert(spec->id);
      m.values[spec->id].push_back(a);
    }

    // Required arguments and the one dependency between options.
    std::vector<const ArgSpec*> missing;
    for (const ArgSpec& a : c.args) {
      if (a.required && !given.count(a.id)) missing.push_back(&a);
    }
    for (const ArgSpec& a : c.args) {
      // The dependency counts only when the dependent argument was typed and the needed one was
      // not. Whether the needed argument is marked as required plays no part.
      if (!a.requires_id.empty() && given.count(a.id) && !given.count(a.requires_id)) {
        const ArgSpec* needed = c.find_arg(a.requires_id);
        // Keeps an argument from being listed twice when it is both required and needed by another
        // one.
        if (needed && std::find(missing.begin(), missing.end(), needed) == missing.end()) {
          missing.push_back(needed);
        }
      }
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      // Starts from what the user typed, so the usage line in the error shows their own options
      // next to the ones they left out.
      std::set<std::string> shown = given;
      for (const ArgSpec* a : missing) {
        message += "\n  " + a->display();
        shown.insert(a->id);
      }
      for (const ArgSpec& a : c.args) {
        if (a.required) shown.insert(a.id);
      }
      return error_exit(message, usage_with(c, cmd_path, shown));
    }
    // Reached when something other than a subcommand followed the name, as in `key --`. The
    // message then ends with `[subcommands: add, remove, list, help]`.
    if (c.subcommand_required && m.subcommand_name.empty()) {
      std::string message = "'" + cmd_path + "' requires a subcommand but one was not provided";
      std::string names;
      for (const CommandSpec& s : c.subcommands) names += (names.empty() ? "" : ", ") + s.name;
      if (c.has_help_subcommand) names += ", help";
      message += "\n  [subcommands: " + names + "]";
      return error_exit(message, usage);
    }
    // Done last so that the checks above see typed arguments only. Each declared flag gets an
    // entry here if it has none, while an option without a default stays absent, which the readers
    // take as "not given".
    for (const ArgSpec& a : c.args) {
      if (m.values.count(a.id)) continue;
      if (a.kind == ValueKind::Flag) {
        m.values[a.id] = {"false"};
      } else if (a.default_value) {
        m.values[a.id] = {*a.default_value};
      }
    }
    return m;
  }

  ParseExit version_exit() const { return version_answer(); }

  // `help [COMMAND]...` below the command `c` at `path`.
  ParseExit help_action(const CommandSpec& c, std::vector<std::string> path, size_t pos) {
    // Walks down one subcommand per word, with `path` growing alongside for the usage text. With
    // no words at all it prints the page of `c` itself, to stdout with status 0, unlike a bare
    // command.
    const CommandSpec* current = &c;
    for (; pos < args.size(); ++pos) {
      const std::string& name = args[pos];
      // Tested before the lookup because `help` is not in the subcommand list. Where the current
      // command has no help action, as in `help serve help`, the word is unrecognized.
      if (name == "help" && current->has_help_subcommand) {
        return ParseExit{false, help_action_help(command_path(bin_name, path)), 0};
      }
      const CommandSpec* sub = current->find_subcommand(name);
      if (sub == nullptr) {
        // This loop does not check words for valid UTF-8, so the name is made printable here. The
        // usage shown is that of the deepest command found so far.
        return error_exit("unrecognized subcommand '" + utf8::to_valid_lossy(name) + "'",
                          usage_line(*current, command_path(bin_name, path)));
      }
      current = sub;
      path.push_back(name);
    }
    return ParseExit{false, help_of(*current, command_path(bin_name, path)), 0};
  }
};

// Walks the declaration along a path of subcommand names.
const CommandSpec* spec_at(const CommandSpec& tree, const std::vector<std::string>& path) {
  // An empty path gives the root, and a name that does not exist at its level gives null. `help`
  // is not a declared subcommand and is not found either.
  const CommandSpec* c = &tree;
  for (const std::string& name : path) {
    c = c->find_subcommand(name);
    if (c == nullptr) return nullptr;
  }
  return c;
}

}  // namespace

std::variant<Matches, ParseExit> parse_command_line(const CommandSpec& tree,
                                                    const std::vector<std::string>& args) {
  // The first argument is taken as the program path and serves only to name the program in usage
  // text. An empty list is allowed and uses the built-in name.
  LevelParser parser{tree, args, file_name_of(args.empty() ? std::string_view() : args[0])};
  // Skips the program path. For an empty list the start equals the size, so the top level sees a
  // bare call and answers with its help page.
  return parser.parse_level(tree, {}, args.empty() ? 0 : 1);
}

// Looks at the first argument after the program path alone and ignores the rest, so `--version
// --bogus` still prints the version. It needs no command tree.
std::optional<ParseExit> leading_version_request(const std::vector<std::string>& args) {
  if (args.size() < 2 || (args[1] != "--version" && args[1] != "-V")) return std::nullopt;
  return version_answer();
}

// Returns an empty string when the path names a command that does not exist; a found command
// always gives text.
std::string render_help(const CommandSpec& tree, const std::vector<std::string>& path,
                        std::string_view bin_name) {
  const CommandSpec* c = spec_at(tree, path);
  if (c == nullptr) return {};
  return help_of(*c, command_path(bin_name, path));
}

// Gives errors found outside the parser the same shape and status as its own. The usage line is
// that of the spec passed in.
ParseExit render_usage_error(const CommandSpec& tree, std::string_view message,
                             std::string_view bin_name) {
  return error_exit(message, usage_line(tree, std::string(bin_name)));
}

// ---------------------------------------------------------------- the record

using namespace commands;

// Uses the variant's index as the table position, so the alternatives of Command and the entries
// of kSubcommandNames have to stay in the same order. Inserting in one alone shifts the names of
// all that follow.
std::string_view command_name(const Command& command) { return kSubcommandNames[command.index()]; }

namespace {

constexpr std::string_view kMissingSubcommand = "a subcommand is required but one was not provided";

// Takes typed values out of one level of matches; the first disagreement is kept as the error.
class FieldReader {
 public:
  // Holds a reference, so the matches must outlive the reader. Reads go on after a failure and
  // return empty values; callers fill the whole record and let finish check once.
  explicit FieldReader(const Matches& m) : m_(m) {}

  const std::optional<std::string>& error() const { return error_; }

  // The parser has already refused a missing required argument, so failing here points to an id
  // that differs between the tree and the record code.
  std::string required_text(const std::string& id) {
    const std::vector<std::string>* v = values(id);
    if (v == nullptr || v->empty()) {
      fail("the following required argument was not provided: " + id);
      return {};
    }
    return v->front();
  }

  // Absence is not an error. An option typed with an empty value, such as `--dir=`, comes back as
  // an empty string and not as nullopt.
  std::optional<std::string> optional_text(const std::string& id) {
    const std::vector<std::string>* v = values(id);
    if (v == nullptr || v->empty()) return std::nullopt;
    return v->front();
  }

  std::vector<std::string> list(const std::string& id) {
    const std::vector<std::string>* v = values(id);
    return v == nullptr ? std::vector<std::string>{} : *v;
  }

  // An absent flag is an error and not false, because the parser records "false" for flags that
  // were not typed. A misspelled or undeclared id is thus reported instead of quietly reading as
  // off.
  bool flag(const std::string& id) {
    const std::vector<std::string>* v = values(id);
    if (v == nullptr || v->empty()) {
      fail("the flag '" + id + "' was not recorded by the parser");
      return false;
    }
    return v->front() == "true";
  }

  // For options with a declared default: the parser has stored that text, so `watch` without
  // `--interval` reads "5" here and gives 5. After any earlier failure the 0 returned is a filler
  // that finish discards.
  uint64_t seconds(const std::string& id) {
    std::string text = required_text(id);
    return error_ ? 0 : to_u64(id, text);
  }

  std::optional<uint64_t> optional_seconds(const std::string& id) {
    std::optional<std::string> text = optional_text(id);
    if (!text) return std::nullopt;
    return to_u64(id, *text);
  }

  // Reads the full 64-bit number first and checks the range before narrowing; otherwise 65537
  // would wrap to port 1.
  std::optional<uint16_t> optional_port(const std::string& id) {
    std::optional<uint64_t> n = optional_seconds(id);
    if (!n) return std::nullopt;
    if (*n > 65535) {
      fail("invalid value for '" + id + "'");
      return std::nullopt;
    }
    return static_cast<uint16_t>(*n);
  }

 private:
  const std::vector<std::string>* values(const std::string& id) const {
    auto it = m_.values.find(id);
    return it == m_.values.end() ? nullptr : &it->second;
  }
  // The whole text must be a number. Comparing `end` refuses trailing bytes, so "5s" fails instead
  // of reading as 5.
  uint64_t to_u64(const std::string& id, const std::string& text) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      fail("invalid value for '" + id + "'");
      return 0;
    }
    return n;
  }
  void fail(std::string message) {
    // The first message is kept because later ones may merely follow from it.
    if (!error_) error_ = std::move(message);
  }

  const Matches& m_;
  std::optional<std::string> error_;
};

// The record is passed by value and the reader by reference, so in a call such as `finish(r,
// Run{r.required_text("file")})` the fields are read before the body runs. An error recorded while
// building the record is therefore seen here.
template <typename T>
Result<T> finish(FieldReader& r, T value) {
  if (r.error()) return err(*r.error());
  return value;
}

Result<Command> subcommand_record(std::string_view name, const Matches& m);

// Three outcomes: an empty optional for a bare `config`, an action, or an error. The caller must
// not take the empty optional for a failure.
Result<std::optional<ConfigAction>> config_action_from(const Matches& m) {
  if (m.subcommand_name.empty() || !m.subcommand) return std::optional<ConfigAction>();
  const Matches& a = *m.subcommand;
  // Reads the nested level, where `key`, `value` and `id` were stored, and not the matches of
  // `config` itself.
  FieldReader r(a);
  namespace ca = config_actions;
  const std::string& n = m.subcommand_name;
  std::optional<ConfigAction> action;
  if (n == "list") action = ca::List{};
  else if (n == "get") action = ca::Get{r.required_text("key")};
  else if (n == "set") {
    ca::Set s;
    s.key = r.required_text("key");
    s.value = r.required_text("value");
    action = s;
  } else if (n == "staged") action = ca::Staged{};
  else if (n == "apply") action = ca::Apply{r.required_text("id")};
  else if (n == "discard") action = ca::Discard{r.required_text("id")};
  else return err("the subcommand '" + n + "' wasn't recognized");
  return finish(r, action);
}

// The token actions carry no arguments, so no reader is needed and the name alone decides.
Result<std::optional<TokenAction>> token_action_from(const Matches& m) {
  if (m.subcommand_name.empty() || !m.subcommand) return std::optional<TokenAction>();
  const std::string& n = m.subcommand_name;
  if (n == "create") return std::optional<TokenAction>(token_actions::Create{});
  if (n == "rotate") return std::optional<TokenAction>(token_actions::Rotate{});
  if (n == "revoke") return std::optional<TokenAction>(token_actions::Revoke{});
  return err("the subcommand '" + n + "' wasn't recognized");
}

// Unlike `config` and `token`, a missing action is an error here, in line with the tree, which
// requires a subcommand for `key`.
Result<KeyAction> key_action_from(const Matches& m) {
  if (m.subcommand_name.empty() || !m.subcommand) return err(std::string(kMissingSubcommand));
  const std::string& n = m.subcommand_name;
  FieldReader r(*m.subcommand);
  if (n == "add") return finish<KeyAction>(r, key_actions::Add{r.required_text("provider")});
  if (n == "remove") return finish<KeyAction>(r, key_actions::Remove{r.required_text("provider")});
  if (n == "list") return KeyAction(key_actions::List{});
  return err("the subcommand '" + n + "' wasn't recognized");
}

// `m` is the level of the named command. Fields are read by id, so the strings use underscores
// even where the user types hyphens, and a new argument needs both its declaration in the tree and
// a read here.
Result<Command> subcommand_record(std::string_view name, const Matches& m) {
  FieldReader r(m);
  if (name == "serve") {
    Serve v;
    v.http = r.flag("http");
    // Stays empty when `--port` was not typed, so the code that starts the server can tell that
    // apart from an explicit 0.
    v.port = r.optional_port("port");
    return finish<Command>(r, v);
  }
  if (name == "serve-api") {
    ServeApi v;
    v.host = r.optional_text("host");
    v.port = r.optional_port("port");
    v.provider = r.optional_text("provider");
    v.upstream_base_url = r.optional_text("upstream_base_url");
    v.connect_timeout_secs = r.optional_seconds("connect_timeout_secs");
    v.upstream_request_timeout_secs = r.optional_seconds("upstream_request_timeout_secs");
    v.first_frame_timeout_secs = r.optional_seconds("first_frame_timeout_secs");
    v.idle_frame_timeout_secs = r.optional_seconds("idle_frame_timeout_secs");
    v.total_stream_timeout_secs = r.optional_seconds("total_stream_timeout_secs");
    v.downstream_send_timeout_secs = r.optional_seconds("downstream_send_timeout_secs");
    return finish<Command>(r, v);
  }
  if (name == "run") return finish<Command>(r, Run{r.required_text("file")});
  if (name == "watch") {
    Watch v;
    v.dir = r.optional_text("dir");
    v.once = r.flag("once");
    // Read as a plain number because the tree declares a default; without that default a call
    // lacking `--interval` would fail here.
    v.interval = r.seconds("interval");
    v.github = r.optional_text("github");
    v.branch = r.optional_text("branch");
    v.missions_dir = r.optional_text("missions_dir");
    v.results_dir = r.optional_text("results_dir");
    v.mail = r.optional_text("mail");
    v.imap = r.optional_text("imap");
    v.link = r.flag("link");
    return finish<Command>(r, v);
  }
  if (name == "link") {
    Link v;
    v.no_wait = r.flag("no_wait");
    // Gives 600 when the user sets nothing, from the default declared in the tree.
    v.timeout = r.seconds("timeout");
    return finish<Command>(r, v);
  }
  if (name == "unlink") {
    Unlink v;
    v.pair_id = r.required_text("pair_id");
    v.confirm = r.flag("confirm");
    return finish<Command>(r, v);
  }
  if (name == "config") {
    auto action = config_action_from(m);
    if (!action) return err(std::move(action).error());
    // An action that is present or empty is passed on alike; the empty one stands for a bare
    // `config`.
    return Command(Config{std::move(*action)});
  }
  if (name == "status") return Command(Status{});
  if (name == "token") {
    auto action = token_action_from(m);
    if (!action) return err(std::move(action).error());
    return Command(Token{std::move(*action)});
  }
  if (name == "update") return finish<Command>(r, Update{r.flag("check")});
  if (name == "start") return Command(Start{});
  if (name == "stop") return Command(Stop{});
  if (name == "uninstall") return Command(Uninstall{});
  if (name == "key") {
    auto action = key_action_from(m);
    if (!action) return err(std::move(action).error());
    return Command(Key{std::move(*action)});
  }
  if (name == "runner-status") return Command(RunnerStatus{});
  if (name == "probe-provider") {
    ProbeProvider v;
    v.pair_id = r.required_text("pair_id");
    v.provider = r.required_text("provider");
    return finish<Command>(r, v);
  }
  // An absent target stays an empty optional, which the help describes as every app found on this
  // Mac.
  if (name == "register") return finish<Command>(r, Register{r.optional_text("target")});
  if (name == "retire-legacy") {
    RetireLegacy v;
    v.user = r.required_text("user");
    // Passed on as typed: the parser and this reader do not compare it with the two step names in
    // the help, so the code that acts on it has to handle other words.
    v.step = r.required_text("step");
    return finish<Command>(r, v);
  }
  if (name == "configure-watch") {
    ConfigureWatch v;
    v.dir = r.required_text("dir");
    v.interval = r.optional_seconds("interval");
    v.bookmark = r.optional_text("bookmark");
    v.coding_repo_root = r.optional_text("coding_repo_root");
    v.repository_identity = r.optional_text("repository_identity");
    return finish<Command>(r, v);
  }
  if (name == "news") {
    News v;
    v.once = r.flag("once");
    v.dir = r.optional_text("dir");
    // Read under the id `feeds`, not the typed `--feed`. The list is in typed order and empty when
    // none was given.
    v.feeds = r.list("feeds");
    v.synthesize = r.flag("synthesize");
    v.provider = r.optional_text("provider");
    v.model = r.optional_text("model");
    v.interval = r.optional_seconds("interval");
    v.save = r.flag("save");
    return finish<Command>(r, v);
  }
  // Catches a name that is listed in kSubcommandNames but has no branch above.
  return err("the subcommand '" + std::string(name) + "' wasn't recognized");
}

}  // namespace

// Expects the matches of the top level, as parse_command_line returns them. A help or error answer
// has to be handled before this point, since it carries no matches.
Result<Command> command_from_matches(const Matches& matches) {
  if (matches.subcommand_name.empty() || !matches.subcommand) {
    return err(std::string(kMissingSubcommand));
  }
  const std::string& name = matches.subcommand_name;
  // Checks the name against the table that command_name uses, so a command declared in the tree
  // but not in the table is refused here.
  if (std::find(std::begin(kSubcommandNames), std::end(kSubcommandNames), name) ==
      std::end(kSubcommandNames)) {
    return err("the subcommand '" + name + "' wasn't recognized");
  }
  return subcommand_record(name, *matches.subcommand);
}

}  // namespace kibo::runner

/*
 * Builds the declaration the parser works from: a CommandSpec for the program, holding nested
 * CommandSpecs for the subcommands and ArgSpecs for what they accept. Small helpers fill one spec
 * each, the functions ending in _command assemble the longer subcommands, and build_command_tree
 * puts everything in order under the top command. Nothing is parsed or run here and no state is
 * kept, so each call builds a fresh tree. The ids, the order of the subcommands and the defaults
 * must agree with the records in command.h, which the parsed values are converted into.
 */
#include "runner/cli/command_tree.h"

#include <algorithm>

#include "core/providers/provider_table.h"
#include "runner/cli/command.h"

namespace kibo::runner {

namespace {

// Ids use underscores because they repeat the record's field names, while the command line uses
// dashes: `upstream_base_url` becomes `upstream-base-url`, typed as `--upstream-base-url`. An id
// without underscores comes back unchanged.
std::string long_name_of(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Declaration shorthands. Long names follow the identifier unless given.
ArgSpec flag(std::string id, std::string help) {
  ArgSpec a;
  // The long name has to be derived before the next line moves `id` away; in the other order it
  // would be built from a moved-from string.
  a.long_name = long_name_of(id);
  a.id = std::move(id);
  a.kind = ValueKind::Flag;
  a.help = std::move(help);
  return a;
}

// The base for the other two option helpers. It sets neither `required` nor `default_value`, so a
// plain option may be missing, and the matching record fields are optional or, for a repeatable
// one, a vector.
ArgSpec option(std::string id, ValueKind kind, std::string help) {
  ArgSpec a;
  a.long_name = long_name_of(id);
  a.id = std::move(id);
  a.kind = kind;
  a.help = std::move(help);
  return a;
}

// Fixed to ValueKind::Text, as the options that must be given (`dir` of configure-watch, `user`
// and `step` of retire-legacy) are all plain strings in their records.
ArgSpec required_option(std::string id, std::string help) {
  ArgSpec a = option(std::move(id), ValueKind::Text, std::move(help));
  a.required = true;
  return a;
}

// The default is written as text whatever the kind, so five seconds is "5" and not a number. It
// should spell a value that the given kind accepts, and should equal the initial value of the
// record field, which repeats it.
ArgSpec defaulted(std::string id, ValueKind kind, std::string default_value, std::string help) {
  ArgSpec a = option(std::move(id), kind, std::move(help));
  a.default_value = std::move(default_value);
  return a;
}

// Leaves `long_name` unset, which is what separates a positional from the option helpers: the
// value is given by its place and not after a `--name`. The help may be left out where the
// subcommand's own text already explains the argument, as in `config get`.
ArgSpec positional(std::string id, bool required, std::string help = {}) {
  ArgSpec a;
  a.id = std::move(id);
  a.kind = ValueKind::Text;
  a.required = required;
  a.help = std::move(help);
  return a;
}

// Covers the parts every subcommand has. Callers that need nested subcommands, after-help or the
// bare-call switches set those fields on the returned spec.
CommandSpec command(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

CommandSpec serve_command() {
  // Built apart from the list below because it needs one more field than option() can fill.
  ArgSpec port = option("port", ValueKind::Port,
                        "Port for --http (loopback only; 0 picks a free one). Default: the "
                        "`serve_http.port` setting, else 4142, else a free port if 4142 is busy");
  // Ties the port to the `http` flag declared in the same command, by that flag's id. Renaming the
  // flag's id means changing this string too, and the compiler will not notice a mismatch.
  port.requires_id = "http";
  return command("serve", "Start the MCP server (stdio transport by default)",
                 {flag("http",
                       "Serve MCP over Streamable HTTP on 127.0.0.1 instead, for exposing Quillmar "
                       "Tallox for Mac yourself. Needs a token (`kibo-mcp token create`)"),
                  port});
}

// All ten options are plain ones, with no default and none required, to match ServeApi, where each
// field is a std::optional. An option left out therefore stays distinguishable from one given with
// a particular value.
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

// The interval is the one option here with a declared default, "5", the same value Watch::interval
// starts with; change both together. The defaults named in the help of `branch`, `missions_dir`
// and `results_dir` are text for the reader: those options are declared without one and their
// record fields are optional.
CommandSpec watch_command() {
  // The bytes \xE2\x80\x94 in the help texts are an em dash in UTF-8. A hex escape takes in as
  // many hex digits as follow it, so the space after \x94 matters: a letter from a to f placed
  // directly behind it would become part of the escape.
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

// `subcommand_required` is not set here, unlike in key_command, because a bare `config` has a
// meaning of its own: Config::action is optional, and its absence asks for a list of every
// setting.
CommandSpec config_command() {
  CommandSpec c = command(
      "config",
      "Settings: providers (OpenRouter and any OpenAI-compatible endpoint), fallback order, "
      "default models, AI apps, mission folder. Changes to where keys go or which files are "
      "written are staged and applied here with `config apply <id>`, which asks you to confirm");
  c.has_help_subcommand = true;
  // These six follow the order of the ConfigAction alternatives: List, Get, Set, Staged, Apply,
  // Discard. A new action needs an entry here and an alternative there.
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

// As with `config`, an action may be left out: TokenAction sits in an optional, and an empty one
// asks whether a token exists. The three actions take no arguments, so their records have no
// fields.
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
  // Key::action is a plain variant with no empty state, so a bare `key` has no record to turn
  // into. That is why an action is demanded here and the help is set to answer the bare call.
  c.subcommand_required = true;
  c.help_when_bare = true;
  // Kept in a variable of its own because the after-help text is attached below, once the provider
  // list has been put together.
  CommandSpec add = command("add", "Save a provider key on this Mac",
                            {positional("provider", true, "The provider the key is for")});
  // The names come from the provider table, so a provider added there appears in the help without
  // an edit here. With two ids `a` and `b` the finished line reads "Built-in providers: a, b (or
  // any custom route slug)."
  std::string line = "Built-in providers: ";
  const std::vector<std::string> ids = builtin_provider_ids();
  for (size_t i = 0; i < ids.size(); ++i) {
    // The separator goes before every id but the first, so no comma is left hanging at the end.
    if (i > 0) line += ", ";
    line += ids[i];
  }
  line += " (or any custom route slug).";
  add.after_help = std::move(line);
  // `add` is moved into the list and must not be read after this point; its after-help had to be
  // set before.
  c.subcommands = {
      std::move(add),
      command("remove", "Remove the key saved on this Mac for a provider",
              {positional("provider", true, "The provider whose key to remove")}),
      command("list", "List the providers that have a key saved on this Mac (names only)"),
  };
  return c;
}

// Here `interval` is a plain option, while `watch` declares a default for its own.
// ConfigureWatch::interval is optional, so leaving it out stays different from asking for 5. `dir`
// is the one value that must be given, and its record field is a plain string.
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
  // Replaces the derived name `feeds`, since the option is repeated once per URL: `--feed A --feed
  // B`. The id stays plural to match News::feeds, the vector that holds the values.
  feeds.long_name = "feed";
  // `interval` has no declared default; the three hours are named in the help text alone, and
  // News::interval is optional, so an absent value can be told from a given one.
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

// Copies each id into a string of its own, in table order, so the result does not depend on the
// table's storage. key_command calls this each time the tree is built.
std::vector<std::string> builtin_provider_ids() {
  std::vector<std::string> ids;
  for (const core::ProviderDef& row : core::builtin_providers()) ids.emplace_back(row.id);
  return ids;
}

CommandSpec build_command_tree() {
  CommandSpec top = command(std::string(kProgramName), "MCP companion for Vorn-P0");
  // Cli holds a Command directly, and a default-built Command would be its first alternative,
  // Serve. Requiring a subcommand and answering a bare call with help keeps an empty command line
  // from being taken for `serve`.
  top.subcommand_required = true;
  top.help_when_bare = true;
  top.version = std::string(kProgramVersion);
  top.has_help_subcommand = true;
  // The order must be that of the Command alternatives and of kSubcommandNames: `config`, for one,
  // has index 6 in all three. The static_assert in command.h compares the sizes of the other two
  // and does not look at this list, so a subcommand added, removed or moved here has to be changed
  // there by hand. The "600" for `link` likewise repeats Link::timeout.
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

std::optional<ParseExit> leading_version_request(const std::vector<std::string>& args) {
  // Calls the overload with three parameters, not itself, and hands it the same name and version
  // that build_command_tree puts in the top command, so both routes report the same version.
  return leading_version_request(args, kProgramName, kProgramVersion);
}

}  // namespace kibo::runner

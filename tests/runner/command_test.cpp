// From command line to `Command` record: the values each subcommand's record receives, and the
// conversion failures for parsed values that disagree with the declaration.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/cli/command.h"
#include "runner/cli/command_tree.h"
#include "runner/cli/parser.h"

// The file's own namespace keeps its using-directives from the other test files of its
// folder, which are compiled together with it.
namespace command_test {

using namespace kibo::runner;
using namespace kibo::runner::commands;
namespace ca = kibo::runner::config_actions;
namespace ka = kibo::runner::key_actions;
namespace ta = kibo::runner::token_actions;

namespace {

// Checks the step from an argument list to a typed Command record. parse_ok puts the program name
// in front, runs the parser over the command tree and converts the resulting Matches, so the
// record table covers parser and conversion together. The failure test leaves the parser out and
// builds its Matches by hand, because it needs combinations that contradict the declaration. The
// last tests cover the usage error text, repeated building of the tree and the provider list. The
// tests share no mutable state and can run in any order.
Command parse_ok(std::vector<std::string> args) {
  args.insert(args.begin(), "kibo-mcp");
  auto parsed = parse_command_line(build_command_tree(), args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    ADD_FAILURE() << "parse ended with status " << exit->status << ": " << exit->text;
    // ADD_FAILURE marks the test as failed but goes on, so a Command still has to be returned.
    // Status{} is only a filler; a caller that then asks for another record with std::get gets an
    // exception.
    return Status{};
  }
  auto command = command_from_matches(std::get<Matches>(parsed));
  if (!command) {
    ADD_FAILURE() << command.error();
    return Status{};
  }
  return *command;
}

// One row of the table: the arguments after the program name and the record they must become.
// Fields that a row does not set keep the record's own initial values.
struct RecordCase {
  std::vector<std::string> args;
  Command expected;
};

// A default-constructed Watch as the expectation for a bare "watch" demands that the parser's
// declared defaults agree with the struct's own, such as 5 for interval.
Watch watch_default() { return Watch{}; }

// Records with several fields are filled in one by one before the table; the short ones stand
// directly in their rows.
std::vector<RecordCase> record_cases() {
  Serve http0;
  http0.http = true;
  http0.port = 0;
  Serve http_max;
  http_max.http = true;
  // The largest 16-bit port, paired with port 0 above as the lower end. The failure test below
  // hands over 65536 and expects a refusal.
  http_max.port = 65535;

  ServeApi api;
  api.host = "127.0.0.1";
  api.port = 4141;
  api.provider = "auto";
  api.upstream_base_url = "https://example.test/v1";
  api.connect_timeout_secs = 1;
  api.upstream_request_timeout_secs = 2;
  api.first_frame_timeout_secs = 3;
  api.idle_frame_timeout_secs = 4;
  api.total_stream_timeout_secs = 5;
  // This is 2^64 - 1, so the row fails if the seconds pass through a signed or a narrower type on
  // their way into the record.
  api.downstream_send_timeout_secs = 18446744073709551615ull;

  Watch all;
  all.dir = "/w";
  all.once = true;
  // Zero is a value of its own here and must not be replaced by the default of 5.
  all.interval = 0;
  all.github = "owner/repo";
  all.branch = "dev";
  all.missions_dir = "m";
  all.results_dir = "r";
  all.mail = "label:VORN is:unread";
  all.imap = "INBOX";
  all.link = true;

  Link link30;
  link30.no_wait = true;
  link30.timeout = 30;

  ConfigureWatch cw;
  cw.dir = "/x";
  ConfigureWatch cw_all;
  cw_all.dir = "/x";
  cw_all.interval = 7;
  cw_all.bookmark = "Ym9v";
  cw_all.coding_repo_root = "/repo";
  cw_all.repository_identity = "id-1";

  News news_feeds;
  // A repeated --feed adds one entry each time, in command-line order.
  news_feeds.feeds = {"A", "B"};
  news_feeds.save = true;
  News news_all;
  news_all.once = true;
  news_all.dir = "/out";
  // A comma inside one --feed value does not split it: the two addresses stay a single entry.
  news_all.feeds = {"https://a.test/feed,https://b.test/feed"};
  news_all.synthesize = true;
  news_all.provider = "openai";
  news_all.model = "m1";
  news_all.interval = 10800;

  // Several rows hold edge cases of the parser. An empty string counts as a given file, "--" lets
  // a value begin with a dash, and a lone "-" is a value too. Names are not judged at this stage:
  // "nosuchapp", the step "anything" and " OpenAI " with its blanks arrive unchanged. Positionals
  // and flags may come in either order, as the two unlink rows show.
  return {
      {{"serve"}, Serve{}},
      {{"serve", "--http", "--port", "0"}, http0},
      {{"serve", "--port=65535", "--http"}, http_max},
      {{"serve-api"}, ServeApi{}},
      {{"serve-api", "--host", "127.0.0.1", "--port", "4141", "--provider", "auto",
        "--upstream-base-url", "https://example.test/v1", "--connect-timeout-secs", "1",
        "--upstream-request-timeout-secs", "2", "--first-frame-timeout-secs", "3",
        "--idle-frame-timeout-secs", "4", "--total-stream-timeout-secs", "5",
        "--downstream-send-timeout-secs", "18446744073709551615"},
       api},
      {{"run", ""}, Run{""}},
      {{"run", "--", "-x.vornmission"}, Run{"-x.vornmission"}},
      {{"run", "-"}, Run{"-"}},
      {{"watch"}, watch_default()},
      {{"watch", "--dir", "/w", "--once", "--interval", "0", "--github", "owner/repo", "--branch",
        "dev", "--missions-dir", "m", "--results-dir", "r", "--mail", "label:VORN is:unread",
        "--imap", "INBOX", "--link"},
       all},
      {{"link"}, Link{}},
      {{"link", "--timeout", "30", "--no-wait"}, link30},
      {{"unlink", "abc", "--confirm"}, Unlink{"abc", true}},
      {{"unlink", "--confirm", "abc"}, Unlink{"abc", true}},
      {{"config"}, Config{}},
      {{"config", "list"}, Config{ca::List{}}},
      {{"config", "get", "fallback_order"}, Config{ca::Get{"fallback_order"}}},
      {{"config", "set", "fallback_order", "[\"openrouter\",\"anthropic\"]"},
       Config{ca::Set{"fallback_order", "[\"openrouter\",\"anthropic\"]"}}},
      {{"config", "set", "k", "null"}, Config{ca::Set{"k", "null"}}},
      {{"config", "staged"}, Config{ca::Staged{}}},
      {{"config", "apply", "id1"}, Config{ca::Apply{"id1"}}},
      {{"config", "discard", "id2"}, Config{ca::Discard{"id2"}}},
      {{"status"}, Status{}},
      {{"token"}, Token{}},
      {{"token", "create"}, Token{ta::Create{}}},
      {{"token", "rotate"}, Token{ta::Rotate{}}},
      {{"token", "revoke"}, Token{ta::Revoke{}}},
      {{"update"}, Update{}},
      {{"update", "--check"}, Update{true}},
      {{"start"}, Start{}},
      {{"stop"}, Stop{}},
      {{"uninstall"}, Uninstall{}},
      {{"key", "add", "my-route"}, Key{ka::Add{"my-route"}}},
      {{"key", "remove", " OpenAI "}, Key{ka::Remove{" OpenAI "}}},
      {{"key", "list"}, Key{ka::List{}}},
      {{"runner-status"}, RunnerStatus{}},
      {{"probe-provider", "abc", "openai"}, ProbeProvider{"abc", "openai"}},
      {{"register"}, Register{}},
      {{"register", "cursor"}, Register{"cursor"}},
      {{"register", "nosuchapp"}, Register{"nosuchapp"}},
      {{"retire-legacy", "--user", "owner", "--step", "system"}, RetireLegacy{"owner", "system"}},
      {{"retire-legacy", "--step", "anything", "--user", "o"}, RetireLegacy{"o", "anything"}},
      {{"configure-watch", "--dir", "/x"}, cw},
      {{"configure-watch", "--dir", "/x", "--interval", "7", "--bookmark", "Ym9v",
        "--coding-repo-root", "/repo", "--repository-identity", "id-1"},
       cw_all},
      {{"news"}, News{}},
      {{"news", "--feed", "A", "--feed", "B", "--save"}, news_feeds},
      {{"news", "--once", "--dir", "/out", "--feed", "https://a.test/feed,https://b.test/feed",
        "--synthesize", "--provider", "openai", "--model", "m1", "--interval", "10800"},
       news_all},
  };
}

}  // namespace

TEST(CommandFromMatches, RecordsForCommandLines) {
  for (const RecordCase& c : record_cases()) {
    // The joined arguments label each failure, as a failed EXPECT_TRUE on its own would not tell
    // which row it came from.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    Command got = parse_ok(c.args);
    // Comparing the index first tells a wrong record type from a wrong field; the equality check
    // below cannot separate the two.
    EXPECT_EQ(got.index(), c.expected.index()) << line;
    EXPECT_TRUE(got == c.expected) << line;
    // The variant's index is used to look up kSubcommandNames, so both must keep the same order. A
    // new alternative in Command needs its name at the same position, or this line fails for the
    // rows after it.
    EXPECT_EQ(command_name(got), kSubcommandNames[c.expected.index()]) << line;
  }
}

// Spells the defaults out as literals. The table compares with Watch{}, which would still pass if
// the struct and the parser changed together.
TEST(CommandFromMatches, WatchDefaultsAreFilledByTheParser) {
  Command got = parse_ok({"watch"});
  // The reference points into got, which therefore has to be a named variable. The checks further
  // down read a field from a temporary within one expression, where no reference outlives it.
  const Watch& w = std::get<Watch>(got);
  EXPECT_EQ(w.interval, 5u);
  EXPECT_FALSE(w.once);
  EXPECT_FALSE(w.link);
  EXPECT_FALSE(w.dir.has_value());
  EXPECT_FALSE(w.github.has_value());
  EXPECT_FALSE(w.mail.has_value());
  EXPECT_FALSE(w.imap.has_value());
  EXPECT_EQ(std::get<Link>(parse_ok({"link"})).timeout, 600u);
  // configure-watch and news leave an absent interval absent.
  EXPECT_FALSE(std::get<ConfigureWatch>(parse_ok({"configure-watch", "--dir", "/x"})).interval);
  EXPECT_FALSE(std::get<News>(parse_ok({"news"})).interval);
}

// The conversion must answer Matches that lack or contradict something with an error text, not
// with a default value.
TEST(CommandFromMatches, DisagreementsWithTheDeclarationFail) {
  struct FailCase {
    Matches matches;
    std::string message;
  };
  // Builds the two levels that the parser would produce: the program, and one subcommand below it.
  // The name is stored twice, as the parent's choice and as the child's own name. Values are lists
  // of strings by argument name, flags included, so a flag that is off is written as {"once",
  // {"false"}}.
  auto sub = [](std::string name, std::map<std::string, std::vector<std::string>> values = {}) {
    Matches top;
    top.name = "kibo-mcp";
    top.subcommand_name = name;
    top.subcommand = std::make_shared<Matches>();
    top.subcommand->name = name;
    top.subcommand->values = std::move(values);
    return top;
  };
  Matches none;
  none.name = "kibo-mcp";
  // Here the subcommand is present but its action is not, and the expected text is the same as for
  // no subcommand at all. Config and token differ: both are valid without an action, as the record
  // table shows.
  Matches key_bare = sub("key");
  Matches config_unknown = sub("config");
  // The inner Matches gets no name of its own, so the 'edit' in the expected message can only come
  // from subcommand_name.
  config_unknown.subcommand->subcommand_name = "edit";
  config_unknown.subcommand->subcommand = std::make_shared<Matches>();
  Matches config_set_missing = sub("config");
  config_set_missing.subcommand->subcommand_name = "set";
  config_set_missing.subcommand->subcommand = std::make_shared<Matches>();
  // Only the key is present, so the error has to name the other argument, value.
  config_set_missing.subcommand->subcommand->values = {{"key", {"k"}}};

  // Rows supply what would otherwise be reported first. The watch row records both flags as false
  // so that the missing interval is what fails, while the serve row leaves http out to show that
  // even an unused flag must be recorded.
  const std::vector<FailCase> cases = {
      {none, "a subcommand is required but one was not provided"},
      {sub("frobnicate"), "the subcommand 'frobnicate' wasn't recognized"},
      {sub("run"), "the following required argument was not provided: file"},
      {sub("probe-provider", {{"pair_id", {"p"}}}),
       "the following required argument was not provided: provider"},
      {sub("watch", {{"once", {"false"}}, {"link", {"false"}}}),
       "the following required argument was not provided: interval"},
      {sub("serve", {{"port", {"1"}}}), "the flag 'http' was not recorded by the parser"},
      {sub("serve", {{"http", {"true"}}, {"port", {"65536"}}}), "invalid value for 'port'"},
      {key_bare, "a subcommand is required but one was not provided"},
      {config_unknown, "the subcommand 'edit' wasn't recognized"},
      {config_set_missing, "the following required argument was not provided: value"},
  };
  for (const FailCase& c : cases) {
    auto got = command_from_matches(c.matches);
    // error() is read only after the result is known to be a failure; ASSERT also ends the test,
    // so later rows are not reached.
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error(), c.message);
  }
}

TEST(CommandFromMatches, ConversionFailureIsRenderedAsAUsageError) {
  ParseExit e = render_usage_error(build_command_tree(), "a subcommand is required but one was not provided");
  EXPECT_TRUE(e.to_stderr);
  // Status 2 keeps a usage error apart from a command that ran and failed, which ends with 1.
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.text,
            "error: a subcommand is required but one was not provided\n\nUsage: kibo-mcp "
            "<COMMAND>\n\nFor more information, try '--help'.\n");
}

// Two trees built separately must render the same help. The provider list is compared with its
// order, so a new built-in provider has to be entered here at its place.
TEST(CommandTree, BuildingIsRepeatableAndReadsOnlyTheBuiltInProviders) {
  EXPECT_EQ(render_help(build_command_tree(), {"key", "add"}),
            render_help(build_command_tree(), {"key", "add"}));
  EXPECT_EQ(builtin_provider_ids(),
            (std::vector<std::string>{"openai", "anthropic", "deepseek", "openrouter", "xai",
                                      "gemini", "meta"}));
}

}  // namespace command_test

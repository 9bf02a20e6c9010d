/*
 * Turns the parser's text values into the typed Command record, and maps a record back to its
 * subcommand name. command_from_matches checks that a known subcommand was chosen and hands its
 * nested Matches to subcommand_record, which fills the matching struct; config, token and key go
 * one level deeper through their own action functions. A FieldReader looks up and converts the
 * values of one level, and after a failure the remaining reads still run. finish then yields
 * either the record or the stored error, so it has to come after the last read.
 */
#include "runner/cli/command.h"

#include <algorithm>

#include "runner/cli/parser.h"

namespace kibo::runner {

using namespace commands;

// The variant index doubles as the array index: a ServeApi record is alternative 1 and gives
// "serve-api". The static_assert in the header compares only the two lengths, so a reordering must
// be made in both places.
std::string_view command_name(const Command& command) { return kSubcommandNames[command.index()]; }

namespace {

constexpr std::string_view kMissingSubcommand = "a subcommand is required but one was not provided";

// Takes typed values out of one level of matches; the first disagreement is kept as the error.
class FieldReader {
 public:
  // Keeps a reference, so the Matches must outlive the reader.
  explicit FieldReader(const Matches& m) : m_(m) {}

  const std::optional<std::string>& error() const { return error_; }

  // On a missing value it records the error and returns empty text, which finish later discards. A
  // value that was given as empty text is accepted, since only the presence of an entry is
  // checked.
  std::string required_text(const std::string& id) {
    const std::vector<std::string>* v = values(id);
    if (v == nullptr || v->empty()) {
      fail("the following required argument was not provided: " + id);
      return {};
    }
    return v->front();
  }

  // An unrecorded id and an empty value list both mean "not given"; an empty text that was given
  // comes back as a present, empty string.
  std::optional<std::string> optional_text(const std::string& id) {
    const std::vector<std::string>* v = values(id);
    if (v == nullptr || v->empty()) return std::nullopt;
    return v->front();
  }

  std::vector<std::string> list(const std::string& id) {
    const std::vector<std::string>* v = values(id);
    return v == nullptr ? std::vector<std::string>{} : *v;
  }

  // The parser records flags even when they are not given, as "false", so a missing entry is an
  // error here and not a false.
  bool flag(const std::string& id) {
    const std::vector<std::string>* v = values(id);
    if (v == nullptr || v->empty()) {
      fail("the flag '" + id + "' was not recorded by the parser");
      return false;
    }
    return v->front() == "true";
  }

  uint64_t seconds(const std::string& id) {
    std::string text = required_text(id);
    // Tests the stored error, not the text, so a missing value isn't also parsed as a number. An
    // error from an earlier field gives 0 here too.
    return error_ ? 0 : number_of(ValueKind::Seconds, id, text);
  }

  std::optional<uint64_t> optional_seconds(const std::string& id) {
    std::optional<std::string> text = optional_text(id);
    if (!text) return std::nullopt;
    return number_of(ValueKind::Seconds, id, *text);
  }

  std::optional<uint16_t> optional_port(const std::string& id) {
    std::optional<std::string> text = optional_text(id);
    if (!text) return std::nullopt;
    // The narrowing relies on option_number refusing anything above 65535 for ValueKind::Port;
    // 65536 would otherwise wrap to 0.
    return static_cast<uint16_t>(number_of(ValueKind::Port, id, *text));
  }

 private:
  // Null means the id was never recorded, which callers can tell apart from an entry with no
  // values.
  const std::vector<std::string>* values(const std::string& id) const {
    auto it = m_.values.find(id);
    return it == m_.values.end() ? nullptr : &it->second;
  }
  // Read as the parser checked it; a value it would have refused is a disagreement.
  uint64_t number_of(ValueKind kind, const std::string& id, const std::string& text) {
    Result<uint64_t> n = option_number(kind, text);
    if (!n) {
      fail("invalid value for '" + id + "'");
      return 0;
    }
    return *n;
  }
  void fail(std::string message) {
    // Later failures are dropped, so the order of reads decides the message: a `config set`
    // lacking both values reports "key".
    if (!error_) error_ = std::move(message);
  }

  const Matches& m_;
  std::optional<std::string> error_;
};

// The reader is taken by reference and checked in the body, so a call such as finish<Command>(r,
// Run{r.required_text("file")}) sees a failure raised while its own argument was being built.
// Naming T explicitly converts the struct to the variant.
template <typename T>
Result<T> finish(FieldReader& r, T value) {
  if (r.error()) return err(*r.error());
  return value;
}

Result<Command> subcommand_record(std::string_view name, const Matches& m);

Result<std::optional<ConfigAction>> config_action_from(const Matches& m) {
  // No action is a valid outcome for config: a successful result holding an empty optional.
  if (m.subcommand_name.empty() || !m.subcommand) return std::optional<ConfigAction>();
  const Matches& a = *m.subcommand;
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

Result<std::optional<TokenAction>> token_action_from(const Matches& m) {
  if (m.subcommand_name.empty() || !m.subcommand) return std::optional<TokenAction>();
  const std::string& n = m.subcommand_name;
  if (n == "create") return std::optional<TokenAction>(token_actions::Create{});
  if (n == "rotate") return std::optional<TokenAction>(token_actions::Rotate{});
  if (n == "revoke") return std::optional<TokenAction>(token_actions::Revoke{});
  return err("the subcommand '" + n + "' wasn't recognized");
}

Result<KeyAction> key_action_from(const Matches& m) {
  // Unlike config and token, key has no form without an action, and Key::action is not optional,
  // so absence is an error.
  if (m.subcommand_name.empty() || !m.subcommand) return err(std::string(kMissingSubcommand));
  const std::string& n = m.subcommand_name;
  FieldReader r(*m.subcommand);
  if (n == "add") return finish<KeyAction>(r, key_actions::Add{r.required_text("provider")});
  if (n == "remove") return finish<KeyAction>(r, key_actions::Remove{r.required_text("provider")});
  if (n == "list") return KeyAction(key_actions::List{});
  return err("the subcommand '" + n + "' wasn't recognized");
}

// Here m is the chosen subcommand's own level, not the top-level matches. Each branch must use the
// argument ids of the declared tree, because a mistyped optional id would simply read as not
// given.
Result<Command> subcommand_record(std::string_view name, const Matches& m) {
  FieldReader r(m);
  if (name == "serve") {
    Serve v;
    v.http = r.flag("http");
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
    // The default has to arrive through the matches: if "interval" is unrecorded this fails, and
    // the struct's initial 5 is not a fallback.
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
    // Tests the Result, not the optional inside it, so a bare `config` passes and is stored with
    // an empty action.
    if (!action) return err(std::move(action).error());
    return Command(Config{std::move(*action)});
  }
  // Means commands::Status, because the using-directive above makes that name visible at the level
  // of kibo::runner, which is searched before kibo.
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
  if (name == "register") return finish<Command>(r, Register{r.optional_text("target")});
  if (name == "retire-legacy") {
    RetireLegacy v;
    v.user = r.required_text("user");
    v.step = r.required_text("step");
    return finish<Command>(r, v);
  }
  if (name == "configure-watch") {
    ConfigureWatch v;
    v.dir = r.required_text("dir");
    // Stays empty when not given, whereas watch requires a recorded interval.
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
    v.feeds = r.list("feeds");
    v.synthesize = r.flag("synthesize");
    v.provider = r.optional_text("provider");
    v.model = r.optional_text("model");
    v.interval = r.optional_seconds("interval");
    v.save = r.flag("save");
    return finish<Command>(r, v);
  }
  // command_from_matches has already refused unknown names, so this is reached when a name is
  // listed in kSubcommandNames but has no branch above.
  return err("the subcommand '" + std::string(name) + "' wasn't recognized");
}

}  // namespace

Result<Command> command_from_matches(const Matches& matches) {
  // Both the name and the nested matches are needed, as the pointer is dereferenced below.
  if (matches.subcommand_name.empty() || !matches.subcommand) {
    return err(std::string(kMissingSubcommand));
  }
  const std::string& name = matches.subcommand_name;
  if (std::find(std::begin(kSubcommandNames), std::end(kSubcommandNames), name) ==
      std::end(kSubcommandNames)) {
    return err("the subcommand '" + name + "' wasn't recognized");
  }
  return subcommand_record(name, *matches.subcommand);
}

}  // namespace kibo::runner

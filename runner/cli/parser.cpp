/*
 * Turns the program's arguments into Matches by walking a tree of CommandSpec, and renders help
 * and usage errors from that same tree. parse_command_line works out the program name to show and
 * starts at the root; parse_level reads the words of one command and calls itself for a
 * subcommand, so the results nest. Help, version and errors come back as a ParseExit with text,
 * status and target stream, because nothing here prints or exits. The render functions give
 * callers the same texts without parsing.
 */
#include "runner/cli/parser.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/case_map.h"
#include "base/number.h"
#include "base/utf8.h"

namespace kibo::runner {

std::string ArgSpec::value_name() const { return "<" + case_map::ascii_upper(id) + ">"; }

// With the id "file", a required positional shows as <FILE> and an optional one as [FILE]. An
// option shows its long name followed by the value name, which comes from the id and may differ
// from the long name.
std::string ArgSpec::display() const {
  if (positional()) return required ? value_name() : "[" + case_map::ascii_upper(id) + "]";
  if (kind == ValueKind::Flag) return "--" + long_name;
  return "--" + long_name + " " + value_name();
}

// Names match exactly, including case. The pointer leads into the tree and is good only as long as
// the tree is.
const CommandSpec* CommandSpec::find_subcommand(std::string_view sub) const {
  for (const CommandSpec& c : subcommands) {
    if (c.name == sub) return &c;
  }
  return nullptr;
}

const ArgSpec* CommandSpec::find_arg(std::string_view id) const {
  for (const ArgSpec& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// ---------------------------------------------------------------- rendering

namespace {

constexpr std::string_view kHelpActionAbout =
    "Print this message or the help of the given subcommand(s)";

// Required options do not count, because the usage line spells them out. The built-in --help is
// not among the declared arguments, so it does not bring up [OPTIONS] by itself.
bool has_plain_options(const CommandSpec& c) {
  for (const ArgSpec& a : c.args) {
    if (!a.positional() && !a.required) return true;
  }
  return false;
}

// "kibo-mcp config set", the command name chain used in usage lines.
std::string command_path(std::string_view bin_name, const std::vector<std::string>& path) {
  std::string out(bin_name);
  for (const std::string& p : path) out += " " + p;
  return out;
}

// The order is fixed whatever the declaration order: [OPTIONS], required options, positionals,
// then the subcommand. Angle brackets mark a required subcommand and square ones an optional one.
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
  // Two passes put options before positionals, as in usage_line.
  std::string out = cmd_path;
  for (const ArgSpec& a : c.args) {
    if (!a.positional() && ids.count(a.id)) out += " " + a.display();
  }
  for (const ArgSpec& a : c.args) {
    if (a.positional() && ids.count(a.id)) out += " " + a.display();
  }
  return out;
}

// The second column starts two spaces after the longest left text. With "a" and "abcd" the width
// is 4, so "a" is followed by 4 - 1 + 2 = 5 spaces. A row without a description gets no trailing
// spaces. Widths are counted in bytes.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    if (!right.empty()) {
      out.append(width - left.size() + 2, ' ');
      out += right;
    }
    out += "\n";
  }
}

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
      // The four spaces take the room of "-h, ", so the long names line up with --help below.
      options.emplace_back("    " + a.display(), text);
    }
  }
  options.emplace_back("-h, --help", "Print help");
  // Listed under the same condition by which parse_level accepts --version and -V.
  if (!c.version.empty()) options.emplace_back("-V, --version", "Print version");
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positionals);
  }
  out += "\nOptions:\n";
  append_rows(out, options);
  if (!c.after_help.empty()) out += "\n" + c.after_help + "\n";
  return out;
}

// The answer to `help help`, which has no CommandSpec of its own to render.
std::string help_action_help(const std::string& parent_path) {
  return std::string(kHelpActionAbout) + "\n\nUsage: " + parent_path +
         " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

// The program's file name, or `fallback` when the path names none.
std::string file_name_of(std::string_view program_path, std::string_view fallback) {
  // "/usr/local/bin/kibo-mcp" gives "kibo-mcp". An empty path or one ending in a slash leaves no
  // name, so the fallback is used.
  size_t slash = program_path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? program_path : program_path.substr(slash + 1);
  if (name.empty()) return std::string(fallback);
  return utf8::to_valid_lossy(name);
}

// The usage error; a tip, when given, says what the person probably meant.
ParseExit error_exit(std::string_view message, const std::string& usage,
                     std::string_view tip = {}) {
  ParseExit e;
  e.to_stderr = true;
  e.status = 2;
  // The message may quote what was typed, which is outside text like any other.
  e.text = "error: " + utf8::terminal_safe(message) + "\n\n";
  if (!tip.empty()) e.text += "  tip: " + utf8::terminal_safe(tip) + "\n\n";
  e.text += "Usage: " + usage + "\n\nFor more information, try '--help'.\n";
  return e;
}

// "-5", "-0.5": a negative number, which a value may be but no option is.
bool looks_like_negative_number(std::string_view a) {
  // A digit is needed and one point is allowed: "-5", "-.5" and "-5." pass, while "-", "-.",
  // "-1.2.3" and "-1e3" do not.
  if (a.size() < 2 || a[0] != '-') return false;
  bool digit = false;
  bool point = false;
  for (char c : a.substr(1)) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

const SubcommandTip* tip_for(const CommandSpec& c, std::string_view word) {
  for (const SubcommandTip& t : c.subcommand_tips) {
    if (t.word == word) return &t;
  }
  return nullptr;
}

// Checks a value against its kind; the refusal reason on failure.
std::optional<std::string> check_value(ValueKind kind, std::string_view v) {
  // Kinds other than Port and Seconds take any text here.
  if (kind != ValueKind::Port && kind != ValueKind::Seconds) return std::nullopt;
  Result<uint64_t> n = option_number(kind, v);
  if (!n) return std::move(n).error();
  return std::nullopt;
}

ParseExit version_answer(std::string_view name, std::string_view version) {
  return ParseExit{false, std::string(name) + " " + std::string(version) + "\n", 0};
}

// A lone "-" is not a flag and can be a value. "-5" does count as one, so a negative value for an
// option must be joined to it, as in --name=-5.
bool looks_like_flag(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// Holds references to the tree and the arguments, so both must outlive the parser. The levels
// share one argument list and hand on the position where the next begins.
struct LevelParser {
  const CommandSpec& root;
  const std::vector<std::string>& args;
  std::string bin_name;

  // Reads the words from `pos` on for the command `c`; `path` holds the subcommand names that led
  // here and is used for the usage text. After the loop come the missing arguments, then the
  // missing subcommand, then the defaults. Help and version return from inside the loop, so --help
  // is answered even when required arguments are absent, unless an earlier word was already
  // refused.
  std::variant<Matches, ParseExit> parse_level(const CommandSpec& c, std::vector<std::string> path,
                                               size_t pos) {
    const std::string cmd_path = command_path(bin_name, path);
    const std::string usage = usage_line(c, cmd_path);
    Matches m;
    m.name = c.name;
    // Nothing follows the command name: its help is shown, but on standard error with status 2, as
    // for a usage error.
    if (c.help_when_bare && pos == args.size()) {
      return ParseExit{true, help_of(c, cmd_path), 2};
    }
    // Positional values are handed out in declaration order.
    std::vector<const ArgSpec*> positionals;
    for (const ArgSpec& a : c.args) {
      if (a.positional()) positionals.push_back(&a);
    }
    size_t next_positional = 0;
    bool only_positional = false;
    // Ids that were actually typed. Kept apart from the values so that a default cannot pass for
    // something the person gave.
    std::set<std::string> given;

    for (; pos < args.size(); ++pos) {
      const std::string& a = args[pos];
      if (!utf8::is_valid(a)) {
        return error_exit("invalid UTF-8 was detected in one or more arguments", usage);
      }
      // The first "--" is dropped and makes every later word positional, even --help or a
      // subcommand name. A second "--" is then a value itself.
      if (!only_positional && a == "--") {
        only_positional = true;
        continue;
      }
      if (!only_positional && a.size() > 2 && a.compare(0, 2, "--") == 0) {
        std::string name = a.substr(2);
        std::optional<std::string> inline_value;
        // Splits at the first "=": --dir=a=b gives the name "dir" and the value "a=b". --dir=
        // gives an empty value, which is different from no value.
        if (size_t eq = name.find('='); eq != std::string::npos) {
          inline_value = name.substr(eq + 1);
          name.resize(eq);
        }
        // With a value attached, as in --help=x, the word is looked up like an ordinary option.
        if (name == "help" && !inline_value) return ParseExit{false, help_of(c, cmd_path), 0};
        if (name == "version" && !c.version.empty() && !inline_value) return version_exit(c);
        const ArgSpec* spec = nullptr;
        for (const ArgSpec& s : c.args) {
          if (!s.positional() && s.long_name == name) spec = &s;
        }
        if (spec == nullptr) {
          return error_exit("unexpected argument '--" + name + "' found", usage);
        }
        // A TextList option may be repeated and collects its values in the order typed.
        if (given.count(spec->id) && spec->kind != ValueKind::TextList) {
          return error_exit("the argument '" + spec->display() + "' cannot be used multiple times",
                            usage);
        }
        given.insert(spec->id);
        // Flags are stored as the text "true" or "false" and take no value, so even --flag=true is
        // refused.
        if (spec->kind == ValueKind::Flag) {
          if (inline_value) {
            return error_exit("unexpected value '" + *inline_value + "' for '" + spec->display() +
                                  "' found; no more were expected",
                              usage);
          }
          m.values[spec->id] = {"true"};
          continue;
        }
        std::string value;
        if (inline_value) {
          // The next word is used unless it looks like a flag, so a forgotten value is reported
          // instead of swallowing the following option. Advancing `pos` keeps the word from being
          // read again; it has not had its UTF-8 check yet.
          value = *inline_value;
        } else if (pos + 1 < args.size() && !looks_like_flag(args[pos + 1])) {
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
        m.values[spec->id].push_back(std::move(value));
        continue;
      }
      // Long options were dealt with above. With a single dash only -h and -V are known, and
      // letters cannot be combined: -hV is refused.
      if (!only_positional && looks_like_flag(a)) {
        if (a == "-h") return ParseExit{false, help_of(c, cmd_path), 0};
        if (a == "-V" && !c.version.empty()) return version_exit(c);
        // A negative number where a positional value is still open was most likely meant
        // as that value.
        if (next_positional < positionals.size() && looks_like_negative_number(a)) {
          return error_exit("unexpected argument '" + a + "' found", usage,
                            "to pass '" + a + "' as a value, use '-- " + a + "'");
        }
        return error_exit("unexpected argument '" + a + "' found", usage);
      }
      // A positional value or a subcommand name.
      if (!c.subcommands.empty() && !only_positional) {
        if (a == "help" && c.has_help_subcommand) return help_action(c, path, pos + 1);
        if (const CommandSpec* sub = c.find_subcommand(a)) {
          std::vector<std::string> sub_path = path;
          sub_path.push_back(a);
          // The subcommand reads all the remaining words, so options of this level must stand
          // before its name. Its errors come first; the checks below still run for this level
          // afterwards.
          auto parsed = parse_level(*sub, sub_path, pos + 1);
          if (auto* exit = std::get_if<ParseExit>(&parsed)) return *exit;
          m.subcommand_name = a;
          m.subcommand = std::make_shared<Matches>(std::move(std::get<Matches>(parsed)));
          pos = args.size();
          break;
        }
        // A command that also takes positionals falls through and uses the unknown word as a
        // value.
        if (positionals.empty()) {
          const SubcommandTip* tip = tip_for(c, a);
          return error_exit("unrecognized subcommand '" + a + "'", usage,
                            tip ? std::string_view(tip->tip) : std::string_view());
        }
      }
      // A positional takes exactly one word, so a word beyond the last one is an error.
      if (next_positional >= positionals.size()) {
        return error_exit("unexpected argument '" + a + "' found", usage);
      }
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
      // If "a" requires "b" and only "a" was typed, "b" joins the missing ones. The search keeps
      // "b" from being listed twice when it is required in its own right. An id that matches no
      // declared argument is ignored.
      if (!a.requires_id.empty() && given.count(a.id) && !given.count(a.requires_id)) {
        const ArgSpec* needed = c.find_arg(a.requires_id);
        if (needed && std::find(missing.begin(), missing.end(), needed) == missing.end()) {
          missing.push_back(needed);
        }
      }
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      // The usage line names what was typed, what is missing and everything required, so it reads
      // as a completed form of the person's own command.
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
    if (c.subcommand_required && m.subcommand_name.empty()) {
      std::string message = "'" + cmd_path + "' requires a subcommand but one was not provided";
      std::string names;
      for (const CommandSpec& s : c.subcommands) names += (names.empty() ? "" : ", ") + s.name;
      if (c.has_help_subcommand) names += ", help";
      message += "\n  [subcommands: " + names + "]";
      return error_exit(message, usage);
    }
    // Filled in after the checks, so a default does not satisfy a required argument. Every flag
    // ends up with a value, while an untyped option without a default stays absent from the map.
    // Defaults do not pass through check_value, so the tree must declare usable ones.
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

  ParseExit version_exit(const CommandSpec& c) const {
    // Shows the command's declared name, not the file name the program was started under.
    return version_answer(c.name, c.version);
  }

  // `help [COMMAND]...` below the command `c` at `path`.
  ParseExit help_action(const CommandSpec& c, std::vector<std::string> path, size_t pos) {
    // `help config set` walks down to "set" and prints its help; with no words, the help of `c`
    // itself is printed.
    const CommandSpec* current = &c;
    for (; pos < args.size(); ++pos) {
      const std::string& name = args[pos];
      if (name == "help" && current->has_help_subcommand) {
        return ParseExit{false, help_action_help(command_path(bin_name, path)), 0};
      }
      const CommandSpec* sub = current->find_subcommand(name);
      if (sub == nullptr) {
        const SubcommandTip* tip = tip_for(*current, name);
        // These words have not been through the UTF-8 check in parse_level, so the name is made
        // valid before it is quoted.
        return error_exit("unrecognized subcommand '" + utf8::to_valid_lossy(name) + "'",
                          usage_line(*current, command_path(bin_name, path)),
                          tip ? std::string_view(tip->tip) : std::string_view());
      }
      current = sub;
      path.push_back(name);
    }
    return ParseExit{false, help_of(*current, command_path(bin_name, path)), 0};
  }
};

// Walks the declaration along a path of subcommand names.
const CommandSpec* spec_at(const CommandSpec& tree, const std::vector<std::string>& path) {
  // An empty path gives the root, and an unknown name gives null.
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
  // The first argument is the program's own path: it supplies the name for usage lines and is
  // skipped in parsing. An empty list uses the tree's name and starts at position 0.
  LevelParser parser{tree, args,
                     file_name_of(args.empty() ? std::string_view() : args[0], tree.name)};
  return parser.parse_level(tree, {}, args.empty() ? 0 : 1);
}

std::optional<ParseExit> leading_version_request(const std::vector<std::string>& args,
                                                 std::string_view name, std::string_view version) {
  // Looks just at the first word after the program name and needs no tree. A version request
  // further along is left to parse_level.
  if (args.size() < 2 || (args[1] != "--version" && args[1] != "-V")) return std::nullopt;
  return version_answer(name, version);
}

std::string render_help(const CommandSpec& tree, const std::vector<std::string>& path) {
  return render_help(tree, path, tree.name);
}

std::string render_help(const CommandSpec& tree, const std::vector<std::string>& path,
                        std::string_view bin_name) {
  const CommandSpec* c = spec_at(tree, path);
  // An unknown path gives empty text.
  if (c == nullptr) return {};
  return help_of(*c, command_path(bin_name, path));
}

ParseExit render_usage_error(const CommandSpec& tree, std::string_view message) {
  return render_usage_error(tree, message, tree.name);
}

ParseExit render_usage_error(const CommandSpec& tree, std::string_view message,
                             std::string_view bin_name) {
  return render_usage_error(tree, {}, message, bin_name);
}

ParseExit render_usage_error(const CommandSpec& tree, const std::vector<std::string>& path,
                             std::string_view message, std::string_view bin_name) {
  const CommandSpec* c = spec_at(tree, path);
  // With an unknown path the error is still shown, using the root's usage line.
  if (c == nullptr) return error_exit(message, usage_line(tree, std::string(bin_name)));
  return error_exit(message, usage_line(*c, command_path(bin_name, path)));
}

Result<uint64_t> option_number(ValueKind kind, std::string_view text) {
  // 65535 is the highest port number, so 65536 is refused as a port but allowed as seconds, which
  // may use the full 64-bit range.
  return number::parse_unsigned(text, kind == ValueKind::Port
                                          ? uint64_t{65535}
                                          : std::numeric_limits<uint64_t>::max());
}

}  // namespace kibo::runner

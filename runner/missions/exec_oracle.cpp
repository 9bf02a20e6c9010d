// The gate command policy. Every comparison works on the lower-cased command line, so upper-case
// spellings of the same commands and flags meet the same rules.
#include "runner/missions/exec_oracle.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace kibo::runner {
namespace {

// Decides whether a gate command may run, returning either a failed receipt that names the reason
// or nothing when no rule objects. The command must first match an entry of the caller's table. It
// is then flattened to one lower-cased line, and the rules test that line, its words or its first
// word against the lists below. The first rule that matches ends the check, so the order decides
// which reason is reported when several apply. Nothing is executed here and no state is kept
// between calls.
constexpr std::array<std::string_view, 8> kShellCharacters = {"|", ";", "&&", "||",
                                                              "`", "$(", ">", "<"};
constexpr std::array<std::string_view, 11> kInterpreters = {
    "bash", "sh", "zsh", "fish", "python", "python3", "ruby", "perl", "node", "eval", "exec"};
constexpr std::array<std::string_view, 3> kInlinePayloadFlags = {"-c", "-e", "--command"};
constexpr std::array<std::string_view, 3> kEnvironmentDumpers = {"env", "printenv", "export"};
constexpr std::array<std::string_view, 4> kRecursiveFlags = {"-rf", "-fr", "-r", "--recursive"};
constexpr std::array<std::string_view, 3> kForceFlags = {"-rf", "-fr", "--force"};
// Entries must be lower case because they are searched for in the lowered line:
// "/Library/Keychains" is caught as "/keychain".
constexpr std::array<std::string_view, 8> kSensitiveFragments = {
    "/.ssh", "/.gnupg", "/.gpg", "/keychain", "/system/", "/usr/bin/", "/usr/sbin/", "/etc/"};

template <size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& list) {
  // Matches substrings, not words, so a listed character inside an argument counts too:
  // "--filter=a>b" contains ">".
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view s) { return text.find(s) != std::string_view::npos; });
}

bool is_short_option(std::string_view token) {
  // One leading dash but not two, so "-xrf" qualifies and "--force" does not; a lone "-" also
  // qualifies.
  return token.size() >= 1 && token[0] == '-' && !(token.size() >= 2 && token[1] == '-');
}

core::GateReceipt blocked(core::GateKind kind, std::string_view reason) {
  core::GateReceipt r;
  r.kind = kind;
  r.passed = false;
  r.label = "GATE-FAILED";
  r.detail = "GATE-BLOCKED: " + std::string(reason);
  return r;
}

}  // namespace

std::optional<core::GateReceipt> gate_command_policy(const std::vector<std::string>& argv,
                                                     core::GateKind kind,
                                                     const std::vector<GateCommand>& sanctioned) {
  // 1. Only the runner's own detected commands, element for element.
  const bool in_table = std::any_of(sanctioned.begin(), sanctioned.end(),
                                    [&](const GateCommand& c) { return c.argv == argv; });
  // The comparison is on the original elements, case included, so {"make", "test"} does not match
  // {"make test"}. A table entry gives no exemption from the rules that follow.
  if (!in_table) return blocked(kind, "command is not in the sanctioned table");

  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  const std::string screened = lower_case_unicode(line);
  // Words come from the joined line rather than from argv, so a single element "-c x" yields two
  // tokens. They are views, so the lowered string must outlive them unchanged.
  const std::vector<std::string_view> tokens = utf8::white_space_words(screened);
  const std::string_view first = tokens.empty() ? std::string_view() : tokens.front();
  const size_t slash = first.rfind('/');
  // Drops the directory part: "/opt/bin/python3" becomes "python3", while a name without a slash
  // is kept whole.
  const std::string_view program = slash == std::string_view::npos ? first : first.substr(slash + 1);
  auto any_token = [&](auto&& pred) { return std::any_of(tokens.begin(), tokens.end(), pred); };

  // 2.
  if (contains_any(screened, kShellCharacters)) {
    return blocked(kind, "shell metacharacters/redirection are not allowed");
  }
  // 3.
  if (is_one_of(program, kInterpreters) &&
      any_token([](std::string_view t) { return is_one_of(t, kInlinePayloadFlags); })) {
    return blocked(kind, "inline interpreter payloads (bash -c / python -c) are not allowed");
  }
  // 4.
  if (is_one_of(program, kEnvironmentDumpers)) {
    return blocked(kind, "environment-dumping commands are not allowed");
  }
  // 5.
  if (first == "rm" && any_token([](std::string_view t) {
        return is_one_of(t, kRecursiveFlags) ||
               (is_short_option(t) && t.find('r') != std::string_view::npos);
      }) && any_token([](std::string_view t) {
        return is_one_of(t, kForceFlags) ||
               (is_short_option(t) && t.find('f') != std::string_view::npos);
      })) {
    // Needs both a recursive and a force flag, together or apart: "-rf" satisfies both tests, as
    // does "-r --force", but "-r" alone passes this rule.
    return blocked(kind, "destructive recursive delete (rm -r/-f)");
  }
  // 6.
  if (first == "find" && any_token([](std::string_view t) { return t == "-delete"; })) {
    return blocked(kind, "destructive find -delete");
  }
  // 7.
  size_t push_at = tokens.size();
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == "git" && tokens[i + 1] == "push") {
      push_at = i + 1;
      break;
    }
  }
  // Still equal to the token count when no adjacent "git push" pair was found, which skips the
  // rule.
  if (push_at < tokens.size()) {
    const bool force_flag = any_token([](std::string_view t) {
      // The prefix test also takes values, as in "--force-with-lease=main".
      return t == "--force" || t == "-f" || t.rfind("--force-with-lease", 0) == 0;
    });
    size_t first_push = push_at;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i] == "push") {
        first_push = i;
        break;
      }
    }
    bool plus_refspec = false;
    for (size_t i = first_push + 1; i < tokens.size(); ++i) {
      // A "+main" after the first "push" counts as a forced refspec; a bare "+" does not.
      if (tokens[i].size() >= 2 && tokens[i][0] == '+') plus_refspec = true;
    }
    if (force_flag || plus_refspec) {
      return blocked(kind, "force push (git push --force / -f / +refspec)");
    }
  }
  // 8.
  if (contains_any(screened, kSensitiveFragments)) {
    return blocked(kind, "targets sensitive system path");
  }
  // 9.
  if (first == "sudo" || first == "doas") {
    return blocked(kind, "privilege escalation (sudo/doas) is not allowed");
  }
  // 10.
  if (first == "chmod" && screened.find("777") != std::string::npos) {
    // The mode is searched as a substring, so "0777" matches as well.
    return blocked(kind, "world-writable permissions (chmod 777)");
  }
  // 11.
  if (argv.empty()) return blocked(kind, "empty command");
  return std::nullopt;
}

}  // namespace kibo::runner

// The coding loop: the change set read out of the engine's artifact, every target screened
// against the signed root as git will read it, `git apply`, the gates, and the notes that keep
// untouched or unverified repositories from passing for finished work.
#include "runner/missions/coding_loop.h"
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "base/utf8.h"
#include "core/engine/outcome_derivation.h"
#include "core/repo_tools/diff_paths.h"
#include "core/repo_tools/path_policy.h"
#include "runner/missions/coding_gates.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/mission_execution.h"
#include "runner/missions/mission_keys.h"
#include "runner/missions/mission_paths.h"
#include "runner/missions/runner_services.h"
#include "runner/missions/test_request.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

// Takes a signed mission from its authorization check to its recorded outcome. For a coding
// mission with a repository, the artifact text is searched for a unified diff, the paths that diff
// may write are checked against the root, and the diff is piped to `git apply`. The gates then run
// on the changed tree, and a failed gate makes the loop reverse the diff unless its files changed
// in the meantime. Snapshots of HEAD and status from before the engine ran and after the apply
// decide whether the mission counts as having changed anything. run_mission fixes this order; the
// helpers share only the receipt and envelope handed to them.
constexpr std::string_view kLeavesRoot = "change-set target leaves the signed repo root: ";
// screen_change_set_targets appends the refused path to either text, hence the trailing colon and
// space.
constexpr std::string_view kNeverWritable =
    "change-set target is inside the repo but never writable: ";
// A target larger than this reads as unreadable when the tree is compared.
constexpr size_t kFingerprintMaxBytes = 64u << 20;

// Lines at "\n", a trailing "\r" removed; no empty line after a final newline.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so the caller's string must outlive the returned list.
  // "a\r\n\nb\n" gives "a", "" and "b": blank lines inside are kept, and the loop ends once
  // `start` passes the final newline.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Strips spaces and tabs only, so extract_change_set_diff recognises an indented code fence.
std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Puts "\n" between lines but none after the last; extract_change_set_diff adds the final newline
// itself.
std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// A quoted name at the front of `text` (git's C quoting) and the rest after it.
std::pair<std::string, std::string_view> take_quoted(std::string_view text) {
  // Starts behind the opening quote, which the caller has already checked for. A backslash skips
  // the character after it, so in "a\"b" the inner quote does not end the name.
  size_t i = 1;
  while (i < text.size() && text[i] != '"') {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    ++i;
  }
  // Without a closing quote the end is clamped to the text's size; unquote_git_path then returns
  // the piece unchanged and the rest is empty, so a caller looping over the rest still finishes.
  const size_t end = std::min(i + 1, text.size());
  return {unquote_git_path(text.substr(0, end)), text.substr(end)};
}

// The name of a "--- "/"+++ " line: quoted names unquoted, else cut at the first tab.
std::string header_name(std::string_view rest) {
  // The quoted case comes first because a quoted name ends at its closing quote, whatever follows
  // it. For an unquoted name a tab separates it from a timestamp, so "a/x.c\t2020" gives "a/x.c".
  if (!rest.empty() && rest.front() == '"') return take_quoted(rest).first;
  const size_t tab = rest.find('\t');
  if (tab != std::string_view::npos) rest = rest.substr(0, tab);
  return std::string(utf8::trim_ascii(rest));
}

// Hunk line counts from "@@ -a[,b] +c[,d] @@".
bool parse_hunk_counts(std::string_view line, long& old_count, long& new_count) {
  // Finds the range by its sign after a space and skips the start line number. "@@ -3,2 +3,4 @@"
  // gives 2 and 4; a range without a comma covers one line, so "@@ -1 +1 @@" gives 1 and 1.
  auto count_after = [&](char sign, long& out) {
    const size_t at = line.find(std::string(" ") + sign);
    if (at == std::string_view::npos) return false;
    size_t i = at + 2;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i < line.size() && line[i] == ',') {
      size_t j = i + 1;
      long v = 0;
      while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) {
        v = v * 10 + (line[j] - '0');
        // The cap stops the number while another digit still fits in a 32-bit long. A false result
        // makes diff_write_targets ignore the hunk header, so the lines after it are read as
        // possible headers.
        if (v > 100'000'000) return false;
        ++j;
      }
      if (j == i + 1) return false;
      out = v;
    } else {
      out = 1;
    }
    return true;
  };
  return count_after('-', old_count) && count_after('+', new_count);
}

// Covers "/x", "\x" and drive forms such as "C:x", on whichever platform the runner is built for.
bool is_absolute_text(std::string_view p) {
  return (!p.empty() && (p[0] == '/' || p[0] == '\\')) ||
         (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':');
}

// Compares whole components without regard to case, since ".GIT" names the same folder on a
// case-insensitive file system. "sub/.Git/config" matches; ".gitignore" does not.
bool has_git_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (utf8::ascii_iequals(path.substr(start, end - start), ".git")) return true;
    start = end + 1;
  }
  return false;
}

// True when some existing component below the root, the last included, is a symbolic link.
bool symlink_below_root(std::string_view canonical_root, std::string_view relative) {
  std::string at(canonical_root);
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    start = end + 1;
    // Empty and "." components name the same folder again, so "a//./b" is checked as "a" and then
    // "a/b".
    if (part.empty() || part == ".") continue;
    if (at.empty() || at.back() != '/') at += '/';
    at += part;
    struct stat st {};
    // lstat reports on the link itself instead of following it. Since each prefix is tested before
    // it is extended, no earlier component can be a link by the time a deeper one is looked at.
    if (::lstat(at.c_str(), &st) != 0) return false;  // nothing further exists
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// Keeps the order of first appearance, which decides the path screen_change_set_targets reports
// first. Empty names are dropped.
void add_unique(std::vector<std::string>& list, std::string item) {
  if (item.empty()) return;
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// The bytes of the change set's targets and the HEAD, to tell whether anyone touched the tree
// between two readings. A missing or unreadable file reads as a marker of its own.
std::string target_fingerprint(const process::ProcessRunner& processes, std::string_view root,
                               const std::vector<std::string>& files) {
  // HEAD goes in first so that a commit made between two readings changes the fingerprint even
  // when the target files keep their bytes.
  std::string out = git_in_repo_output(processes, root, "rev-parse", "HEAD").value_or("no HEAD");
  for (const std::string& file : files) {
    auto bytes = files::read_whole_file(fs::path(root) / file, kFingerprintMaxBytes);
    // A NUL cannot occur in a file name, so it marks where a name ends and its state begins. The
    // "present:" prefix keeps a file whose content is the word "missing" apart from a file that is
    // absent.
    out += '\0';
    out += file;
    out += '\0';
    if (!bytes) {
      out += "unreadable";
    } else if (!bytes->has_value()) {
      out += "missing";
    } else {
      out += "present:";
      out += **bytes;
    }
  }
  return out;
}

// `git apply -R` of an applied change set: its tail on failure.
Result<void, std::string> take_back_change_set(const process::ProcessRunner& processes,
                                               std::string_view root, const std::string& diff) {
  // Must be given the same diff text that apply_change_set applied, in the same folder. Without
  // --reject, git apply changes either everything or nothing, so a failure here leaves the tree as
  // it was.
  process::Command cmd;
  cmd.program = "git";
  cmd.args = {"apply", "-R", "--whitespace=nowarn", "-"};
  cmd.working_dir = std::string(root);
  cmd.stdin_mode = process::Input::Bytes;
  cmd.stdin_bytes = diff;
  auto ran = processes.run(cmd);
  if (!ran.ok()) return err("git apply -R failed to spawn: " + ran.error().message);
  if (!ran->status.success()) {
    // A process ended by a signal has no exit code of its own, so it is reported as "None".
    return err("git apply -R exited " +
               optional_code_text(ran->status.signal == 0 ? std::optional<int32_t>(ran->status.code)
                                                          : std::nullopt) +
               ": " + command_output_tail(ran->out.bytes, ran->err.bytes));
  }
  return {};
}

// The outcome record of a coding mission settled by what it did: the model's contribution is
// the change git applied, and the gates, not a topic-word count, verify it. No change: the
// floor. A change whose gates failed: model work that did not verify.
void settle_coding_outcome(const time::Clock& clock, core::ResultEnvelope& envelope,
                           bool changed, bool gates_green) {
  // Without execution details or output there is nothing to build a record from, and a mission
  // that ended in error keeps the outcome it already has.
  if (!envelope.runner.execution || !envelope.output ||
      envelope.status == core::ResultStatus::Error) {
    return;
  }
  core::ExecutionInfo& info = *envelope.runner.execution;
  // Both fields are set before build_outcome_v2 because it is given `info` as an input.
  info.verified_model_driven = changed;
  info.verification.method = std::string(kCodingVerificationMethod);
  core::VornOutcomeV2 outcome = core::build_outcome_v2(
      clock, envelope.mission_id, envelope.runner.engine, envelope.status, &*envelope.output, info);
  // Only the first verification row is rewritten to show the gates as the authority; further rows
  // stay as build_outcome_v2 made them. With no change there is no work for the gates to vouch
  // for, so the rows are left alone.
  if (changed && !outcome.verification_rows.empty()) {
    core::VerificationRow& row = outcome.verification_rows.front();
    row.authority = core::VerificationAuthority::DeterministicGate;
    row.state = gates_green ? core::VerificationState::Passed : core::VerificationState::Failed;
  }
  // Lowers the two better integrity states to Partial. Any other state is left alone, so this step
  // cannot raise a worse one.
  if (changed && !gates_green &&
      (outcome.execution_integrity == core::ExecutionIntegrity::Clean ||
       outcome.execution_integrity == core::ExecutionIntegrity::Recovered)) {
    outcome.execution_integrity = core::ExecutionIntegrity::Partial;
    outcome.legacy_projection = core::LegacyProjection::Degraded;
  }
  envelope.outcome_v2 = core::outcome_v2_to_value(outcome, json::record::KeyOrder::Declared);
  // Comes after the projection may have been lowered, so the verdict agrees with the record stored
  // on the line before.
  envelope.agent_verdict = verdict_of_projection(outcome.legacy_projection);
}

}  // namespace

// The space after "---" matters: a bare "---", a Markdown rule, does not count as the start of a
// diff.
bool is_diff_header_line(std::string_view line) {
  return starts_with(line, "diff --git ") || starts_with(line, "--- ");
}

// Collects the fenced blocks that hold a diff header and joins them into one diff. When there is
// none, the text from the first unfenced-style header line to the end is taken instead, which also
// covers a fence that is never closed. None when the artifact has no header line at all.
std::optional<std::string> extract_change_set_diff(std::string_view artifact) {
  const std::vector<std::string_view> lines = split_lines(artifact);
  std::vector<std::string> blocks;
  bool in_fence = false;
  std::string_view marker;
  std::vector<std::string_view> block;
  for (std::string_view line : lines) {
    const std::string_view t = trim_start(line);
    if (!in_fence) {
      if (starts_with(t, "```") || starts_with(t, "~~~")) {
        in_fence = true;
        // Remembers which of the two fence kinds opened the block, so "~~~" inside a "```" block
        // is content. Text after the opening marker, as in "```diff", is ignored.
        marker = t.substr(0, 3);
        block.clear();
      }
      continue;
    }
    // A closing fence must be the marker alone, apart from surrounding blanks; "```cpp" inside a
    // block does not close it.
    if (starts_with(t, marker) && trim_end(t) == marker) {
      in_fence = false;
      // Blocks without a diff header, such as shell commands or sample code, are skipped so that
      // they do not end up in the text given to git.
      if (std::any_of(block.begin(), block.end(), is_diff_header_line)) {
        blocks.push_back(join_lines(block));
      }
      continue;
    }
    block.push_back(line);
  }
  std::string diff;
  if (!blocks.empty()) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) diff += '\n';
      diff += blocks[i];
    }
  } else {
    const auto first = std::find_if(lines.begin(), lines.end(), is_diff_header_line);
    if (first == lines.end()) return std::nullopt;
    diff = join_lines(std::vector<std::string_view>(first, lines.end()));
  }
  // git apply rejects a patch whose last line is cut off, and join_lines leaves the final newline
  // out.
  if (diff.empty() || diff.back() != '\n') diff += '\n';
  return diff;
}

// Notes gather in the error text, separated by "; ", so several steps can add theirs without
// erasing an earlier one. Status and verdict are not touched; callers change those themselves.
void append_envelope_note(core::ResultEnvelope& envelope, std::string_view note) {
  if (envelope.error) {
    *envelope.error += "; ";
    *envelope.error += note;
  } else {
    envelope.error = std::string(note);
  }
}

std::string unquote_git_path(std::string_view text) {
  // Text that is not quoted at both ends is already a plain name and comes back as it is, so
  // callers may pass either form.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  const std::string_view body = text.substr(1, text.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // A lone backslash at the end has nothing to escape and is kept as a character.
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default:
        // Reads up to three octal digits as one byte. For \303 the value goes 3, 24, 195, which is
        // 0xC3; followed by \251 it makes the two UTF-8 bytes of "é". The mask keeps a value such
        // as \777 (511) within one byte, as 255.
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
               ++k) {
            v = v * 8 + (body[++i] - '0');
          }
          out += static_cast<char>(v & 0xff);
        } else {
          out += e;  // \" and \\ and anything git would not write
        }
    }
  }
  return out;
}

// Gathers each name under which the diff could write, reading the headers more widely than a
// single parser would. A name that is read in two ways is listed in both, so screening has to pass
// both readings.
DiffWriteTargets diff_write_targets(std::string_view diff) {
  DiffWriteTargets targets;
  std::vector<std::string> section;  // the paths of the current file section
  bool section_is_link = false;
  // The mode line that marks a link can come before or after some of the names, so the mark is
  // applied to the whole section once it ends. A diff without "diff --git" lines is treated as one
  // section.
  auto close_section = [&] {
    if (section_is_link) {
      for (auto& p : section) add_unique(targets.symbolic_links, p);
    }
    section.clear();
    section_is_link = false;
  };
  // Both ways a "-p1" name may be read: one "a/" or "b/" dropped, and (as git does) the
  // first component whatever it is; an absolute name is also kept whole.
  auto add_stripped = [&](const std::string& name) {
    // /dev/null stands for the absent side of a created or deleted file and is not a target.
    if (name.empty() || name == "/dev/null") return;
    // "a/src/x.c" gives "src/x.c" in both readings. "src/x.c" gives "src/x.c" and "x.c", and
    // "/etc/x" gives "/etc/x" and "etc/x".
    std::string spec_form = name;
    if (starts_with(spec_form, "a/") || starts_with(spec_form, "b/")) spec_form.erase(0, 2);
    add_unique(targets.paths, spec_form);
    add_unique(section, spec_form);
    const size_t slash = name.find('/');
    // A name without a slash has no first component to drop, so it gets the first reading alone.
    if (slash != std::string::npos && slash + 1 < name.size()) {
      std::string git_form = name.substr(slash + 1);
      while (!git_form.empty() && git_form.front() == '/') git_form.erase(0, 1);
      add_unique(targets.paths, git_form);
      add_unique(section, git_form);
    }
  };
  // For the rename and copy lines, whose names git writes without an "a/" or "b/" prefix;
  // stripping a component there would lose a real folder.
  auto add_literal = [&](const std::string& name) {
    add_unique(targets.paths, name);
    add_unique(section, name);
  };
  auto mode_is_link = [](std::string_view mode) {
    mode = utf8::trim_ascii(mode);
    // git writes the mode of a symbolic link as 120000.
    return starts_with(mode, "120");
  };

  long old_left = 0, new_left = 0;
  bool in_hunk = false;
  for (std::string_view line : split_lines(diff)) {
    // Hunk content is counted off, not searched for headers: a removed line whose text starts with
    // "-- " appears as "--- " and would otherwise be taken for a file name.
    if (in_hunk) {
      // An empty line counts as blank context, because the leading space of such a line is easily
      // lost in the artifact.
      const char c = line.empty() ? ' ' : line.front();
      if (c == ' ' || c == '-' || c == '+' || c == '\\') {
        if (c == ' ') --old_left, --new_left;
        if (c == '-') --old_left;
        if (c == '+') --new_left;
        if (old_left <= 0 && new_left <= 0) in_hunk = false;
        continue;
      }
      in_hunk = false;  // a short hunk: read the line as a header
    }
    if (starts_with(line, "@@ ")) {
      long o = 0, n = 0;
      // A hunk with zero lines on both sides has no content to skip, so the next line is read as a
      // header.
      if (parse_hunk_counts(line, o, n) && (o > 0 || n > 0)) {
        old_left = o;
        new_left = n;
        in_hunk = true;
      }
      continue;
    }
    if (starts_with(line, "diff --git ")) {
      close_section();
      std::string_view rest = line.substr(11);
      // Takes the names one after another, quoted or up to the next blank. Each pass removes at
      // least one character from `rest`, so the loop ends.
      while (!rest.empty()) {
        rest = utf8::trim_ascii(rest);
        if (rest.empty()) break;
        if (rest.front() == '"') {
          auto [name, after] = take_quoted(rest);
          add_stripped(name);
          rest = after;
        } else {
          const size_t space = rest.find_first_of(" \t");
          add_stripped(std::string(rest.substr(0, space)));
          rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
        }
      }
      continue;
    }
    if (starts_with(line, "--- ") || starts_with(line, "+++ ")) {
      add_stripped(header_name(line.substr(4)));
      continue;
    }
    // A pure rename or copy has no "---" and "+++" lines, so these headers are where its names are
    // given in full.
    for (std::string_view prefix : {"rename from ", "rename to ", "copy from ", "copy to "}) {
      if (starts_with(line, prefix)) {
        const std::string_view rest = line.substr(prefix.size());
        add_literal(!rest.empty() && rest.front() == '"' ? take_quoted(rest).first
                                                         : std::string(utf8::trim_ascii(rest)));
      }
    }
    for (std::string_view prefix : {"new file mode ", "deleted file mode ", "old mode ", "new mode "}) {
      if (starts_with(line, prefix) && mode_is_link(line.substr(prefix.size()))) {
        section_is_link = true;
      }
    }
    if (starts_with(line, "index ")) {
      // An unchanged mode follows the hashes, as in "index 1a2b..3c4d 120000". The blank after
      // "index" is at position 5, so a last blank beyond 6 means that a mode field is present.
      const size_t space = line.rfind(' ');
      if (space > 6 && mode_is_link(line.substr(space + 1))) section_is_link = true;
    }
  }
  // The last section has no "diff --git" line after it to close it.
  close_section();
  return targets;
}

// Returns the first refusal, or none when each path passes. The test against the signed root works
// on the name as written; the later ones look at the normalised name and the real tree under the
// canonical root. One bad path refuses the whole change set.
std::optional<TargetRefusal> screen_change_set_targets(std::string_view signed_root,
                                                       std::string_view canonical_root,
                                                       std::string_view diff) {
  // The paths of the regular diff reader come first and the wider readings are added behind them,
  // so a path known to both is tested once.
  std::vector<std::string> paths = core::unified_diff_paths(diff);
  const DiffWriteTargets extra = diff_write_targets(diff);
  for (const auto& p : extra.paths) add_unique(paths, p);
  for (const std::string& path : paths) {
    auto refuse = [&](std::string_view text) {
      return TargetRefusal{path, std::string(text) + path};
    };
    if (!core::change_set_target_inside_root(signed_root, path)) return refuse(kLeavesRoot);
    const std::string normalized = core::normalize_path_separators(path);
    // Runs on the normalised separators, since has_git_component splits at "/" alone.
    if (core::is_never_writable_path(normalized) || has_git_component(normalized)) {
      return refuse(kNeverWritable);
    }
    // An absolute name is refused even when it points inside the root, which is why it gets the
    // "never writable" text and not the one about leaving the root.
    if (is_absolute_text(normalized)) return refuse(kNeverWritable);
    auto resolved = core::resolve_repo_path(canonical_root, normalized, false);
    if (!resolved) {
      return refuse(resolved.error().kind == core::RepoPathRefusal::EscapesRoot ? kLeavesRoot
                                                                                 : kNeverWritable);
    }
    // A link inside the repository could redirect the write elsewhere, so even a link that stays
    // inside the root is refused.
    if (symlink_below_root(canonical_root, resolved->relative_path)) return refuse(kNeverWritable);
    // This covers links the diff itself would create or change, which the check on the existing
    // tree cannot see yet.
    if (std::find(extra.symbolic_links.begin(), extra.symbolic_links.end(), path) !=
        extra.symbolic_links.end()) {
      return refuse(kNeverWritable);
    }
  }
  return std::nullopt;
}

// Expects a diff that screen_change_set_targets has passed, because nothing is checked here. The
// result goes into the receipt whether git could not start, failed or succeeded; git apply leaves
// the tree untouched when any part of the patch does not fit.
void apply_change_set(const process::ProcessRunner& processes, std::string_view root,
                      const std::string& diff, core::ChangeSetReceipt& receipt) {
  receipt.argv = {"git", "apply", "--whitespace=nowarn", "-"};
  process::Command cmd;
  cmd.program = "git";
  cmd.args = {"apply", "--whitespace=nowarn", "-"};
  cmd.working_dir = std::string(root);
  cmd.stdin_mode = process::Input::Bytes;
  cmd.stdin_bytes = diff;
  auto ran = processes.run(cmd);
  if (!ran.ok()) {
    receipt.applied = false;
    receipt.refusal = "applier failed to spawn: " + ran.error().message;
    return;
  }
  receipt.output_tail = command_output_tail(ran->out.bytes, ran->err.bytes);
  // The exit code stays unset when a signal ended git, and the refusal then shows "None".
  if (ran->status.signal == 0) receipt.exit_code = ran->status.code;
  receipt.applied = ran->status.success();
  if (receipt.applied) {
    receipt.refusal.reset();
  } else {
    receipt.refusal =
        "git apply exited " + optional_code_text(receipt.exit_code) + ": " + receipt.output_tail;
  }
}

// Answers None both when git cannot start and when it fails, for example outside a repository or
// before the first commit. Callers treat this as "unknown", not as an empty answer.
std::optional<std::string> git_in_repo_output(const process::ProcessRunner& processes,
                                              std::string_view root, std::string_view a1,
                                              std::string_view a2) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", std::string(root), std::string(a1), std::string(a2)};
  cmd.stderr_mode = process::Output::Null;
  auto ran = processes.run(cmd);
  if (!ran.ok() || !ran->status.success()) return std::nullopt;
  return utf8::to_valid_lossy(ran->out.bytes);
}

std::optional<std::string> repo_state_snapshot(const process::ProcessRunner& processes,
                                               const core::MissionEnvelope& mission) {
  // There is nothing to compare for a mission that is not coding or has no repository.
  if (mission.spec.project_type != "coding" || !mission.spec.repo) return std::nullopt;
  const std::string& root = mission.spec.repo->root;
  auto head = git_in_repo_output(processes, root, "rev-parse", "HEAD");
  if (!head) return std::nullopt;
  auto status = git_in_repo_output(processes, root, "status", "--porcelain");
  if (!status) return std::nullopt;
  // HEAD shows new commits and the porcelain status shows uncommitted and untracked files, so the
  // pair covers work left in either form.
  return *head + "\n" + *status;
}

// These texts are compared with the tool names in a mission's constraints, so renaming one would
// make run_mission report a granted tool as dropped.
std::string_view capability_tool_name(core::Capability capability) {
  using C = core::Capability;
  switch (capability) {
    case C::T1: return "tri_lens";
    case C::T2: return "truth_table";
    case C::T3: return "verify_logic";
    case C::T4: return "receipt_gen";
    case C::T5: return "receipt_append";
    case C::T6: return "adversarial";
    case C::T7: return "premortem";
    case C::T8: return "repo_read";
    case C::T9: return "diff_gen";
    case C::T10: return "diff_apply";
    case C::T11: return "test_run";
    case C::MissionRun: return "mission_run";
    case C::CorvaneRelay: return "corvane_relay";
    case C::CorvaneVorn: return "corvane_vorn";
  }
  return "";
}

CodingLoopSettings::CodingLoopSettings(std::chrono::milliseconds gate_time_limit_in,
                                       MissionExecution execute_in,
                                       core::SandboxSetting sandbox_in)
    : gate_time_limit(gate_time_limit_in),
      execute(std::move(execute_in)),
      sandbox(std::move(sandbox_in)) {}

// Supplies the standard 900-second gate limit and the context's own execution and sandbox; callers
// that need other values build the settings themselves.
CodingLoopSettings program_coding_loop_settings(const platform::Context& context,
                                                const RunnerServices& services,
                                                const fs::path& config_dir) {
  return CodingLoopSettings(kGateTimeLimit, mission_execution(context, services, config_dir),
                            sandbox_setting(context));
}

// The only error result is a refused authorization. Later failures are written into the envelope,
// which is returned as a success value, so callers must read its status and notes. The steps
// depend on their order: root check, first snapshot, engine, apply, second snapshot, gates,
// possible take-back, then the outcome record.
Result<core::ResultEnvelope, core::MissionAuthorizationError> run_mission(
    const platform::Context& context, const RunnerServices& services,
    const core::MissionEnvelope& mission, const core::PairKeyMaterial& pair,
    const std::optional<fs::path>& lane_folder, const DeviceLinkKeyStore& store,
    const fs::path& config_dir, DurableRunContext* durable, const std::atomic<bool>& cancel,
    const CodingLoopSettings& settings) {
  // 1. The pre-run gate: a refusal goes back as it is, with no outcome record.
  if (auto gate = check_signed_mission_gate(pair, mission); !gate) return err(gate.error());

  // 2. A runner test request builds its whole envelope.
  if (mission.spec.repo_tool) {
    core::ResultEnvelope envelope =
        run_runner_test_request(context, mission, pair, lane_folder, settings.sandbox);
    // This path returns early, so it has to append its own outcome line; the one at the end is not
    // reached.
    append_outcome_line(services, envelope, outcome_use_case(mission));
    return envelope;
  }

  // 3. Requested tools that the pairing does not grant; the mission itself stays as signed.
  std::vector<std::string> granted;
  for (core::Capability c : pair.capabilities) granted.emplace_back(capability_tool_name(c));
  std::vector<std::string> dropped;
  if (mission.spec.constraints) {
    for (const auto& tool : mission.spec.constraints->tools) {
      // A tool the pairing lacks does not stop the mission; its name is kept for a note added near
      // the end.
      if (!list_contains_text(granted, tool)) dropped.push_back(tool);
    }
  }

  const bool coding = mission.spec.project_type == "coding";
  const process::ProcessRunner& processes = *context.processes;
  // The signed root meets the root policy before anything runs in it, git included.
  std::optional<std::string> root_refusal;
  // Stays empty when the root is refused. The git steps that use it run only after an applied
  // change set, which a refused root rules out.
  std::string canonical_root;
  if (coding && mission.spec.repo) {
    auto checked = core::check_repository_root(mission.spec.repo->root);
    if (checked) {
      canonical_root = checked->canonical_root;
    } else {
      // The refusal is kept instead of returned: the engine still runs, both snapshots are
      // skipped, and the change-set receipt carries the reason.
      root_refusal = checked.error();
    }
  }

  // 4.
  const std::optional<std::string> before =
      root_refusal ? std::nullopt : repo_state_snapshot(processes, mission);

  // 5.
  core::ResultEnvelope envelope = resolve_keys_and_execute(
      context, services, mission, store, config_dir, durable, cancel, settings.execute);

  // This branch replaces whatever status the engine reported, and it leaves the envelope without a
  // change-set or gate receipt from this step.
  if (coding && !mission.spec.repo) {
    // 6.
    envelope.status = core::ResultStatus::Error;
    envelope.agent_verdict = core::AgentVerdict::Error;
    append_envelope_note(
        envelope,
        "coding mission carries no spec.repo — there is no signed root to apply a change-set "
        "inside, so nothing was applied and no gate could run. Submit through the signed "
        "courier with a repo identity.");
  } else if (coding) {
    const std::string& root = mission.spec.repo->root;
    const std::vector<std::string>& consent = mission.spec.consent;
    // A mission without constraints counts as strict.
    const bool strict = !mission.spec.constraints || mission.spec.constraints->strict;

    // 7. The change set.
    core::ChangeSetReceipt receipt;
    const json::Value* artifact =
        envelope.output ? envelope.output->find("artifact") : nullptr;
    // The first reason that holds becomes the refusal. Grant and consent come before the artifact
    // is looked at, so a mission without permission never has its output read as a diff.
    if (!core::grants(pair, core::Capability::T10)) {
      receipt.refusal =
          "this pairing does not grant diff_apply, so the change set was not applied";
    } else if (!list_contains_text(consent, "diff_apply")) {
      receipt.refusal =
          "mission did not pre-consent to unattended diff_apply (add \"diff_apply\" to "
          "spec.consent)";
    } else if (artifact == nullptr || artifact->get_string() == nullptr) {
      receipt.refusal =
          "the mission produced no artifact to read a change-set from (engine floored or "
          "errored)";
    } else {
      // From here on the receipt says an attempt was made, even if the artifact turns out to hold
      // no diff or a refused one.
      receipt.attempted = true;
      const std::optional<std::string> diff = extract_change_set_diff(*artifact->get_string());
      const std::vector<std::string> paths =
          diff ? core::unified_diff_paths(*diff) : std::vector<std::string>();
      if (!diff) {
        receipt.refusal = "the mission produced no unified diff (a dossier is not a change-set)";
      } else if (paths.empty()) {
        receipt.refusal = "the change-set contains a diff but names no target file";
      } else if (root_refusal) {
        receipt.refusal = *root_refusal;
      } else if (auto refused = screen_change_set_targets(root, canonical_root, *diff)) {
        receipt.refusal = refused->text;
        // Only the offending path is listed, not the full target list.
        receipt.files = {refused->path};
      } else {
        // Files and diff are stored before git runs, so the receipt shows what was tried even when
        // the apply fails; the take-back later reads the diff from here.
        receipt.files = paths;
        receipt.unified_diff = *diff;
        apply_change_set(processes, canonical_root, *diff, receipt);
      }
    }

    // 8.
    const std::optional<std::string> after =
        root_refusal ? std::nullopt : repo_state_snapshot(processes, mission);
    // Taken between the apply and the gates, as is the second status snapshot, so that files
    // written by a build are not mistaken for the mission's work. This is the state the tree must
    // still have before the diff may be reversed.
    const std::string applied_tree =
        receipt.applied ? target_fingerprint(processes, canonical_root, receipt.files)
                        : std::string();

    // 9. The gates.
    GateSettings gates = gate_settings(context);
    gates.time_limit = settings.gate_time_limit;
    core::CodingMissionResult result = run_coding_gates(gates, pair, consent, root, strict);
    // Says that the gates were permitted by both the pairing and the mission, not that a command
    // was found or started.
    const bool gates_ran =
        core::grants(pair, core::Capability::T11) && list_contains_text(consent, "test_run");
    if (gates_ran) {
      if (strict && result.verdict != core::CodingVerdict::ModelOk) {
        result.summary = "strict coding mission requires green gate receipts before MODEL_OK";
      }
      // Comes after the strict summary and replaces it: green gates on an unchanged tree say
      // nothing about this mission, so the verdict becomes Error when strict and Degraded
      // otherwise.
      if (!receipt.applied) {
        result.verdict = strict ? core::CodingVerdict::Error : core::CodingVerdict::Degraded;
        result.summary =
            "coding loop applied no change-set; gate receipts describe the repo's pre-existing "
            "state, not work this mission did";
        result.warnings.push_back("diff_apply did not change the worktree: " +
                                  receipt.refusal.value_or("change-set was not applied"));
      }
    }

    // After a failed gate the owner's tree goes back to how it was before the mission, unless
    // it changed since the apply; the change set stays in the receipt for review.
    const bool gate_failed =
        std::any_of(result.gate_receipts.begin(), result.gate_receipts.end(),
                    [](const core::GateReceipt& g) { return g.label == "GATE-FAILED"; });
    std::optional<std::string> restore_note;
    // An unavailable gate does not lead here; its change set stays in the tree, marked as
    // unverified. Only a gate that failed causes the take-back.
    if (receipt.applied && gate_failed && receipt.unified_diff) {
      // Someone may have edited a target or committed while the gates ran, and reversing the diff
      // could then disturb that work. A gate command that rewrites a target file counts as such a
      // change too.
      if (target_fingerprint(processes, canonical_root, receipt.files) != applied_tree) {
        restore_note = std::string(kTreeChangedNote);
      } else if (auto back = take_back_change_set(processes, canonical_root,
                                                  *receipt.unified_diff);
                 back) {
        restore_note = std::string(kTreeRestoredNote);
      } else {
        restore_note = std::string(kTreeNotRestoredNote) + back.error();
      }
    }

    // 10.
    const bool green = result.verdict == core::CodingVerdict::ModelOk;
    // Copied out because the receipt is moved into the envelope on the next line and must not be
    // read after that; `green` is taken from `result` beforehand for the same reason.
    const bool applied = receipt.applied;
    envelope.coding_change_set = std::move(receipt);
    envelope.coding_gates = std::move(result);

    // 11. Unverified work.
    bool identical = false;
    // Both snapshots are needed. If git could not answer either time, the repository counts as
    // neither changed nor unchanged and no note is added.
    if (before && after && *before == *after) {
      identical = true;
      append_envelope_note(
          envelope,
          "no change-set: the repo is byte-identical before and after this mission (same HEAD, "
          "same porcelain status), so the gate receipts describe its pre-existing state, not "
          "work this mission did");
    }
    // Has to run before the lowering below, because it sets the agent verdict anew and would
    // overwrite a Degraded set there.
    settle_coding_outcome(*context.clock, envelope, applied && !identical,
                          gates_ran && green && !identical);
    // Lowers only the good values, Ok to Partial and ModelOk to Degraded, so an Error from an
    // earlier step is kept.
    if (identical || !green) {
      append_envelope_note(envelope,
                           "coding gates not green; change-set is unverified (see coding_gates)");
      if (envelope.status == core::ResultStatus::Ok) envelope.status = core::ResultStatus::Partial;
      if (envelope.agent_verdict == core::AgentVerdict::ModelOk) {
        envelope.agent_verdict = core::AgentVerdict::Degraded;
      }
    }
    // Added last in this branch, so the note on the state of the owner's tree follows the ones
    // about unverified work.
    if (restore_note) append_envelope_note(envelope, *restore_note);
  }

  // 12.
  if (!dropped.empty()) {
    std::string names;
    for (size_t i = 0; i < dropped.size(); ++i) {
      if (i > 0) names += ", ";
      names += dropped[i];
    }
    append_envelope_note(envelope, "requested tools not granted by this pairing were dropped: " +
                                       names);
  }

  // 13.
  append_outcome_line(services, envelope, outcome_use_case(mission));
  return envelope;
}

}  // namespace kibo::runner

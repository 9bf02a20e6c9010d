/*
 * Decodes change sets from JSON, writes them back and checks that their diffs match what they
 * declare. parse_change_set runs two stages: the record readers settle names and types, then
 * applicability_fault compares each entry with its own diff. The other read functions stop after
 * decoding, so a value from them has not been through the second stage. Paths on both sides of the
 * comparison go through normalize_change_path, which lets `a/src/x` in a diff match `src/x` in an
 * entry.
 */
#include "core/engine/change_set.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "core/repo_tools/diff_paths.h"

namespace kibo::core {

using json::Cursor;
using json::record::KeyOrder;
using json::record::ReadStatus;

namespace {

// The order matters: read_file_change picks the field by its index in this table. kFileRequired
// runs parallel to it, so a new key needs an entry in both and a case in the reader.
constexpr std::string_view kFileKeys[] = {"path", "intent", "diff"};
constexpr bool kFileRequired[] = {true, false, true};
// Paired in the same way: summary may be absent, files may not. An empty list passes the reader
// and is refused later by applicability_fault.
constexpr std::string_view kChangeSetKeys[] = {"summary", "files"};
constexpr bool kChangeSetRequired[] = {false, true};
constexpr std::string_view kLabel = "change_set";

json::Value change_set_declared(const ChangeSet& cs) {
  json::Array files;
  files.reserve(cs.files.size());
  for (const auto& f : cs.files) {
    json::Object o;
    o.push_back("path", json::Value(f.path));
    o.push_back("intent", json::Value(f.intent));
    o.push_back("diff", json::Value(f.diff));
    files.emplace_back(std::move(o));
  }
  json::Object o;
  o.push_back("summary", json::Value(cs.summary));
  o.push_back("files", json::Value(std::move(files)));
  return json::Value(std::move(o));
}

// The diff's lines: split at "\n", one "\r" before each line end dropped.
std::vector<std::string_view> diff_lines(std::string_view diff) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < diff.size()) {
    const size_t lf = diff.find('\n', start);
    // Without a line feed the length is npos, which substr cuts to the rest of the text. A final
    // line feed adds no empty line, because the loop ends once `start` reaches the size; a last
    // line without one keeps its carriage return.
    std::string_view line = diff.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

StructuredParseError invalid(std::string message) {
  return StructuredParseError{StructuredParseError::Kind::Invalid, std::string(kLabel),
                              std::move(message)};
}

// The checks that make a decoded change set applicable; the first failure, in entry order.
std::optional<std::string> applicability_fault(const ChangeSet& cs) {
  if (cs.files.empty()) {
    return "the change-set names no files — a summary with nothing to apply is a dossier, not a "
           "change-set";
  }
  for (const FileChange& f : cs.files) {
    const std::string path = normalize_change_path(f.path);
    if (path.empty()) return "a change-set entry carries an empty path";
    const auto lines = diff_lines(f.diff);
    // The header has to open a line, so `--- ` in the middle of a sentence does not count.
    const bool has_header = std::any_of(lines.begin(), lines.end(), [](std::string_view l) {
      return l.starts_with("diff --git ") || l.starts_with("--- ");
    });
    if (!has_header) {
      return "entry " + path +
             " carries no unified-diff header (`--- ` or `diff --git `) — prose about a change "
             "is not the change";
    }
    // A plain text search; the hunk ranges are not parsed here.
    if (f.diff.find("@@") == std::string::npos) {
      return "entry " + path +
             " carries no `@@` hunk header, so there is nothing for the applier to place";
    }
    const auto targets = unified_diff_paths(f.diff);
    // One match is enough. An entry `src/x.py` passes when the diff names `b/src/x.py`, as both
    // reduce to the same text.
    const bool targeted = std::any_of(targets.begin(), targets.end(), [&](const std::string& t) {
      return normalize_change_path(t) == path;
    });
    if (!targeted) {
      return "entry " + path + " declares a path its own diff does not target (the diff names " +
             utf8::debug_quoted_list(targets) + ")";
    }
  }
  return std::nullopt;
}

}  // namespace

ReadStatus read_file_change(Cursor& c, FileChange& out) {
  using namespace json::record;
  return read_record(c, RecordShape{"FileChange", kFileKeys, kFileRequired},
                     [&](Cursor& cc, size_t i) -> ReadStatus {
                       switch (i) {
                         case 0: return read_string(cc, out.path);
                         case 1: return read_string(cc, out.intent);
                         default: return read_string(cc, out.diff);
                       }
                     });
}

ReadStatus read_change_set(Cursor& c, ChangeSet& out) {
  using namespace json::record;
  return read_record(c, RecordShape{"ChangeSet", kChangeSetKeys, kChangeSetRequired},
                     [&](Cursor& cc, size_t i) -> ReadStatus {
                       if (i == 0) return read_string(cc, out.summary);
                       // `out` may already hold entries; without this the decoded ones would be
                       // added after them.
                       out.files.clear();
                       return read_list(cc, [&](Cursor& e) {
                         return read_file_change(e, out.files.emplace_back());
                       });
                     });
}

Result<ChangeSet, std::string> change_set_from_value(const json::record::JsonInput& input) {
  return json::record::read_whole_as<ChangeSet>(input, read_change_set);
}

Result<std::optional<ChangeSet>, std::string> change_set_from_owned_value(json::Value value) {
  return json::record::read_owned_as<ChangeSet>(std::move(value), read_change_set);
}

json::Value change_set_to_value(const ChangeSet& change_set, KeyOrder order) {
  return json::record::ordered(change_set_declared(change_set), order);
}

void change_set_serialize(std::string& out, const ChangeSet& change_set) {
  json::write_to(out, change_set_declared(change_set));
}

std::string normalize_change_path(std::string_view path) {
  const std::string p = normalize_path_separators(utf8::trim(path));
  std::string_view v = p;
  // Each step removes at most one prefix: `./a/src/x.py` becomes `a/src/x.py` and then `src/x.py`,
  // while `a/b/x.py` stops at `b/x.py`.
  if (v.starts_with("./")) v.remove_prefix(2);
  if (v.starts_with("a/") || v.starts_with("b/")) v.remove_prefix(2);
  return std::string(v);
}

Result<ChangeSet, StructuredParseError> parse_change_set(std::string_view answer) {
  auto cs = parse_structured_as<ChangeSet>(answer, kLabel, read_change_set);
  // A decoding error goes back unchanged; a fault found in the second stage is wrapped as
  // Kind::Invalid with its message.
  if (!cs) return cs;
  if (auto fault = applicability_fault(*cs)) return err(invalid(std::move(*fault)));
  return cs;
}

std::string change_set_example() {
  // The example should itself pass parse_change_set when edited: its path must match the one in
  // the diff, and the diff needs its header and `@@` line. In this raw string `\n` stays two
  // characters, a JSON escape that becomes a line break only when the text is parsed.
  return R"({
  "summary": "Return an empty list instead of failing when the input file has no lines.",
  "files": [
    {
      "path": "src/reader.py",
      "intent": "[PROPOSED] Treat an empty file as zero records rather than an error.",
      "diff": "--- a/src/reader.py\n+++ b/src/reader.py\n@@ -1,3 +1,3 @@\n def read_records(lines):\n-    if not lines: raise ValueError(\"empty input\")\n+    if not lines: return []\n     return [parse(line) for line in lines]\n"
    }
  ]
})";
}

}  // namespace kibo::core

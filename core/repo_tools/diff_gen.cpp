/*
 * Turns proposed new content for one repository file into a unified diff and remembers it as a
 * review, without writing to the repository. run_diff_gen checks the arguments, takes the current
 * text from the caller or the file, and refuses when either side holds sensitive markers. It then
 * builds the diff twice: once from the real lines to judge the size bounds, once with old lines
 * redacted for the answer and the record. The finished review goes into the shared RepoToolState
 * under a fresh id, which find_review later looks up. The remaining functions turn a review into
 * JSON and back.
 */
#include "core/repo_tools/diff_gen.h"

#include <array>
#include <memory>
#include <vector>

#include "base/json_arguments.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "core/repo_tools/read.h"
#include "core/repo_tools/state.h"

namespace kibo::core {

namespace {

// The lines of a text as a unified diff counts them: each ends at its "\n" (not part of it);
// a last piece without one is a line too, marked so that the diff says it has no newline.
// Each line keeps any "\r".
struct DiffLines {
  // Views into the caller's text, not copies, so that text must outlive this object.
  std::vector<std::string_view> lines;
  bool last_unterminated = false;
};

// An empty text gives no lines. "a\n" gives one line and leaves last_unterminated false; "a\nb"
// gives two and sets it, because the search from "b" finds no further "\n".
DiffLines diff_lines(std::string_view text) {
  DiffLines out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.lines.push_back(text.substr(start));
      out.last_unterminated = true;
      break;
    }
    out.lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "start,count" of one side of the hunk: a side without lines starts at 0.
std::string hunk_range(size_t count) {
  return (count == 0 ? "0," : "1,") + std::to_string(count);
}

constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file\n";

// Writes one hunk that removes the whole old text and adds the whole new one, with no context
// lines and no search for common lines. From "a\nb\n" to "a\nc\n" the hunk header is "@@ -1,2 +1,2
// @@", followed by -a, -b, +a, +c. Only old lines can be redacted here.
std::string diff_text(std::string_view path, std::string_view old_text, std::string_view new_text,
                      bool redact_old) {
  const DiffLines old_lines = diff_lines(old_text);
  const DiffLines new_lines = diff_lines(new_text);
  std::string out;
  out.reserve(old_text.size() + new_text.size() + 2 * path.size() + 128 +
              old_lines.lines.size() + new_lines.lines.size());
  out += "--- a/";
  out += path;
  out += "\n+++ b/";
  out += path;
  out += "\n@@ -" + hunk_range(old_lines.lines.size()) + " +" +
         hunk_range(new_lines.lines.size()) + " @@\n";
  // One state serves all old lines in file order, so the judgement of a line can depend on those
  // before it; a fresh state per line would lose that.
  RedactionState state;
  for (size_t i = 0; i < old_lines.lines.size(); ++i) {
    std::string_view line = old_lines.lines[i];
    // Only the last line can lack its "\n"; there a trailing "\r" is content and stays part of
    // what is judged.
    const bool terminated = i + 1 < old_lines.lines.size() || !old_lines.last_unterminated;
    out += '-';
    if (!redact_old) {
      out += line;
    } else {
      // Judged as redact_sensitive_content judges it: a "\r" before a "\n" is no part of it.
      std::string_view judged = line;
      if (terminated && judged.ends_with('\r')) judged.remove_suffix(1);
      const std::string shown = redact_sensitive_line(judged, state);
      // An unchanged line is written from the original view, which keeps the "\r" that was cut off
      // for judging.
      out += shown == judged ? line : std::string_view(shown);
    }
    out += '\n';
  }
  if (old_lines.last_unterminated) out += kNoNewlineMarker;
  for (std::string_view line : new_lines.lines) {
    out += '+';
    out += line;
    out += '\n';
  }
  if (new_lines.last_unterminated) out += kNoNewlineMarker;
  return out;
}

// Entries must be in lower case: the text is lowered before the search, so a capital letter here
// could never match.
constexpr std::array<std::string_view, 11> kSensitiveReviewMarkers = {
    "api_key",   "apikey",         "access_token", "refresh_token", "client_secret", "password=",
    "secret_key", "authorization:", "bearer ",
    "ghp_",   // GitHub personal access tokens
    "xoxb-",  // Slack bot tokens
};

using json::Cursor;
using json::record::ReadStatus;
using json::record::RecordShape;

// The position of a key here is the index that parse_reviewed_patch switches on; reorder both
// together, or values land in the wrong members.
constexpr std::array<std::string_view, 8> kReviewKeys = {
    "review_id", "root_identity", "path", "new_content",
    "patch",     "old_hash",      "new_hash", "created_at"};
constexpr RecordShape kReviewShape{"ReviewedPatch", kReviewKeys, {}, false, true};

}  // namespace

// The new text goes out as it is, so a caller has to judge it with is_sensitive_review_content
// first, as run_diff_gen does.
std::string review_diff_text(std::string_view path, std::string_view old_text,
                             std::string_view new_text) {
  return diff_text(path, old_text, new_text, true);
}

// Leaves out lines starting with three signs, which keeps the two file headers out of the count.
// Since the diffs built here replace the whole text, editing one line of an ordinary 100-line file
// counts as 200 changed lines, not 2.
size_t count_changed_lines(std::string_view diff) {
  size_t count = 0;
  size_t start = 0;
  while (start < diff.size()) {
    size_t end = diff.find('\n', start);
    if (end == std::string_view::npos) end = diff.size();
    std::string_view line = diff.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if ((line.starts_with('+') && !line.starts_with("+++")) ||
        (line.starts_with('-') && !line.starts_with("---"))) {
      ++count;
    }
    start = end + 1;
  }
  return count;
}

// A plain substring search without regard to ASCII case: a source that merely mentions
// access_token as an identifier is sensitive too.
bool is_sensitive_review_content(std::string_view text) {
  const std::string lower = utf8::ascii_lower(text);
  if (lower.find(kPemBegin) != std::string::npos) return true;
  for (std::string_view marker : kSensitiveReviewMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return text.size() > 12 && lower.find(kApiKeyMarker) != std::string::npos;
}

json::Value reviewed_patch_to_value(const ReviewedPatch& r) {
  json::Object o;
  o.push_back("review_id", r.review_id);
  o.push_back("root_identity", r.root_identity);
  o.push_back("path", r.path);
  o.push_back("new_content", r.new_content);
  o.push_back("patch", r.patch);
  o.push_back("old_hash", r.old_hash);
  o.push_back("new_hash", r.new_hash);
  o.push_back("created_at", r.created_at);
  return json::Value(std::move(o));
}

Result<ReviewedPatch, std::string> parse_reviewed_patch(const json::Value& value) {
  // Through the one record reader as compact text; positions in that text mean nothing here.
  const std::string text = json::write(value);
  Cursor c(text);
  ReviewedPatch r;
  auto read = json::record::read_record(c, kReviewShape, [&](Cursor& cc, size_t i) -> ReadStatus {
    using namespace json::record;
    switch (i) {
      case 0: return read_string(cc, r.review_id);
      case 1: return read_string(cc, r.root_identity);
      case 2: return read_string(cc, r.path);
      case 3: return read_string(cc, r.new_content);
      case 4: return read_string(cc, r.patch);
      case 5: return read_string(cc, r.old_hash);
      case 6: return read_string(cc, r.new_hash);
      default: return read_u64(cc, r.created_at);
    }
  });
  if (!read) return err(read.error().message);
  return r;
}

Result<json::Value> run_diff_gen(const RepositoryRoot& root, const json::Value& arguments,
                                 RepoToolState& state, const time::Clock& clock) {
  Result<std::string> file_path = required_string_argument(arguments, "file_path");
  if (!file_path) return err(std::move(file_path).error());
  Result<std::string> description = required_string_argument(arguments, "description");
  if (!description) return err(std::move(description).error());
  Result<std::string> proposed = required_string_argument(arguments, "proposed_content");
  if (!proposed) return err(std::move(proposed).error());

  if (description->size() > kMaxDescriptionBytes || has_control_character(*description)) {
    return err("description is malformed or oversized");
  }
  if (proposed->size() > kMaxProposedBytes || proposed->find('\0') != std::string::npos) {
    return err("proposed_content is malformed or oversized");
  }
  Result<ResolvedRepoPath, RepoPathError> resolved =
      resolve_repo_path(root.canonical_root, *file_path, false);
  if (!resolved) return err(resolved.error().message());

  std::string current;
  uint64_t current_bytes = 0;
  bool truncated = false;
  bool binary = false;
  // Supplied text replaces reading the file, and too much of it is refused, whereas an oversized
  // file is read in part and reported as truncated.
  if (std::optional<std::string> supplied = json::Arguments(arguments).text("current_content")) {
    if (supplied->size() > kMaxCurrentContentBytes) return err("current_content is oversized");
    current = std::move(*supplied);
    current_bytes = current.size();
  } else {
    Result<BoundedFile> file = read_bounded_file(resolved->target);
    if (!file) return err(std::move(file).error());
    current_bytes = file->size;
    truncated = file->truncated;
    if (utf8::is_valid(file->bytes)) {
      current = std::move(file->bytes);
    } else {
      binary = true;  // treated as the empty text from here on
    }
  }

  if (!binary && is_sensitive_review_content(current)) {
    return err("review refused because the source content contains sensitive material");
  }
  // Sensitive content on either side ends the call before a review exists; the description is
  // merely redacted.
  if (is_sensitive_review_content(*proposed)) {
    return err("review refused because the proposed content contains sensitive material");
  }

  json::Object result{
      {"status", "context_ready"},
      {"title", "Diff Generation"},
      {"path", resolved->relative_path},
      {"description", redact_sensitive_content(*description)},
      {"current_content",
       truncate_with_marker(redact_sensitive_content(current), kMaxEchoedCurrentBytes)},
      {"current_bytes", current_bytes},
      {"binary", binary},
      {"truncated", truncated},
      {"review_only", true},
      {"mutated", false},
      {"applied", false},
      {"executed", false},
      {"staged", false},
  };
  // Without a text there is nothing to diff, so no review is stored and the null review_id leaves
  // nothing to apply. current_bytes still gives the file's size.
  if (binary) {
    result.set("unified_diff", nullptr);
    result.set("review_id", nullptr);
    result.set("current_hash", content_digest(""));
    result.set("proposed_hash", "");
  } else {
    // The bounds are those of the change itself, so they are judged on the diff of the real
    // lines; what leaves (and is kept for the apply's exact match) is the redacted diff.
    const std::string plain = diff_text(resolved->relative_path, current, *proposed, false);
    if (plain.size() > kMaxDiffBytes || count_changed_lines(plain) > kMaxChangedLines) {
      return err("proposed change exceeds the bounded mutation policy");
    }
    // Drawn before anything is stored, so a failure here leaves the state unchanged.
    Result<std::string> review_id = new_prefixed_id("review");
    if (!review_id) return err(std::move(review_id).error());
    auto review = std::make_shared<ReviewedPatch>();
    review->review_id = *review_id;
    review->root_identity = root.identity;
    review->path = resolved->relative_path;
    review->new_content = *proposed;
    review->patch = review_diff_text(resolved->relative_path, current, *proposed);
    // Both hashes cover the unredacted texts. A hash over redacted lines could not match the real
    // file when an apply checks that it still holds the reviewed content.
    review->old_hash = content_digest(current);
    review->new_hash = content_digest(*proposed);
    review->created_at = unix_now_secs(clock);

    result.set("unified_diff", review->patch);
    result.set("review_id", review->review_id);
    result.set("current_hash", review->old_hash);
    result.set("proposed_hash", review->new_hash);
    // Copied out first because the call below moves the pointer away, and the order in which its
    // arguments are evaluated is not fixed.
    const uint64_t created_at = review->created_at;
    state.insert_review(*review_id, created_at, std::move(review), created_at);
  }
  // Sorted after the last set, so that the keys added by either branch fall into order as well.
  result.sort_keys_recursive();
  return bound_tool_output(json::Value(std::move(result)));
}

// Returns a copy, which stays valid whatever later happens to the stored review; an unknown id
// gives nullopt.
std::optional<ReviewedPatch> find_review(const RepoToolState& state, std::string_view review_id) {
  std::shared_ptr<const ReviewedPatch> found = state.find_review(review_id);
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace kibo::core

// The review-only diff tool `diff_gen`: one proposed whole-file change checked for secret
// material, written as a diff that replaces every old line with every new line, and recorded
// as a review that `diff_apply` alone may later apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "core/repo_tools/path_policy.h"
#include "core/repo_tools/state.h"

namespace kibo::core {

inline constexpr size_t kMaxDescriptionBytes = 16'384;
inline constexpr size_t kMaxProposedBytes = 262'144;
inline constexpr size_t kMaxCurrentContentBytes = 262'144;
inline constexpr size_t kMaxDiffBytes = 65'536;
inline constexpr size_t kMaxChangedLines = 2'000;
inline constexpr size_t kMaxEchoedCurrentBytes = 131'072;

// One review, never altered once made; members in serialization order.
struct ReviewedPatch {
  std::string review_id;      // "review-" + version-4 UUID
  std::string root_identity;  // "blake3:" + hex of the canonical root
  std::string path;           // normalized repository-relative path
  std::string new_content;    // the proposed content, unchanged
  std::string patch;          // the diff text, old lines redacted
  std::string old_hash;       // content_digest of the real current content
  std::string new_hash;       // content_digest of the proposed content
  uint64_t created_at = 0;    // Unix seconds
};

// The review as a JSON object in member order.
json::Value reviewed_patch_to_value(const ReviewedPatch& review);
// Reads a review from JSON (unknown keys skipped; every member required).
Result<ReviewedPatch, std::string> parse_reviewed_patch(const json::Value& value);

// The diff text: "--- a/P", "+++ b/P", "@@ -1,N +1,M @@", every old line as "-" and every new
// line as "+". Lines are the pieces between "\n"s (none for an empty text, a last empty one
// after a final "\n"); a "\r" stays in its line. Old lines are written as redaction shows them,
// one for one, so the counts in the header hold and no secret leaves through the diff.
std::string review_diff_text(std::string_view path, std::string_view old_text,
                             std::string_view new_text);

// The diff's "+" and "-" lines, header lines ("+++", "---") and content lines that begin with
// "++" or "--" excepted.
size_t count_changed_lines(std::string_view diff);

// Whole-text test for secret material in reviewed content (narrower than redaction): PEM
// armour, credential words, GitHub and Slack token prefixes, an "sk-" key in a text longer
// than 12 bytes.
bool is_sensitive_review_content(std::string_view text);

// The body of `diff_gen` under a checked root: the bounded result object or the refusal text.
// The review is stamped with `clock` and inserted into the review table of `state`.
Result<json::Value> run_diff_gen(const RepositoryRoot& root, const json::Value& arguments,
                                 RepoToolState& state, const time::Clock& clock);

// A copy of the review under this id from the table of `state`, live or not.
std::optional<ReviewedPatch> find_review(const RepoToolState& state, std::string_view review_id);

}  // namespace kibo::core

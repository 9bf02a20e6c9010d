// The read-only repository tool `repo_read` (one file's bounded, scrubbed text, or a folder's
// entries, optionally narrowed by a file-name search) and the operations the diff tool shares
// with it: bounded file reads, redaction of secret-looking lines, content digests and the
// bound on serialized tool output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace kibo::core {

inline constexpr size_t kMaxReadBytes = 262'144;        // bytes read from one file
inline constexpr size_t kMaxToolOutputBytes = 131'072;  // serialized tool output
inline constexpr size_t kMaxQueryBytes = 512;
inline constexpr unsigned kMaxSearchLevel = 5;  // the start folder is level 0
inline constexpr size_t kMaxSearchResults = 50;

inline constexpr std::string_view kRedactedContent = "[REDACTED SENSITIVE CONTENT]";
inline constexpr std::string_view kRedactedApiKey = "[REDACTED POSSIBLE API KEY]";
inline constexpr std::string_view kTruncatedMarker = "\n[TRUNCATED]";
// The opening of PEM armour and the prefix of OpenAI-style secret keys, lower-cased; the
// diff tool's sensitive-content test looks for them too.
inline constexpr std::string_view kPemBegin = "-----begin";
inline constexpr std::string_view kApiKeyMarker = "sk-";

// The first min(size, 262,144) bytes of a file, its size from metadata (following links) and
// whether it is larger than the bound; the file's device and inode as opened.
struct BoundedFile {
  std::string bytes;
  uint64_t size = 0;
  bool truncated = false;
  uint64_t device_id = 0;
  uint64_t file_id = 0;
};

// Reads the bounded prefix of a file; "file cannot be read" when it cannot be opened, is not
// the file its metadata described, or ends before the bound.
Result<BoundedFile> read_bounded_file(const std::string& path);

// Where the line-by-line redaction stands: inside a PEM key block or not.
struct RedactionState {
  bool in_key_block = false;
};

// One line (without its line end) as redaction writes it, moving the PEM block state along:
// PEM armour and every line inside it, lines naming credentials (password, api_key, bearer,
// aws keys, "token=" ...) become "[REDACTED SENSITIVE CONTENT]", a longer line holding "sk-"
// "[REDACTED POSSIBLE API KEY]"; other lines come back unchanged.
std::string redact_sensitive_line(std::string_view line, RedactionState& state);

// The text with secret-looking lines replaced: split at "\n" (a "\r" before it dropped, no
// empty line after a final newline), each line as redact_sensitive_line gives it, joined with
// "\n" and without a final newline.
std::string redact_sensitive_content(std::string_view text);

// "blake3:" and the 64 lowercase hex digits of the BLAKE3 hash of the bytes.
std::string content_digest(std::string_view bytes);

// The text when it has at most `max` bytes; else its first `max` bytes cut back to a
// character boundary, followed by "\n[TRUNCATED]".
std::string truncate_with_marker(std::string_view text, size_t max);

// The value with `output_bytes` (its compact length) when its compact text fits 131,072
// bytes; else, for an object with a string `content`, that content cut to fit, with
// `truncated`, `bounded` true, `mutated` false and `output_bytes` 131072; else a
// "vorn.repo_tool_result/1" object with status "bounded" holding the cut compact text.
json::Value bound_tool_output(json::Value value);

// The body of `repo_read` under a canonical repository root: arguments `path` (required) and
// `query` (optional). The result object, already bounded, or the refusal text.
Result<json::Value> run_repo_read(std::string_view canonical_root, const json::Value& arguments);

}  // namespace kibo::core

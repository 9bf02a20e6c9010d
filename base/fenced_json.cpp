/*
 * Cuts a JSON value out of surrounding prose: the outer fence goes first, then a scan for balanced
 * brackets runs on what is left. The results are views into the caller's text, which must outlive
 * them.
 */
#include "base/fenced_json.h"

#include "base/utf8.h"

namespace kibo::json {

std::string_view strip_code_fence(std::string_view text) {
  std::string_view t = utf8::trim(text);
  if (t.substr(0, 3) != "```") return t;
  t.remove_prefix(3);
  if (const auto lf = t.find('\n'); lf != std::string_view::npos) t.remove_prefix(lf + 1);
  // Without a closing fence, as in a cut-off answer, the rest of the text is kept.
  if (const auto close = t.rfind("```"); close != std::string_view::npos) t = t.substr(0, close);
  return utf8::trim(t);
}

std::optional<std::string_view> balanced_span_end(std::string_view text, char open, char close) {
  const size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    // In {"a":"}"} the inner brace is skipped as string content, and an escaped quote does not end
    // the string.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      // A close before any open cannot happen: the scan starts at the first open.
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> extract_json_object(std::string_view text) {
  return balanced_span_end(strip_code_fence(text), '{', '}');
}

}  // namespace kibo::json

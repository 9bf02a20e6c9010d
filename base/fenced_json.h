// Finding JSON in a model's free-form answer: the answer without its ``` fence, and the first
// balanced bracket span in it. Kept apart from the reasoning helpers so that code outside the
// reasoning fabric can use them without its headers.
#pragma once

#include <optional>
#include <string_view>

namespace kibo::json {

// The text without a surrounding ``` fence (and its language tag line), trimmed.
std::string_view strip_code_fence(std::string_view text);

// The first span from `open` to its matching `close`, both included; brackets inside JSON
// strings do not count. None when there is no open or it is never closed.
std::optional<std::string_view> balanced_span_end(std::string_view text, char open, char close);

// The first balanced {...} of a model's answer, fenced or not: balanced_span_end over the
// answer without its fence.
std::optional<std::string_view> extract_json_object(std::string_view text);

}  // namespace kibo::json

// Canonical JSON text (RFC 8785 JSON Canonicalization Scheme) of an in-memory JSON value,
// with 64-bit integers written exactly: the bytes that signed receipts sign.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace kibo::crypto {

struct JcsError {
  enum class Kind : uint8_t {
    Json,             // a string that cannot be written (not valid UTF-8)
    Unrepresentable,  // a non-integer number without a double value
    NonFinite,        // NaN or an infinity
    Exponent,         // the exponent of the shortest scientific form did not read back
  };
  Kind kind;
  std::string detail;  // the writer's or reader's reason, for Json and Exponent

  // "JSON string serialization failed: {}", "unrepresentable number is not valid JCS",
  // "NaN/Infinity is not a valid JCS number", "exponent parse failed: {}".
  std::string message() const;
};

// The canonical text: sorted members (by UTF-16 code units of the keys), no white space,
// minimal string escapes, integers in full decimal and doubles in ECMAScript form.
Result<std::string, JcsError> jcs_canonicalize(const json::Value& value);
// The same, appended to `out` (left unchanged on error).
Result<void, JcsError> jcs_canonicalize_to(std::string& out, const json::Value& value);

// A double in the form of ECMAScript's Number::toString (what JavaScript's String(x) gives),
// except that -0 is "0" there as well; NaN and infinities are NonFinite.
Result<std::string, JcsError> jcs_format_double(double value);

}  // namespace kibo::crypto

// The canonical JSON text of a value (object members in ascending byte order of their keys,
// no white space, integers in plain decimal, doubles in their shortest form) and its digest:
// the input from which the repository authority derives its identities.
#pragma once

#include <string>

#include "base/json.h"

namespace kibo::core {

// The canonical text; used only as the input of digests, never stored or sent.
std::string canonical_json_text(const json::Value& value);

// The unkeyed BLAKE3 of the canonical text, as 64 lowercase hexadecimal digits.
std::string canonical_json_digest(const json::Value& value);

}  // namespace kibo::core

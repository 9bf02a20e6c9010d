// Typed reads over json::Cursor for record readers: each reads one member value of the
// expected type and, when it does not fit, consumes it and reports it in the usual wording
// ("invalid type: string \"x\", expected u32"). Shared by the record readers of the capsule
// and mission libraries. A namespace of its own keeps these out of argument-dependent lookup
// on Cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kibo::json::record {

using ReadStatus = Result<void, ParseError>;

// "invalid type: <what was found>, expected <expected>", after consuming the offending value.
ParseError type_error(Cursor& c, std::string_view expected);

ReadStatus read_string(Cursor& c, std::string& out);
// null reads as absent.
ReadStatus read_opt_string(Cursor& c, std::optional<std::string>& out);
ReadStatus read_bool(Cursor& c, bool& out);
ReadStatus read_u8(Cursor& c, uint8_t& out);
ReadStatus read_u32(Cursor& c, uint32_t& out);
ReadStatus read_opt_u32(Cursor& c, std::optional<uint32_t>& out);
ReadStatus read_u64(Cursor& c, uint64_t& out);
ReadStatus read_opt_i32(Cursor& c, std::optional<int32_t>& out);
// Any JSON number. With null_is_nan, a null (how the writers spell a non-finite float)
// reads back as NaN.
ReadStatus read_f64(Cursor& c, double& out, bool null_is_nan = false);
ReadStatus read_opt_f64(Cursor& c, std::optional<double>& out);
ReadStatus read_string_list(Cursor& c, std::vector<std::string>& out);
// Any JSON value (depth still bounded by the cursor).
ReadStatus read_value(Cursor& c, Value& out);

// A list of records: each element read by `element`.
ReadStatus read_list(Cursor& c, const std::function<ReadStatus(Cursor&)>& element);

// An enumeration given as one of `names` (exact, case-sensitive); index into names.
ReadStatus read_variant(Cursor& c, std::span<const std::string_view> names, size_t& index);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

}  // namespace kibo::json::record

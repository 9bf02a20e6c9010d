// Reading and writing helpers shared by the mission, result and journal records: the record
// reader, typed reads and member values of base/json_record and its writer under short names,
// and the writer options of the record texts. Internal to the record library.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/json_record_writer.h"
#include "base/result.h"

namespace kibo::core {
struct RouteProvenance;
}

namespace kibo::core::wire {

using json::Cursor;
using json::ParseError;
using json::record::ReadStatus;

// The text forms of the records: compact, indented (two spaces), and the shared float form.
json::WriteOptions compact_options();
json::WriteOptions pretty_options();

// Opens a cursor for a record text. Record readers find repeated keys themselves (to name the
// field); free JSON values inside records keep the last of a repeated key.
json::ParseOptions record_parse_options();

// The record reader and the typed reads live in base, shared with every other record reader.
using json::record::one_of;
using json::record::read_opt_record;
using json::record::read_optional;
using json::record::read_record;
using json::record::RecordShape;
using json::record::read_bool;
using json::record::read_f64;
using json::record::read_list;
using json::record::read_opt_f64;
using json::record::read_opt_i32;
using json::record::read_opt_string;
using json::record::read_opt_u32;
using json::record::read_string;
using json::record::read_string_list;
using json::record::read_string_map;
using json::record::read_u32;
using json::record::read_u64;
using json::record::read_u8;
using json::record::read_value;
using json::record::read_variant;
using json::record::type_error;

// The routing provenance the mission and the result both carry.
ReadStatus read_route_provenance(Cursor& c, RouteProvenance& r);

// Runs a whole-text reader: the record, then nothing but white space.
Result<void, std::string> read_text(std::string_view text,
                                    const std::function<ReadStatus(Cursor&)>& reader);

// The member values the writers share.
using json::record::number_or_null;
using json::record::text_list;
using json::record::text_or_null;
// A free JSON value as the writers put it: object keys in ascending byte order at every depth,
// a NaN or infinite number as null.
json::Value sorted_copy(const json::Value& v);

}  // namespace kibo::core::wire

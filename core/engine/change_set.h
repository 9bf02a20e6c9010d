// The change set that a coding mission's produce step asks a model for (`ChangeSet` of
// `FileChange`s), its JSON form, and `parse_change_set`, which refuses answers that could not
// be applied before anything touches a repository.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "core/engine/plan.h"

namespace kibo::core {

// One file to change: its path as the model wrote it, why, and a unified diff of it.
struct FileChange {
  std::string path;
  std::string intent;
  std::string diff;
  bool operator==(const FileChange&) const = default;
};

// A one-line summary and the files, in the model's order.
struct ChangeSet {
  std::string summary;
  std::vector<FileChange> files;
  bool operator==(const ChangeSet&) const = default;
};

// Readers at a cursor, for records that hold a change set; object or array form.
json::record::ReadStatus read_file_change(json::Cursor& c, FileChange& out);
json::record::ReadStatus read_change_set(json::Cursor& c, ChangeSet& out);

// A change set from a JSON value or a stored JSON text (field rules only, no checks).
Result<ChangeSet, std::string> change_set_from_value(const json::record::JsonInput& input);
// None for null, else as change_set_from_value; the value is released.
Result<std::optional<ChangeSet>, std::string> change_set_from_owned_value(json::Value value);

// `summary` and `files` (each with path, intent, diff), keys sorted unless asked otherwise.
json::Value change_set_to_value(const ChangeSet& change_set,
                                json::record::KeyOrder order = json::record::KeyOrder::Sorted);
// Appends the change set as compact JSON text in declared key order.
void change_set_serialize(std::string& out, const ChangeSet& change_set);

// The path form the parser compares: trimmed, backslashes as "/", one "./" and then one "a/"
// or "b/" removed. May be empty.
std::string normalize_change_path(std::string_view path);

// The produce step's answer as a change set that names files, each with a diff header, a
// hunk and its own path among the diff's targets; else NoObject / Invalid "change_set".
Result<ChangeSet, StructuredParseError> parse_change_set(std::string_view answer);
// The coding produce step's output-format example, pretty, no final newline.
std::string change_set_example();

}  // namespace kibo::core

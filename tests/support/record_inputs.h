// Record readers take a JSON text or a parsed JSON value; these run one reader over both
// inputs of the same document, so that one table of cases checks both: the same record, or
// the same message (from the text followed by its position).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_record.h"

namespace kibo::test {

// The record both inputs of `text` read to (they must agree), or none after reporting a
// failure. `read` is called with a json::record::JsonInput.
template <typename Read>
auto read_both(std::string_view text, Read read)
    -> std::optional<std::decay_t<decltype(*read(json::record::JsonInput(text)))>> {
  auto from_text = read(json::record::JsonInput(text));
  if (!from_text) {
    ADD_FAILURE() << "text refused: " << from_text.error() << "\n" << text;
    return std::nullopt;
  }
  auto value = json::parse(text);
  if (!value) {
    ADD_FAILURE() << "not a JSON document: " << value.error().to_string() << "\n" << text;
    return std::nullopt;
  }
  auto from_value = read(json::record::JsonInput(*value));
  if (!from_value) {
    ADD_FAILURE() << "value refused: " << from_value.error() << "\n" << text;
    return std::nullopt;
  }
  EXPECT_TRUE(*from_text == *from_value) << text;
  return std::move(*from_text);
}

// Expects both inputs of `text` refused: the value with `message`, the text with `message`
// followed by `at` (" at line L column C").
template <typename Read>
void expect_refused_both(std::string_view text, Read read, std::string_view message,
                         std::string_view at) {
  auto from_text = read(json::record::JsonInput(text));
  EXPECT_FALSE(from_text.ok()) << text;
  if (!from_text.ok()) {
    EXPECT_EQ(from_text.error(), std::string(message) + std::string(at)) << text;
  }
  auto value = json::parse(text);
  ASSERT_TRUE(value.ok()) << "not a JSON document: " << text;
  auto from_value = read(json::record::JsonInput(*value));
  EXPECT_FALSE(from_value.ok()) << text;
  if (!from_value.ok()) {
    EXPECT_EQ(from_value.error(), message) << text;
  }
}

// One row of a reading table on one line of text: read by both inputs alike (`error` empty),
// or refused by both, the value with `error` and the text with `error` followed by
// " at line 1 column <column>".
struct ReadingCase {
  std::string text;
  std::string error;
  size_t column = 0;
};

template <typename Read>
void expect_reading(const ReadingCase& c, Read read) {
  if (c.error.empty()) {
    (void)read_both(c.text, read);
  } else {
    expect_refused_both(c.text, read, c.error, " at line 1 column " + std::to_string(c.column));
  }
}

// Writes the record both ways, as the sorted value (`to_value(record, KeyOrder::Sorted)`) and
// as declared-order text (`serialize(out, record)`), and expects each to read back equal.
template <typename T, typename ToValue, typename Serialize, typename Read>
void expect_round_trip(const T& record, ToValue to_value, Serialize serialize, Read read) {
  std::string text;
  serialize(text, record);
  auto from_text = read(json::record::JsonInput(text));
  ASSERT_TRUE(from_text.ok()) << from_text.error() << "\n" << text;
  EXPECT_TRUE(*from_text == record) << text;
  const json::Value value = to_value(record, json::record::KeyOrder::Sorted);
  auto from_value = read(json::record::JsonInput(value));
  ASSERT_TRUE(from_value.ok()) << from_value.error() << "\n" << text;
  EXPECT_TRUE(*from_value == record) << text;
}

}  // namespace kibo::test

// The one record writer: each member form's exact text, members in the order written, and
// the member values the record writers share.
#include "base/json_record_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kibo::json::record {
namespace {

const std::vector<std::string> kTexts = {"a", "b\"c"};
// In groups of six bits these bytes are 62, 63, 60 and 0, which read "-_8A". The first two are the
// digits in which the URL-safe alphabet differs from the common one.
const std::vector<uint8_t> kBytes = {0xfb, 0xff, 0x00};
const std::optional<std::string> kNoText;
const std::optional<int64_t> kNoNumber;

// `build` gets an empty writer and adds members to it; `text` is the whole object expected, so an
// extra or missing comma shows as well.
struct WriterCase {
  const char* name;
  std::function<void(ObjectWriter&)> build;
  const char* text;
};

TEST(JsonRecordWriter, EachFormWritesItsExactText) {
  // The "or null" forms write the key even without a value, while the "if present" forms leave out
  // the member with its comma: "a" and "b" stand side by side. An empty text counts as present. In
  // texts, "é" and "/" stay as they are and only what JSON requires is escaped.
  const WriterCase cases[] = {
      {"nothing", [](ObjectWriter&) {}, "{}"},
      {"text escaped", [](ObjectWriter& w) { w.text("k", "a\"\\\n\x01é/"); },
       "{\"k\":\"a\\\"\\\\\\n\\u0001é/\"}"},
      {"text or null, present", [](ObjectWriter& w) { w.text_or_null("k", std::string("v")); },
       "{\"k\":\"v\"}"},
      {"text or null, absent", [](ObjectWriter& w) { w.text_or_null("k", kNoText); },
       "{\"k\":null}"},
      {"text if present, present",
       [](ObjectWriter& w) { w.text_if_present("k", std::string("")); }, "{\"k\":\"\"}"},
      {"text if present, absent",
       [](ObjectWriter& w) { w.text("a", "x").text_if_present("k", kNoText).text("b", "y"); },
       "{\"a\":\"x\",\"b\":\"y\"}"},
      {"numbers keep their kind",
       [](ObjectWriter& w) {
         // The two extremes would lose digits if they passed through a double. Whole doubles keep
         // their ".0", so a reader can tell them from integers.
         w.number("u", std::numeric_limits<uint64_t>::max())
             .number("i", std::numeric_limits<int64_t>::min())
             .number("small", int32_t{-7})
             .number("f", 1.5)
             .number("whole", 2.0)
             .number("big", 1e16);
       },
       "{\"u\":18446744073709551615,\"i\":-9223372036854775808,\"small\":-7,\"f\":1.5,"
       "\"whole\":2.0,\"big\":1e16}"},
      {"number or null",
       [](ObjectWriter& w) {
         w.number_or_null("a", std::optional<uint32_t>(3))
             .number_or_null("b", kNoNumber)
             .number_or_null("c", std::optional<double>(0.25));
       },
       "{\"a\":3,\"b\":null,\"c\":0.25}"},
      {"number if present",
       [](ObjectWriter& w) {
         w.number_if_present("a", std::optional<int64_t>(-1)).number_if_present("b", kNoNumber);
       },
       "{\"a\":-1}"},
      {"booleans", [](ObjectWriter& w) { w.boolean("t", true).boolean("f", false); },
       "{\"t\":true,\"f\":false}"},
      {"text lists",
       [](ObjectWriter& w) { w.text_list("l", kTexts).text_list("e", std::vector<std::string>{}); },
       "{\"l\":[\"a\",\"b\\\"c\"],\"e\":[]}"},
      {"bytes as unpadded url-safe base64",
       [](ObjectWriter& w) {
         // An empty span gives an empty text, not null.
         w.base64url("b", kBytes).base64url("e", std::span<const uint8_t>());
       },
       "{\"b\":\"-_8A\",\"e\":\"\"}"},
      {"any value", [](ObjectWriter& w) { w.value("v", Object{{"z", 1}, {"a", nullptr}}); },
       "{\"v\":{\"z\":1,\"a\":null}}"},
      {"members in written order, not sorted",
       [](ObjectWriter& w) { w.text("z", "1").number("a", 2u).text("m", "3"); },
       "{\"z\":\"1\",\"a\":2,\"m\":\"3\"}"},
  };
  for (const WriterCase& c : cases) {
    ObjectWriter w;
    c.build(w);
    EXPECT_EQ(w.write(), c.text) << c.name;
  }
}

TEST(JsonRecordWriter, FinishGivesTheObjectAndEmptiesTheWriter) {
  ObjectWriter w;
  w.text("z", "1").text_or_null("a", kNoText);
  // finish() takes the members out, and the writer can go on as an empty one, which the last check
  // shows.
  const Object o = w.finish();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.members()[0].first, "z");
  // Read by position, as the order of writing is part of the result: "z" stays ahead of "a".
  EXPECT_EQ(o.members()[1].first, "a");
  EXPECT_TRUE(o.members()[1].second.is_null());
  EXPECT_EQ(w.write(), "{}");
}

TEST(JsonRecordWriter, MemberValuesStandAlone) {
  EXPECT_EQ(text_or_null(std::string("x")), Value("x"));
  EXPECT_TRUE(text_or_null(kNoText).is_null());
  // The kind follows the optional's type and value: a negative integer is I64, a uint64_t is U64,
  // and a double stays F64 even for the whole number 2, so it would be written "2.0".
  EXPECT_EQ(number_or_null(std::optional<int64_t>(-2)).type(), Type::I64);
  EXPECT_EQ(number_or_null(std::optional<uint64_t>(2)).type(), Type::U64);
  EXPECT_EQ(number_or_null(std::optional<double>(2)).type(), Type::F64);
  EXPECT_TRUE(number_or_null(kNoNumber).is_null());
  EXPECT_EQ(write(text_list(kTexts)), "[\"a\",\"b\\\"c\"]");
  EXPECT_EQ(base64url(kBytes), Value("-_8A"));
}

}  // namespace
}  // namespace kibo::json::record

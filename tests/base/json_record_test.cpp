// The one strict record reader and its typed reads: what each refusal says and where.
#include "base/json_record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kibo::json::record {
namespace {

// The position of a key here is its index everywhere else: in the flags below, in the array form
// of a record, and in the switch of each field reader. A key added or moved in one place has to be
// added or moved in all of them.
constexpr std::string_view kKeys[] = {"id", "count", "note"};
constexpr bool kRequired[] = {true, true, false};

// The initial values matter, since a member the input leaves out is not touched by the reader.
struct Pair {
  std::string id;
  uint32_t count = 0;
  std::optional<std::string> note;
};

// Reads a whole text with the shape; the error as ParseError::to_string() gives it.
std::string read(std::string_view text, const RecordShape& shape, Pair& out) {
  // Runs the record reader and then finish(), which refuses anything left after the record. The
  // record's own error comes first, and an empty text means both steps passed.
  Cursor c(text);
  auto r = read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    // The callback learns the member by its index, whether it was found by key or by place in an
    // array. Unknown keys do not get here: the row with "x":[1] is read, though the default branch
    // would refuse an array.
    switch (i) {
      case 0: return read_string(cc, out.id);
      case 1: return read_u32(cc, out.count);
      default: return read_opt_string(cc, out.note);
    }
  });
  if (!r) return r.error().to_string();
  auto f = c.finish();
  return f ? "" : f.error().to_string();
}

TEST(JsonRecord, ShapesDecideWhatIsRefused) {
  // `open` skips unknown keys and takes the array form. `closed` sets the fourth field, which
  // refuses unknown keys. `objects` sets the fifth, which refuses arrays, and its empty flag list
  // makes each key required.
  const RecordShape open{"Pair", kKeys, kRequired};
  const RecordShape closed{"Pair", kKeys, kRequired, true};
  const RecordShape objects{"Pair", kKeys, {}, false, true};  // every key required
  // `note` may be left out of an object but not off the end of an array.
  constexpr bool kAllInArray[] = {true, true, true};
  // The sixth field gives the array form its own required flags. ["a",2] is read with `open`,
  // where only the first two are needed, but is refused here as length 2.
  const RecordShape whole_arrays{"Pair", kKeys, kRequired, false, false, kAllInArray};
  struct Case {
    std::string_view text;
    const RecordShape* shape;
    std::string_view error;  // empty: read
  };
  // The column is the place reading had reached when the fault was known. An unknown or repeated
  // key is refused at its closing quote, before its value; a missing field only at the closing
  // brace. An array or map of the wrong kind is first read to its end, so {"k":1} starting at
  // column 19 is refused at column 25. 4294967296 is one more than a u32 holds and a bad value,
  // while 1.0 is a bad type although it is whole.
  const Case cases[] = {
      {R"({"count":2,"id":"a","x":[1]})", &open, ""},
      {R"(["a",2])", &open, ""},
      {R"({"id":"a","count":2})", &whole_arrays, ""},
      {R"(["a",2,null])", &whole_arrays, ""},
      {R"(["a",2])", &whole_arrays,
       "invalid length 2, expected struct Pair with 3 elements at line 1 column 7"},
      {R"(["a",2,null])", &objects,
       "invalid type: sequence, expected struct Pair at line 1 column 12"},
      {R"(["a"])", &open,
       "invalid length 1, expected struct Pair with 3 elements at line 1 column 5"},
      {R"(["a",2,null,4])", &open,
       "invalid length 4, expected fewer elements in array at line 1 column 14"},
      {R"({"id":"a","count":2,"x":1})", &closed,
       "unknown field `x`, expected one of `id`, `count`, `note` at line 1 column 23"},
      {R"({"id":"a","id":"b","count":2})", &open, "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","count":2})", &objects, "missing field `note` at line 1 column 20"},
      {R"({"id":"a"})", &open, "missing field `count` at line 1 column 10"},
      {R"("a")", &open, "invalid type: string \"a\", expected struct Pair at line 1 column 3"},
      {R"({"id":"a","count":1.0})", &open,
       "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {R"({"id":"a","count":1e20})", &open,
       "invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 22"},
      {R"({"id":"a","count":-1})", &open,
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"a","count":4294967296})", &open,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":"x","count":1,"note":null})", &open, ""},
      {R"({"id":"a","count":{"k":1}})", &open,
       "invalid type: map, expected u32 at line 1 column 25"},
      {R"({"id":"\u0007","count":1,"note":5})", &open,
       "invalid type: integer `5`, expected a string at line 1 column 33"},
      {R"({"id":true})", &open,
       "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"id":"ok","count":"\u0007\u0085"})", &open,
       "invalid type: string \"\\u{7}\\u{85}\", expected u32 at line 1 column 33"},
  };
  for (const Case& c : cases) {
    // A new Pair for each row, so nothing read by one row can stand in for a member missing in the
    // next.
    Pair p;
    EXPECT_EQ(read(c.text, *c.shape, p), c.error) << c.text;
  }
}

TEST(JsonRecord, OptionalRecordsAndVariants) {
  const RecordShape shape{"Pair", kKeys, kRequired};
  // One cursor walks this array through the whole test, so the blocks below depend on their order:
  // a null, a record, a known name, an unknown name. Each element is asked for with
  // has_next_element() before it is read.
  Cursor c(R"([null,{"id":"a","count":1},"b","c"])");
  ASSERT_TRUE(c.begin_array().ok());
  Pair p;
  auto field = [&](Cursor& cc, size_t i) -> ReadStatus {
    return i == 0 ? read_string(cc, p.id) : i == 1 ? read_u32(cc, p.count) : ReadStatus{};
  };
  // Starts as true so that the null element has to clear it; a reader that left the flag alone
  // would fail the next check.
  bool present = true;
  ASSERT_TRUE(*c.has_next_element());
  ASSERT_TRUE(read_opt_record(c, shape, present, field).ok());
  EXPECT_FALSE(present);
  ASSERT_TRUE(*c.has_next_element());
  ASSERT_TRUE(read_opt_record(c, shape, present, field).ok());
  EXPECT_TRUE(present);
  EXPECT_EQ(p.id, "a");
  EXPECT_EQ(p.count, 1u);

  constexpr std::string_view kNames[] = {"a", "b"};
  // 9 is no index into kNames, so a reader that set nothing could not pass for one that found "b".
  size_t index = 9;
  ASSERT_TRUE(*c.has_next_element());
  ASSERT_TRUE(read_variant(c, kNames, index).ok());
  EXPECT_EQ(index, 1u);
  ASSERT_TRUE(*c.has_next_element());
  auto unknown = read_variant(c, kNames, index);
  ASSERT_FALSE(unknown.ok());
  // Two names are joined with "or"; with three or more the text becomes "expected one of", as the
  // tests with three names show.
  EXPECT_EQ(unknown.error().message, "unknown variant `c`, expected `a` or `b`");
}

TEST(JsonRecord, VariantsThatCarryAValue) {
  constexpr std::string_view kNames[] = {"Count", "Name"};
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: read
  };
  // A variant with a value is an object with exactly one key, the variant's name. The bare name
  // "Count" is known but lacks its value, so it gets another error than the unknown "Other". A
  // second key is noticed only after the first value was read: in {"Count":1,"Name":"x"} at column
  // 17, the end of "Name".
  const Case cases[] = {
      {R"({"Count":7})", ""},
      {R"({"Name":"x"})", ""},
      {R"("Count")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"("Other")",
       "unknown variant `Other`, expected `Count` or `Name` at line 1 column 7"},
      {R"({"Other":1})", "unknown variant `Other`, expected `Count` or `Name` at line 1 column 8"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"Count":1,"Name":"x"})",
       "invalid value: map, expected map with a single key at line 1 column 17"},
      {R"({"Count":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 12"},
      {"[1]", "invalid type: sequence, expected string or map at line 1 column 3"},
      {"null", "invalid type: null, expected string or map at line 1 column 4"},
  };
  for (const Case& k : cases) {
    Cursor c(k.text);
    uint32_t count = 0;
    std::string name;
    size_t seen = 9;
    // The callback gets the index of the name and must read exactly the value that follows. `seen`
    // records that index so the test can check it.
    auto r = read_newtype_variant(c, kNames, [&](Cursor& cc, size_t i) -> ReadStatus {
      seen = i;
      return i == 0 ? read_u32(cc, count) : read_string(cc, name);
    });
    if (k.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(r.ok()) << k.text << ": " << r.error().to_string();
      EXPECT_TRUE(c.finish().ok()) << k.text;
      EXPECT_EQ(seen, k.text.find("Count") != std::string_view::npos ? 0u : 1u) << k.text;
    } else {
      ASSERT_FALSE(r.ok()) << k.text;
      EXPECT_EQ(r.error().to_string(), k.error) << k.text;
    }
  }
}

TEST(JsonRecord, UnitVariantsAsNamesOrSingleKeyObjects) {
  constexpr std::string_view kNames[] = {"a", "b", "rest"};
  const struct {
    std::string_view text;
    // The index to give for a name that is not in the list. Without it an unknown name is refused;
    // with 2, "c" is read as "rest". It forgives the name only: an empty object, a second key or a
    // value other than null is still refused.
    std::optional<size_t> other;
    std::string_view result;  // the index read, or the error
  } rows[] = {
      {R"("b")", std::nullopt, "1"},
      {R"({"b": null})", std::nullopt, "1"},
      {R"("c")", std::nullopt,
       "unknown variant `c`, expected one of `a`, `b`, `rest` at line 1 column 3"},
      {R"({"c":null})", std::nullopt,
       "unknown variant `c`, expected one of `a`, `b`, `rest` at line 1 column 10"},
      {R"("c")", 2, "2"},
      {R"({"c":null})", 2, "2"},
      {R"({})", 2, "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"a":null,"x":1})", 2,
       "invalid value: map, expected map with a single key at line 1 column 13"},
      {R"({"a":"b"})", 2, "invalid type: string \"b\", expected unit at line 1 column 8"},
      {R"(null)", 2, "invalid type: null, expected string or map at line 1 column 4"},
      {R"([1])", 2, "invalid type: sequence, expected string or map at line 1 column 3"},
  };
  for (const auto& r : rows) {
    Cursor c(r.text);
    size_t index = 9;
    auto got = read_unit_variant(c, kNames, index, r.other);
    EXPECT_EQ(got ? std::to_string(index) : got.error().to_string(), r.result) << r.text;
  }
}

TEST(JsonRecord, WholeRecordsFromATextOrAValue) {
  const RecordShape shape{"Pair", kKeys, kRequired};
  // Takes the record from outside: read_whole_as() makes the Pair with its defaults and hands it
  // over to be filled.
  auto reader = [&](Cursor& c, Pair& p) {
    return read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
      switch (i) {
        case 0: return read_string(cc, p.id);
        case 1: return read_u32(cc, p.count);
        default: return read_opt_string(cc, p.note);
      }
    });
  };
  // Defaults of the record stay where members are missing, in the array form too.
  auto text = read_whole_as<Pair>(JsonInput(R"(["a", 7])"), reader);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->count, 7u);
  EXPECT_FALSE(text->note.has_value());
  const Value v = *parse(R"({"count": 2.0, "id": "a"})");
  // A Value has no text behind it, so its error carries no line and column. The same fault read
  // from text does.
  EXPECT_EQ(read_whole_as<Pair>(JsonInput(v), reader).error(),
            "invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(read_whole_as<Pair>(JsonInput(R"({"count": 2.0, "id": "a"})"), reader).error(),
            "invalid type: floating point `2.0`, expected u32 at line 1 column 13");
  // Unknown keys may repeat in a text; a named one may not.
  EXPECT_TRUE(read_whole_as<Pair>(JsonInput(R"({"x":1,"id":"a","x":2,"count":1})"), reader).ok());
  // The record ends at column 20; the stray 1 stands at 22.
  EXPECT_EQ(read_whole_as<Pair>(JsonInput(R"({"id":"a","count":1} 1)"), reader).error(),
            "trailing characters at line 1 column 22");

  // Sorting reaches objects inside arrays and leaves the array's own order alone, while
  // KeyOrder::Declared keeps the keys as they were read.
  EXPECT_EQ(write(ordered(*parse(R"({"b":[{"d":1,"c":2}],"a":0})"), KeyOrder::Sorted)),
            R"({"a":0,"b":[{"c":2,"d":1}]})");
  EXPECT_EQ(write(ordered(*parse(R"([{"d":1,"c":2}])"), KeyOrder::Sorted)), R"([{"c":2,"d":1}])");
  EXPECT_EQ(write(ordered(*parse(R"({"b":1,"a":0})"), KeyOrder::Declared)), R"({"b":1,"a":0})");
}

TEST(JsonRecord, SignedIntegersInRange) {
  const struct {
    std::string_view text;
    std::string_view result;
  } rows[] = {
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-1.5", "invalid type: floating point `-1.5`, expected i64 at line 1 column 4"},
      {"\"6\"", "invalid type: string \"6\", expected i64 at line 1 column 3"},
  };
  for (const auto& r : rows) {
    Cursor c(r.text);
    int64_t n = 0;
    auto got = read_i64(c, n);
    EXPECT_EQ(got ? std::to_string(n) : got.error().to_string(), r.result) << r.text;
  }
}

TEST(JsonRecord, BytesAsUnpaddedUrlSafeBase64) {
  const struct {
    std::string_view text;
    std::string_view result;  // the bytes in hex, or the refusal
  } rows[] = {
      {R"("AQID")", "010203"},
      {R"("_-8")", "ffef"},
      {R"("")", ""},
      {R"("AQ==")", "REFUSED"},
      {R"("A")", "REFUSED"},
      {R"("AR")", "REFUSED"},  // spare bits set
      {"1", "invalid type: integer `1`, expected a string at line 1 column 1"},
  };
  for (const auto& r : rows) {
    Cursor c(r.text);
    std::vector<uint8_t> bytes;
    auto got = read_base64url(c, bytes);
    std::string hex;
    for (uint8_t b : bytes) hex += fmt::format("{:02x}", b);
    if (got) {
      EXPECT_EQ(hex, r.result) << r.text;
    } else if (r.result == "REFUSED") {
      // For a bad encoding only the presence of a message is checked. The row with a number never
      // gets as far as decoding and has its exact text compared below.
      EXPECT_FALSE(got.error().message.empty()) << r.text;
    } else {
      EXPECT_EQ(got.error().to_string(), r.result) << r.text;
    }
    if (r.result == "REFUSED") {
      EXPECT_FALSE(got.ok()) << r.text;
    }
  }
}

TEST(JsonRecord, StringMapsKeepTheLastOrRefuseARepeatedName) {
  const std::string_view text = R"({"a":"1","b":"2","a":"3"})";
  {
    Cursor c(text, ParseOptions{.duplicate_keys = DuplicateKeys::LastWins});
    std::map<std::string, std::string> m;
    ASSERT_TRUE(read_string_map(c, m).ok());
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  }
  {
    Cursor c(text, ParseOptions{.duplicate_keys = DuplicateKeys::LastWins});
    std::map<std::string, std::string> m;
    // The third argument overrides the cursor's LastWins for this map. The refusal stands at
    // column 24, the end of the repeated name's value, and not at the name as it does in a record.
    auto r = read_string_map(c, m, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "duplicate field `a` at line 1 column 24");
  }
  Cursor c(R"({"a":1})");
  std::map<std::string, std::string> m;
  auto r = read_string_map(c, m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid type: integer `1`, expected a string");
}

TEST(JsonRecord, InvalidTypeTextIsBuiltOnceForEveryKind) {
  // The kinds are named in the reader's own words: an array is a "sequence", and a text is quoted
  // with its quotes and line breaks escaped, so the message stays on one line.
  EXPECT_EQ(invalid_type(Value(nullptr), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(invalid_type(Value(Array{}), "struct X"), "invalid type: sequence, expected struct X");
  EXPECT_EQ(invalid_type(Value("q\"\n"), "u8"), "invalid type: string \"q\\\"\\n\", expected u8");
  EXPECT_EQ(invalid_value(Value(int64_t{-3}), "u64"), "invalid value: integer `-3`, expected u64");
}

}  // namespace
}  // namespace kibo::json::record

/*
 * Takes JSON from text to value and back: parse() with the exact text and place of its refusals,
 * access and equality of Value, write() in its several styles, and Cursor, which reads a text
 * piece by piece. Table tests compare fixed inputs with fixed results. The differential test makes
 * documents from fixed seeds, damages a part of them, lets Node parse them all through files in a
 * temporary folder, and compares acceptance, values and digits before it sends each accepted value
 * through the writers and back. The helpers ahead of it serve that test alone; the tests share
 * only constants and functions, so their order is free.
 */
#include "base/json.h"
#include "base/utf8.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace kibo::json {
namespace {

// ---------------------------------------------------------------- refusals

struct Refusal {
  std::string text;
  std::string error;  // ParseError::to_string()
};

// nested(2) is "[[]]". The tests use it at 127 levels, the deepest that is read, and at 128.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonParse, RefusalsCarryMessageAndPlace) {
  const std::vector<Refusal> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"{\n  \"id\": 1,\n  \"id\": 2\n}", "duplicate field `id` at line 3 column 6"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[\n  1,\n  2,\n]", "trailing comma at line 4 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc3(\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.8e308]", "number out of range at line 1 column 9"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte-order mark
  };
  for (const Refusal& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << "accepted: " << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << "input: " << c.text;
    // The JSON-RPC reader reads a message again only for a number no double holds.
    EXPECT_EQ(r.error().kind == ParseErrorKind::NumberOutOfRange,
              c.error.starts_with("number out of range"))
        << "input: " << c.text;
  }
}

TEST(JsonParse, DepthLimitReadsLevel127AndCountsFromTheOptions) {
  EXPECT_TRUE(parse(nested(127)).ok());
  std::string objects;
  // Objects count towards the depth just as arrays do; the innermost 1 adds no level.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse(objects).ok());
  ParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parse("[[1]]", shallow).ok());
  auto r = parse("[{\"x\":[]}]", shallow);
  ASSERT_FALSE(r.ok());
  // Counted by hand: "[" is level 1, "{" is level 2, and the inner "[" at column 7 would be the
  // third. It is refused on opening, although it is empty.
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 7");
}

TEST(JsonParse, DuplicateKeysLastWinsReplacesInPlace) {
  ParseOptions o;
  o.duplicate_keys = DuplicateKeys::LastWins;
  auto r = parse(R"({"a":1,"b":2,"a":{"c":3}})", o);
  ASSERT_TRUE(r.ok());
  const Object& obj = r->as_object();
  ASSERT_EQ(obj.size(), 2u);
  // The later value takes the place of the first one, so "a" still comes before "b".
  EXPECT_EQ(obj.members()[0].first, "a");
  EXPECT_EQ(obj.members()[0].second, Value(Object{{"c", 3}}));
  // Large objects take the hashed path for duplicate detection.
  std::string big = "{";
  // Makes the keys k0 to k99; the k42 added after them is the one repetition. With LastWins the
  // size therefore stays at 100.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k42\":true}";
  auto refused = parse(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "duplicate field `k42`");
  auto kept = parse(big, o);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->as_object().size(), 100u);
  EXPECT_EQ(*kept->find("k42"), Value(true));
}

TEST(JsonParse, NumberKinds) {
  struct Case {
    std::string text;
    Type type;
    std::string written;  // Shortest style
  };
  // Integers that fit are U64, or I64 when negative; one step beyond either range they turn into
  // F64 but are written with all their digits. "-0" has to be F64, as no integer kind holds a
  // negative zero. 1e-400 is too small for a double and becomes zero with its sign kept, whereas
  // the equally extreme 1e400 is refused.
  const std::vector<Case> cases = {
      {"0", Type::U64, "0"},
      {"-0", Type::F64, "-0.0"},
      {"18446744073709551615", Type::U64, "18446744073709551615"},
      {"18446744073709551616", Type::F64, "18446744073709551616"},
      {"-9223372036854775808", Type::I64, "-9223372036854775808"},
      {"-9223372036854775809", Type::F64, "-9223372036854775809"},
      {"-1", Type::I64, "-1"},
      {"1.0", Type::F64, "1.0"},
      {"1e2", Type::F64, "100.0"},
      {"-0.0", Type::F64, "-0.0"},
      {"2.5E-3", Type::F64, "0.0025"},
      {"1e-400", Type::F64, "0.0"},
      {"-1e-400", Type::F64, "-0.0"},
      {"0.1", Type::F64, "0.1"},
      {"123456789012345678901234567890", Type::F64, "123456789012345678901234567890"},
      {"2.2250738585072011e-308", Type::F64, "2.225073858507201e-308"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->type(), c.type) << c.text;
    EXPECT_EQ(write(*r), c.written) << c.text;
  }
}

// Mended: an integer beyond 64 bits was written back as the nearest double (an owner's number
// in a file the program edits, a JSON-RPC id), changing what it did not need to compute with.
TEST(JsonParse, IntegersBeyond64BitsKeepTheirText) {
  const std::string doc =
      R"({"big":123456789012345678901234567890,"neg":-98765432109876543210,"list":[18446744073709551616,1.5,-0,7]})";
  auto v = parse(doc);
  ASSERT_TRUE(v.ok());
  const Value& big = *v->find("big");
  // number_text() is null for numbers that a 64-bit integer or a float literal describes, so it
  // must be tested before it is dereferenced.
  ASSERT_NE(big.number_text(), nullptr);
  EXPECT_EQ(*big.number_text(), "123456789012345678901234567890");
  EXPECT_EQ(*big.get_f64(), 1.2345678901234568e29) << "computes as the nearest double";
  EXPECT_FALSE(big.get_u64().has_value());
  EXPECT_FALSE(big.is_integer());
  EXPECT_EQ(v->find("list")->as_array()[1].number_text(), nullptr) << "only integers beyond 64 bits";
  EXPECT_EQ(v->find("list")->as_array()[2].number_text(), nullptr);
  // The kept text takes no part in ==: both are F64 with the same double inside.
  EXPECT_EQ(Value(1.2345678901234568e29), big) << "equal by value";

  // The last six characters of the document are "-0,7]}". Only they differ in the output, because
  // -0 is an ordinary double and is written "-0.0"; the long integers come back digit for digit.
  EXPECT_EQ(write(*v), doc.substr(0, doc.size() - 6) + "-0.0,7]}");
  Value copy = big;
  // The kept text has to follow the value through a copy and then a move, and the copy must not
  // depend on `big`.
  Value moved = std::move(copy);
  EXPECT_EQ(write(moved), "123456789012345678901234567890");
  WriteOptions sorted_pretty;
  sorted_pretty.pretty = true;
  sorted_pretty.indent = 2;
  sorted_pretty.sort_keys = true;
  EXPECT_NE(write(*v, sorted_pretty).find("\"neg\": -98765432109876543210"), std::string::npos);
  moved = Value("replaced");  // the kept text is released with its value
  EXPECT_EQ(moved.number_text(), nullptr);

  Cursor c("[123456789012345678901234567890]");
  ASSERT_TRUE(c.begin_array().ok());
  ASSERT_TRUE(*c.has_next_element());
  // The cursor builds its numbers by the same rule, so a typed reader does not lose the digits
  // either.
  auto n = c.read_number();
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->integer_literal);
  EXPECT_EQ(write(n->value), "123456789012345678901234567890");
}

TEST(JsonParse, StringsDecodeEscapesAndSurrogatePairs) {
  // The same characters as escapes, as a pair in capital hex digits and as raw UTF-8, which all
  // have to end in the same bytes.
  auto r = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "\uD83D\uDE00", "é中😀"])");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const Array& a = r->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(a[2].as_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(a[3].as_string(), a[1].as_string());
  auto nul = parse(R"("a\u0000b")");
  ASSERT_TRUE(nul.ok());
  // The length is given because the text contains a NUL, where a plain literal would end.
  EXPECT_EQ(nul->as_string(), std::string("a\0b", 3));
}

// ---------------------------------------------------------------- Value

TEST(JsonValue, KindsAndEquality) {
  // The stored kind depends on the value and not on the C++ type: a signed 5 is U64 just like 5u,
  // and only negative integers are I64.
  EXPECT_EQ(Value(5).type(), Type::U64);
  EXPECT_EQ(Value(-5).type(), Type::I64);
  EXPECT_EQ(Value(5u).type(), Type::U64);
  EXPECT_EQ(Value(5.0).type(), Type::F64);
  EXPECT_EQ(Value(1), Value(1ull));
  // The kind is part of equality, so 1.0 and 1 differ although get_f64() would give the same for
  // both.
  EXPECT_NE(Value(1.0), Value(1));
  EXPECT_EQ(Value(-3).get_u64(), std::nullopt);
  // 2^63 is one more than an int64_t holds. The getters answer with nothing instead of wrapping
  // around.
  EXPECT_EQ(Value(uint64_t{1} << 63).get_i64(), std::nullopt);
  EXPECT_EQ(Value(-3).get_i64(), -3);
  EXPECT_EQ(Value(7).get_f64(), 7.0);
  EXPECT_EQ(Value("x").get_f64(), std::nullopt);
  EXPECT_EQ(Value("x").get_string()->size(), 1u);
  EXPECT_EQ(Value(1).get_string(), nullptr);

  // Order matters for objects.
  EXPECT_NE(Value(Object{{"a", 1}, {"b", 2}}), Value(Object{{"b", 2}, {"a", 1}}));
  // Building from a list goes by key as set() does, so a repeated "a" leaves one member. Setting
  // "a" again later changes its value and not its place.
  Object o{{"a", 1}, {"a", 2}};
  EXPECT_EQ(o.size(), 1u);
  o.set("b", "x");
  o.set("a", nullptr);
  EXPECT_EQ(write(Value(o)), R"({"a":null,"b":"x"})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(write(Value(o)), R"({"b":"x"})");
}

TEST(JsonValue, OrderFreeEqualityMatchesMembersByKey) {
  struct Row {
    std::string a, b;
    bool equal;
  };
  // Objects at any depth are matched by key, while arrays go by position and numbers by kind. The
  // rows of different size make sure that a member found on one side only is noticed.
  const Row rows[] = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"x":[{"k":1,"j":{"q":null,"p":true}}],"y":"s"})",
       R"({"y":"s","x":[{"j":{"p":true,"q":null},"k":1}]})", true},
      {"{}", "{}", true},
      {R"({"a":1,"b":2})", R"({"a":1})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {R"({"a":1,"b":2})", R"({"b":1,"a":2})", false},
      {R"({"a":{"x":1}})", R"({"a":{"x":"1"}})", false},
      {"[1,2]", "[2,1]", false},  // arrays keep their order
      {R"({"n":1})", R"({"n":1.0})", false},  // number kinds stay apart, as in ==
      {R"({"n":-1})", R"({"n":-1})", true},
      {R"("a")", R"("a")", true},
      {"null", "{}", false},
  };
  for (const Row& row : rows) {
    auto a = parse(row.a);
    auto b = parse(row.b);
    ASSERT_TRUE(a.ok() && b.ok()) << row.a << " " << row.b;
    EXPECT_EQ(equal_unordered(*a, *b), row.equal) << row.a << " vs " << row.b;
    // Asked in both directions, since a search that only looks up the left side's keys would miss
    // a member that exists on the right alone.
    EXPECT_EQ(equal_unordered(*b, *a), row.equal) << row.b << " vs " << row.a;
  }
  // Objects built in code may hold a key twice; the members are matched as a whole.
  Object twice;
  // push_back() does not look for the key. Both objects then have two members, and each "k" of the
  // first can be found in the second, so equal sizes and a plain lookup would wrongly call them
  // equal.
  twice.push_back("k", 1);
  twice.push_back("k", 1);
  Object pair;
  pair.push_back("k", 1);
  pair.push_back("j", 1);
  EXPECT_FALSE(equal_unordered(Value(twice), Value(pair)));
  EXPECT_FALSE(equal_unordered(Value(pair), Value(twice)));
}

TEST(JsonValue, MoveFromOwnChild) {
  Value v(Array{Value(Array{1, 2}), 3});
  // The source lives inside the target. The assignment has to take it out before it frees the old
  // content, or it would read freed memory; the copy from a child below runs the same risk.
  v = std::move(v.as_array()[0]);
  EXPECT_EQ(write(v), "[1,2]");
  Value w(Object{{"inner", Object{{"x", "y"}}}});
  w = *w.find("inner");  // copy from own child
  EXPECT_EQ(write(w), R"({"x":"y"})");
}

// ---------------------------------------------------------------- writing

// The one float form of records and digest texts: plain for decimal exponents -5..15 with
// ".0" on whole values, else the exponent without a plus sign.
TEST(JsonWrite, FloatForm) {
  struct Case {
    double d;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Pairs of rows stand at the turning points: 1e-5 is still plain and 1e-6 is not, 1e15 is plain
  // and 1e16 is not. Rounding must not shift them: 9.99e-6 keeps its exponent and
  // 9.999999999999998e15 stays plain. NaN and the infinities have no JSON form and become null.
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {123.0, "123.0"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-6, "1.5e-6"},
      {9.99e-6, "9.99e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {2e-6, "2e-6"},
      {1e15, "1000000000000000.0"},
      {9.999999999999998e15, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1.5e20, "1.5e20"},
      {1e21, "1e21"},
      {1234.5678, "1234.5678"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-2.5e100, "-2.5e100"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_double(out, c.d);
    EXPECT_EQ(out, c.text);
    // Checks the way through a Value too, so that write() and write_double() cannot drift apart.
    EXPECT_EQ(write(Value(Array{c.d})), "[" + c.text + "]");
  }
}

TEST(JsonWrite, StringEscapes) {
  // Beyond quotes, backslashes and bytes below 0x20 nothing is escaped: 0x7f, "/", U+2028 and the
  // other non-ASCII characters go out raw. The long row holds its single escape back until after
  // many plain bytes, and the NUL row passes its length by hand.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tab\there", R"("tab\there")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"a/b", R"("a/b")"},
      {"é中😀\u2028", "\"é中😀\u2028\""},
      {std::string("nul\0!", 5), R"("nul\u0000!")"},
      {"a long run of plain text without anything to escape, then \"", R"("a long run of plain text without anything to escape, then \"")"},
      {"", R"("")"},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    write_string(s, in);
    EXPECT_EQ(s, out);
    auto back = parse(s);
    ASSERT_TRUE(back.ok()) << s;
    // Read back as well, so a wrong entry in the table above could not pass merely because it
    // matches the writer.
    EXPECT_EQ(back->as_string(), in);
  }
}

TEST(JsonWrite, PrettyAndSortedKeys) {
  auto v = parse(R"({"z":1,"a":[{"y":true,"b":null},[],{}],"m":{"k2":"v","k1":-2.5}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write(*v), R"({"z":1,"a":[{"y":true,"b":null},[],{}],"m":{"k2":"v","k1":-2.5}})");
  WriteOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(write(*v, sorted), R"({"a":[{"b":null,"y":true},[],{}],"m":{"k1":-2.5,"k2":"v"},"z":1})");
  // pretty() sorts the keys and indents by two spaces. Empty arrays and objects stay on one line.
  EXPECT_EQ(pretty(*v),
            "{\n"
            "  \"a\": [\n"
            "    {\n"
            "      \"b\": null,\n"
            "      \"y\": true\n"
            "    },\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"m\": {\n"
            "    \"k1\": -2.5,\n"
            "    \"k2\": \"v\"\n"
            "  },\n"
            "  \"z\": 1\n"
            "}");
  WriteOptions four;
  four.pretty = true;
  four.indent = 4;
  EXPECT_EQ(write(Value(Array{1, Object{{"b", 2}}}), four), "[\n    1,\n    {\n        \"b\": 2\n    }\n]");
  EXPECT_EQ(pretty(Value(Array{})), "[]");
  EXPECT_EQ(pretty(Value(Object{})), "{}");

  // Byte order, not code-point or locale order: capitals first, non-ASCII last, prefix first.
  Object keys{{"é", 1}, {"b", 2}, {"B", 3}, {"ab", 4}, {"a", 5}};
  EXPECT_EQ(write(Value(keys), sorted), R"({"B":3,"a":5,"ab":4,"b":2,"é":1})");
  // Reorders the object itself, unlike the sort_keys option, which leaves the value alone and
  // affects the output only. Both must give the same order.
  keys.sort_keys_recursive();
  EXPECT_EQ(write(Value(keys)), R"({"B":3,"a":5,"ab":4,"b":2,"é":1})");
  Object deep{{"x", Array{Object{{"d", 1}, {"c", 2}}}}};
  // Goes through arrays as well: the object to be sorted here sits inside one.
  deep.sort_keys_recursive();
  EXPECT_EQ(write(Value(deep)), R"({"x":[{"c":2,"d":1}]})");
}

// ---------------------------------------------------------------- Cursor

struct Sample {
  std::string name;
  uint32_t count = 0;
  std::optional<std::string> note;
};

// A record reader in the shape the records use: named members, unknown ones skipped,
// duplicates and missing required members refused at the place reading stopped.
Result<Sample, ParseError> read_sample(std::string_view text) {
  // The order of calls every such reader follows: begin_object(), then next_key() until it says
  // false, with exactly one read or skip of a value after each key, and finish() at the end. Each
  // step can fail, and the first error is handed up as it is.
  Cursor c(text);
  Sample s;
  // Flags, because the values cannot tell: a count of 0 or an empty name may well have been in the
  // text, and a note given as null leaves `note` as empty as an absent one.
  bool has_name = false, has_count = false, has_note = false;
  if (auto r = c.begin_object(); !r) return Err{r.error()};
  std::string key;
  for (;;) {
    auto more = c.next_key(key);
    if (!more) return Err{more.error()};
    if (!*more) break;
    // Called before the value is read, so a repeated key is reported at its own closing quote:
    // column 18 in {"count":1,"count":2}. It looks at `key` by reference and has to run before the
    // next key overwrites it.
    auto seen = [&](bool& flag) -> std::optional<ParseError> {
      if (flag) return c.error("duplicate field `" + key + "`");
      flag = true;
      return std::nullopt;
    };
    if (key == "name") {
      if (auto e = seen(has_name)) return Err{*e};
      auto v = c.read_string();
      if (!v) return Err{v.error()};
      s.name = *v;
    } else if (key == "count") {
      if (auto e = seen(has_count)) return Err{*e};
      auto n = c.read_number();
      if (!n) return Err{n.error()};
      auto u = n->value.get_u64();
      // Asked before `u` is looked at. get_u64() gives nothing for 1.5 and for -1 alike, and only
      // the literal tells that the first is a wrong type and the second a wrong value.
      if (!n->integer_literal) {
        return Err{c.error(invalid_type(n->value, "u32"))};
      }
      if (!u || *u > UINT32_MAX) {
        return Err{c.error(invalid_value(n->value, "u32"))};
      }
      s.count = static_cast<uint32_t>(*u);
    } else if (key == "note") {
      if (auto e = seen(has_note)) return Err{*e};
      if (c.at_null()) {
        // The null has to be consumed, or the cursor would still stand on it when the next key is
        // asked for.
        if (auto r = c.read_null(); !r) return Err{r.error()};
      } else {
        auto v = c.read_string();
        if (!v) return Err{v.error()};
        s.note = *v;
      }
    } else {
      // Skipping still checks the value: "extra":[1,] is refused for its trailing comma although
      // nobody wants the content.
      if (auto r = c.skip_value(); !r) return Err{r.error()};
    }
  }
  // Only now is it certain that the member is missing, so the error stands at the closing brace.
  if (!has_name) return Err{c.error("missing field `name`")};
  if (!has_count) return Err{c.error("missing field `count`")};
  if (auto r = c.finish(); !r) return Err{r.error()};
  return s;
}

TEST(JsonCursor, TypedRecordReading) {
  auto ok = read_sample(R"( {"name":"a","extra":{"x":[1,{"y":null}]},"count":7,"note":null} )");
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->name, "a");
  EXPECT_EQ(ok->count, 7u);
  EXPECT_FALSE(ok->note.has_value());

  // An array where an object is expected is refused unread, at column 0, while the string "a" is
  // read first and refused at column 3. In the last row the object is level 1, so the 127th
  // bracket opens level 128: 30 characters stand before the brackets, hence column 157.
  const std::vector<Refusal> cases = {
      {R"({"name":"a","note":"z"})", "missing field `count` at line 1 column 23"},
      {"{\n  \"name\": \"a\"\n}", "missing field `count` at line 3 column 1"},
      {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":"3"})", "invalid type: string \"3\", expected a number at line 1 column 23"},
      {R"({"name":"a","count":[3]})", "invalid type: sequence, expected a number at line 1 column 20"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"count":1,"count":2})", "duplicate field `count` at line 1 column 18"},
      {R"({"name":"a","count":1,"extra":[1,]})", "trailing comma at line 1 column 34"},
      {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"(["a",1])", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"("a")", "invalid type: string \"a\", expected a map at line 1 column 3"},
      {R"({"name":"a","count":1,"extra":)" + nested(127) + "}",
       "recursion limit exceeded at line 1 column 157"},
  };
  for (const Refusal& c : cases) {
    auto r = read_sample(c.text);
    ASSERT_FALSE(r.ok()) << "accepted: " << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << "input: " << c.text;
  }
}

TEST(JsonCursor, ArraysValuesAndStickyFailure) {
  Cursor c(R"([1, -2, 3.5, "x", true, null, {"k":[1]}])");
  ASSERT_TRUE(c.begin_array().ok());
  std::vector<Type> kinds;
  std::vector<Value> values;
  for (;;) {
    auto more = c.has_next_element();
    ASSERT_TRUE(more.ok()) << more.error().to_string();
    if (!*more) break;
    auto t = c.peek_type();
    ASSERT_TRUE(t.ok());
    kinds.push_back(*t);
    auto v = c.read_value();
    ASSERT_TRUE(v.ok());
    values.push_back(*v);
  }
  EXPECT_TRUE(c.finish().ok());
  // peek_type() looks ahead without reading and answers U64 for 1, -2 and 3.5 alike, so it tells
  // no more than that a number follows. The true kind is known after read_value(), as the two
  // checks below show.
  EXPECT_EQ(kinds, (std::vector<Type>{Type::U64, Type::U64, Type::U64, Type::String, Type::Bool,
                                      Type::Null, Type::Object}));
  EXPECT_EQ(values[1].type(), Type::I64);
  EXPECT_EQ(values[2].type(), Type::F64);
  EXPECT_EQ(write(values[6]), R"({"k":[1]})");

  Cursor n("[1e5, 7]");
  ASSERT_TRUE(n.begin_array().ok());
  ASSERT_TRUE(*n.has_next_element());
  auto f = n.read_number();
  ASSERT_TRUE(f.ok());
  // 1e5 is whole in value but not written as an integer; a reader of integer fields needs this
  // flag to refuse it.
  EXPECT_FALSE(f->integer_literal);
  EXPECT_EQ(f->value, Value(100000.0));
  ASSERT_TRUE(*n.has_next_element());
  auto i = n.read_number();
  ASSERT_TRUE(i.ok());
  EXPECT_TRUE(i->integer_literal);

  Cursor bad("[tru]");
  ASSERT_TRUE(bad.begin_array().ok());
  ASSERT_TRUE(*bad.has_next_element());
  auto b = bad.read_bool();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().to_string(), "expected ident at line 1 column 5");
  // After an error the cursor does not go on: each later call gives the first error with its first
  // place, so a caller that checks late still reports the real cause.
  auto again = bad.has_next_element();  // the failure sticks
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "expected ident at line 1 column 5");
}

// A number's literal is read by its grammar alone: beyond a double's range as well; a literal
// the grammar refuses gives the reader's own error.
TEST(JsonCursor, NumberTextsAreReadAsWritten) {
  struct Case {
    std::string text;
    std::string literal;  // empty: refused with `error`
    std::string error;
  };
  // The fifth row is a 1 with 400 zeros, an integer far beyond a double. The literals come back
  // with their sign, capital E and trailing zeros, since no conversion takes place.
  const std::vector<Case> cases = {
      {"[ -0 ]", "-0", ""},
      {"[1.50e+2]", "1.50e+2", ""},
      {"[1E+400]", "1E+400", ""},
      {"[-1e400]", "-1e400", ""},
      {"[1" + std::string(400, '0') + "]", "1" + std::string(400, '0'), ""},
      {"[01]", "", "invalid number at line 1 column 3"},
      {"[1.]", "", "invalid number at line 1 column 4"},
      {"[1e]", "", "invalid number at line 1 column 4"},
      {"[-]", "", "invalid number at line 1 column 3"},
      {"[\"1\"]", "", "invalid type: string \"1\", expected a number at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Cursor cursor(c.text);
    ASSERT_TRUE(cursor.begin_array().ok());
    ASSERT_TRUE(*cursor.has_next_element());
    auto literal = cursor.read_number_text();
    if (c.literal.empty()) {
      ASSERT_FALSE(literal.ok());
      EXPECT_EQ(literal.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(literal.ok()) << literal.error().to_string();
    EXPECT_EQ(*literal, c.literal);
    // The literal must have been consumed completely and nothing more: the array ends right behind
    // it, blanks aside.
    EXPECT_FALSE(*cursor.has_next_element());
    EXPECT_TRUE(cursor.finish().ok());
  }
  // What the value reader refuses, the literal reader reads.
  EXPECT_EQ(parse("1E+400").error().to_string(), "number out of range at line 1 column 6");
}

TEST(JsonCursor, ReadValueHonoursDuplicateOption) {
  ParseOptions o;
  o.duplicate_keys = DuplicateKeys::LastWins;
  Cursor c(R"({"output":{"a":1,"a":2}})", o);
  ASSERT_TRUE(c.begin_object().ok());
  std::string key;
  ASSERT_TRUE(*c.next_key(key));
  auto v = c.read_value();
  ASSERT_TRUE(v.ok());
  // The option given to the cursor also holds inside the values it builds. The repetition is in
  // the inner object, which read_value() reads in one go.
  EXPECT_EQ(write(*v), R"({"a":2})");
  EXPECT_FALSE(*c.next_key(key));
  EXPECT_TRUE(c.finish().ok());
}

// ---------------------------------------------------------------- differential against Node

// Builds JSON texts with a seeded generator, writing numbers and strings in many spellings.
class DocumentMaker {
 public:
  // The seed fixes the whole run of documents, so a failing document comes up again on the next
  // run with the same standard library.
  explicit DocumentMaker(uint64_t seed) : rng_(seed) {}

  std::string document(bool plain) {
    plain_ = plain;
    std::string out;
    value(out, 0);
    return out;
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  void ws(std::string& out) {
    // Three of the seven entries are empty, so no blank at all is the most common choice.
    static const char* spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += spaces[pick(7)];
  }

  void value(std::string& out, int depth) {
    // Below depth 5 only the kinds 0 to 4 can come up, none of which holds further values; this is
    // what ends the recursion. Arrays and objects thus occur at depths 0 to 5.
    size_t kind = pick(depth > 5 ? 5 : 7);
    switch (kind) {
      case 0: out += std::vector<const char*>{"null", "true", "false"}[pick(3)]; break;
      case 1: integer(out); break;
      case 2: floating(out); break;
      case 3:
      case 4: string(out); break;
      case 5: {
        out += '[';
        size_t n = pick(6);
        for (size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          ws(out);
          value(out, depth + 1);
          ws(out);
        }
        out += ']';
        break;
      }
      case 6: {
        out += '{';
        size_t n = pick(6);
        for (size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          ws(out);
          // Keys start with a letter (JavaScript moves integer-like keys first) and end with
          // the member's index, so they never repeat.
          std::string key;
          string_body(key);
          out += "\"k" + key + "_" + std::to_string(i) + "\"";
          ws(out);
          out += ':';
          ws(out);
          value(out, depth + 1);
        }
        out += '}';
        break;
      }
    }
  }

  void integer(std::string& out) {
    // The ends of both 64-bit ranges with their neighbours outside, and 9007199254740993, which is
    // 2^53 + 1 and the first integer a double cannot hold.
    static const char* edges[] = {"0", "-0", "1", "-1", "9007199254740993", "18446744073709551615",
                                  "18446744073709551616", "9223372036854775807",
                                  "9223372036854775808", "-9223372036854775808",
                                  "-9223372036854775809", "123456789012345678901234567890"};
    switch (pick(3)) {
      case 0: out += edges[pick(std::size(edges))]; break;
      case 1: out += std::to_string(rng_()); break;
      // Shifting a signed number right by 0 to 63 bits spreads the results over all magnitudes,
      // both negative and positive; random 64-bit numbers alone would nearly all be huge.
      default: out += std::to_string(static_cast<int64_t>(rng_()) >> pick(64)); break;
    }
  }

  void floating(std::string& out) {
    char buf[64];
    switch (pick(5)) {
      case 0: {  // any finite double, shortest digits
        double d;
        do {
          // Any bit pattern may come up, so very small numbers and odd exponents appear too. The
          // patterns for NaN and infinity are drawn again, as JSON cannot write them.
          d = std::bit_cast<double>(rng_());
        } while (!std::isfinite(d));
        write_double(out, d);
        return;
      }
      case 1: {  // 17 significant digits
        // A fraction between -1 and 1, scaled by a power of two from -100 to 99. 17 digits are
        // enough to identify a double, but often more than its shortest form needs.
        double d = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_),
                              static_cast<int>(pick(200)) - 100);
        std::snprintf(buf, sizeof buf, "%.17g", d);
        break;
      }
      case 2: {  // hand-written forms with exponents
        std::snprintf(buf, sizeof buf, "%s%llu.%llu%s%d", pick(2) ? "-" : "",
                      static_cast<unsigned long long>(pick(100000)),
                      static_cast<unsigned long long>(pick(1000000)), pick(2) ? "e" : "E+",
                      static_cast<int>(pick(40)));
        break;
      }
      case 3: {  // extremes
        static const char* edges[] = {"5e-324", "4.9406564584124654e-324", "2.2250738585072014e-308",
                                      "1.7976931348623157e308", "1e-7", "1e21", "1e-400",
                                      "0.1", "0.30000000000000004", "-0.0", "1E+2", "100e-2"};
        out += edges[pick(std::size(edges))];
        return;
      }
      default: {  // long digit strings
        std::string digits = std::to_string(rng_()) + std::to_string(rng_());
        // One to three digits, a point, and the rest from the fifth digit on: usually over 30
        // digits, far more than a double keeps, so both parsers have to round the same way.
        out += digits.substr(0, 1 + pick(3)) + "." + digits.substr(4) + "e-" + std::to_string(pick(30));
        return;
      }
    }
    // Reached by the branches that filled `buf`; the others have appended their text and returned.
    out += buf;
  }

  void string(std::string& out) {
    out += '"';
    string_body(out);
    out += '"';
  }

  void string_body(std::string& out) {
    size_t n = pick(8);
    for (size_t i = 0; i < n; ++i) {
      size_t kind = plain_ ? pick(3) : pick(8);
      switch (kind) {
        case 0: out += static_cast<char>('a' + pick(26)); break;
        case 1: out += " -_/'"[pick(5)]; break;
        case 2: out += std::vector<const char*>{"\\n", "\\t", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\r"}[pick(8)]; break;
        case 3: {  // \u escape of a BMP character that is not a surrogate
          uint32_t cp;
          do {
            cp = static_cast<uint32_t>(pick(0x10000));
          } while (cp >= 0xD800 && cp <= 0xDFFF);
          char buf[8];
          std::snprintf(buf, sizeof buf, pick(2) ? "\\u%04x" : "\\u%04X", cp);
          out += buf;
          break;
        }
        case 4: {  // surrogate pair escape
          uint32_t cp = 0x10000 + static_cast<uint32_t>(pick(0x100000));
          // A pair carries 20 bits: the upper ten go into the first escape, the lower ten into the
          // second. For U+1F600, v is 0xF600, which gives 0xD800 + 0x3D = d83d and 0xDC00 + 0x200
          // = DE00.
          uint32_t v = cp - 0x10000;
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x\\u%04X", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
          out += buf;
          break;
        }
        case 5: {  // raw UTF-8: two, three or four bytes
          static const char* raw[] = {"é", "ß", "中", "\u2028", "\uFFFD", "😀", "𝄞", "\U0010FFFF"};
          out += raw[pick(std::size(raw))];
          break;
        }
        case 6: {  // escaped control character
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(pick(0x20)));
          out += buf;
          break;
        }
        default: out += "\x7f~"; break;
      }
    }
  }

  // One generator behind all choices. A draw added or removed anywhere changes each document made
  // after it.
  std::mt19937_64 rng_;
  bool plain_ = false;
};

// Makes one change of one byte: removes it, inserts one before it or replaces it. The result may
// still be valid JSON, so the caller cannot assume that it is refused.
std::string mutate(std::string doc, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char alphabet[] = ",:[]{}\"\\0.e-+ 1xn";
  size_t at = doc.empty() ? 0 : pick(doc.size());
  switch (pick(3)) {
    case 0:
      if (!doc.empty()) doc.erase(at, 1);
      break;
    // sizeof counts the NUL at the end of the alphabet, and the -1 keeps it from being drawn. This
    // branch also works on an empty document, where the position is 0.
    case 1: doc.insert(doc.begin() + static_cast<long>(at), alphabet[pick(sizeof alphabet - 1)]); break;
    default:
      if (!doc.empty()) doc[at] = alphabet[pick(sizeof alphabet - 1)];
      break;
  }
  return doc;
}

// The significant digits of a number text: "1.50e+3" and "1500" both give "15".
std::string significant_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // The exponent is cut off because the two writers place the point differently: 1e20 is "1e20"
    // here and "100000000000000000000" in Node, and both give "1". Sign and size are lost with it,
    // so this comparison cannot stand without the one of the values.
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  size_t first = digits.find_first_not_of('0');
  // All digits are zeros, or there are none. Without this return, "0.0" would leave nothing to
  // compare.
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// Collects in document order, a container's elements from first to last, which is the order in
// which the Node script walks; the two lists are later compared by position. The pointers lead
// into `v`, which has to stay alive and unchanged.
void collect_numbers(const Value& v, std::vector<const Value*>& out) {
  if (v.is_number()) out.push_back(&v);
  if (const Array* a = v.get_array()) {
    for (const Value& e : *a) collect_numbers(e, out);
  }
  if (const Object* o = v.get_object()) {
    for (const auto& [k, e] : *o) collect_numbers(e, out);
  }
}

// Same shape, strings and keys; numbers equal as doubles (Node knows no other kind).
bool same_as_node(const Value& ours, const Value& node, std::string& why) {
  if (ours.is_number() && node.is_number()) {
    // Comes before the comparison of types, since Node writes 1.0 as 1 and the kinds then differ.
    // Comparing with == also lets -0.0 pass for the 0 that JSON.stringify makes of it.
    if (*ours.get_f64() == *node.get_f64()) return true;
    why = "number " + write(ours) + " vs " + write(node);
    return false;
  }
  if (ours.type() != node.type()) {
    why = "type of " + write(ours) + " vs " + write(node);
    return false;
  }
  if (const Array* a = ours.get_array()) {
    const Array& b = node.as_array();
    // The comma operator stores the reason and then returns false. The innermost failure fills
    // `why`, and the callers above pass it on unchanged.
    if (a->size() != b.size()) return why = "array size", false;
    for (size_t i = 0; i < a->size(); ++i) {
      if (!same_as_node((*a)[i], b[i], why)) return false;
    }
    return true;
  }
  if (const Object* a = ours.get_object()) {
    const Object& b = node.as_object();
    if (a->size() != b.size()) return why = "object size", false;
    for (size_t i = 0; i < a->size(); ++i) {
      // Keys are compared by position. That works because the generated keys start with "k", and
      // JavaScript keeps such keys in the order they were written.
      if (a->members()[i].first != b.members()[i].first) return why = "key", false;
      if (!same_as_node(a->members()[i].second, b.members()[i].second, why)) return false;
    }
    return true;
  }
  if (ours != node) return why = "scalar " + write(ours) + " vs " + write(node), false;
  return true;
}

// Exact equality, kinds and float bits included.
bool identical(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.type() == Type::F64) {
    // Comparing the bits tells -0.0 from 0.0, which == would call equal. A sign lost while writing
    // is found this way.
    return std::bit_cast<uint64_t>(*a.get_f64()) == std::bit_cast<uint64_t>(*b.get_f64());
  }
  if (const Array* x = a.get_array()) {
    const Array& y = b.as_array();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i) {
      if (!identical((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const Object* x = a.get_object()) {
    const Object& y = b.as_object();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i) {
      if (x->members()[i].first != y.members()[i].first) return false;
      if (!identical(x->members()[i].second, y.members()[i].second)) return false;
    }
    return true;
  }
  return a == b;
}

using kibo::test::TempDir;

// Node reads a JSON array of document texts; for each it prints one line: the value it
// parsed together with String() of every number in traversal order, or "ERR".
constexpr const char* kNodeScript = R"JS(
const fs = require('fs');
const docs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const lines = [];
for (const d of docs) {
  let v;
  try { v = JSON.parse(d); } catch (e) { lines.push('ERR'); continue; }
  const nums = [];
  const walk = (x) => {
    if (typeof x === 'number') nums.push(String(x));
    else if (Array.isArray(x)) x.forEach(walk);
    else if (x !== null && typeof x === 'object') Object.values(x).forEach(walk);
  };
  walk(v);
  lines.push(JSON.stringify([v, nums]));
}
fs.writeFileSync(process.argv[3], lines.join('\n') + '\n');
)JS";

std::vector<std::string> run_node(const std::vector<std::string>& docs, const TempDir& dir) {
  Array texts;
  for (const auto& d : docs) texts.emplace_back(d);
  auto in = dir.path() / "docs.json";
  auto out = dir.path() / "node-out.txt";
  auto script = dir.path() / "oracle.js";
  // All documents travel as one JSON array of texts, so line breaks inside them do no harm. The
  // stream is a temporary and closes at the end of the statement; the file is therefore complete
  // before Node starts.
  std::ofstream(in, std::ios::binary) << write(Value(std::move(texts)));
  std::ofstream(script) << kNodeScript;
  // The quotes keep a folder name with blanks together as one argument of the shell.
  std::string cmd = "/usr/bin/node '" + script.string() + "' '" + in.string() + "' '" + out.string() + "'";
  int status = std::system(cmd.c_str());
  // A failure here does not stop the run; the caller then finds too few lines and ends the test.
  EXPECT_EQ(status, 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

TEST(JsonDifferential, AgreesWithNodeOnGeneratedDocuments) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/node")) << "node is not installed (run scripts/setup)";
  DocumentMaker maker(20240611);
  std::mt19937_64 rng(99);
  std::vector<std::string> docs;
  // Runs parallel to `docs` and tells which documents were changed, since only those may be
  // refused.
  std::vector<bool> mutated;
  for (int i = 0; i < 2000; ++i) {
    docs.push_back(maker.document(false));
    mutated.push_back(false);
  }
  for (int i = 0; i < 1000; ++i) {
    docs.push_back(mutate(maker.document(true), rng));
    mutated.push_back(true);
  }
  TempDir dir;
  auto lines = run_node(docs, dir);
  // Must hold before the loop, which pairs line i with document i. A single line break too many in
  // Node's output would shift all later pairs.
  ASSERT_EQ(lines.size(), docs.size());

  ParseOptions last_wins;  // Node keeps the last of repeated keys
  last_wins.duplicate_keys = DuplicateKeys::LastWins;
  size_t compared_numbers = 0, refused_both = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE("document " + std::to_string(i) + ": " + docs[i]);
    auto ours = parse(docs[i], last_wins);
    if (lines[i] == "ERR") {
      // A document straight from the maker is valid JSON, so a refusal by Node is acceptable only
      // for a mutated one, and our parser has to refuse that one as well.
      EXPECT_TRUE(mutated[i]);
      EXPECT_FALSE(ours.ok());
      ++refused_both;
      continue;
    }
    if (!ours.ok()) {
      // Node reads an overflowing number as Infinity; we refuse it.
      EXPECT_EQ(ours.error().message, "number out of range");
      // The maker's own numbers all fit a double; only a change, such as one more digit in an
      // exponent, can push one out of range.
      EXPECT_TRUE(mutated[i]);
      continue;
    }
    auto node = parse(lines[i]);
    ASSERT_TRUE(node.ok()) << lines[i];
    std::string why;
    // Node's line is an array of two: the value it parsed, then the list of its numbers as text.
    EXPECT_TRUE(same_as_node(*ours, node->as_array()[0], why)) << why;

    // Shortest digits agree with Node's Number-to-String.
    std::vector<const Value*> numbers;
    collect_numbers(*ours, numbers);
    const Array& node_numbers = node->as_array()[1].as_array();
    ASSERT_EQ(numbers.size(), node_numbers.size());
    for (size_t k = 0; k < numbers.size(); ++k) {
      std::string mine;
      write_double(mine, *numbers[k]->get_f64());
      // Compares the choice of digits: both sides must find the same shortest text for the same
      // double.
      EXPECT_EQ(significant_digits(mine), significant_digits(node_numbers[k].as_string()))
          << mine << " vs " << node_numbers[k].as_string();
      ++compared_numbers;
    }

    // Our writers round-trip exactly, kinds and bits included.
    {
      WriteOptions o;
      // The writer's output is parsed again and compared with identical(), not with Node's view,
      // in which integers and floats are one. The second round does the same for the indented
      // form; the keys stay in order there, or identical() would fail.
      auto back = parse(write(*ours, o), last_wins);
      ASSERT_TRUE(back.ok()) << write(*ours, o);
      EXPECT_TRUE(identical(*ours, *back)) << write(*ours, o);
      o.pretty = true;
      auto back_pretty = parse(write(*ours, o), last_wins);
      ASSERT_TRUE(back_pretty.ok());
      EXPECT_TRUE(identical(*ours, *back_pretty));
    }
    // The Cursor's skip_value checks the same grammar.
    Cursor c(docs[i], last_wins);
    // Runs over the raw document, which parse() has just accepted, so the skipping code may not be
    // stricter than the building code. finish() makes sure that it also stopped at the right
    // place.
    EXPECT_TRUE(c.skip_value().ok());
    EXPECT_TRUE(c.finish().ok());
  }
  // Lower bounds for the work done: if the maker or mutate() went wrong and gave hardly any
  // numbers or refusals, the loop above could pass while checking next to nothing.
  EXPECT_GT(compared_numbers, 2000u);
  EXPECT_GT(refused_both, 300u);
}

// The terminal-safe writer: what a terminal must not get raw is written as \uXXXX (the
// escapes any JSON reader takes back), an invalid sequence as \ufffd, the rest as usual.
TEST(JsonWrite, TerminalSafeEscapesWhatATerminalMustNotGetRaw) {
  WriteOptions safe;
  safe.terminal_safe = true;
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"plain \xC3\xA9\xE2\x82\xAC", "\"plain \xC3\xA9\xE2\x82\xAC\""},
      {"\x1b[2K\x7f", R"("\u001b[2K\u007f")"},
      {"a\xC2\x9B" "b", R"("a\u009bb")"},
      {"a\xE2\x80\xAE" "b\xE2\x81\xA6", R"("a\u202eb\u2066")"},
      {"a\xE2\x80\x8B" "b\xEF\xBB\xBF", R"("a\u200bb\ufeff")"},
      {"a\xFF" "b", R"("a\ufffdb")"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(write(Value(row.in), safe), row.out) << ::testing::PrintToString(row.in);
    // Read back, each escape is the character it stands for.
    auto back = parse(write(Value(row.in), safe));
    ASSERT_TRUE(back.ok()) << row.out;
    // The row with \xFF comes back as U+FFFD, not as the byte it was, so the round trip is exact
    // only for valid UTF-8.
    if (utf8::is_valid(row.in)) EXPECT_EQ(back->as_string(), row.in);
  }
  // Keys too, and the option reaches nested values.
  Object nested{{"k\xE2\x80\xAE", Value(Array{Value("\xE2\x80\x8B")})}};
  EXPECT_EQ(write(Value(nested), safe), R"({"k\u202e":["\u200b"]})");
}

// A string with an invalid UTF-8 sequence is refused unless the reader asks to keep its bytes.
TEST(JsonParse, InvalidUtf8IsKeptOnlyWhenAskedFor) {
  const std::string text = "{\"command\":\"/opt/kibo\xFF/kibo-mcp\"}";
  auto strict = parse(text);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message, "invalid unicode code point");
  ParseOptions keep;
  keep.keep_invalid_utf8 = true;
  auto kept = parse(text, keep);
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  // The byte comes through unchanged, so with this option a string from the parser may be invalid
  // UTF-8, and the code that receives it has to cope with that.
  EXPECT_EQ(kept->find("command")->as_string(), "/opt/kibo\xFF/kibo-mcp");
}

}  // namespace
}  // namespace kibo::json

/*
 * Checks that JSON values canonicalize to the text RFC 8785 asks for, and that values which cannot
 * be written give the right error. Most cases run through two helpers, one from text to value and
 * one from value to canonical text, and compare the result with a literal or an example file. The
 * error test calls the canonicalizer directly, since it needs the error itself.
 */
#include "crypto/jcs.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "test_support.h"

namespace kibo::crypto {
namespace {

// A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The empty string returned then also fails the caller's comparison.
std::string canon(const json::Value& v) {
  auto text = jcs_canonicalize(v);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().message());
  return text.ok() ? *text : std::string();
}

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The RFC 8785 example files: each input canonicalizes to its output byte for byte.
TEST(Jcs, Rfc8785ExampleFiles) {
  for (const char* name : {"arrays", "french", "structures", "unicode", "values", "weird"}) {
    SCOPED_TRACE(name);
    const std::optional<std::string> input_text =
        testing::read_text(testing::vector_path("jcs/input/" + std::string(name) + ".json"));
    std::optional<std::string> output_text =
        testing::read_text(testing::vector_path("jcs/output/" + std::string(name) + ".json"));
    ASSERT_TRUE(input_text.has_value() && output_text.has_value());
    json::Value input = parsed(*input_text);
    // Line ends at the end of the example file are not part of the canonical form, so they are
    // stripped from the expected text before comparing.
    std::string expected = std::move(*output_text);
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    EXPECT_EQ(canon(input), expected);
  }
}

TEST(Jcs, StructureAndKeyOrder) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  // In UTF-8 the order of the two non-ASCII keys would be the other way round, 0xEF before 0xF0,
  // so that case tells a byte sort from a UTF-16 sort. Uppercase B (0x42) comes before a (0x61),
  // and a prefix comes before the longer key.
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      // U+1F600 (first code unit 0xD83D) sorts before U+FB00 in UTF-16 order.
      {"{\"\xef\xac\x80\":1,\"\xf0\x9f\x98\x80\":2}", "{\"\xf0\x9f\x98\x80\":2,\"\xef\xac\x80\":1}"},
      {R"({"ab":1,"a":2,"B":3,"b":4})", R"({"B":3,"a":2,"ab":1,"b":4})"},
      {R"([ ])", "[]"},
      {R"({ })", "{}"},
      {R"({"z":{"y":{"b":[{"d":1,"c":2}],"a":0}}})", R"({"z":{"y":{"a":0,"b":[{"c":2,"d":1}]}}})"},
      {"  {\n \"a\" : [ 1 , 2 ]\t}  ", R"({"a":[1,2]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(canon(parsed(c.input)), c.canonical) << c.input;
}

// 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992. The test therefore
// fails if integers pass through a double on the way.
TEST(Jcs, IntegersKeepEveryDigit) {
  EXPECT_EQ(canon(json::Value(uint64_t{18446744073709551615ULL})), "18446744073709551615");
  EXPECT_EQ(canon(json::Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(canon(parsed("9007199254740993")), "9007199254740993");
  EXPECT_EQ(canon(parsed("-42")), "-42");
  EXPECT_EQ(canon(parsed("0")), "0");
}

TEST(Jcs, DoublesInEcmaScriptForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain digits are used from 1e-6 up to, but not including, 1e21, and an exponent outside that
  // range. So 1e20 is written out in full while 1e21 becomes 1e+21, and negative zero loses its
  // sign.
  const Case cases[] = {
      {1.0, "1"},
      {-0.0, "0"},
      {0.0, "0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {100.0, "100"},
      {123.456, "123.456"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {-1.5, "-1.5"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740992.0, "9007199254740992"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1e-7, "-1e-7"},
      {1.2345e-6, "0.0000012345"},
  };
  for (const Case& c : cases) EXPECT_EQ(canon(json::Value(c.value)), c.text) << c.text;
}

TEST(Jcs, StringEscapes) {
  struct Case {
    std::string input;
    std::string output;
  };
  // Quote, backslash and characters below 0x20 are escaped; DEL, the slash and U+2028 pass through
  // unchanged. The literal after \x1b is split because the hex escape would otherwise take in the
  // b, and the NUL case gives its length because a C string would end there.
  const Case cases[] = {
      {"\x7f\xc3\xa9/\xe2\x80\xa8", "\"\x7f\xc3\xa9/\xe2\x80\xa8\""},
      {"a\x1b" "b", "\"a\\u001bb\""},
      {"\b\t\n\f\r\x01\x1f", "\"\\b\\t\\n\\f\\r\\u0001\\u001f\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(canon(json::Value(c.input)), c.output);
}

TEST(Jcs, ErrorsWithTheirMessages) {
  // The NaN sits behind a valid first element, so there is already text to write before the error
  // is met. That is what gives the check of the untouched output at the end its meaning.
  json::Object inner;
  inner.set("v", json::Value(std::nan("")));
  json::Value with_nan(json::Array{json::Value(json::Object{{"a", 1}}), json::Value(inner)});
  auto r = jcs_canonicalize(with_nan);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, JcsError::Kind::NonFinite);
  EXPECT_EQ(r.error().message(), "NaN/Infinity is not a valid JCS number");
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(jcs_canonicalize(json::Value(d)).error().kind, JcsError::Kind::NonFinite);
  }
  auto bad = jcs_canonicalize(json::Value(std::string("\xff")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "JSON string serialization failed: invalid UTF-8 at byte 0 of a string");
  json::Object bad_key;
  bad_key.set("\xed\xa0\x80", 1);  // an encoded surrogate
  EXPECT_EQ(jcs_canonicalize(json::Value(bad_key)).error().kind, JcsError::Kind::Json);
  // These two errors are built by hand, so just the wording of message() is tested.
  EXPECT_EQ((JcsError{JcsError::Kind::Unrepresentable, ""}).message(),
            "unrepresentable number is not valid JCS");
  EXPECT_EQ((JcsError{JcsError::Kind::Exponent, "x"}).message(), "exponent parse failed: x");
  // The appending form leaves its output untouched on failure.
  std::string out = "keep";
  EXPECT_FALSE(jcs_canonicalize_to(out, with_nan).ok());
  EXPECT_EQ(out, "keep");
}

}  // namespace
}  // namespace kibo::crypto

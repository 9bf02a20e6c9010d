#include "base/number.h"

#include <gtest/gtest.h>

#include <optional>

namespace kibo {
namespace {

// The settings, heartbeat files and test arguments all read numbers through this one reader,
// so its edges are theirs: a sign, blanks, and the last value that fits.
TEST(Number, UnsignedDecimalsAndTheirRefusals) {
  struct Case {
    std::string text;
    uint64_t max;
    std::optional<uint64_t> value;
    std::string refusal;
  };
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"0", kAll, 0, ""},
      {"+42", kAll, 42, ""},
      {"007", kAll, 7, ""},
      {"18446744073709551615", kAll, kAll, ""},
      {"18446744073709551616", kAll, std::nullopt, "number too large to fit in target type"},
      {"65535", 65535, 65535, ""},
      {"65536", 65535, std::nullopt, "number too large to fit in target type"},
      {"", kAll, std::nullopt, "cannot parse integer from empty string"},
      {"+", kAll, std::nullopt, "invalid digit found in string"},
      {"++1", kAll, std::nullopt, "invalid digit found in string"},
      {"-1", kAll, std::nullopt, "invalid digit found in string"},
      {" 1", kAll, std::nullopt, "invalid digit found in string"},
      {"1 ", kAll, std::nullopt, "invalid digit found in string"},
      {"1e3", kAll, std::nullopt, "invalid digit found in string"},
      {"0x10", kAll, std::nullopt, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<uint64_t> got = number::parse_unsigned(c.text, c.max);
    if (c.value) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace kibo

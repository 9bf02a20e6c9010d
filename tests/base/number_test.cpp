#include "base/number.h"

#include <gtest/gtest.h>

#include <optional>

namespace kibo {
namespace {

// The settings, options, heartbeat files and records all read numbers through this one
// reader, so its edges are theirs: a sign, blanks, leading zeros, the last value that fits
// and bounds small enough that a single digit exceeds them.
TEST(Number, UnsignedDecimalsAndTheirRefusals) {
  struct Case {
    std::string text;
    uint64_t max;
    std::optional<uint64_t> value;
    std::string refusal;
  };
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  const std::string kEmpty = "cannot parse integer from empty string";
  const std::string kDigit = "invalid digit found in string";
  const std::string kLarge = "number too large to fit in target type";
  const Case cases[] = {
      {"0", kAll, 0, ""},
      {"+42", kAll, 42, ""},
      {"007", kAll, 7, ""},
      {"+007", kAll, 7, ""},
      {"00000000000000000000000000000000000001", kAll, 1, ""},
      {"18446744073709551615", kAll, kAll, ""},
      {"018446744073709551615", kAll, kAll, ""},
      {"18446744073709551616", kAll, std::nullopt, kLarge},
      {"18446744073709551620", kAll, std::nullopt, kLarge},
      {"99999999999999999999", kAll, std::nullopt, kLarge},
      {"184467440737095516150", kAll, std::nullopt, kLarge},
      // Read from the left: the digits overflow before the stray letter is reached, or not.
      {"99999999999999999999x", kAll, std::nullopt, kLarge},
      {"9x9999999999999999999", kAll, std::nullopt, kDigit},
      // Bound 0: only zero, however written.
      {"0", 0, 0, ""},
      {"000", 0, 0, ""},
      {"1", 0, std::nullopt, kLarge},
      {"+9", 0, std::nullopt, kLarge},
      // Bounds below 9: no digit above the bound slips through.
      {"5", 5, 5, ""},
      {"6", 5, std::nullopt, kLarge},
      {"9", 5, std::nullopt, kLarge},
      {"05", 5, 5, ""},
      {"10", 5, std::nullopt, kLarge},
      {"9", 9, 9, ""},
      {"10", 9, std::nullopt, kLarge},
      {"09", 9, 9, ""},
      {"65535", 65535, 65535, ""},
      {"065535", 65535, 65535, ""},
      {"65536", 65535, std::nullopt, kLarge},
      {"65539", 65535, std::nullopt, kLarge},
      {"99999", 65535, std::nullopt, kLarge},
      {"655350", 65535, std::nullopt, kLarge},
      {"", kAll, std::nullopt, kEmpty},
      {"", 5, std::nullopt, kEmpty},
      {"+", kAll, std::nullopt, kDigit},
      {"++1", kAll, std::nullopt, kDigit},
      {"+-1", kAll, std::nullopt, kDigit},
      {"-1", kAll, std::nullopt, kDigit},
      {"-0", kAll, std::nullopt, kDigit},
      {" 1", kAll, std::nullopt, kDigit},
      {"1 ", kAll, std::nullopt, kDigit},
      {"+ 1", kAll, std::nullopt, kDigit},
      {"\t1", kAll, std::nullopt, kDigit},
      {"1_000", kAll, std::nullopt, kDigit},
      {"1e3", kAll, std::nullopt, kDigit},
      {"1.0", kAll, std::nullopt, kDigit},
      {"0x10", kAll, std::nullopt, kDigit},
      {"\xd9\xa3", kAll, std::nullopt, kDigit},  // ARABIC-INDIC DIGIT THREE is no digit here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "' max " + std::to_string(c.max));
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

// Every bound from 0 to 120 against every value from 0 to 150: accepted exactly up to the bound.
TEST(Number, EveryBoundHoldsForSmallValues) {
  for (uint64_t max = 0; max <= 120; ++max) {
    for (uint64_t n = 0; n <= 150; ++n) {
      const Result<uint64_t> got = number::parse_unsigned(std::to_string(n), max);
      EXPECT_EQ(got.ok(), n <= max) << n << " against " << max;
      if (got.ok()) EXPECT_EQ(*got, n);
    }
  }
}

}  // namespace
}  // namespace kibo

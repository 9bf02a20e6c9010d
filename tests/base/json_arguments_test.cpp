// The reader of tool-call arguments: every typed read, what it accepts and its exact refusal.
#include "base/json_arguments.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kibo::json {
namespace {

// Parses a test's own JSON. A text that does not parse is recorded as a failure, but the caller
// goes on with a default Value instead of reading a result that is not there.
Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value ? std::move(*value) : Value();
}

// What a read gave, as one text: "ok <value>", "none" or "error <text>".
template <typename T>
std::string shown(const Result<std::optional<T>>& read) {
  // The failure is tested before the inner optional, because a failed Result has no optional to
  // look into. Absent and refused thus stay apart as "none" and "error ...".
  if (!read) return "error " + read.error();
  if (!*read) return "none";
  if constexpr (std::is_same_v<T, std::string>) {
    // Text is appended without quotes, so spaces the read has kept show up: " x " comes out as "ok
    // x " with two spaces after "ok".
    return "ok " + **read;
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::string("ok ") + (**read ? "true" : "false");
  } else {
    // Numbers go through the JSON writer, which shows their kind. A checked_number of 2 is a
    // double and gives "ok 2.0", while a checked_integer of 256 gives "ok 256".
    return "ok " + write(Value(**read));
  }
}

std::string shown(const Result<std::string>& read) {
  return read ? "ok " + *read : "error " + read.error();
}

std::string shown(const Result<double>& read) {
  return read ? "ok " + write(Value(*read)) : "error " + read.error();
}

std::string shown(const Result<std::vector<std::string>>& read) {
  if (!read) return "error " + read.error();
  // There is no space after "ok" until an item adds its own, so an empty list that was read is
  // plain "ok".
  std::string out = "ok";
  for (const auto& item : *read) out += " " + item;
  return out;
}

std::string shown(const Result<const Object*>& read) {
  if (!read) return "error " + read.error();
  // A null pointer stands for an absent member and is not an error, which is why it has to be
  // tested before the object is written out.
  return *read == nullptr ? "none" : "ok " + write(Value(**read));
}

// One read of one argument text. The methods under test return different types, so `read` also
// turns the result into text with shown(); that lets a single table and a single comparison serve
// them all.
struct Case {
  const char* arguments;
  // Sets the phrasing of a refusal. For a text of the wrong kind, Plain says "r must be a string",
  // Got adds ", got 7", and Invalid puts "invalid argument: " in front and writes ", got: 1" with
  // a colon. The rows for missing required arguments read the same under all three.
  Wording wording;
  std::function<std::string(const Arguments&)> read;
  const char* expected;
};

TEST(JsonArguments, EveryReadAndItsRefusal) {
  using W = Wording;
  // A required text, number or list that is present but of another kind counts as missing, while a
  // checked read names the kind it wanted. The two rows with {"b":1,"a":2} differ only in wording:
  // Invalid writes the keys sorted, Got leaves them as they were read. In the last rows max_tokens
  // holds the bad 5, yet the refusal speaks of maxTokens, the first spelling; once maxTokens is
  // there, the other one is not judged at all.
  const Case cases[] = {
      // Required texts: absent, of another kind or (when refused) blank is missing.
      {R"({"a":" x "})", W::Plain, [](auto& a) { return shown(a.required_text("a")); }, "ok  x "},
      {R"({"a":"  "})", W::Plain, [](auto& a) { return shown(a.required_text("a")); }, "ok   "},
      {R"({"a":"  "})", W::Plain,
       [](auto& a) { return shown(a.required_text("a", Blank::Refused)); },
       "error missing required argument: a"},
      {R"({"a":1})", W::Got, [](auto& a) { return shown(a.required_text("a")); },
       "error missing required argument: a"},
      {R"({})", W::Invalid, [](auto& a) { return shown(a.required_text("a")); },
       "error missing required argument: a"},
      {R"(["a"])", W::Plain, [](auto& a) { return shown(a.required_text("a")); },
       "error missing required argument: a"},
      {R"({"a":0.5})", W::Plain, [](auto& a) { return shown(a.required_number("a")); }, "ok 0.5"},
      {R"({"a":"1"})", W::Plain, [](auto& a) { return shown(a.required_number("a")); },
       "error missing required argument: a"},
      // Required lists of texts: the first element of another kind decides.
      {R"({"p":["x","y"]})", W::Invalid, [](auto& a) { return shown(a.required_texts("p")); },
       "ok x y"},
      {R"({"p":[]})", W::Invalid, [](auto& a) { return shown(a.required_texts("p")); }, "ok"},
      {R"({"p":"x"})", W::Invalid, [](auto& a) { return shown(a.required_texts("p")); },
       "error missing required argument: p"},
      {R"({"p":["x",1,null]})", W::Invalid, [](auto& a) { return shown(a.required_texts("p")); },
       "error invalid argument: p[1] must be a string, got: 1"},
      {R"({"p":[{"b":1,"a":2}]})", W::Invalid,
       [](auto& a) { return shown(a.required_texts("p")); },
       R"(error invalid argument: p[0] must be a string, got: {"a":2,"b":1})"},
      {R"({"p":[{"b":1,"a":2}]})", W::Got, [](auto& a) { return shown(a.required_texts("p")); },
       R"(error p[0] must be a string, got {"b":1,"a":2})"},
      // Checked texts: null counts as absent only when asked.
      {R"({"r":" x "})", W::Got, [](auto& a) { return shown(a.checked_text("r")); }, "ok  x "},
      {R"({})", W::Got, [](auto& a) { return shown(a.checked_text("r")); }, "none"},
      {R"({"r":null})", W::Got,
       [](auto& a) { return shown(a.checked_text("r", Null::IsAbsent)); }, "none"},
      {R"({"r":null})", W::Got, [](auto& a) { return shown(a.checked_text("r")); },
       "error r must be a string, got null"},
      {R"({"r":[1]})", W::Got, [](auto& a) { return shown(a.checked_text("r")); },
       "error r must be a string, got [1]"},
      {R"({"r":7})", W::Plain, [](auto& a) { return shown(a.checked_text("r")); },
       "error r must be a string"},
      // Checked booleans.
      {R"({"b":false})", W::Got, [](auto& a) { return shown(a.checked_bool("b")); }, "ok false"},
      {R"({"b":null})", W::Got,
       [](auto& a) { return shown(a.checked_bool("b", Null::IsAbsent)); }, "none"},
      {R"({"b":null})", W::Got, [](auto& a) { return shown(a.checked_bool("b")); },
       "error b must be a boolean, got null"},
      {R"({"b":"yes"})", W::Got, [](auto& a) { return shown(a.checked_bool("b")); },
       R"(error b must be a boolean, got "yes")"},
      // Checked integers: a JSON integer in the range, never a float.
      {R"({"n":256})", W::Got, [](auto& a) { return shown(a.checked_integer("n", 256, 1000)); },
       "ok 256"},
      {R"({"n":255})", W::Got, [](auto& a) { return shown(a.checked_integer("n", 256, 1000)); },
       "error n must be an integer in 256..=1000, got 255"},
      {R"({"n":1001})", W::Got, [](auto& a) { return shown(a.checked_integer("n", 256, 1000)); },
       "error n must be an integer in 256..=1000, got 1001"},
      {R"({"n":300.0})", W::Got, [](auto& a) { return shown(a.checked_integer("n", 256, 1000)); },
       "error n must be an integer in 256..=1000, got 300.0"},
      {R"({"n":-1})", W::Got, [](auto& a) { return shown(a.checked_integer("n", 0, 6)); },
       "error n must be an integer in 0..=6, got -1"},
      {R"({"n":"3"})", W::Got, [](auto& a) { return shown(a.checked_integer("n", 1, 6)); },
       R"(error n must be an integer in 1..=6, got "3")"},
      // Checked numbers: any JSON number in the range.
      {R"({"t":2})", W::Got, [](auto& a) { return shown(a.checked_number("t", 0, 2)); }, "ok 2.0"},
      {R"({"t":2.5})", W::Got, [](auto& a) { return shown(a.checked_number("t", 0, 2)); },
       "error t must be a number in 0..=2, got 2.5"},
      {R"({"t":-0.1})", W::Got, [](auto& a) { return shown(a.checked_number("t", 0, 1)); },
       "error t must be a number in 0..=1, got -0.1"},
      {R"({"t":true})", W::Got, [](auto& a) { return shown(a.checked_number("t", 0.5, 1)); },
       "error t must be a number in 0.5..=1, got true"},
      // Checked objects.
      {R"({"h":{"x":"1"}})", W::Got, [](auto& a) { return shown(a.checked_object("h")); },
       R"(ok {"x":"1"})"},
      {R"({})", W::Got, [](auto& a) { return shown(a.checked_object("h")); }, "none"},
      {R"({"h":"x"})", W::Got,
       [](auto& a) { return shown(a.checked_object("h", "an object of string values")); },
       R"(error h must be an object of string values, got "x")"},
      // A second spelling is read when the first is absent; texts name the first.
      {R"({"max_tokens":5})", W::Got,
       [](auto& a) { return shown(a.checked_integer({"maxTokens", "max_tokens"}, 256, 300)); },
       "error maxTokens must be an integer in 256..=300, got 5"},
      {R"({"maxTokens":260,"max_tokens":5})", W::Got,
       [](auto& a) { return shown(a.checked_integer({"maxTokens", "max_tokens"}, 256, 300)); },
       "ok 260"},
  };
  for (const Case& c : cases) {
    // A named local, so that it outlives the Arguments built over it: what Arguments finds are the
    // parsed value's own members, not copies.
    const Value arguments = parsed(c.arguments);
    EXPECT_EQ(c.read(Arguments(arguments, c.wording)), c.expected) << c.arguments;
  }
}

// The reads without "required" or "checked" in their names cannot refuse: a member of another kind
// gives the same answer as one that is absent.
TEST(JsonArguments, LenientReadsTakeAnotherKindAsAbsent) {
  const Value arguments = parsed(
      R"({"s":"x","n":1,"f":1.5,"t":true,"no":false,"one":1,"l":["a",2,"b",null],"o":{}})");
  const Arguments a(arguments);
  EXPECT_EQ(a.text("s"), "x");
  EXPECT_EQ(a.text("n"), std::nullopt);
  EXPECT_EQ(a.text("absent"), std::nullopt);
  // An integer counts as a number here and is given as a double; the text "x" is not converted.
  EXPECT_EQ(a.number("n"), 1.0);
  EXPECT_EQ(a.number("f"), 1.5);
  EXPECT_EQ(a.number("s"), std::nullopt);
  EXPECT_EQ(a.boolean("no"), false);
  EXPECT_EQ(a.boolean("one"), std::nullopt);
  EXPECT_TRUE(a.flag("t"));
  // flag() folds false, another kind and absence into one false. boolean() keeps them apart: it
  // gives false for "no" but nothing for "one", which holds the number 1.
  for (const char* name : {"no", "one", "s", "absent"}) EXPECT_FALSE(a.flag(name)) << name;
  // Elements that are not texts are dropped and the rest keep their order, so ["a",2,"b",null]
  // gives a and b. required_texts() would refuse the same list at its index 1.
  EXPECT_EQ(a.texts("l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(a.texts("s").empty());
  // Compares addresses: find() hands out the member inside the parsed value, so the pointer is
  // good only as long as that value is.
  EXPECT_EQ(a.find("o"), arguments.find("o"));
  EXPECT_EQ(a.text({"absent", "s"}), "x");

  // Arguments that are not an object have no members.
  const Value list = parsed(R"(["s"])");
  // "s" is an element of this list, not a member name, so nothing is found and nothing fails.
  EXPECT_EQ(Arguments(list).find("s"), nullptr);
  EXPECT_EQ(Arguments(list).text("s"), std::nullopt);
}

// refusal() only builds the text for a check the caller has made itself. The value passed in is
// not judged, merely quoted where the wording calls for it.
TEST(JsonArguments, RefusalOfTheCallersOwnCheck) {
  const Value value = parsed(R"({"b":1,"a":[2]})");
  // Plain leaves the value out, so whoever reads the message does not learn what was sent.
  EXPECT_EQ(Arguments(value, Wording::Plain).refusal("x", "a positive integer", value),
            "x must be a positive integer");
  EXPECT_EQ(Arguments(value, Wording::Got).refusal("rigor", "a string (one of: a, b)", value),
            R"(rigor must be a string (one of: a, b), got {"b":1,"a":[2]})");
  EXPECT_EQ(Arguments(value, Wording::Invalid).refusal("x", "a string", value),
            R"(invalid argument: x must be a string, got: {"a":[2],"b":1})");
}

}  // namespace
}  // namespace kibo::json

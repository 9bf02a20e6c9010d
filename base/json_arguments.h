// The one reader of a tool call's arguments: the members of an already parsed JSON object read
// by name, each with the refusal text the tools give for it. Lenient reads take a member of
// another type as absent; required reads refuse it as "missing required argument: <name>";
// checked reads refuse it as "<name> must be <what>", worded as the reader was told.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kibo::json {

// How a checked read words a value of the wrong kind. The name is the member's (or, in a list,
// "<name>[<i>]") and the value is written as compact JSON.
enum class Wording {
  Plain,    // "<name> must be <what>"
  Got,      // "<name> must be <what>, got <value>"
  Invalid,  // "invalid argument: <name> must be <what>, got: <value with keys sorted>"
};

// Whether a JSON null given for a checked member counts as the member being absent.
enum class Null { IsValue, IsAbsent };

// A member's name and, optionally, a second spelling read when the first is absent. Texts
// always use the first.
struct ArgumentName {
  ArgumentName(std::string_view name, std::string_view alias = {}) : name(name), alias(alias) {}
  ArgumentName(const char* name) : name(name) {}
  ArgumentName(const std::string& name) : name(name) {}
  std::string_view name;
  std::string_view alias;
};

// Whether a required text may be blank (empty once white space is trimmed).
enum class Blank { Allowed, Refused };

class Arguments {
 public:
  // Arguments that are not a JSON object read as having no members. The reader keeps a
  // reference: the arguments must outlive it.
  explicit Arguments(const Value& arguments, Wording wording = Wording::Plain);
  explicit Arguments(const Object& arguments, Wording wording = Wording::Plain);

  // The member's value, whatever its kind; null when absent.
  const Value* find(const ArgumentName& name) const;

  // Lenient reads: absent, or of another kind, is none.
  std::optional<std::string> text(const ArgumentName& name) const;
  std::optional<double> number(const ArgumentName& name) const;
  std::optional<bool> boolean(const ArgumentName& name) const;
  // True only for the JSON value true.
  bool flag(const ArgumentName& name) const;
  // The texts of an array member in order, other elements skipped; empty when not an array.
  std::vector<std::string> texts(const ArgumentName& name) const;

  // Required reads: absent or of another kind is "missing required argument: <name>".
  // The text is returned untrimmed.
  Result<std::string> required_text(const ArgumentName& name, Blank blank = Blank::Allowed) const;
  Result<double> required_number(const ArgumentName& name) const;
  // An array of texts; an element of another kind is refused as "<name>[<i>]" must be "a
  // string" (the first such element decides).
  Result<std::vector<std::string>> required_texts(const ArgumentName& name) const;

  // Checked reads: absent is none; a value of another kind (or out of the range) is refused.
  // "a string"
  Result<std::optional<std::string>> checked_text(const ArgumentName& name,
                                                  Null null = Null::IsValue) const;
  // "a boolean"
  Result<std::optional<bool>> checked_bool(const ArgumentName& name,
                                           Null null = Null::IsValue) const;
  // A JSON integer (not a float such as 4.0) from low to high inclusive:
  // "an integer in <low>..=<high>"
  Result<std::optional<uint64_t>> checked_integer(const ArgumentName& name, uint64_t low,
                                                  uint64_t high) const;
  // Any JSON number from low to high inclusive: "a number in <low>..=<high>"
  Result<std::optional<double>> checked_number(const ArgumentName& name, double low,
                                               double high) const;
  // A JSON object; `what` names what it should hold ("an object of string values").
  Result<const Object*> checked_object(const ArgumentName& name,
                                       std::string_view what = "an object") const;

  // The refusal of `value` given for `name`, in this reader's wording, for checks of the
  // caller's own ("rigor" must be "a string (one of: ...)").
  std::string refusal(std::string_view name, std::string_view what, const Value& value) const;

 private:
  const Object* members_;
  Wording wording_;
};

// "missing required argument: <name>"
std::string missing_argument(std::string_view name);

}  // namespace kibo::json

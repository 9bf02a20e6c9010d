/*
 * Looks up members of a parsed JSON object by name and converts them to C++ values, or words why
 * they can't be used. The typed reads all go through find, which settles the alias and the case of
 * arguments that are no object. Lenient reads then drop a value of another kind, required reads
 * turn that into the missing-argument text, and checked reads pass the value to refusal, which
 * applies the wording chosen at construction. Nothing is changed by a read, so reads can come in
 * any order while the borrowed object lives.
 */
#include "base/json_arguments.h"

#include <charconv>

#include "base/utf8.h"

namespace kibo::json {
namespace {

// The shortest text that reads back as the same double ("2", "0.5").
std::string shortest(double value) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // 64 leaves room. Whole values come out without ".0", unlike write_double.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(value);
}

}  // namespace

std::string missing_argument(std::string_view name) {
  return "missing required argument: " + std::string(name);
}

// get_object gives null for any other kind of value, and find reports every name as absent on a
// null members_.
Arguments::Arguments(const Value& arguments, Wording wording)
    : members_(arguments.get_object()), wording_(wording) {}

Arguments::Arguments(const Object& arguments, Wording wording)
    : members_(&arguments), wording_(wording) {}

// The alias is tried only when the first name has no member at all. With name "a" and alias "b",
// {"a": null, "b": "x"} yields the null, so a mistyped first spelling hides a good second one.
const Value* Arguments::find(const ArgumentName& name) const {
  if (members_ == nullptr) return nullptr;
  const Value* found = members_->find(name.name);
  if (found == nullptr && !name.alias.empty()) found = members_->find(name.alias);
  return found;
}

std::optional<std::string> Arguments::text(const ArgumentName& name) const {
  const Value* v = find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Integers are accepted and converted, so 5 reads as 5.0; above 2^53 the conversion may round to
// the nearest double.
std::optional<double> Arguments::number(const ArgumentName& name) const {
  const Value* v = find(name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get_f64();
}

std::optional<bool> Arguments::boolean(const ArgumentName& name) const {
  const Value* v = find(name);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

bool Arguments::flag(const ArgumentName& name) const { return boolean(name).value_or(false); }

std::vector<std::string> Arguments::texts(const ArgumentName& name) const {
  std::vector<std::string> out;
  const Value* v = find(name);
  if (v == nullptr || !v->is_array()) return out;
  for (const Value& item : v->as_array()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

Result<std::string> Arguments::required_text(const ArgumentName& name, Blank blank) const {
  auto found = text(name);
  // Absent, mistyped and refused blank texts share one message, which names the first spelling
  // even if the alias was read.
  if (!found || (blank == Blank::Refused && utf8::is_blank(*found))) {
    return err(missing_argument(name.name));
  }
  return std::move(*found);
}

Result<double> Arguments::required_number(const ArgumentName& name) const {
  auto found = number(name);
  if (!found) return err(missing_argument(name.name));
  return *found;
}

// Unlike texts, this doesn't skip a bad element: ["a", 3] under "files" is refused with "files[1]
// must be a string". An empty array is accepted and gives an empty list.
Result<std::vector<std::string>> Arguments::required_texts(const ArgumentName& name) const {
  const Value* v = find(name);
  if (v == nullptr || !v->is_array()) return err(missing_argument(name.name));
  std::vector<std::string> out;
  const Array& items = v->as_array();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_string()) {
      return err(refusal(std::string(name.name) + "[" + std::to_string(i) + "]", "a string",
                         items[i]));
    }
    out.push_back(items[i].as_string());
  }
  return out;
}

Result<std::optional<std::string>> Arguments::checked_text(const ArgumentName& name,
                                                           Null null) const {
  const Value* v = find(name);
  // An empty optional is a success meaning "not given". Under Null::IsValue a null goes on to the
  // kind check and is refused there.
  if (v == nullptr || (null == Null::IsAbsent && v->is_null())) {
    return std::optional<std::string>();
  }
  if (!v->is_string()) return err(refusal(name.name, "a string", *v));
  return std::optional<std::string>(v->as_string());
}

Result<std::optional<bool>> Arguments::checked_bool(const ArgumentName& name, Null null) const {
  const Value* v = find(name);
  if (v == nullptr || (null == Null::IsAbsent && v->is_null())) return std::optional<bool>();
  if (!v->is_bool()) return err(refusal(name.name, "a boolean", *v));
  return std::optional<bool>(v->as_bool());
}

Result<std::optional<uint64_t>> Arguments::checked_integer(const ArgumentName& name,
                                                           uint64_t low, uint64_t high) const {
  const Value* v = find(name);
  if (v == nullptr) return std::optional<uint64_t>();
  // get_u64 is empty for a negative integer, so -1 gets the same range refusal as a float or a
  // text. A null is refused too, since this read has no Null choice.
  const std::optional<uint64_t> n = v->is_integer() ? v->get_u64() : std::nullopt;
  if (!n || *n < low || *n > high) {
    return err(refusal(name.name,
                       "an integer in " + std::to_string(low) + "..=" + std::to_string(high), *v));
  }
  return n;
}

Result<std::optional<double>> Arguments::checked_number(const ArgumentName& name, double low,
                                                        double high) const {
  const Value* v = find(name);
  if (v == nullptr) return std::optional<double>();
  const std::optional<double> n = v->is_number() ? v->get_f64() : std::nullopt;
  // Written as a negated "inside" test so that a NaN, for which both comparisons are false, is
  // refused.
  if (!n || !(*n >= low && *n <= high)) {
    return err(refusal(name.name, "a number in " + shortest(low) + "..=" + shortest(high), *v));
  }
  return n;
}

// Success may hold a null pointer, meaning absent, so callers test the result and then the
// pointer. The pointer refers into the arguments and lasts only as long as they do.
Result<const Object*> Arguments::checked_object(const ArgumentName& name,
                                                std::string_view what) const {
  const Value* v = find(name);
  if (v == nullptr) return static_cast<const Object*>(nullptr);
  if (!v->is_object()) return err(refusal(name.name, what, *v));
  return &v->as_object();
}

std::string Arguments::refusal(std::string_view name, std::string_view what,
                               const Value& value) const {
  std::string out;
  if (wording_ == Wording::Invalid) out += "invalid argument: ";
  out += name;
  out += " must be ";
  out += what;
  // Got keeps the members in their given order and Invalid sorts them: {"b":1,"a":2} is shown as
  // is by the first and as {"a":2,"b":1} by the second.
  if (wording_ == Wording::Got) {
    out += ", got ";
    out += write(value);
  } else if (wording_ == Wording::Invalid) {
    WriteOptions sorted;
    sorted.sort_keys = true;
    out += ", got: ";
    out += write(value, sorted);
  }
  return out;
}

}  // namespace kibo::json

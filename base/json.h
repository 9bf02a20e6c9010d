// The one JSON core of the program: a value type that keeps integer and float numbers
// apart, a strict reader (with a pull cursor for typed record readers) and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kibo::json {

class Value;

enum class Type : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

using Array = std::vector<Value>;

// An object keeps its members in the order they were added (records write their members in
// declared order); writers can sort them by key on output.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  Object() = default;
  Object(std::initializer_list<Member> members);

  // Adds or replaces (in place) the member with this key.
  void set(std::string key, Value value);
  // Appends without looking for an existing key (the caller knows it is new).
  void push_back(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key);
  // Room for n members without reallocation.
  void reserve(size_t n);
  // Sorts the members by key in ascending byte order, recursively through nested objects.
  void sort_keys_recursive();

  // The bodies of these follow Value's definition: Member needs a complete Value.
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const std::vector<Member>& members() const { return members_; }

  bool operator==(const Object& other) const;  // same members in the same order

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() = default;                 // null
  Value(std::nullptr_t) {}           // null
  Value(bool b);
  Value(int v);                      // stored as I64 (U64 when not negative)
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);
  Value(unsigned long long v);
  Value(double v);
  Value(const char* s);
  Value(std::string_view s);
  Value(std::string s);
  Value(Array a);
  Value(Object o);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::U64 || type_ == Type::I64 || type_ == Type::F64; }
  bool is_integer() const { return type_ == Type::U64 || type_ == Type::I64; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  // Accessors for a value known to be of the type; a wrong type is a broken invariant (abort).
  bool as_bool() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Checked number views: empty when the value is not a number of that range.
  std::optional<uint64_t> get_u64() const;  // U64, or I64 >= 0
  std::optional<int64_t> get_i64() const;   // I64, or U64 <= INT64_MAX
  std::optional<double> get_f64() const;    // any number, converted
  // A number kept with the text it was read from: an integer literal beyond 64 bits, which
  // computes as the nearest F64 and is written back exactly as it was read.
  static Value number_with_text(double value, std::string text);
  // That text; null for every other value.
  const std::string* number_text() const;
  // Checked views of the other kinds: null when the type differs.
  const std::string* get_string() const;
  const Array* get_array() const;
  const Object* get_object() const;
  // Member lookup on an object; null for a missing key or a value that is not an object.
  const Value* find(std::string_view key) const;
  // The string member under the key; null when it is missing or not a string, or when this
  // value is not an object.
  const std::string* find_string(std::string_view key) const;

  // Structural equality; numbers compare by kind and value (U64 1 == I64 1; F64 1.0 != U64 1).
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  void destroy();
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;

  struct TextNumber {
    double value;
    std::string text;
  };

  Type type_ = Type::Null;
  bool has_text_ = false;  // an F64 held as a TextNumber
  union {
    bool b_;
    uint64_t u_;
    int64_t i_;
    double f_;
    TextNumber* n_;
    std::string* s_;
    Array* a_;
    Object* o_;
  };
};

// Equality of two JSON documents: object members are matched by key whatever their order
// (a key given twice counts twice); arrays, numbers and everything else as Value's ==.
bool equal_unordered(const Value& a, const Value& b);

inline void Object::reserve(size_t n) { members_.reserve(n); }
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

// ---------------------------------------------------------------- reading

enum class DuplicateKeys : uint8_t {
  Refuse,    // "duplicate field `<key>`"
  LastWins,  // the later value replaces the earlier one in place
};

struct ParseOptions {
  // Arrays and objects nested deeper than this many levels are refused with
  // "recursion limit exceeded" (127 levels are read, the 128th is refused).
  uint32_t max_depth = 127;
  DuplicateKeys duplicate_keys = DuplicateKeys::Refuse;
  // Strings keep an invalid UTF-8 sequence as its bytes instead of being refused, for readers
  // that must see what another program's file holds (and show it escaped).
  bool keep_invalid_utf8 = false;
};

// What a reading error says of the text: not JSON, or JSON with a number no double holds
// (a reader that keeps such a number whole may read it again by its grammar alone).
enum class ParseErrorKind : uint8_t { Invalid, NumberOutOfRange };

// A reading error: the message and where reading stopped (1-based line; column counted in
// bytes from the start of the line, 0 before its first byte).
struct ParseError {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  ParseErrorKind kind = ParseErrorKind::Invalid;
  // "<message> at line <L> column <C>"
  std::string to_string() const;
};

// A copy of the string member under the key; none when it is missing or not a string, or when
// the value is not an object.
std::optional<std::string> string_member(const Value& object, std::string_view key);
// Whether the member under the key is the boolean true (missing or another type: false).
bool bool_member(const Value& object, std::string_view key);

// Reads exactly one JSON value with optional white space around it. Messages:
// "EOF while parsing a value", "EOF while parsing a list", "EOF while parsing an object",
// "EOF while parsing a string", "expected value", "expected `:`", "expected `,` or `]`",
// "expected `,` or `}`", "expected ident", "key must be a string", "trailing comma",
// "trailing characters", "invalid escape", "invalid number", "number out of range",
// "invalid unicode code point", "lone leading surrogate in hex escape",
// "unexpected end of hex escape",
// "control character (\\u0000-\\u001F) found while parsing a string",
// "recursion limit exceeded", "duplicate field `<key>`".
// Numbers: an integer literal that fits is U64 (not negative) or I64 (negative); any other
// number (fraction, exponent, or an integer too large) is F64; a float that overflows is
// "number out of range". An integer too large for 64 bits keeps its text (number_text), so
// that writing it gives it back unchanged.
Result<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// A pull reader over one JSON text, for typed record readers that must report errors at the
// place reading stopped. Every call that fails leaves the cursor in an error state; the
// caller returns the ParseError it gets.
class Cursor {
 public:
  explicit Cursor(std::string_view text, const ParseOptions& options = {});

  // What the next value is, after skipping white space; errors at end of input.
  Result<Type, ParseError> peek_type();  // U64 stands for any number
  bool at_null();                         // next value is `null` (not consumed)

  // Objects: begin_object() consumes "{"; next_key() gives the next member's key (and true),
  // or false after consuming "}"; the caller must then read or skip the member's value.
  Result<void, ParseError> begin_object();
  Result<bool, ParseError> next_key(std::string& key);
  // Arrays: begin_array() consumes "["; has_next_element() is false after consuming "]".
  Result<void, ParseError> begin_array();
  Result<bool, ParseError> has_next_element();

  Result<std::string, ParseError> read_string();
  Result<bool, ParseError> read_bool();
  Result<void, ParseError> read_null();
  // The next number with its kind kept (U64, I64 or F64 as parse() gives it), and whether
  // the literal was written as an integer (no fraction, no exponent).
  struct Number {
    Value value;
    bool integer_literal = false;
  };
  Result<Number, ParseError> read_number();
  // The next number's literal as written, its grammar checked but its value not computed:
  // a number beyond a double's range is read too.
  Result<std::string_view, ParseError> read_number_text();
  Result<Value, ParseError> read_value();  // a whole value as a DOM
  Result<void, ParseError> skip_value();   // a whole value, checked but not kept
  // After the top-level value: only white space may follow ("trailing characters").
  Result<void, ParseError> finish();

  // An error of the caller's own (a type or field error) at the current place.
  ParseError error(std::string message) const;
  size_t offset() const { return pos_; }

 private:
  friend struct CursorAccess;
  std::string_view text_;
  ParseOptions options_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
  std::vector<uint8_t> stack_;  // open containers, for "," bookkeeping
  std::vector<uint8_t> first_;  // whether the next member/element is the first
  bool colon_pending_ = false;  // next_key() leaves the ":" for the value's reader
  bool failed_ = false;
  ParseError failure_;          // returned again by every call after a failure
};

// How a value is named in type errors, for "invalid type: {}, expected {}": "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const Value& value);
// "invalid type: <unexpected_text(seen)>, expected <expected>": the one builder of that text.
std::string invalid_type(const Value& seen, std::string_view expected);
// "invalid value: <unexpected_text(seen)>, expected <expected>", for a value out of range.
std::string invalid_value(const Value& seen, std::string_view expected);

// ---------------------------------------------------------------- writing

struct WriteOptions {
  bool pretty = false;       // line break before each member/element, ": " after keys
  unsigned indent = 2;       // spaces per level when pretty
  bool sort_keys = false;    // members in ascending byte order of keys, at every level
  // Text a terminal shows safely: every character of utf8::needs_terminal_escape written as
  // \uXXXX and an invalid sequence as \ufffd, so that a report printed raw carries none.
  bool terminal_safe = false;
};

// Strings are written with \" \\ \b \t \n \f \r, other control characters as \u00XX
// (lowercase hex), everything else (solidus, non-ASCII) as its UTF-8 bytes.
std::string write(const Value& value, const WriteOptions& options = {});
void write_to(std::string& out, const Value& value, const WriteOptions& options = {});
void write_string(std::string& out, std::string_view s);
// write_string under the terminal_safe option.
void write_terminal_safe_string(std::string& out, std::string_view s);
// A double in the one form of every record and digest text: the shortest digits that read
// back as the same value; plain for decimal exponents -5..15 with a whole value keeping ".0"
// (1.0, 100.0, 0.00001), else the exponent form without a plus sign (1e16, 1.5e20, 1e-6,
// 1.5e-7); non-finite as null.
void write_double(std::string& out, double d);

// Indented with two spaces, members sorted by key: the program's usual "pretty JSON".
std::string pretty(const Value& value);

}  // namespace kibo::json

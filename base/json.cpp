// The JSON core: value type, one scanner shared by parse() and the pull Cursor, and writers.
//
// Error positions follow the usual convention of strict JSON readers: the column counts the
// bytes of the line up to and including the last byte consumed. Errors found while looking
// at the next byte (an unexpected character, end of input) count that byte as consumed.
#include "base/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/utf8.h"

namespace kibo::json {

// ================================================================ Value

Value::Value(bool b) : type_(Type::Bool) { b_ = b; }
Value::Value(int v) : Value(static_cast<long long>(v)) {}
Value::Value(long v) : Value(static_cast<long long>(v)) {}
Value::Value(long long v) {
  // Non-negative signed numbers are stored as U64, so 5 from an int and 5u from an unsigned get
  // the same type and compare equal.
  if (v < 0) {
    type_ = Type::I64;
    i_ = v;
  } else {
    type_ = Type::U64;
    u_ = static_cast<uint64_t>(v);
  }
}
Value::Value(unsigned v) : Value(static_cast<unsigned long long>(v)) {}
Value::Value(unsigned long v) : Value(static_cast<unsigned long long>(v)) {}
Value::Value(unsigned long long v) : type_(Type::U64) { u_ = v; }
Value::Value(double v) : type_(Type::F64) { f_ = v; }
// A null pointer becomes the empty string. Without this overload a string literal would choose the
// bool constructor, because pointer to bool is a standard conversion and ranks ahead of the one to
// string_view.
Value::Value(const char* s) : type_(Type::String) { s_ = new std::string(s ? s : ""); }
Value::Value(std::string_view s) : type_(Type::String) { s_ = new std::string(s); }
Value::Value(std::string s) : type_(Type::String) { s_ = new std::string(std::move(s)); }
Value::Value(Array a) : type_(Type::Array) { a_ = new Array(std::move(a)); }
Value::Value(Object o) : type_(Type::Object) { o_ = new Object(std::move(o)); }
Value::Value(const Value& other) { copy_from(other); }
Value::Value(Value&& other) noexcept { move_from(std::move(other)); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying before freeing means that an allocation that throws leaves this value as it was, and
    // that v = v.as_array()[0] reads the element while it still exists.
    Value copy(other);
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value (v = std::move(v.as_array()[0])): take it first.
    Value taken(std::move(other));
    destroy();
    move_from(std::move(taken));
  }
  return *this;
}

Value::~Value() { destroy(); }

// Builds an F64 that remembers its spelling. With has_text_ set the number lives in a
// heap-allocated TextNumber behind n_ and f_ is not in use, so code reading an F64 must test
// has_text_ before picking one of the two.
Value Value::number_with_text(double value, std::string text) {
  Value v;
  v.type_ = Type::F64;
  v.has_text_ = true;
  v.n_ = new TextNumber{value, std::move(text)};
  return v;
}

const std::string* Value::number_text() const {
  return type_ == Type::F64 && has_text_ ? &n_->text : nullptr;
}

// Frees what the value owns and leaves it Null, so a second call does nothing. n_ is handled
// before the switch because a number with text has type F64, which the switch treats as owning
// nothing.
void Value::destroy() {
  if (has_text_) {
    delete n_;
    has_text_ = false;
  }
  switch (type_) {
    case Type::String: delete s_; break;
    case Type::Array: delete a_; break;
    case Type::Object: delete o_; break;
    default: break;
  }
  type_ = Type::Null;
}

// Deep copy: strings, containers and text numbers get their own allocation. The old storage is
// overwritten without being freed, so this must run on a value that owns nothing.
void Value::copy_from(const Value& other) {
  type_ = other.type_;
  switch (other.type_) {
    case Type::Null: break;
    case Type::Bool: b_ = other.b_; break;
    case Type::U64: u_ = other.u_; break;
    case Type::I64: i_ = other.i_; break;
    case Type::F64:
      has_text_ = other.has_text_;
      if (has_text_) {
        n_ = new TextNumber(*other.n_);
      } else {
        f_ = other.f_;
      }
      break;
    case Type::String: s_ = new std::string(*other.s_); break;
    case Type::Array: a_ = new Array(*other.a_); break;
    case Type::Object: o_ = new Object(*other.o_); break;
  }
}

void Value::move_from(Value&& other) noexcept {
  type_ = other.type_;
  has_text_ = other.has_text_;
  // The payload members share the storage of u_, so copying its bytes transfers a number, a bool
  // or an owning pointer alike. Marking the source Null afterwards keeps two destructors from
  // freeing the same pointer. As with copy_from, the target must own nothing.
  std::memcpy(static_cast<void*>(&u_), static_cast<const void*>(&other.u_), sizeof(u_));
  other.type_ = Type::Null;
  other.has_text_ = false;
}

namespace {
// Reading a value through the wrong as_ method ends the process. Input of unknown shape goes
// through the get_ and find methods, which answer with nullopt or nullptr.
[[noreturn]] void wrong_type() { std::abort(); }
}  // namespace

bool Value::as_bool() const {
  if (type_ != Type::Bool) wrong_type();
  return b_;
}
const std::string& Value::as_string() const {
  if (type_ != Type::String) wrong_type();
  return *s_;
}
const Array& Value::as_array() const {
  if (type_ != Type::Array) wrong_type();
  return *a_;
}
Array& Value::as_array() {
  if (type_ != Type::Array) wrong_type();
  return *a_;
}
const Object& Value::as_object() const {
  if (type_ != Type::Object) wrong_type();
  return *o_;
}
Object& Value::as_object() {
  if (type_ != Type::Object) wrong_type();
  return *o_;
}

std::optional<uint64_t> Value::get_u64() const {
  if (type_ == Type::U64) return u_;
  if (type_ == Type::I64 && i_ >= 0) return static_cast<uint64_t>(i_);
  return std::nullopt;
}
std::optional<int64_t> Value::get_i64() const {
  if (type_ == Type::I64) return i_;
  // Non-negative numbers are held as U64 even when they came from a signed type, so they have to
  // be looked for here too: 5 is found, while 9223372036854775808 is one too large and gives
  // nullopt.
  if (type_ == Type::U64 && u_ <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u_);
  return std::nullopt;
}
std::optional<double> Value::get_f64() const {
  switch (type_) {
    case Type::U64: return static_cast<double>(u_);
    case Type::I64: return static_cast<double>(i_);
    case Type::F64: return has_text_ ? n_->value : f_;
    default: return std::nullopt;
  }
}
const std::string* Value::get_string() const { return type_ == Type::String ? s_ : nullptr; }
const Array* Value::get_array() const { return type_ == Type::Array ? a_ : nullptr; }
const Object* Value::get_object() const { return type_ == Type::Object ? o_ : nullptr; }
// A value that is not an object gives nullptr just like a missing key, so callers need no type
// check first. The pointer refers into this value and must not be used after its object changes.
const Value* Value::find(std::string_view key) const {
  return type_ == Type::Object ? o_->find(key) : nullptr;
}

const std::string* Value::find_string(std::string_view key) const {
  const Value* member = find(key);
  return member == nullptr ? nullptr : member->get_string();
}

std::optional<std::string> string_member(const Value& object, std::string_view key) {
  const std::string* text = object.find_string(key);
  if (text == nullptr) return std::nullopt;
  return *text;
}

bool bool_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

bool Value::operator==(const Value& other) const {
  // The constructors keep I64 for negative values only, so U64 and I64 never hold the same
  // number and integers compare equal only within one kind.
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::Null: return true;
    case Type::Bool: return b_ == other.b_;
    case Type::U64: return u_ == other.u_;
    case Type::I64: return i_ == other.i_;
    // Goes through get_f64 so that a kept spelling plays no part. Floating-point rules apply: -0.0
    // equals 0.0, and a NaN differs from itself.
    case Type::F64: return *get_f64() == *other.get_f64();
    case Type::String: return *s_ == *other.s_;
    case Type::Array: return *a_ == *other.a_;
    // Member order counts here, so {"a":1,"b":2} differs from {"b":2,"a":1}; equal_unordered
    // ignores it.
    case Type::Object: return *o_ == *other.o_;
    default: return false;
  }
}

// Recursive comparison in which the order of object members does not count but that of array
// elements does. Different types end it at once, so the integer 1 and the float 1.0 are unequal.
bool equal_unordered(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    const Array& x = a.as_array();
    const Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!equal_unordered(x[i], y[i])) return false;
    }
    return true;
  }
  if (!a.is_object()) return a == b;
  const Object& x = a.as_object();
  const Object& y = b.as_object();
  if (x.size() != y.size()) return false;
  // Both member lists in key order (stable, so repeated keys keep their order), then pairwise.
  auto by_key = [](const Object& o) {
    std::vector<const Object::Member*> members;
    members.reserve(o.size());
    for (const auto& m : o) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* l, const auto* r) { return l->first < r->first; });
    return members;
  };
  const auto xs = by_key(x);
  const auto ys = by_key(y);
  for (size_t i = 0; i < xs.size(); ++i) {
    if (xs[i]->first != ys[i]->first || !equal_unordered(xs[i]->second, ys[i]->second)) {
      return false;
    }
  }
  return true;
}

// ================================================================ Object

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Goes through set, so for a repeated key the last value wins in the first one's place:
  // {{"a",1},{"b",2},{"a",3}} gives a=3, b=2.
  for (const Member& m : members) set(m.first, m.second);
}

void Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  members_.emplace_back(std::move(key), std::move(value));
}

// Appends without looking for the key, which saves a linear search but makes uniqueness the
// caller's job. scan_object uses it once its duplicates are settled. Of repeated keys, find sees
// just the first.
void Object::push_back(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

bool Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

namespace {
// Forms a recursion with sort_keys_recursive: objects sort their members and then visit the
// values, while arrays keep their order and are only searched for objects to sort.
void sort_nested(Value& v) {
  if (v.is_object()) {
    v.as_object().sort_keys_recursive();
  } else if (v.is_array()) {
    for (Value& e : v.as_array()) sort_nested(e);
  }
}
}  // namespace

void Object::sort_keys_recursive() {
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  for (Member& m : members_) sort_nested(m.second);
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// ================================================================ reading

std::string ParseError::to_string() const {
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - '0') < 10u; }

ParseError error_at(std::string_view text, size_t index, std::string message) {
  // At the end of input fail_peek passes one more than the size; the clamp makes "[1" report
  // column 2, its last byte.
  if (index > text.size()) index = text.size();
  size_t line = 1;
  size_t line_start = 0;
  const char* base = text.data();
  const char* p = base;
  const char* stop = base + index;
  while (p < stop) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(stop - p));
    if (!nl) break;
    p = static_cast<const char*>(nl) + 1;
    ++line;
    line_start = static_cast<size_t>(p - base);
  }
  return ParseError{std::move(message), line, index - line_start};
}

// The word-at-a-time scans take the first byte of a word as its lowest.
static_assert(std::endian::native == std::endian::little, "word scans assume little endian");
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// Subtracting 1 from a zero byte borrows and sets its top bit, while ~v drops bytes whose top bit
// was set already. Byte 0x00 gives 0xFF & 0xFF & 0x80 = 0x80; byte 0x41 gives 0x40 & 0xBE & 0x80 =
// 0.
inline uint64_t has_zero_byte(uint64_t v) { return (v - kOnes) & ~v & kHigh; }
// Non-zero when the word holds a byte that ends a plain run inside a string:
// '"', '\\', a control character, or a non-ASCII byte.
inline uint64_t string_stop(uint64_t w) {
  // XOR with a word full of quotes turns matching bytes into zero, which has_zero_byte flags; the
  // backslash is handled the same way. Subtracting 0x20 makes bytes below it borrow, and the last
  // term flags bytes from 0x80 up.
  return has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
}

// Length of a valid UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when invalid.
inline size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // Lead bytes 0x80 to 0xC1 match no branch and end at the final 0: they are continuation bytes or
  // would start an overlong two-byte form. avail is tested before later bytes are read, so a
  // sequence cut off by the end of input is invalid and nothing past the end is touched.
  if (c >= 0xC2 && c <= 0xDF) return (avail >= 2 && cont(p[1])) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Uses the shortest encoding. U+20AC takes the three-byte branch, where 0xE0|0x02, 0x80|0x02 and
// 0x80|0x2C give E2 82 AC. Surrogates must not get here; scan_escape refuses or combines them
// beforehand.
inline void append_utf8(std::string& out, uint32_t cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Finds a member by key among the members of an object being read; linear for small
// objects, hashed for large ones.
class KeyIndex {
 public:
  static constexpr size_t kLinearLimit = 16;

  // Index of the member with this key among members[0..count), or -1.
  long find(const Object::Member* members, size_t count, std::string_view key) {
    if (count <= kLinearLimit) {
      for (size_t i = 0; i < count; ++i) {
        if (members[i].first == key) return static_cast<long>(i);
      }
      return -1;
    }
    // Catches up on members added since the last indexed lookup. The index stores positions and no
    // pointers, because the caller's vector may move as it grows; members already indexed must
    // keep their key and place.
    if (indexed_ < count) build(members, count);
    size_t mask = slots_.size() - 1;
    for (size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      uint32_t v = slots_[s];
      // Slots hold the position plus one so that 0 can mean empty. An empty slot ends the search,
      // and one is always there because build keeps the table less than half full.
      if (v == 0) return -1;
      if (members[v - 1].first == key) return static_cast<long>(v - 1);
    }
  }

 private:
  static size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  void build(const Object::Member* members, size_t count) {
    if (slots_.size() < count * 2 + 2) {
      // The capacity stays a power of two so that a mask can replace the remainder. For 17 members
      // 64 is below 68 and doubles to 128; the next rebuild comes at 64 members, when 64 * 2 + 2
      // exceeds 128. A new table is empty, so indexed_ restarts at 0 and the members are all
      // entered again.
      size_t cap = 64;
      while (cap < count * 4) cap <<= 1;
      slots_.assign(cap, 0);
      indexed_ = 0;
    }
    size_t mask = slots_.size() - 1;
    for (; indexed_ < count; ++indexed_) {
      size_t s = hash(members[indexed_].first) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = static_cast<uint32_t>(indexed_ + 1);
    }
  }
  std::vector<uint32_t> slots_;
  size_t indexed_ = 0;
};

}  // namespace

// The one tokenizer: parse() and every Cursor call run on it. Failures are recorded in the
// scanner and every scanning function returns false after one.
class Scanner {
 public:
  // Can start at any offset and nesting depth, which lets a Cursor make a new scanner for each
  // step and carry position and depth across. Text and options are not copied, so both must
  // outlive the scanner.
  Scanner(std::string_view text, size_t pos, const ParseOptions& options, uint32_t depth)
      : text_(text), begin_(text.data()), p_(text.data() + pos), end_(text.data() + text.size()),
        options_(options), depth_(depth) {}

  size_t pos() const { return static_cast<size_t>(p_ - begin_); }
  uint32_t depth() const { return depth_; }
  ParseError take_error() { return std::move(error_); }

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }
  bool at_end() const { return p_ >= end_; }
  char peek() const { return *p_; }
  void bump() { ++p_; }

  // An error after the bytes consumed so far.
  bool fail(std::string message) {
    error_ = error_at(text_, pos(), std::move(message));
    return false;
  }
  // An error about the next byte, which counts as consumed.
  bool fail_peek(std::string message) {
    error_ = error_at(text_, pos() + 1, std::move(message));
    return false;
  }

  bool enter() {
    // Checked before the bracket is consumed, so the error points at the bracket that goes too
    // deep: with max_depth 2, "[[[" fails at column 3. A successful enter needs one matching
    // leave.
    if (depth_ + 1 > options_.max_depth) return fail_peek("recursion limit exceeded");
    ++depth_;
    return true;
  }
  void leave() { --depth_; }

  // Reads "null", "true" or "false" after its first byte was seen (not consumed).
  bool scan_ident(const char* word) {
    ++p_;
    for (const char* w = word + 1; *w; ++w) {
      if (p_ >= end_) return fail("EOF while parsing a value");
      if (*p_++ != *w) return fail("expected ident");
    }
    return true;
  }

  // Reads a string whose opening quote is the next byte; appends its text to `out`.
  bool scan_string(std::string& out) {
    ++p_;  // opening quote
    bool bad_utf8 = false;
    // run marks the first byte not yet copied to out; plain text is appended in one piece when a
    // quote or an escape ends it.
    const char* run = p_;
    for (;;) {
      while (end_ - p_ >= 8) {
        // The lowest flagged byte is exact: the bit tricks only misfire above a true hit.
        uint64_t stop = string_stop(load8(p_));
        if (stop != 0) {
          // The flag is the top bit of its byte, so the number of zero bits below it divided by 8
          // is the byte's offset: a stop in byte 3 sets bit 31, and 31 / 8 = 3.
          p_ += std::countr_zero(stop) / 8;
          break;
        }
        p_ += 8;
      }
      if (p_ >= end_) {
        return fail("EOF while parsing a string");
      }
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, static_cast<size_t>(p_ - run));
        ++p_;
        // Checked after the closing quote is consumed, so the error position lies just behind the
        // string.
        if (bad_utf8 && !options_.keep_invalid_utf8) return fail("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        out.append(run, static_cast<size_t>(p_ - run));
        ++p_;
        if (!scan_escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) {
        // Consumed first so that the column counts it; a raw newline is therefore reported as
        // column 0 of the following line.
        ++p_;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                 reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          // Reported when the string ends, as for any other bad text inside it.
          bad_utf8 = true;
          n = 1;
        }
        // The bytes stay in the current run, so a valid sequence and a tolerated bad byte are both
        // copied as they stand.
        p_ += n;
        continue;
      }
      ++p_;
    }
  }

  // Reads a number whose first byte ('-' or a digit) is next. With `out_of_range_allowed`
  // only its grammar is checked and `out` is left as it was, so that a number beyond a
  // double's range is read as well.
  bool scan_number(Value& out, bool* integer_literal, bool out_of_range_allowed = false) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ >= end_) return fail("EOF while parsing a value");
    char first = *p_++;
    uint64_t mag = 0;
    bool overflow = false;
    if (first == '0') {
      if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
      mag = static_cast<uint64_t>(first - '0');
      while (p_ < end_ && is_digit(*p_)) {
        uint64_t d = static_cast<uint64_t>(*p_ - '0');
        // Asks whether mag * 10 + d would exceed UINT64_MAX without computing it. With mag at
        // 1844674407370955161, d = 5 still fits while d = 6 sets overflow. The loop goes on
        // regardless, since the remaining digits belong to the literal and must be consumed.
        if (mag > (UINT64_MAX - d) / 10) overflow = true;
        mag = mag * 10 + d;
        ++p_;
      }
    } else {
      return fail("invalid number");
    }
    bool is_int = true;
    if (p_ < end_ && *p_ == '.') {
      is_int = false;
      ++p_;
      if (p_ >= end_) return fail_peek("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_peek("invalid number");
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_int = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_) return fail("EOF while parsing a value");
      if (!is_digit(*p_++)) return fail("invalid number");
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (integer_literal) *integer_literal = is_int;
    if (out_of_range_allowed) return true;
    if (is_int && !overflow) {
      if (!negative) {
        out = Value(static_cast<unsigned long long>(mag));
        return true;
      }
      // "-0" stays a float, as the common JSON readers keep it (-0.0), so re-writing keeps the sign.
      if (mag != 0 && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out = Value(static_cast<long long>(0 - mag));  // two's complement: -2^63 included
        return true;
      }
    }
    double d = 0;
    // On a range error from_chars leaves d alone and gives the same code for too large and too
    // small, hence the separate overflows check.
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(start, p_)) {
        fail("number out of range");
        error_.kind = ParseErrorKind::NumberOutOfRange;
        return false;
      }
      // Too small for a double: read as zero with its sign kept, so -1e-400 becomes -0.0.
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return fail("invalid number");
    }
    // The one integer literal that arrives here with mag 0 and no overflow is -0, which keeps no
    // text. overflow has to be tested as well, because mag can wrap: 18446744073709551616 leaves
    // it at exactly 0.
    if (is_int && (overflow || mag != 0)) {
      // Beyond 64 bits: computed as the nearest double, written back as it was read.
      out = Value::number_with_text(d, std::string(start, p_));
      return true;
    }
    out = Value(d);
    return true;
  }

  // Reads one whole value; builds it into `out` when Build, else only checks it.
  template <bool Build>
  bool scan_value(Value* out) {
    // With Build false, out is never used and may be nullptr, and repeated keys are not looked
    // for. Grammar, nesting, string contents and number range are still checked.
    skip_ws();
    if (p_ >= end_) return fail_peek("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        if (!scan_ident("null")) return false;
        if constexpr (Build) *out = Value();
        return true;
      case 't':
        if (!scan_ident("true")) return false;
        if constexpr (Build) *out = Value(true);
        return true;
      case 'f':
        if (!scan_ident("false")) return false;
        if constexpr (Build) *out = Value(false);
        return true;
      case '"':
        if constexpr (Build) {
          std::string s;
          if (!scan_string(s)) return false;
          *out = Value(std::move(s));
          return true;
        } else {
          // A string that is only checked is still decoded, because escapes and UTF-8 are verified
          // on the way; reusing scratch_ keeps its capacity.
          scratch_.clear();
          return scan_string(scratch_);
        }
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if constexpr (Build) {
          return scan_number(*out, nullptr);
        } else {
          Value ignored;
          return scan_number(ignored, nullptr);
        }
      case '[':
        return scan_array<Build>(out);
      case '{':
        return scan_object<Build>(out);
      default:
        return fail_peek("expected value");
    }
  }

  // After "," or "[" / "{": the next element or member must follow, or the list or object
  // closes with `close`. Returns 1 for "another one", 0 for "closed", -1 on error.
  int next_entry(bool first, char close, const char* eof_text, const char* separator_text) {
    skip_ws();
    if (p_ >= end_) return fail_peek(eof_text) ? 0 : -1;
    // Tested before the comma, so [] closes on the first call and [1] on the second, while [1,]
    // gets as far as the trailing comma test below.
    if (*p_ == close) {
      ++p_;
      return 0;
    }
    if (!first) {
      if (*p_ != ',') return fail_peek(separator_text) ? 0 : -1;
      ++p_;
      skip_ws();
      if (p_ >= end_) return fail_peek("EOF while parsing a value") ? 0 : -1;
      if (*p_ == close) return fail_peek("trailing comma") ? 0 : -1;
    }
    return 1;
  }

  int next_in_list(bool first) {
    return next_entry(first, ']', "EOF while parsing a list", "expected `,` or `]`");
  }

  // Same for objects; on 1 the key has been read into `key` (colon not yet consumed).
  int next_in_object(bool first, std::string& key) {
    const int next = next_entry(first, '}', "EOF while parsing an object", "expected `,` or `}`");
    if (next != 1) return next;
    if (*p_ != '"') return fail_peek("key must be a string") ? 0 : -1;
    key.clear();
    return scan_string(key) ? 1 : -1;
  }

  bool scan_colon() {
    skip_ws();
    if (p_ >= end_) return fail_peek("EOF while parsing an object");
    if (*p_ != ':') return fail_peek("expected `:`");
    ++p_;
    return true;
  }

  // Consumes a scalar of the wrong kind (as far as a reader of the right kind would) and
  // reports "invalid type: <what it is>, expected <expected>".
  bool fail_type(const char* expected) {
    skip_ws();
    if (p_ >= end_) return fail_peek("EOF while parsing a value");
    Value seen;
    switch (*p_) {
      // A bracket is neither consumed nor its content read: an empty container is enough for the
      // message to name a sequence or a map. Scalars are read in full, so a malformed one reports
      // its own error instead.
      case '[': seen = Value(Array{}); break;
      case '{': seen = Value(Object{}); break;
      default:
        if (!scan_value<true>(&seen)) return false;
    }
    return fail(invalid_type(seen, expected));
  }

 private:
  // Containers collect their children on shared stacks first, so that each array or object
  // is allocated once at its final size.
  template <bool Build>
  bool scan_array(Value* out) {
    if (!enter()) return false;
    ++p_;
    // Nested arrays share values_, so base marks where this array's elements begin. An inner array
    // removes its own elements before it returns. For [1,[2,3]] the inner base is 1, and its two
    // entries are gone before the inner array itself is pushed.
    size_t base = values_.size();
    for (bool first = true;; first = false) {
      int more = next_in_list(first);
      if (more < 0) return false;
      if (more == 0) break;
      if constexpr (Build) {
        // A local and not a slot of values_, because a nested array may grow that vector and move
        // its slots.
        Value v;
        if (!scan_value<true>(&v)) return false;
        values_.push_back(std::move(v));
      } else {
        if (!scan_value<false>(nullptr)) return false;
      }
    }
    if constexpr (Build) {
      auto first = values_.begin() + static_cast<long>(base);
      *out = Value(Array(std::make_move_iterator(first), std::make_move_iterator(values_.end())));
      values_.erase(first, values_.end());
    }
    leave();
    return true;
  }

  template <bool Build>
  bool scan_object(Value* out) {
    if (!enter()) return false;
    ++p_;
    size_t base = members_.size();
    KeyIndex index;
    std::string key;
    for (bool first = true;; first = false) {
      int more = next_in_object(first, key);
      if (more < 0) return false;
      if (more == 0) break;
      if constexpr (Build) {
        // Looked up before the value is read, so a refused duplicate is reported right after its
        // key. The position is relative to base and stays right while nested objects use members_,
        // because they remove their members again.
        long existing = index.find(members_.data() + base, members_.size() - base, key);
        if (existing >= 0 && options_.duplicate_keys == DuplicateKeys::Refuse) {
          return fail("duplicate field `" + key + "`");
        }
        if (!scan_colon()) return false;
        Value v;
        if (!scan_value<true>(&v)) return false;
        if (existing >= 0) {
          // A later duplicate replaces the value but keeps the first one's place:
          // {"a":1,"b":2,"a":3} becomes a=3, b=2.
          members_[base + static_cast<size_t>(existing)].second = std::move(v);
        } else {
          members_.emplace_back(std::move(key), std::move(v));
          key = std::string();
        }
      } else {
        if (!scan_colon()) return false;
        if (!scan_value<false>(nullptr)) return false;
      }
    }
    if constexpr (Build) {
      Object obj;
      obj.reserve(members_.size() - base);
      for (size_t i = base; i < members_.size(); ++i) {
        obj.push_back(std::move(members_[i].first), std::move(members_[i].second));
      }
      members_.erase(members_.begin() + static_cast<long>(base), members_.end());
      *out = Value(std::move(obj));
    }
    leave();
    return true;
  }

  bool scan_escape(std::string& out) {
    if (p_ >= end_) return fail("EOF while parsing a string");
    char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail("invalid escape");
    }
    uint32_t n;
    if (!scan_hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    // A high surrogate must be followed at once by an escaped low one. For D83D and DE00 this
    // gives ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600.
    if (n >= 0xD800 && n <= 0xDBFF) {
      if (p_ >= end_) return fail("EOF while parsing a string");
      if (*p_++ != '\\') return fail("unexpected end of hex escape");
      if (p_ >= end_) return fail("EOF while parsing a string");
      if (*p_++ != 'u') return fail("unexpected end of hex escape");
      uint32_t n2;
      if (!scan_hex4(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
      n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    }
    append_utf8(out, n);
    return true;
  }

  bool scan_hex4(uint32_t& n) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail("EOF while parsing a string");
    }
    int a = hex_value(p_[0]), b = hex_value(p_[1]), c = hex_value(p_[2]), d = hex_value(p_[3]);
    p_ += 4;
    // hex_value gives -1 for a bad digit, and a single negative operand makes the whole OR
    // negative, so one test covers all four.
    if ((a | b | c | d) < 0) return fail("invalid escape");
    n = static_cast<uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
  }

  // Whether a number that from_chars found out of range is too large (else too small).
  static bool overflows(const char* s, const char* e) {
    // The sign of the decimal exponent is enough, as the number is already known to lie outside a
    // double's range: 1e400 gives 1 + 400 = 401, too large; 1e-400 gives 1 - 400 = -399, too
    // small.
    if (*s == '-') ++s;
    long magnitude = 0;  // decimal exponent of the first significant digit, plus one
    bool seen_nonzero = false;
    bool after_point = false;
    for (; s < e && *s != 'e' && *s != 'E'; ++s) {
      if (*s == '.') {
        after_point = true;
        continue;
      }
      if (!seen_nonzero) {
        if (*s == '0') {
          if (after_point) --magnitude;
          continue;
        }
        seen_nonzero = true;
        if (!after_point) magnitude = 1;
        else ++magnitude;
        continue;
      }
      if (!after_point) ++magnitude;
    }
    long exp = 0;
    if (s < e) {
      ++s;
      bool neg = false;
      if (*s == '+' || *s == '-') neg = *s++ == '-';
      for (; s < e; ++s) {
        // Growth stops once exp has reached a billion, which bounds a very long exponent while its
        // direction stays clear.
        if (exp < 1000000000L) exp = exp * 10 + (*s - '0');
      }
      if (neg) exp = -exp;
    }
    return magnitude + exp > 0;
  }

  std::string_view text_;
  const char* begin_;
  const char* p_;
  const char* end_;
  const ParseOptions& options_;
  uint32_t depth_;
  ParseError error_;
  std::string scratch_;
  std::vector<Value> values_;
  std::vector<Object::Member> members_;
};

Result<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  Scanner s(text, 0, options, 0);
  Value v;
  if (!s.scan_value<true>(&v)) return Err{s.take_error()};
  s.skip_ws();
  if (!s.at_end()) {
    s.fail_peek("trailing characters");
    return Err{s.take_error()};
  }
  return v;
}

// ---------------------------------------------------------------- Cursor

// Runs one Cursor step on a scanner placed at the cursor's position, then stores the new
// position, depth and any failure back into the cursor.
struct CursorAccess {
  template <typename F>
  static auto run(Cursor& c, F&& step) -> decltype(step(std::declval<Scanner&>())) {
    using R = decltype(step(std::declval<Scanner&>()));
    // A failure is permanent: later steps return the same error without looking at the text.
    if (c.failed_) return R(Err{c.failure_});
    Scanner s(c.text_, c.pos_, c.options_, c.depth_);
    // next_key leaves the colon unread and the next step consumes it here, so the reading methods
    // need not know whether they stand at a member's value.
    if (c.colon_pending_) {
      if (!s.scan_colon()) return fail(c, s);
      c.colon_pending_ = false;
    }
    R r = step(s);
    c.pos_ = s.pos();
    c.depth_ = s.depth();
    return r;
  }
  static Err<ParseError> fail(Cursor& c, Scanner& s) {
    c.pos_ = s.pos();
    c.failed_ = true;
    c.failure_ = s.take_error();
    return Err{c.failure_};
  }
  // Enters the object or list that opens with `open`; anything else is a type error.
  static Result<void, ParseError> begin(Cursor& c, char open, const char* expected) {
    return run(c, [&](Scanner& s) -> Result<void, ParseError> {
      s.skip_ws();
      if (s.at_end() || s.peek() != open) {
        s.fail_type(expected);
        return fail(c, s);
      }
      // enter runs before bump, so a nesting error points at the bracket itself. stack_ records
      // which kind is open and first_ that no entry was read yet; next_key and has_next_element
      // pop both when the container closes and lower the depth with leave.
      if (!s.enter()) return fail(c, s);
      s.bump();
      c.stack_.push_back(static_cast<uint8_t>(open));
      c.first_.push_back(1);
      return {};
    });
  }
};

Cursor::Cursor(std::string_view text, const ParseOptions& options)
    : text_(text), options_(options) {}

Result<Type, ParseError> Cursor::peek_type() {
  // Judges by the first byte alone, so a misspelled word is found only when the value is read. U64
  // stands for any number, negative and fractional ones included. Whitespace and a pending colon
  // are consumed, the value is not.
  return CursorAccess::run(*this, [&](Scanner& s) -> Result<Type, ParseError> {
    s.skip_ws();
    if (s.at_end()) {
      s.fail_peek("EOF while parsing a value");
      return CursorAccess::fail(*this, s);
    }
    switch (s.peek()) {
      case 'n': return Type::Null;
      case 't': case 'f': return Type::Bool;
      case '"': return Type::String;
      case '[': return Type::Array;
      case '{': return Type::Object;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return Type::U64;
      default:
        s.fail_peek("expected value");
        return CursorAccess::fail(*this, s);
    }
  });
}

// Looks ahead without moving the cursor or recording an error. A pending colon has to be stepped
// over by hand; when it is missing the answer is false, and the next read reports the problem.
bool Cursor::at_null() {
  if (failed_) return false;
  size_t p = pos_;
  if (colon_pending_) {
    while (p < text_.size() && is_ws(text_[p])) ++p;
    if (p >= text_.size() || text_[p] != ':') return false;
    ++p;
  }
  while (p < text_.size() && is_ws(text_[p])) ++p;
  return p < text_.size() && text_[p] == 'n';
}

Result<void, ParseError> Cursor::begin_object() { return CursorAccess::begin(*this, '{', "a map"); }

Result<bool, ParseError> Cursor::next_key(std::string& key) {
  // A begin_object that failed has pushed nothing, so after a failure the check is skipped and run
  // hands back the stored error instead of aborting.
  if (!failed_ && (stack_.empty() || stack_.back() != '{')) std::abort();  // caller's misuse
  return CursorAccess::run(*this, [&](Scanner& s) -> Result<bool, ParseError> {
    bool first = first_.back() != 0;
    first_.back() = 0;
    int more = s.next_in_object(first, key);
    if (more < 0) return CursorAccess::fail(*this, s);
    if (more == 0) {
      stack_.pop_back();
      first_.pop_back();
      s.leave();
      return false;
    }
    colon_pending_ = true;
    return true;
  });
}

Result<void, ParseError> Cursor::begin_array() { return CursorAccess::begin(*this, '[', "a sequence"); }

Result<bool, ParseError> Cursor::has_next_element() {
  if (!failed_ && (stack_.empty() || stack_.back() != '[')) std::abort();  // caller's misuse
  return CursorAccess::run(*this, [&](Scanner& s) -> Result<bool, ParseError> {
    bool first = first_.back() != 0;
    first_.back() = 0;
    int more = s.next_in_list(first);
    if (more < 0) return CursorAccess::fail(*this, s);
    if (more == 0) {
      stack_.pop_back();
      first_.pop_back();
      s.leave();
      return false;
    }
    // The comma is consumed but the element is not, so the caller must read or skip exactly one
    // value before the next call, which expects a comma or the closing bracket.
    return true;
  });
}

Result<std::string, ParseError> Cursor::read_string() {
  return CursorAccess::run(*this, [&](Scanner& s) -> Result<std::string, ParseError> {
    s.skip_ws();
    if (s.at_end() || s.peek() != '"') {
      s.fail_type("a string");
      return CursorAccess::fail(*this, s);
    }
    std::string out;
    if (!s.scan_string(out)) return CursorAccess::fail(*this, s);
    return out;
  });
}

Result<bool, ParseError> Cursor::read_bool() {
  return CursorAccess::run(*this, [&](Scanner& s) -> Result<bool, ParseError> {
    s.skip_ws();
    if (!s.at_end() && (s.peek() == 't' || s.peek() == 'f')) {
      bool value = s.peek() == 't';
      if (!s.scan_ident(value ? "true" : "false")) return CursorAccess::fail(*this, s);
      return value;
    }
    s.fail_type("a boolean");
    return CursorAccess::fail(*this, s);
  });
}

Result<void, ParseError> Cursor::read_null() {
  return CursorAccess::run(*this, [&](Scanner& s) -> Result<void, ParseError> {
    s.skip_ws();
    if (!s.at_end() && s.peek() == 'n') {
      if (!s.scan_ident("null")) return CursorAccess::fail(*this, s);
      return {};
    }
    s.fail_type("null");
    return CursorAccess::fail(*this, s);
  });
}

Result<Cursor::Number, ParseError> Cursor::read_number() {
  return CursorAccess::run(*this, [&](Scanner& s) -> Result<Number, ParseError> {
    s.skip_ws();
    if (!s.at_end() && (s.peek() == '-' || is_digit(s.peek()))) {
      Number n;
      // integer_literal tells how the number was written, not how it is stored: 1.0 gives false,
      // and 18446744073709551616 gives true although its value is an F64.
      if (!s.scan_number(n.value, &n.integer_literal)) return CursorAccess::fail(*this, s);
      return n;
    }
    s.fail_type("a number");
    return CursorAccess::fail(*this, s);
  });
}

Result<std::string_view, ParseError> Cursor::read_number_text() {
  return CursorAccess::run(*this, [&](Scanner& s) -> Result<std::string_view, ParseError> {
    s.skip_ws();
    if (!s.at_end() && (s.peek() == '-' || is_digit(s.peek()))) {
      const size_t start = s.pos();
      Value unused;
      if (!s.scan_number(unused, nullptr, true)) return CursorAccess::fail(*this, s);
      // A view into the cursor's text, usable as long as that text lives, without surrounding
      // whitespace. Nothing was converted, so 1e999 is accepted.
      return text_.substr(start, s.pos() - start);
    }
    s.fail_type("a number");
    return CursorAccess::fail(*this, s);
  });
}

Result<Value, ParseError> Cursor::read_value() {
  return CursorAccess::run(*this, [&](Scanner& s) -> Result<Value, ParseError> {
    Value v;
    if (!s.scan_value<true>(&v)) return CursorAccess::fail(*this, s);
    return v;
  });
}

Result<void, ParseError> Cursor::skip_value() {
  return CursorAccess::run(*this, [&](Scanner& s) -> Result<void, ParseError> {
    if (!s.scan_value<false>(nullptr)) return CursorAccess::fail(*this, s);
    return {};
  });
}

Result<void, ParseError> Cursor::finish() {
  return CursorAccess::run(*this, [&](Scanner& s) -> Result<void, ParseError> {
    s.skip_ws();
    if (!s.at_end()) {
      s.fail_peek("trailing characters");
      return CursorAccess::fail(*this, s);
    }
    return {};
  });
}

ParseError Cursor::error(std::string message) const {
  // For problems the caller finds itself: placed at the current position, just after what was last
  // consumed. It is not stored, so the cursor can go on.
  return error_at(text_, pos_, std::move(message));
}

// ================================================================ writing

namespace {

// Shortest round-trip digits of a finite, non-zero |d| and the decimal exponent of the
// first digit: d = 0.DIGITS * 10^(exp+1).
struct Decimal {
  char digits[24];
  int count = 0;
  int exp = 0;
};

Decimal decimal_of(double d) {
  char buf[40];
  // Gives the shortest scientific form: 1500 becomes 1.5e+03, and dropping the point leaves digits
  // 15 with count 2 and exp 3.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  Decimal out;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus is left for it
  // to read.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  out.exp = exp;
  return out;
}

// Plain decimal layout of d.ddd×10^e (no exponent), ".0" added to whole values.
void append_plain(std::string& out, const Decimal& dec) {
  int e = dec.exp;
  if (e >= 0) {
    // No digit falls behind the point: for 1500, digits 15 and exp 3, two digits, two zeros and
    // ".0" give 1500.0.
    if (dec.count <= e + 1) {
      out.append(dec.digits, static_cast<size_t>(dec.count));
      out.append(static_cast<size_t>(e + 1 - dec.count), '0');
      out.append(".0");
    } else {
      // The point falls among the digits: 12.5 has digits 125 and exp 1, so two go before it and
      // one after.
      out.append(dec.digits, static_cast<size_t>(e + 1));
      out.push_back('.');
      out.append(dec.digits + e + 1, static_cast<size_t>(dec.count - e - 1));
    }
  } else {
    out.append("0.");
    // For 0.00012, digits 12 and exp -4, three zeros follow the point.
    out.append(static_cast<size_t>(-e - 1), '0');
    out.append(dec.digits, static_cast<size_t>(dec.count));
  }
}

constexpr char kHex[] = "0123456789abcdef";

// 0: written as is; otherwise the escape letter, or 'u' for \u00XX.
constexpr auto kEscapes = [] {
  std::array<char, 256> t{};
  // Filled first, so that the short escapes set below replace the general form for their
  // characters.
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Non-zero when the word holds '"', '\\' or a control character.
inline uint64_t needs_escape(uint64_t w) {
  return has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHigh);
}

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& o) : out_(out), o_(o) {}

  // Recurses through array, object and member, so a deeply nested value needs an equally deep call
  // stack. level affects nothing but the indentation of pretty output.
  void value(const Value& v, unsigned level) {
    switch (v.type()) {
      case Type::Null: out_.append("null"); break;
      case Type::Bool: out_.append(v.as_bool() ? "true" : "false"); break;
      case Type::U64: integer(*v.get_u64()); break;
      case Type::I64: signed_integer(*v.get_i64()); break;
      case Type::F64:
        // A kept spelling is written back digit for digit: 18446744073709551616 does not turn into
        // 1.8446744073709552e19.
        if (const std::string* text = v.number_text()) {
          out_.append(*text);
        } else {
          write_double(out_, *v.get_f64());
        }
        break;
      case Type::String: string(v.as_string()); break;
      case Type::Array: array(v.as_array(), level); break;
      case Type::Object: object(v.as_object(), level); break;
    }
  }

 private:
  void string(std::string_view s) {
    if (o_.terminal_safe) {
      write_terminal_safe_string(out_, s);
    } else {
      write_string(out_, s);
    }
  }
  void integer(uint64_t u) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
  }
  void signed_integer(int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }
  void newline(unsigned level) {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(level) * o_.indent, ' ');
  }

  void array(const Array& a, unsigned level) {
    if (a.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const Value& e : a) {
      if (!first) out_.push_back(',');
      first = false;
      if (o_.pretty) newline(level + 1);
      value(e, level + 1);
    }
    if (o_.pretty) newline(level);
    out_.push_back(']');
  }

  void member(const Object::Member& m, bool first, unsigned level) {
    if (!first) out_.push_back(',');
    if (o_.pretty) newline(level + 1);
    string(m.first);
    if (o_.pretty) {
      out_.append(": ");
    } else {
      out_.push_back(':');
    }
    value(m.second, level + 1);
  }

  void object(const Object& obj, unsigned level) {
    if (obj.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    if (o_.sort_keys && obj.size() > 1) {
      // Pointers are sorted, so the object itself keeps its order. Nested objects get their turn
      // when the recursion reaches them, and the stable sort leaves repeated keys in their order.
      std::vector<const Object::Member*> sorted;
      sorted.reserve(obj.size());
      for (const auto& m : obj) sorted.push_back(&m);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Object::Member* a, const Object::Member* b) {
                         return a->first < b->first;
                       });
      bool first = true;
      for (const Object::Member* m : sorted) {
        member(*m, first, level);
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& m : obj) {
        member(m, first, level);
        first = false;
      }
    }
    if (o_.pretty) newline(level);
    out_.push_back('}');
  }

  std::string& out_;
  const WriteOptions& o_;
};

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (;;) {
    // found tells that the word scan stopped exactly at a byte to escape. Otherwise fewer than
    // eight bytes remain, and the table checks them one at a time.
    bool found = false;
    while (end - p >= 8) {
      uint64_t hit = needs_escape(load8(p));
      if (hit != 0) {
        p += std::countr_zero(hit) / 8;
        found = true;
        break;
      }
      p += 8;
    }
    if (!found) {
      while (p < end && kEscapes[static_cast<unsigned char>(*p)] == 0) ++p;
      if (p >= end) break;
    }
    char esc = kEscapes[static_cast<unsigned char>(*p)];
    out.append(run, static_cast<size_t>(p - run));
    if (esc == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(buf, 6);
    } else {
      char buf[2] = {'\\', esc};
      out.append(buf, 2);
    }
    ++p;
    run = p;
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

void write_terminal_safe_string(std::string& out, std::string_view s) {
  std::string plain;
  // The first pass settles quotes, backslashes and characters below 0x20, and its escapes are
  // plain ASCII that the second pass copies unchanged. The second pass replaces scalars from 0x7F
  // up that needs_terminal_escape picks, and writes invalid UTF-8 as an escaped U+FFFD.
  write_string(plain, s);
  for (size_t i = 0; i < plain.size();) {
    const utf8::Decoded d = utf8::decode_at(plain, i);
    if (!d.valid || (d.scalar >= 0x7F && utf8::needs_terminal_escape(d.scalar))) {
      const uint32_t c = d.valid ? static_cast<uint32_t>(d.scalar) : 0xFFFD;
      char buf[6] = {'\\', 'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15],
                     kHex[c & 15]};
      out.append(buf, 6);
    } else {
      out.append(plain, i, d.length);
    }
    i += d.length;
  }
}

void write_double(std::string& out, double d) {
  // JSON has no form for NaN or infinity, so both become null and are read back as Null, not as a
  // number.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // signbit also sees the sign of -0.0, which a test for d < 0 would miss; the digits that follow
  // come from the absolute value.
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out.append("0.0");
    return;
  }
  Decimal dec = decimal_of(d);
  // Plain layout covers magnitudes from 1e-5 up to just below 1e16: 1e15 is written
  // 1000000000000000.0, while 1e16 stays 1e16.
  if (dec.exp >= -5 && dec.exp <= 15) {
    append_plain(out, dec);
    return;
  }
  out.push_back(dec.digits[0]);
  if (dec.count > 1) {
    out.push_back('.');
    out.append(dec.digits + 1, static_cast<size_t>(dec.count - 1));
  }
  out.push_back('e');
  if (dec.exp < 0) out.push_back('-');
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, dec.exp < 0 ? -dec.exp : dec.exp);
  out.append(buf, r.ptr);
}

void write_to(std::string& out, const Value& value, const WriteOptions& options) {
  Writer(out, options).value(value, 0);
}

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  out.reserve(256);
  write_to(out, value, options);
  return out;
}

std::string pretty(const Value& value) {
  WriteOptions o;
  o.pretty = true;
  o.indent = 2;
  o.sort_keys = true;
  return write(value, o);
}

std::string unexpected_text(const Value& value) {
  switch (value.type()) {
    case Type::Null: return "null";
    case Type::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::U64: return "integer `" + std::to_string(*value.get_u64()) + "`";
    case Type::I64: return "integer `" + std::to_string(*value.get_i64()) + "`";
    // Uses the plain layout whatever the size, and the double in place of a kept spelling, so
    // 18446744073709551616 is shown as 18446744073709552000.0.
    case Type::F64: {
      double d = *value.get_f64();
      std::string out = "floating point `";
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
      } else {
        if (std::signbit(d)) out.push_back('-');
        if (d == 0) {
          out += "0.0";
        } else {
          append_plain(out, decimal_of(d));
        }
      }
      out += "`";
      return out;
    }
    case Type::String: return "string " + utf8::debug_quoted(value.as_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const Value& seen, std::string_view expected) {
  return "invalid type: " + unexpected_text(seen) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& seen, std::string_view expected) {
  return "invalid value: " + unexpected_text(seen) + ", expected " + std::string(expected);
}

}  // namespace kibo::json

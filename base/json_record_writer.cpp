/*
 * Turns typed member values into JSON values and appends them to one object in the order of the
 * calls. The writer's methods shape their argument, some through the free helper of the same name,
 * and the append itself happens in value(). Each adding method returns the writer, so calls chain
 * until write() or finish() takes the object away.
 */
#include "base/json_record_writer.h"

#include "base/base64.h"

namespace kibo::json::record {

Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

Value text_list(std::span<const std::string> texts) {
  Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return Value(std::move(out));
}

Value base64url(std::span<const uint8_t> bytes) { return Value(base64::encode_url(bytes)); }

ObjectWriter& ObjectWriter::text(std::string_view key, std::string_view value) {
  // The parameter hides the method of the same name, so this-> is needed to reach value().
  return this->value(key, Value(value));
}

ObjectWriter& ObjectWriter::text_or_null(std::string_view key,
                                         const std::optional<std::string>& value) {
  // Without record:: the name would find this member function instead of the free helper.
  return this->value(key, record::text_or_null(value));
}

ObjectWriter& ObjectWriter::text_if_present(std::string_view key,
                                            const std::optional<std::string>& value) {
  if (value) text(key, *value);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view key, bool value) {
  return this->value(key, Value(value));
}

ObjectWriter& ObjectWriter::text_list(std::string_view key, std::span<const std::string> texts) {
  return value(key, record::text_list(texts));
}

ObjectWriter& ObjectWriter::base64url(std::string_view key, std::span<const uint8_t> bytes) {
  return value(key, record::base64url(bytes));
}

ObjectWriter& ObjectWriter::value(std::string_view key, Value value) {
  object_.push_back(std::string(key), std::move(value));
  return *this;
}

// finish() leaves an empty object behind, so a second call gives the text of an empty object.
std::string ObjectWriter::write() { return json::write(Value(finish())); }

}  // namespace kibo::json::record

/*
 * Keeps header fields in a plain list searched from the front, so order and repeated names
 * survive; lookups ignore ASCII case.
 */
#include "platform/http.h"

#include "base/utf8.h"

namespace kibo::platform {

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
  }
  // Reached only by a value outside the enum.
  return "GET";
}

void HttpHeaders::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
  // Erasing first means a replaced field moves to the end of the list.
  std::erase_if(entries_, [&](const Entry& e) { return utf8::ascii_iequals(e.first, name); });
  entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(const std::vector<HeaderField>& fields) {
  // When the given fields repeat a name, the last one wins.
  for (const HeaderField& f : fields) set(f.name, f.value);
}

const std::string* HttpHeaders::find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (utf8::ascii_iequals(e.first, name)) return &e.second;
  }
  return nullptr;
}

}  // namespace kibo::platform

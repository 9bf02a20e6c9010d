/*
 * Turns the text of a deep link into a ControlsRoute, or into nothing as soon as one check fails.
 * The scheme is checked first, then the URL reader splits the rest, while the host is taken from
 * the original spelling. The path is percent-decoded before it is cut at slashes, and an action id
 * is checked last, on its decoded bytes.
 */
#include "controls/core/controls_route.h"

#include <vector>

#include "base/case_map.h"
#include "base/url.h"
#include "base/utf8.h"

namespace kibo::controls {
namespace {

// Fails on a '%' without two hex digits after it and on decoded bytes that are not UTF-8: "%41"
// gives "A", while "%4" and "%FF" give nothing.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(text[i + 1]);
    const int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

// Letters, marks and digits of any script, '-' and '_'.
bool is_action_id_character(char32_t c) {
  if (c == '-' || c == '_') return true;
  return case_map::is_letter_mark_or_number(c);
}

bool is_action_id(std::string_view id) {
  // The limit counts UTF-8 bytes, not characters: 64 two-byte letters fit, 65 do not.
  if (id.empty() || id.size() > 128) return false;
  for (size_t pos = 0; pos < id.size();) {
    const utf8::Decoded d = utf8::decode_at(id, pos);
    if (!d.valid || !is_action_id_character(d.scalar)) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace

std::optional<ControlsRoute> parse_controls_route(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (utf8::ascii_lower(text.substr(0, colon)) != "vorn-controls") return std::nullopt;
  // Only the scheme is lowered and its length stays the same, so `colon` is still the right offset
  // into `folded`.
  const std::string folded = "vorn-controls" + std::string(text.substr(colon));
  auto url = url::parse(folded);  // refuses user information
  if (!url || !url->authority || url->authority->port || url->query || url->fragment) {
    return std::nullopt;
  }
  // The host as written: the reader folds names to lower case, and the deep links' hosts
  // are matched exactly.
  const std::string_view after = std::string_view(folded).substr(colon + 1);
  if (!after.starts_with("//")) return std::nullopt;
  const std::string_view host = after.substr(2, after.substr(2).find_first_of("/?#"));

  auto path = percent_decode(url->path);
  if (!path) return std::nullopt;
  std::vector<std::string> components;
  size_t start = 0;
  // Empty pieces are dropped, so "/abc/" gives the one component "abc". An escaped slash is
  // already decoded here and splits too: "/a%2Fb" gives two components and so no approval route.
  while (start <= path->size()) {
    size_t slash = path->find('/', start);
    if (slash == std::string::npos) slash = path->size();
    if (slash > start) components.push_back(path->substr(start, slash - start));
    start = slash + 1;
  }
  if (host == "show" && components.empty()) return ControlsRoute{ControlsRoute::Kind::Show, ""};
  if (host == "approval" && components.size() == 1 && is_action_id(components[0])) {
    return ControlsRoute{ControlsRoute::Kind::Approval, components[0]};
  }
  return std::nullopt;
}

}  // namespace kibo::controls

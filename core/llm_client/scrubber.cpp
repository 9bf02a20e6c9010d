#include "core/llm_client/scrubber.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.h"

namespace kibo::core {

namespace {

constexpr std::string_view kCredentialReplacement = "[redacted-credential]";
constexpr std::string_view kHomePrefix = "/Users/";
constexpr std::string_view kHomeReplacement = "/Users/[user]";
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPrivateKeyLabelEnd = "PRIVATE KEY-----";

// The one token form with its own body rules: "<8+ digits>_<key>".
constexpr std::string_view kDigitKeyPrefix = "LLM_";

struct CredentialPattern {
  std::string_view prefix;
  size_t min_body;
};

// The public token formats of the services whose keys are most often pasted by mistake, in
// checking order. Overlaps (sk-proj- is also sk-) are merged later.
constexpr std::array<CredentialPattern, 15> kPatterns = {{
    {"sk-ant-", 20},
    {"sk-proj-", 20},
    {"sk-", 20},
    {"xai-", 20},
    {kDigitKeyPrefix, 16},
    {"ghp_", 20},
    {"github_pat_", 20},
    {"gho_", 20},
    {"xoxb-", 10},
    {"xoxp-", 10},
    {"xoxa-", 10},
    {"xoxr-", 10},
    {"xoxs-", 10},
    {"AKIA", 16},
    {"AIza", 30},
}};

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters that end a key of the digit form: quotes, closing brackets and separators that
// usually follow a key in prose or code.
bool ends_digit_key(char c) {
  switch (c) {
    case '"': case '\'': case ')': case ',': case ';': case '<': case '>': case '\\': case ']':
    case '`': case '}':
      return true;
    default:
      return false;
  }
}

// End of the digit-form key whose body starts at `body`, or npos when there is none.
size_t digit_key_end(std::string_view text, size_t body) {
  size_t i = body;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i - body < 8 || i >= text.size() || text[i] != '_') return std::string_view::npos;
  const size_t key_start = i + 1;
  size_t end = key_start;
  while (end < text.size() && text[end] >= '!' && text[end] <= '~' && !ends_digit_key(text[end])) {
    ++end;
  }
  while (end > key_start && (text[end - 1] == '!' || text[end - 1] == '.' ||
                             text[end - 1] == ':' || text[end - 1] == '?')) {
    --end;
  }
  if (end == key_start || end - body < 16) return std::string_view::npos;
  return end;
}

std::vector<std::pair<size_t, size_t>> credential_spans(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const CredentialPattern& p : kPatterns) {
    size_t from = 0;
    while (true) {
      const size_t at = text.find(p.prefix, from);
      if (at == std::string_view::npos) break;
      const size_t body = at + p.prefix.size();
      size_t end = std::string_view::npos;
      if (p.prefix == kDigitKeyPrefix) {
        end = digit_key_end(text, body);
      } else {
        size_t e = body;
        while (e < text.size() && is_token_char(text[e])) ++e;
        if (e - body >= p.min_body) end = e;
      }
      if (end == std::string_view::npos) {
        from = body;
      } else {
        spans.emplace_back(at, end);
        from = end;
      }
    }
  }
  return spans;
}

std::string replace_credentials(std::string_view text) {
  auto spans = credential_spans(text);
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& s : spans) {
    if (!merged.empty() && s.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const auto& [start, end] : merged) {
    out.append(text.substr(copied, start - copied));
    out.append(kCredentialReplacement);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

// End of the user name that starts at `pos`: the next '/', white space or the end.
size_t user_name_end(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    if (text[pos] == '/') return pos;
    const utf8::Decoded d = utf8::decode_at(text, pos);
    if (d.valid && utf8::is_white_space(d.scalar)) return pos;
    pos += d.length;
  }
  return pos;
}

std::string replace_home_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t at = text.find(kHomePrefix, pos);
    if (at == std::string_view::npos) break;
    const size_t name_start = at + kHomePrefix.size();
    const size_t name_end = user_name_end(text, name_start);
    out.append(text.substr(pos, at - pos));
    if (name_end == name_start) {
      out.append(kHomePrefix);
    } else {
      out.append(kHomeReplacement);
    }
    pos = name_end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

ScrubResult scrub_outgoing_text(std::string_view text) {
  ScrubResult result;
  if (text.find(kPemBegin) != std::string_view::npos &&
      text.find(kPrivateKeyLabelEnd) != std::string_view::npos) {
    result.text = std::string(text);
    result.level = 2;
    result.findings.emplace_back(kFindingPrivateKey);
    return result;
  }
  std::string without_credentials = replace_credentials(text);
  if (without_credentials != text) result.findings.emplace_back(kFindingCredential);
  result.text = replace_home_paths(without_credentials);
  if (result.text != without_credentials) result.findings.emplace_back(kFindingHomePath);
  result.level = result.findings.empty() ? 0 : 1;
  return result;
}

std::string scrubbed_text(std::string_view text) { return scrub_outgoing_text(text).text; }

}  // namespace kibo::core

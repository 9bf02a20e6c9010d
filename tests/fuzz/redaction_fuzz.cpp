// Redacts arbitrary text: every output line is its input line unchanged or a redaction text,
// the lines stay in step with the input's, and no line that names a credential or PEM armour
// comes through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "core/repo_tools/read.h"

namespace {

// The input's lines as redaction splits them: at "\n", a "\r" before it dropped, no empty
// line after a final "\n".
std::vector<std::string_view> input_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

constexpr std::string_view kMarkers[] = {
    "-----begin", "-----end", "api_key", "apikey", "access_token", "refresh_token",
    "client_secret", "password", "secret_key", "authorization:", "bearer ",
    "aws_access_key_id", "aws_secret_access_key", "x-api-key", "token="};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kibo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = core::redact_sensitive_content(text);
  const std::vector<std::string_view> in = input_lines(text);

  std::vector<std::string_view> got;
  if (!in.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t end = out.find('\n', start);
      got.push_back(std::string_view(out).substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  } else if (!out.empty()) {
    std::abort();
  }
  if (got.size() != in.size()) std::abort();
  for (size_t i = 0; i < in.size(); ++i) {
    if (got[i] == core::kRedactedContent || got[i] == core::kRedactedApiKey) continue;
    if (got[i] != in[i]) std::abort();
    const std::string lower = utf8::ascii_lower(got[i]);
    for (std::string_view marker : kMarkers) {
      if (lower.find(marker) != std::string::npos) std::abort();
    }
    if (got[i].size() > 12 && lower.find("sk-") != std::string::npos) std::abort();
  }
  return 0;
}

// Server-sent events, their translation into chat chunks, frames and permits: the relay's
// logic, apart from its sockets (serve_api_relay.cpp).
#include "runner/serve_api/serve_api_stream.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <random>

#include "base/ident.h"
#include "base/time.h"
#include "base/utf8.h"
#include "crypto/random.h"

namespace kibo::runner {

namespace {

// The 16 bytes of a version-4 UUID (the version and variant bits are set where it is written).
std::array<uint8_t, 16> uuid_bytes(bool from_os) {
  std::array<uint8_t, 16> b{};
  if (from_os && crypto::fill_random(b)) {
    // filled by the operating system
  } else {
    // Frame ids only need to be fresh, not secret: a per-thread generator seeded once.
    thread_local std::mt19937_64 generator = [] {
      std::array<uint8_t, 8> seed{};
      (void)crypto::fill_random(seed);
      uint64_t s = 0;
      for (uint8_t x : seed) s = (s << 8) | x;
      return std::mt19937_64(
          s ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    }();
    const uint64_t hi = generator();
    const uint64_t lo = generator();
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<uint8_t>(hi >> (8 * i));
      b[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
    }
  }
  return b;
}

json::Value chunk_object(const time::Clock& clock, std::string_view model, json::Object delta,
                         json::Value finish_reason) {
  json::Object choice;
  choice.push_back("delta", json::Value(std::move(delta)));
  choice.push_back("finish_reason", std::move(finish_reason));
  choice.push_back("index", json::Value(0));
  json::Array choices;
  choices.push_back(json::Value(std::move(choice)));
  json::Object chunk;
  chunk.push_back("choices", json::Value(std::move(choices)));
  chunk.push_back("created", json::Value(static_cast<int64_t>(clock.now().seconds)));
  chunk.push_back("id", json::Value(new_chunk_id()));
  chunk.push_back("model", json::Value(std::string(model)));
  chunk.push_back("object", json::Value("chat.completion.chunk"));
  return json::Value(std::move(chunk));
}

// A finish reason is relayed and logged only as a value its protocol defines: any other text
// (a provider may echo whatever it was sent, a key included) becomes "other".
constexpr std::string_view kOtherFinishReason = "other";

std::string openai_finish_reason(std::string_view reason) {
  static constexpr std::array<std::string_view, 5> kKnown = {"stop", "length", "tool_calls",
                                                             "content_filter", "function_call"};
  for (std::string_view known : kKnown) {
    if (reason == known) return std::string(known);
  }
  return std::string(kOtherFinishReason);
}

std::string anthropic_finish_reason(std::string_view stop_reason) {
  if (stop_reason == "end_turn") return "stop";
  if (stop_reason == "max_tokens") return "length";
  if (stop_reason == "tool_use") return "tool_calls";
  static constexpr std::array<std::string_view, 3> kKept = {"stop_sequence", "pause_turn", "refusal"};
  for (std::string_view kept : kKept) {
    if (stop_reason == kept) return std::string(kept);
  }
  return std::string(kOtherFinishReason);
}

std::string malformed(std::string_view provider) {
  return std::string(provider) + " stream frame was malformed";
}

}  // namespace

// ---------------------------------------------------------------- server-sent events

SseSplit split_sse_events(std::string& buffer, bool at_end) {
  SseSplit out;
  size_t start = 0;
  // The next of each separator at or after `start`, found again only once passed: a burst of
  // many events is scanned once rather than once per event for the separator it lacks.
  size_t lf = buffer.find("\n\n");
  size_t crlf = buffer.find("\r\n\r\n");
  while (start < buffer.size()) {
    if (lf != std::string::npos && lf < start) lf = buffer.find("\n\n", start);
    if (crlf != std::string::npos && crlf < start) crlf = buffer.find("\r\n\r\n", start);
    if (lf == std::string::npos && crlf == std::string::npos) break;
    size_t end;
    size_t separator;
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
      end = crlf;
      separator = 4;
    } else {
      end = lf;
      separator = 2;
    }
    out.block_completed = true;
    if (auto event = parse_sse_event(std::string_view(buffer).substr(start, end - start))) {
      out.events.push_back(std::move(*event));
    }
    start = end + separator;
  }
  buffer.erase(0, start);
  if (at_end && !buffer.empty()) {
    if (auto event = parse_sse_event(buffer)) out.events.push_back(std::move(*event));
    buffer.clear();
  }
  return out;
}

std::optional<SseEvent> parse_sse_event(std::string_view block) {
  if (!utf8::is_valid(block)) return std::nullopt;
  SseEvent event;
  bool has_data = false;
  size_t pos = 0;
  while (pos <= block.size()) {
    size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view line = block.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ':') continue;
    std::string_view name = line;
    std::string_view value;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      name = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "event") {
      event.event = std::string(value);
    } else if (name == "data") {
      if (has_data) event.data.push_back('\n');
      event.data.append(value);
      has_data = true;
    }
  }
  if (!has_data) return std::nullopt;
  return event;
}

// ---------------------------------------------------------------- translation

namespace {

const json::ParseOptions kEventParseOptions{.max_depth = 127,
                                            .duplicate_keys = json::DuplicateKeys::LastWins};

// The character a one-letter JSON string escape stands for ("\\n" and the like); 0 for "u" and
// letters that are not escapes.
char simple_json_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// The four hex digits at `at` (of a "\\u" escape) as a number; false when they are not there.
bool json_hex4(std::string_view text, size_t at, uint32_t& out) {
  if (at + 4 > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char h = text[i];
    out <<= 4;
    if (h >= '0' && h <= '9') out |= static_cast<uint32_t>(h - '0');
    else if (h >= 'a' && h <= 'f') out |= static_cast<uint32_t>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F') out |= static_cast<uint32_t>(h - 'A' + 10);
    else return false;
  }
  return true;
}

// A strict scanner for a subset of JSON: whatever it accepts, the full parser accepts and reads
// the same way; whatever it is unsure of (an exponent, a long number, a surrogate escape, deep
// nesting) it declines, and the full parser decides.
class ChunkScanner {
 public:
  explicit ChunkScanner(std::string_view text) : t_(text) {}

  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  bool take(char c) {
    ws();
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  char peek() {
    ws();
    return p_ < t_.size() ? t_[p_] : '\0';
  }
  bool at_end() {
    ws();
    return p_ == t_.size();
  }

  // A string, into `out` when given.
  bool string(std::string* out) {
    if (!take('"')) return false;
    if (out) out->clear();
    while (p_ < t_.size()) {
      const size_t run = p_;
      while (p_ < t_.size() && t_[p_] != '"' && t_[p_] != '\\' &&
             static_cast<unsigned char>(t_[p_]) >= 0x20) {
        ++p_;
      }
      if (out) out->append(t_.substr(run, p_ - run));
      if (p_ >= t_.size()) return false;
      const char c = t_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\' || p_ + 1 >= t_.size()) return false;  // a control character
      const char e = t_[p_ + 1];
      p_ += 2;
      if (e == 'u') {
        uint32_t cp = 0;
        if (!json_hex4(t_, p_, cp)) return false;
        p_ += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are left to the full parser
        if (out) append_utf8(*out, cp);
        continue;
      }
      const char plain = simple_json_escape(e);
      if (plain == 0) return false;
      if (out) out->push_back(plain);
    }
    return false;
  }

  // Any value, checked and skipped; nesting past a few levels is declined.
  bool skip(int depth) {
    const char c = peek();
    if (c == '"') return string(nullptr);
    if (c == '{' || c == '[') {
      if (depth >= 16) return false;
      ++p_;
      const char close = c == '{' ? '}' : ']';
      if (take(close)) return true;
      do {
        if (c == '{' && (!string(nullptr) || !take(':'))) return false;
        if (!skip(depth + 1)) return false;
      } while (take(','));
      return take(close);
    }
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    return number();
  }

 private:
  bool word(std::string_view w) {
    ws();
    if (t_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)? with at most 15 digits: exact in every reading.
  bool number() {
    ws();
    size_t digits = 0;
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    if (p_ >= t_.size() || t_[p_] < '0' || t_[p_] > '9') return false;
    if (t_[p_] == '0') {
      ++p_;
      ++digits;
    } else {
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_, ++digits;
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      const size_t before = digits;
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_, ++digits;
      if (digits == before) return false;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E' || (t_[p_] >= '0' && t_[p_] <= '9'))) {
      return false;
    }
    return digits <= 15;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view t_;
  size_t p_ = 0;
};

// The value after a key the caller looks at: a string into `into`, anything else checked and
// skipped. False when the key was seen before (the tree keeps the last; this reader leaves
// that to it) or the value is not one the scanner takes.
bool read_string_member(ChunkScanner& in, int depth, bool& seen, std::optional<std::string>& into) {
  if (seen) return false;
  seen = true;
  if (in.peek() != '"') return in.skip(depth);
  std::string text;
  if (!in.string(&text)) return false;
  into = std::move(text);
  return true;
}

// The members of an object, `member` called after each key with the scanner at its value.
template <typename F>
bool scan_members(ChunkScanner& in, std::string& key, F&& member) {
  if (!in.take('{')) return false;
  if (in.take('}')) return true;
  do {
    if (!in.string(&key) || !in.take(':') || !member(key)) return false;
  } while (in.take(','));
  return in.take('}');
}

}  // namespace

std::optional<OpenAiChunkFields> read_openai_chunk(std::string_view data) {
  ChunkScanner in(data);
  OpenAiChunkFields out;
  bool seen_choices = false;
  std::string key;
  const bool read = scan_members(in, key, [&](const std::string& name) {
    if (name != "choices") return in.skip(1);
    if (seen_choices || !in.take('[')) return false;
    seen_choices = true;
    if (in.take(']')) {
      out.no_choices = true;
      return true;
    }
    if (in.peek() != '{') return false;
    bool seen_delta = false;
    bool seen_reason = false;
    bool seen_content = false;
    const bool first = scan_members(in, key, [&](const std::string& field) {
      if (field == "finish_reason") return read_string_member(in, 3, seen_reason, out.finish_reason);
      if (field != "delta") return in.skip(3);
      if (seen_delta) return false;
      seen_delta = true;
      if (in.peek() != '{') return in.skip(3);
      return scan_members(in, key, [&](const std::string& inner) {
        if (inner == "content") return read_string_member(in, 4, seen_content, out.content);
        return in.skip(4);
      });
    });
    if (!first) return false;
    // The other choices are checked, not used.
    while (in.take(',')) {
      if (!in.skip(2)) return false;
    }
    return in.take(']');
  });
  if (!read || !seen_choices || !in.at_end()) return std::nullopt;
  return out;
}

Result<std::vector<TranslateAction>> upstream_event_actions(const SseEvent& event, bool anthropic,
                                                            std::string_view provider,
                                                            StreamState& state,
                                                            EventReading reading) {
  std::vector<TranslateAction> actions;
  if (state.done) return actions;
  const json::ParseOptions& options = kEventParseOptions;

  if (!anthropic) {
    if (utf8::trim_ascii(event.data) == "[DONE]") {
      state.done = true;
      actions.push_back(FinishAction{state.finish_reason});
      return actions;
    }
    if (reading == EventReading::Known) {
      if (auto chunk = read_openai_chunk(event.data)) {
        if (chunk->no_choices) return actions;
        if (chunk->content && !chunk->content->empty()) {
          actions.push_back(TextAction{std::move(*chunk->content)});
        }
        if (chunk->finish_reason) {
          state.finish_reason = openai_finish_reason(*chunk->finish_reason);
          state.done = true;
          actions.push_back(FinishAction{state.finish_reason});
        }
        return actions;
      }
    }
    auto parsed = json::parse(event.data, options);
    if (!parsed) return err(malformed(provider));
    const json::Value* choices = parsed->find("choices");
    if (choices == nullptr || !choices->is_array()) return err(malformed(provider));
    if (choices->as_array().empty()) return actions;
    const json::Value& first = choices->as_array().front();
    if (const json::Value* delta = first.find("delta")) {
      if (const std::string* content = delta->find("content") ? delta->find("content")->get_string()
                                                              : nullptr;
          content != nullptr && !content->empty()) {
        actions.push_back(TextAction{*content});
      }
    }
    if (const json::Value* reason = first.find("finish_reason");
        reason != nullptr && reason->is_string()) {
      state.finish_reason = openai_finish_reason(reason->as_string());
      state.done = true;
      actions.push_back(FinishAction{state.finish_reason});
    }
    return actions;
  }

  auto parsed = json::parse(event.data, options);
  if (!parsed) return err(malformed(provider));
  const json::Value* type_value = parsed->find("type");
  if (type_value == nullptr || !type_value->is_string()) return err(malformed(provider));
  const std::string& type = type_value->as_string();
  if (type == "content_block_delta") {
    const json::Value* delta = parsed->find("delta");
    if (delta != nullptr && delta->is_object()) {
      const json::Value* delta_type = delta->find("type");
      const json::Value* text = delta->find("text");
      if (delta_type != nullptr && delta_type->is_string() &&
          delta_type->as_string() == "text_delta" && text != nullptr && text->is_string() &&
          !text->as_string().empty()) {
        actions.push_back(TextAction{text->as_string()});
      }
    }
  } else if (type == "message_delta") {
    const json::Value* delta = parsed->find("delta");
    const json::Value* stop = delta != nullptr ? delta->find("stop_reason") : nullptr;
    if (stop != nullptr && stop->is_string()) {
      state.finish_reason = anthropic_finish_reason(stop->as_string());
    }
  } else if (type == "message_stop") {
    state.done = true;
    actions.push_back(FinishAction{state.finish_reason.value_or("stop")});
  } else if (type == "error") {
    state.done = true;
    state.finish_reason = "error";
    FailAction fail{"upstream mid-stream error", std::nullopt};
    if (const json::Value* error = parsed->find("error")) {
      if (const json::Value* message = error->find("message"); message && message->is_string()) {
        fail.message = message->as_string();
      }
      if (const json::Value* etype = error->find("type"); etype && etype->is_string()) {
        fail.error_type = etype->as_string();
      }
    }
    actions.push_back(std::move(fail));
  }
  return actions;
}

// ---------------------------------------------------------------- frames

std::string frame_text(const json::Value& object) {
  std::string out = "data: ";
  json::write_to(out, object, json::WriteOptions{.sort_keys = true});
  out += "\n\n";
  return out;
}

json::Value content_chunk(const time::Clock& clock, std::string_view model, std::string_view text) {
  json::Object delta;
  delta.push_back("content", json::Value(std::string(text)));
  return chunk_object(clock, model, std::move(delta), json::Value());
}

ContentFrames::ContentFrames(const time::Clock& clock, std::string_view model) : clock_(&clock) {
  suffix_ = ",\"model\":";
  json::write_string(suffix_, model);
  suffix_ += ",\"object\":\"chat.completion.chunk\"}\n\n";
}

std::string ContentFrames::frame(std::string_view text) const {
  static constexpr std::string_view kPrefix = "data: {\"choices\":[{\"delta\":{\"content\":";
  static constexpr std::string_view kAfterText = "},\"finish_reason\":null,\"index\":0}],\"created\":";
  std::string out;
  out.reserve(kPrefix.size() + text.size() + 16 + kAfterText.size() + 80 + suffix_.size());
  out += kPrefix;
  json::write_string(out, text);
  out += kAfterText;
  char created[24];
  const auto end = std::to_chars(created, created + sizeof created,
                                 static_cast<int64_t>(clock_->now().seconds)).ptr;
  out.append(created, end);
  out += ",\"id\":\"";
  out += new_chunk_id();
  out += '"';
  out += suffix_;
  return out;
}

json::Value final_chunk(const time::Clock& clock, std::string_view model,
                        const std::optional<std::string>& reason) {
  return chunk_object(clock, model, json::Object(), json::Value(reason.value_or("stop")));
}

json::Value error_chunk(const time::Clock& clock, std::string_view model, unsigned status,
                        std::string_view message, std::string_view detail) {
  json::Value chunk = chunk_object(clock, model, json::Object(),
                                   json::Value("error_" + std::to_string(status)));
  json::Object error;
  error.push_back("code", json::Value(static_cast<uint64_t>(status)));
  error.push_back("detail", json::Value(std::string(detail)));
  error.push_back("message", json::Value(std::string(message)));
  error.push_back("type", json::Value("upstream_error"));
  chunk.as_object().set("error", json::Value(std::move(error)));
  return chunk;
}

std::string upstream_failure_text(const UpstreamRoute& route, unsigned status,
                                  std::string_view detail) {
  return route.provider + " via " + route.env_var + " returned HTTP " + std::to_string(status) +
         ": " + std::string(detail);
}

namespace {

// For each position of the text, how far a run of the key's characters reaches from it: the
// longest run found anywhere in the key when it is at least `least_any` long, or the longest
// run that begins the key when that is at least `least_start` (0: none). One row of the
// longest-common-extension table is kept, so the work is the text's length times the key's.
std::vector<size_t> key_run_lengths(std::string_view text, std::string_view key, size_t least_any,
                                    size_t least_start) {
  const size_t n = text.size();
  const size_t m = key.size();
  std::vector<size_t> reach(n, 0);
  std::vector<size_t> next(m + 1, 0);  // runs at the position after this one
  std::vector<size_t> cur(m + 1, 0);
  for (size_t i = n; i-- > 0;) {
    size_t best = 0;
    for (size_t j = 0; j < m; ++j) {
      cur[j] = text[i] == key[j] ? next[j + 1] + 1 : 0;
      best = std::max(best, cur[j]);
    }
    if (best >= least_any) reach[i] = best;
    else if (least_start > 0 && cur[0] >= least_start) reach[i] = cur[0];
    std::swap(cur, next);
  }
  return reach;
}

bool has_key_run(std::string_view text, std::string_view key) {
  const size_t least = std::min(key.size(), kMaskedKeyRunChars);
  for (size_t r : key_run_lengths(text, key, least, 0)) {
    if (r > 0) return true;
  }
  return false;
}

// The text with JSON string escapes decoded where they are well formed (a lone surrogate
// becomes U+FFFD); other bytes as they are.
std::string json_unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    if (const char plain = simple_json_escape(text[i + 1]); plain != 0) {
      out.push_back(plain);
      i += 2;
      continue;
    }
    uint32_t unit = 0;
    if (text[i + 1] != 'u' || !json_hex4(text, i + 2, unit)) {
      out.push_back(text[i++]);
      continue;
    }
    i += 6;
    uint32_t scalar = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low = 0;
      if (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == 'u' && json_hex4(text, i + 2, low) &&
          low >= 0xDC00 && low <= 0xDFFF) {
        scalar = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      } else {
        scalar = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      scalar = 0xFFFD;
    }
    utf8::append(out, static_cast<char32_t>(scalar));
  }
  return out;
}

// The text without its markup tags: from each "<" to the next ">".
std::string without_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      const size_t close = text.find('>', i + 1);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The strings of a JSON body read one after another, masked, for a key split between them:
// the values alone, and the values with the member names between them.
struct JsonStringsRead {
  std::string values;
  std::string all;
};

// Every string of a JSON value, member names included, with the key masked.
void mask_json_strings(json::Value& value, std::string_view key, JsonStringsRead& read) {
  if (value.is_string()) {
    std::string masked = mask_key(value.as_string(), key);
    read.values += masked;
    read.all += masked;
    value = json::Value(std::move(masked));
  } else if (value.is_array()) {
    for (json::Value& v : value.as_array()) mask_json_strings(v, key, read);
  } else if (value.is_object()) {
    for (auto& [name, v] : value.as_object()) {
      name = mask_key(name, key);
      read.all += name;
      mask_json_strings(v, key, read);
    }
  }
}

}  // namespace

std::string mask_key(std::string_view text, std::string_view key) {
  const std::string_view k = utf8::trim(key);
  if (k.empty()) return std::string(text);
  // A shorter run than these (or less than the whole of a short key) is left, as it tells
  // nothing of the rest.
  const std::vector<size_t> reach = key_run_lengths(
      text, k, std::min(k.size(), kMaskedKeyRunChars), std::min(k.size(), kMaskedKeyPrefixChars));
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  while (pos < text.size()) {
    if (reach[pos] == 0) {
      ++pos;
      continue;
    }
    // A run that begins inside the stretch and goes on past it is masked with it, so that no
    // tail of it is left in clear.
    size_t end = pos + reach[pos];
    for (size_t j = pos + 1; j < end; ++j) end = std::max(end, j + reach[j]);
    out.append(text.substr(copied, pos - copied));
    out += "[REDACTED]";
    pos = end;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

bool reveals_key(std::string_view text, std::string_view key) {
  const std::string_view k = utf8::trim(key);
  if (k.empty()) return false;
  if (has_key_run(text, k)) return true;
  const std::string decoded = json_unescaped(text);
  return has_key_run(decoded, k) || has_key_run(without_tags(text), k) ||
         has_key_run(without_tags(decoded), k);
}

std::string masked_or(std::string_view text, std::string_view key, std::string_view instead) {
  std::string masked = mask_key(text, key);
  if (reveals_key(masked, key)) return std::string(instead);
  return masked;
}

std::string upstream_error_detail(std::string_view body, std::string_view key) {
  std::string detail;
  JsonStringsRead json_read;
  auto parsed = json::parse(body, json::ParseOptions{.duplicate_keys = json::DuplicateKeys::LastWins});
  if (parsed && parsed->is_object()) {
    const json::Value* error = parsed->find("error");
    if (error != nullptr && error->is_object()) {
      if (const json::Value* m = error->find("message"); m && m->is_string()) {
        detail = std::string(utf8::trim(m->as_string()));
      }
    }
    if (detail.empty()) {
      if (const json::Value* m = parsed->find("message"); m && m->is_string()) {
        detail = std::string(utf8::trim(m->as_string()));
      }
    }
  }
  if (detail.empty() && parsed) {
    // Its strings are read decoded (a key written with escapes is found) and written again.
    mask_json_strings(*parsed, key, json_read);
    detail = std::string(utf8::trim(json::write(*parsed)));
  }
  if (detail.empty()) detail = utf8::to_valid_lossy(utf8::trim(body));
  if (detail.empty()) return std::string(kUpstreamErrorStatus);
  if (reveals_key(json_read.values, key) || reveals_key(json_read.all, key)) {
    return std::string(kUpstreamErrorStatus);
  }
  // Masked before the cut: a key across the cut would otherwise keep its first characters.
  return utf8::truncate_scalars(masked_or(detail, key, kUpstreamErrorStatus), 512, "");
}

std::string new_chunk_id() { return "chatcmpl-" + ident::uuid_v4_text(uuid_bytes(false)); }

std::string new_request_id() {
  std::string id = ident::uuid_v4_text(uuid_bytes(true));
  std::erase(id, '-');
  return "req_" + id;
}

// ---------------------------------------------------------------- permits

bool StreamPermits::try_take() {
  uint64_t current = free_.load(std::memory_order_acquire);
  while (current > 0) {
    if (free_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

StreamPermit& StreamPermit::operator=(StreamPermit&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void StreamPermit::release() {
  if (pool_) {
    pool_->give_back();
    pool_.reset();
  }
}

}  // namespace kibo::runner

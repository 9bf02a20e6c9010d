/*
 * Fetches the list of models a provider offers, keeps it as one JSON file per provider, and picks
 * the model for a call from that list. A listing runs page by page: the provider's listing style
 * decides the URL, the key header and the reader that turns each entry into a DiscoveredModel. The
 * store's fetcher supplies the models for refresh_provider_catalog, which stamps the time, writes
 * the file and tells the observer. A choice starts from the file on disk, refreshes it when it is
 * too old or does not satisfy the request, and then goes through choose_from_catalog, which
 * honours a listed pin or takes the first chat candidate. The offline choice uses the same rules
 * but reads only the disk.
 */
#include "core/llm_client/model_catalog.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/case_map.h"
#include "base/files.h"
#include "base/json_record_writer.h"
#include "base/log.h"
#include "base/time.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/llm_client/llm_client.h"
#include "core/llm_client/scrubber.h"
#include "core/providers/request_headers.h"

namespace kibo::core {

namespace {

constexpr std::string_view kTarget = "core::model_catalog";
// Persist and refresh failures have always been logged under the runner's main target; log
// filters written for it keep catching them.
constexpr std::string_view kCatalogWarningTarget = "runner::main";
// A catalog file is far smaller than this; a larger file is treated as unreadable.
constexpr uintmax_t kCatalogFileLimit = 64 * 1024 * 1024;

// ---------------------------------------------------------------- small readers

// A text member without its surrounding white space; none when missing, not a text, or blank.
std::optional<std::string> trimmed_member(const json::Value& obj, std::string_view key) {
  // Blank text counts as missing, so a fallback chain such as shutdown_date, expiration_date,
  // deprecation_date moves on past an empty field instead of stopping at it.
  const std::string* v = obj.find_string(key);
  if (v == nullptr) return std::nullopt;
  std::string t(utf8::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// A member of another type, such as a number sent as text, reads as missing instead of failing the
// whole entry; providers differ in which fields they send.
std::optional<uint64_t> u64_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->get_u64();
}

// Turns a Unix time in seconds into RFC 3339 text without a fraction and with one fixed UTC
// suffix. The uniform shape matters because comes_first_in_choice compares release dates as text.
// A time that cannot be formatted yields no date rather than an empty one.
std::optional<std::string> unix_time_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  const auto seconds = v->get_i64();
  if (!seconds) return std::nullopt;
  std::string text = time::format_rfc3339(time::Timestamp::from_unix_seconds(*seconds),
                                          time::Fraction::None, time::UtcSuffix::PlusZero);
  if (text.empty()) return std::nullopt;
  return text;
}

// Keeps the strings of a list and drops other elements. A missing list and an empty list both come
// back empty, so callers cannot tell "not stated" from "stated as none".
std::vector<std::string> text_list(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : v->as_array()) {
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

// Only a JSON true counts; a missing member, the text "true" or the number 1 reads as false.
bool true_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Follows one key after another from the root and stops with null at the first key that is
// missing. The result points into the given value, so it must not outlive it.
const json::Value* pointer(const json::Value& root, std::initializer_list<std::string_view> path) {
  const json::Value* v = &root;
  for (std::string_view key : path) {
    v = v->find(key);
    if (v == nullptr) return nullptr;
  }
  return v;
}

// ---------------------------------------------------------------- listing styles

enum class ListingStyle : uint8_t {
  // Selects how a listing is requested and read. page_url, listing_headers and read_page each
  // switch on this, so a new style needs a case in all three.
  OpenAi, Anthropic, Gemini, Xai, ElevenLabsModels, ElevenLabsVoices, Deepgram,
};

// Order matters: the speech providers are recognised by id before the API style is looked at,
// since their lists have their own shape whatever style the endpoint carries. What matches
// nothing, including a route the owner added with another id, is read in the OpenAI shape unless
// its style is Anthropic's.
ListingStyle listing_style(const ProviderEndpoint& endpoint) {
  if (endpoint.provider == "elevenlabs") return ListingStyle::ElevenLabsModels;
  if (endpoint.provider == "elevenlabs.voices") return ListingStyle::ElevenLabsVoices;
  if (endpoint.provider == "deepgram") return ListingStyle::Deepgram;
  if (endpoint.api_style == ApiStyle::AnthropicMessages) return ListingStyle::Anthropic;
  if (endpoint.provider == "gemini") return ListingStyle::Gemini;
  if (endpoint.provider == "xai") return ListingStyle::Xai;
  return ListingStyle::OpenAi;
}

struct Page {
  std::vector<DiscoveredModel> models;
  // Where the next page starts, in the style's own form: a link or query for the OpenAI style, a
  // bare token or id for the others. None ends the listing.
  std::optional<std::string> next;
};

// A blank cursor means there is no further page; passing it on would ask for the first page again.
std::optional<std::string> trimmed_cursor(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string t(utf8::trim(v->as_string()));
  if (t.empty()) return std::nullopt;
  return t;
}

// The result points into the body and is null when the member is missing or is not a list. An
// empty list is not null, so read_page can tell a malformed response from a page without models.
const json::Array* array_member(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

// Reads the widest range of field names, because many services answer in this shape with their own
// additions. Only the id is required; every other field stays unset when none of its known
// spellings is present.
std::optional<DiscoveredModel> read_openai_model(const json::Value& e) {
  auto id = json::string_member(e, "id");
  if (!id) return std::nullopt;
  DiscoveredModel m;
  m.id = *id;
  m.created_at = unix_time_member(e, "created");
  m.max_output_tokens = u64_member(e, "max_output_tokens");
  // The output limit is looked up in order: max_output_tokens, then max_tokens, then the entry's
  // top_provider object. The first one found wins, so an entry with 8192 in max_output_tokens and
  // 4096 in max_tokens gets 8192.
  if (!m.max_output_tokens) m.max_output_tokens = u64_member(e, "max_tokens");
  if (!m.max_output_tokens) {
    if (const json::Value* top = e.find("top_provider")) {
      m.max_output_tokens = u64_member(*top, "max_completion_tokens");
    }
  }
  m.context_length = u64_member(e, "context_length");
  if (!m.context_length) m.context_length = u64_member(e, "context_window");
  m.display_name = trimmed_member(e, "name");
  const json::Value* architecture = e.find("architecture");
  // Each modality list is taken from the entry itself when it holds one, even an empty one, and
  // otherwise from its architecture object. The two keys are decided separately, so inputs may
  // come from one place and outputs from the other.
  for (auto [key, list] : {std::pair{"input_modalities", &m.input_modalities},
                           std::pair{"output_modalities", &m.output_modalities}}) {
    const json::Value* own = e.find(key);
    if (own != nullptr && own->is_array()) {
      *list = text_list(own);
    } else if (architecture != nullptr && architecture->is_object()) {
      *list = text_list(architecture->find(key));
    }
  }
  // Only the names of the members are recorded here; their values are not looked at.
  if (const json::Value* caps = e.find("api_capabilities"); caps && caps->is_object()) {
    for (const auto& [k, v] : caps->as_object()) m.capabilities.push_back(k);
  }
  // Any of these dates fills retires_at, and a model with retires_at set is excluded from
  // automatic choice, whether the date has passed or not.
  m.retires_at = trimmed_member(e, "shutdown_date");
  if (!m.retires_at) m.retires_at = trimmed_member(e, "expiration_date");
  if (!m.retires_at) m.retires_at = trimmed_member(e, "deprecation_date");
  m.deprecated = true_member(e, "deprecated");
  m.aliases = text_list(e.find("aliases"));
  return m;
}

// Reads an entry whose created_at is already text, so it is kept as sent. Here max_tokens is the
// output limit and max_input_tokens the context length.
std::optional<DiscoveredModel> read_anthropic_model(const json::Value& e) {
  auto id = json::string_member(e, "id");
  if (!id) return std::nullopt;
  DiscoveredModel m;
  m.id = *id;
  if (const json::Value* caps = e.find("capabilities"); caps && caps->is_object()) {
    for (const auto& [k, v] : caps->as_object()) {
      // A capability counts only when its object says supported is true; one listed with false is
      // left out.
      if (v.is_object() && true_member(v, "supported")) m.capabilities.push_back(k);
    }
  }
  m.created_at = trimmed_member(e, "created_at");
  m.max_output_tokens = u64_member(e, "max_tokens");
  m.context_length = u64_member(e, "max_input_tokens");
  m.display_name = trimmed_member(e, "display_name");
  return m;
}

std::optional<DiscoveredModel> read_gemini_model(const json::Value& e) {
  auto name = json::string_member(e, "name");
  if (!name) return std::nullopt;
  DiscoveredModel m;
  // The list names a model as "models/<id>" while the catalog keeps the bare id, so the 7
  // characters of "models/" are cut off. A name without the prefix is kept whole.
  m.id = std::string_view(*name).starts_with("models/") ? name->substr(7) : *name;
  m.capabilities = text_list(e.find("supportedGenerationMethods"));
  // Chat ability is decided only when the provider states its methods. An entry without them keeps
  // chat_capable unset, which model_exclusion_reason does not treat as a refusal; setting false
  // here would drop such models.
  if (!m.capabilities.empty()) {
    m.chat_capable = std::find(m.capabilities.begin(), m.capabilities.end(), "generateContent") !=
                     m.capabilities.end();
  }
  m.max_output_tokens = u64_member(e, "outputTokenLimit");
  m.context_length = u64_member(e, "inputTokenLimit");
  m.display_name = trimmed_member(e, "displayName");
  return m;
}

std::optional<DiscoveredModel> read_xai_model(const json::Value& e) {
  auto id = json::string_member(e, "id");
  if (!id) return std::nullopt;
  DiscoveredModel m;
  m.id = *id;
  m.created_at = unix_time_member(e, "created");
  m.context_length = u64_member(e, "context_length");
  m.input_modalities = text_list(e.find("input_modalities"));
  m.output_modalities = text_list(e.find("output_modalities"));
  m.aliases = text_list(e.find("aliases"));
  // These entries come from the language-models list, so each is marked as answering chat. The
  // other exclusion rules, such as output other than text, still apply.
  m.chat_capable = true;
  return m;
}

// Collects one text member from each object in the list, lower-cased so that codes compare equal
// whatever case the provider uses. Entries that are not objects or lack the member are skipped.
std::vector<std::string> language_codes(const json::Value* list, std::string_view key) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& entry : list->as_array()) {
    if (!entry.is_object()) continue;
    if (auto code = trimmed_member(entry, key)) out.push_back(utf8::ascii_lower(*code));
  }
  return out;
}

// Reads a speech model. The kind is set only when the entry says it can do text to speech;
// chat_capable is false either way, which keeps it out of every automatic chat choice.
std::optional<DiscoveredModel> read_elevenlabs_model(const json::Value& e) {
  auto id = trimmed_member(e, "model_id");
  if (!id) return std::nullopt;
  DiscoveredModel m;
  m.id = *id;
  m.display_name = trimmed_member(e, "name");
  if (true_member(e, "can_do_text_to_speech")) m.kind = "speech synthesis";
  m.languages = language_codes(e.find("languages"), "language_id");
  m.prerelease = true_member(e, "requires_alpha_access");
  m.chat_capable = false;
  return m;
}

// Reads a voice into the same record as a model, so that voices share the catalog file and its age
// rules. The voice's category becomes its one capability.
std::optional<DiscoveredModel> read_elevenlabs_voice(const json::Value& e) {
  auto id = trimmed_member(e, "voice_id");
  if (!id) return std::nullopt;
  DiscoveredModel m;
  m.id = *id;
  m.display_name = trimmed_member(e, "name");
  m.created_at = unix_time_member(e, "created_at_unix");
  m.kind = "voice";
  if (auto category = trimmed_member(e, "category")) {
    m.capabilities.push_back(utf8::ascii_lower(*category));
  }
  m.languages = language_codes(e.find("verified_languages"), "language");
  m.chat_capable = false;
  return m;
}

// True for an empty text as well, so callers must check the length themselves, as deepgram_date
// does first.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD" or "YYYY-MM-DD.<anything>" naming a real calendar day.
std::optional<std::string> deepgram_date(std::string_view version) {
  if (version.size() < 10) return std::nullopt;
  if (version.size() > 10 && version[10] != '.') return std::nullopt;
  const std::string_view date = version.substr(0, 10);
  if (date[4] != '-' || date[7] != '-' || !all_digits(date.substr(0, 4)) ||
      !all_digits(date.substr(5, 2)) || !all_digits(date.substr(8, 2))) {
    return std::nullopt;
  }
  // The digit and length checks above guarantee that these conversions neither throw nor overflow.
  const int year = std::stoi(std::string(date.substr(0, 4)));
  const unsigned month = static_cast<unsigned>(std::stoi(std::string(date.substr(5, 2))));
  const unsigned day = static_cast<unsigned>(std::stoi(std::string(date.substr(8, 2))));
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  int64_t y = 0;
  unsigned mo = 0, d = 0;
  // Converting to a day number and back exposes days the calendar does not have: 2024-02-30 comes
  // back as a different date, so the comparison below rejects it, while 2024-02-29 survives.
  time::civil_from_days(time::days_from_civil(year, month, day), y, mo, d);
  if (y != year || mo != month || d != day) return std::nullopt;
  return std::string(date) + "T00:00:00Z";
}

// The caller passes which of the two lists the entry came from, because that decides the kind. A
// version that is not a calendar date leaves the model without a release date instead of rejecting
// it.
std::optional<DiscoveredModel> read_deepgram_model(const json::Value& e, bool tts) {
  auto id = trimmed_member(e, "canonical_name");
  if (!id) return std::nullopt;
  DiscoveredModel m;
  m.id = *id;
  m.kind = tts ? "speech synthesis" : "transcription";
  if (auto version = trimmed_member(e, "version")) m.created_at = deepgram_date(*version);
  m.display_name = trimmed_member(e, "name");
  m.languages = text_list(e.find("languages"));
  m.chat_capable = false;
  return m;
}

// Appends the entries the reader accepts, in the provider's order. An entry that is not an object
// or has no id is skipped, so one malformed entry does not cost the whole page.
template <typename Reader>
void read_list(const json::Array& list, Reader reader, std::vector<DiscoveredModel>& out) {
  for (const json::Value& e : list) {
    if (!e.is_object()) continue;
    if (auto m = reader(e)) out.push_back(std::move(*m));
  }
}

// Turns one response body into models and the cursor of the next page. A missing list is an error,
// since the answer is then not a listing at all; a list that is present but empty gives an empty
// page, which list_provider_models treats as the end.
Result<Page> read_page(ListingStyle style, const json::Value& body) {
  Page page;
  switch (style) {
    case ListingStyle::OpenAi: {
      const json::Array* data = array_member(body, "data");
      if (!data) return err("models response has no data array");
      read_list(*data, read_openai_model, page.models);
      // The link is passed on exactly as sent; page_url decides whether it is a full link, a path
      // or a bare query.
      const json::Value* next = pointer(body, {"links", "next"});
      if (next && next->is_string()) page.next = next->as_string();
      return page;
    }
    case ListingStyle::Anthropic: {
      const json::Array* data = array_member(body, "data");
      if (!data) return err("models response has no data array");
      read_list(*data, read_anthropic_model, page.models);
      // A last_id may be present on the final page too, so it counts as a cursor only when
      // has_more is true.
      if (true_member(body, "has_more")) page.next = trimmed_cursor(body.find("last_id"));
      return page;
    }
    case ListingStyle::Gemini: {
      const json::Array* models = array_member(body, "models");
      if (!models) return err("models response has no models array");
      read_list(*models, read_gemini_model, page.models);
      page.next = trimmed_cursor(body.find("nextPageToken"));
      return page;
    }
    case ListingStyle::Xai: {
      const json::Array* models = array_member(body, "models");
      if (!models) return err("models response has no models array");
      read_list(*models, read_xai_model, page.models);
      // No cursor is read for this style, so its listing always ends after one request.
      return page;
    }
    case ListingStyle::ElevenLabsModels: {
      if (!body.is_array()) return err("ElevenLabs models response is not an array");
      read_list(body.as_array(), read_elevenlabs_model, page.models);
      return page;
    }
    case ListingStyle::ElevenLabsVoices: {
      const json::Array* voices = array_member(body, "voices");
      if (!voices) return err("voices response has no voices array");
      read_list(*voices, read_elevenlabs_voice, page.models);
      if (true_member(body, "has_more")) page.next = trimmed_cursor(body.find("next_page_token"));
      return page;
    }
    case ListingStyle::Deepgram: {
      const json::Value* tts = body.find("tts");
      const json::Value* stt = body.find("stt");
      // One of the two lists is enough. It is an error only when both are missing, and a member
      // that is present but not a list adds nothing.
      if (tts == nullptr && stt == nullptr) {
        return err("Deepgram models response has neither a tts nor an stt list");
      }
      if (tts && tts->is_array()) {
        read_list(tts->as_array(), [](const json::Value& e) { return read_deepgram_model(e, true); },
                  page.models);
      }
      if (stt && stt->is_array()) {
        read_list(stt->as_array(), [](const json::Value& e) { return read_deepgram_model(e, false); },
                  page.models);
      }
      return page;
    }
  }
  return page;
}

// The endpoint without trailing slashes, and its scheme, host and port alone. Styles whose listing
// lives beside the chat path build on base; the speech styles replace the path entirely and build
// on origin.
struct ListingUrls {
  std::string base;
  std::string origin;
};

std::string page_url(ListingStyle style, const ListingUrls& u,
                     const std::optional<std::string>& cursor) {
  switch (style) {
    case ListingStyle::OpenAi:
      // The first request has no cursor. Later ones accept three forms of it: a full https link is
      // used as it stands, a text starting with "/" is a path on the same origin, and anything
      // else is a query, so "page=2" gives <base>/models?page=2. A full link may name another
      // server, which is why the caller checks the origin before sending.
      if (!cursor) return u.base + "/models";
      if (url::scheme_of(*cursor) == "https") return *cursor;
      if (cursor->starts_with("/")) return u.origin + *cursor;
      return u.base + "/models?" + *cursor;
    case ListingStyle::Anthropic: {
      // Accepts an endpoint with or without the version segment, so "/v1" is never doubled.
      const std::string b = std::string_view(u.base).ends_with("/v1") ? u.base : u.base + "/v1";
      return b + "/models?limit=1000" + (cursor ? "&after_id=" + *cursor : std::string());
    }
    case ListingStyle::Gemini: {
      std::string g = u.base;
      // The chat endpoint may be the OpenAI-compatible one, but the listing is on the native path.
      // Cutting the 7 characters of "/openai" turns a base ending in /v1beta/openai into one
      // ending in /v1beta.
      if (std::string_view(g).ends_with("/openai")) g.resize(g.size() - 7);
      return g + "/models?pageSize=1000" + (cursor ? "&pageToken=" + *cursor : std::string());
    }
    case ListingStyle::Xai: return u.base + "/language-models";
    case ListingStyle::ElevenLabsModels: return u.origin + "/v1/models";
    case ListingStyle::ElevenLabsVoices:
      return u.origin + "/v2/voices?page_size=100" +
             (cursor ? "&next_page_token=" + *cursor : std::string());
    case ListingStyle::Deepgram: return u.origin + "/v1/models";
  }
  return u.base;
}

// The key headers of a listing request: the chat styles' own, or the slot of an API that lists
// its models elsewhere.
std::vector<HeaderField> listing_headers(ListingStyle style, std::string_view key) {
  switch (style) {
    case ListingStyle::OpenAi:
    case ListingStyle::Xai: return provider_request_headers(ApiStyle::OpenAiChat, key);
    case ListingStyle::Anthropic: return provider_request_headers(ApiStyle::AnthropicMessages, key);
    case ListingStyle::Gemini: return {key_header({"x-goog-api-key", ""}, key)};
    case ListingStyle::ElevenLabsModels:
    case ListingStyle::ElevenLabsVoices: return {key_header({"xi-api-key", ""}, key)};
    case ListingStyle::Deepgram: return {key_header({"Authorization", "Token "}, key)};
  }
  return {};
}

// Scheme, host and port of a URL as base/url.h reads them, with the scheme's default port
// written out, so that two spellings of one server compare equal; none for a text that does
// not read as a URL.
std::optional<std::string> request_origin(std::string_view text) {
  auto parsed = url::parse(text);
  // A text without a host cannot be compared with another server, so it yields none, and
  // list_provider_models stops rather than follow it.
  if (!parsed || !parsed->authority) return std::nullopt;
  std::string origin = parsed->scheme + "://" + url::host_in_url(parsed->authority->host);
  if (const auto port = parsed->effective_port()) origin += ":" + std::to_string(*port);
  return origin;
}

// ---------------------------------------------------------------- exclusion and ordering

struct KindRow {
  // The wording used in the exclusion reason, followed by the id words that point to it.
  std::string_view kind;
  std::vector<std::string_view> words;
};

// Built once on first use. The words must be lower case and free of punctuation, because they are
// compared with whole tokens from model_id_tokens: "olive-7b" is not caught by "live". Rows are
// tried from the top and the first match supplies the reason, so order decides the wording for an
// id that fits two rows.
const std::vector<KindRow>& kind_table() {
  static const std::vector<KindRow> table = {
      {"embedding", {"embed", "embedding", "embeddings"}},
      {"audio", {"audio", "speech", "voice"}},
      {"speech synthesis", {"tts"}},
      {"transcription", {"transcribe", "transcription", "stt", "asr"}},
      {"translation", {"translate", "translation"}},
      {"image generation", {"image"}},
      {"segmentation", {"segment", "segmentation"}},
      {"video generation", {"video"}},
      {"moderation", {"moderation", "guard", "safety"}},
      {"realtime", {"realtime", "live"}},
      {"search", {"search"}},
      {"reranking", {"rerank", "reranker", "reranking"}},
      {"document OCR", {"ocr"}},
  };
  return table;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The provider's own flag or a whole word of the id is enough: "x-preview-2" counts, "x-previewer"
// does not. A prerelease is not excluded from a choice, only placed behind the released models.
bool is_prerelease(const DiscoveredModel& m) {
  if (m.prerelease) return true;
  for (const std::string& t : model_id_tokens(m.id)) {
    if (t == "preview" || t == "exp" || t == "experimental" || t == "alpha" || t == "beta") {
      return true;
    }
  }
  return false;
}

// One unbroken run of digits from a model id. The minor mark separates what looks like a version
// part (4, 12) from what looks like a piece of a date (2024, 08), which compare_versions needs
// when one id has more runs than the other.
struct VersionRun {
  uint64_t value = 0;
  bool minor = false;  // one digit, or two digits not starting with '0'
};

// Splits an id into its digit runs, from left to right. "gpt-4o-2024-08-06" gives 4, 2024, 8 and
// 6, of which only the 4 is minor: 2024 has four digits, and 08 and 06 start with a zero.
std::vector<VersionRun> version_runs(std::string_view id) {
  std::vector<VersionRun> runs;
  size_t i = 0;
  while (i < id.size()) {
    if (id[i] < '0' || id[i] > '9') {
      ++i;
      continue;
    }
    const size_t start = i;
    uint64_t value = 0;
    bool saturated = false;
    while (i < id.size() && id[i] >= '0' && id[i] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(id[i] - '0');
      // Tests before multiplying, since value * 10 + digit would wrap around. Once a run is too
      // large its remaining digits are still consumed, so they do not start a new run, and the run
      // counts as the largest value.
      if (!saturated && value > (std::numeric_limits<uint64_t>::max() - digit) / 10) saturated = true;
      if (!saturated) value = value * 10 + digit;
      ++i;
    }
    const size_t len = i - start;
    runs.push_back({saturated ? std::numeric_limits<uint64_t>::max() : value,
                    len == 1 || (len == 2 && id[start] != '0')});
  }
  return runs;
}

// <0 when a comes first, >0 when b comes first, 0 on a tie.
int compare_versions(std::string_view a, std::string_view b) {
  const auto ra = version_runs(a);
  const auto rb = version_runs(b);
  // An id without any digits comes after one that has some; two ids without digits tie.
  if (ra.empty() != rb.empty()) return ra.empty() ? 1 : -1;
  const size_t common = std::min(ra.size(), rb.size());
  for (size_t i = 0; i < common; ++i) {
    // The first run that differs decides, and the larger number comes first: 5.4 before 5.3, and
    // 5.1 before 4.9.
    if (ra[i].value != rb[i].value) return ra[i].value > rb[i].value ? -1 : 1;
  }
  // When the shared runs are equal, one further run counts only if it looks like a version part.
  // "gpt-5.4" therefore comes before "gpt-5", while "gpt-4o" and "gpt-4o-2024-08-06" tie here, and
  // comes_first_in_choice then prefers the shorter id.
  if (ra.size() > common && ra[common].minor) return -1;
  if (rb.size() > common && rb[common].minor) return 1;
  return 0;
}

// A pin made only of white space is no pin, so the choice falls through to the catalog's own pick.
std::optional<std::string> trimmed_pin(const std::optional<std::string>& pin) {
  if (!pin) return std::nullopt;
  std::string t(utf8::trim(*pin));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  // The size is checked before anything is read, so an oversized file never reaches memory. A
  // missing file takes the same way out, through the error code.
  if (ec || size > kCatalogFileLimit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace

// ---------------------------------------------------------------- discovery

json::Value discovered_model_to_json(const DiscoveredModel& m) {
  using json::record::text_list;
  // Fields that are unset, empty or false are left out, and discovered_model_from_json gives them
  // the same defaults on reading, so a model survives the round trip. A chat_capable of false is
  // written, because it means something other than unset. The text_list used here is the writer's
  // helper, which hides this file's reader of the same name inside this function.
  json::Object o;
  o.push_back("id", m.id);
  if (m.created_at) o.push_back("created_at", *m.created_at);
  if (m.max_output_tokens) o.push_back("max_output_tokens", *m.max_output_tokens);
  if (m.context_length) o.push_back("context_length", *m.context_length);
  if (m.display_name) o.push_back("display_name", *m.display_name);
  if (!m.input_modalities.empty()) o.push_back("input_modalities", text_list(m.input_modalities));
  if (!m.output_modalities.empty()) {
    o.push_back("output_modalities", text_list(m.output_modalities));
  }
  if (!m.capabilities.empty()) o.push_back("capabilities", text_list(m.capabilities));
  if (m.chat_capable) o.push_back("chat_capable", *m.chat_capable);
  if (m.retires_at) o.push_back("retires_at", *m.retires_at);
  if (m.deprecated) o.push_back("deprecated", true);
  if (!m.aliases.empty()) o.push_back("aliases", text_list(m.aliases));
  if (m.kind) o.push_back("kind", *m.kind);
  if (!m.languages.empty()) o.push_back("languages", text_list(m.languages));
  if (m.prerelease) o.push_back("prerelease", true);
  return json::Value(std::move(o));
}

// Strict where the provider readers are lenient: a known field of the wrong type fails the entry,
// since the file is expected to hold what discovered_model_to_json wrote. Only id is required.
Result<DiscoveredModel> discovered_model_from_json(const json::Value& value) {
  if (!value.is_object()) return err("a model entry must be an object");
  DiscoveredModel m;
  bool has_id = false;
  for (const auto& [key, v] : value.as_object()) {
    auto text = [&](std::optional<std::string>& out) -> Status {
      // Null leaves a text or number unset, the same as an absent field. Lists and plain flags
      // have no such form and reject null.
      if (v.is_null()) return {};
      if (!v.is_string()) return err("model field `" + key + "` must be a string");
      out = v.as_string();
      return {};
    };
    auto number = [&](std::optional<uint64_t>& out) -> Status {
      if (v.is_null()) return {};
      if (!v.get_u64()) return err("model field `" + key + "` must be a whole number");
      out = *v.get_u64();
      return {};
    };
    auto texts = [&](std::vector<std::string>& out) -> Status {
      if (!v.is_array()) return err("model field `" + key + "` must be a list");
      for (const json::Value& e : v.as_array()) {
        if (!e.is_string()) return err("model field `" + key + "` must hold strings");
        out.push_back(e.as_string());
      }
      return {};
    };
    auto flag = [&](bool& out) -> Status {
      if (!v.is_bool()) return err("model field `" + key + "` must be true or false");
      out = v.as_bool();
      return {};
    };
    Status s;
    if (key == "id") {
      if (!v.is_string()) return err("model field `id` must be a string");
      m.id = v.as_string();
      has_id = true;
    } else if (key == "created_at") { s = text(m.created_at);
    } else if (key == "max_output_tokens") { s = number(m.max_output_tokens);
    } else if (key == "context_length") { s = number(m.context_length);
    } else if (key == "display_name") { s = text(m.display_name);
    } else if (key == "input_modalities") { s = texts(m.input_modalities);
    } else if (key == "output_modalities") { s = texts(m.output_modalities);
    } else if (key == "capabilities") { s = texts(m.capabilities);
    } else if (key == "chat_capable") {
      // Null keeps the three-way meaning: unset is "the provider did not say", which is not the
      // same as false. The flag is read into a local first, so a wrong type leaves the model
      // untouched.
      if (!v.is_null()) {
        bool b = false;
        s = flag(b);
        if (s) m.chat_capable = b;
      }
    } else if (key == "retires_at") { s = text(m.retires_at);
    } else if (key == "deprecated") { s = flag(m.deprecated);
    } else if (key == "aliases") { s = texts(m.aliases);
    } else if (key == "kind") { s = text(m.kind);
    } else if (key == "languages") { s = texts(m.languages);
    } else if (key == "prerelease") { s = flag(m.prerelease);
    }
    // A key matched by none of the branches leaves the status at success, so unknown fields are
    // ignored.
    if (!s) return err(s.error());
  }
  if (!has_id) return err("missing field `id`");
  return m;
}

// Splits at every character that is not an ASCII letter or digit and lower-cases the rest:
// "GPT-4o_mini.tts" gives gpt, 4o, mini, tts. Empty tokens are never produced, even for doubled
// separators.
std::vector<std::string> model_id_tokens(std::string_view id) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      current += case_map::ascii_lower(c);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Gives the first reason a model is unfit for automatic choice, or none when it is a candidate.
// What the provider states outright is tested before anything guessed from the id, so the reason
// shown is the firmest one. A pin that the catalog lists is not put through this test.
std::optional<std::string> model_exclusion_reason(const DiscoveredModel& m) {
  if (m.deprecated) return "the provider marks it deprecated";
  if (m.retires_at) return "the provider announced its retirement (" + *m.retires_at + ")";
  // Unset does not equal false, so only an explicit refusal excludes the model.
  if (m.chat_capable == false) return "the provider's list says it does not answer a chat request";
  if (!m.output_modalities.empty() && !contains(m.output_modalities, "text")) {
    return "it produces " + join(m.output_modalities, "/") + " rather than text";
  }
  // Text alone is accepted: a model listing text and image passes the check above but is turned
  // away here. With no output list at all, both checks pass and the id's words decide.
  for (const std::string& out : m.output_modalities) {
    if (out != "text") {
      return "the provider says it also produces " + out + ", so it is not a plain chat model";
    }
  }
  if (!m.input_modalities.empty() && !contains(m.input_modalities, "text")) {
    return "it takes " + join(m.input_modalities, "/") + " rather than text";
  }
  const auto tokens = model_id_tokens(m.id);
  if (contains(tokens, "contributor")) return "the provider may use what you send it to train its models";
  for (const KindRow& row : kind_table()) {
    for (std::string_view word : row.words) {
      if (contains(tokens, word)) return "its id names a " + std::string(row.kind) + " model";
    }
  }
  return std::nullopt;
}

// Falls back to the text itself when it does not read as a URL, which suits building addresses and
// log lines. For comparing servers use request_origin, which gives none in that case.
std::string url_origin(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || !parsed->authority) return std::string(text);
  return parsed->origin();
}

// Requests page after page until the provider names no further one and returns the models in the
// order first seen. Any failed request or unreadable page fails the whole listing, so a partial
// list is not returned as complete after an error. A listing that ends without a single model is
// an error too.
Result<std::vector<DiscoveredModel>> list_provider_models(const platform::Context& context,
                                                          const ProviderEndpoint& endpoint,
                                                          std::string_view key_text) {
  const std::string key(utf8::trim(key_text));
  const ListingStyle style = listing_style(endpoint);
  ListingUrls urls;
  urls.base = std::string(utf8::trim(endpoint.endpoint));
  while (!urls.base.empty() && urls.base.back() == '/') urls.base.pop_back();
  // Taken after the trailing slashes are gone, so page_url can append a path that begins with "/"
  // to either address.
  urls.origin = url_origin(urls.base);

  std::vector<DiscoveredModel> gathered;
  std::optional<std::string> cursor;
  std::optional<std::string> first_origin;
  // Views the local key, which lives until the function returns. It is handed over with the decode
  // error below so that an excerpt of the response can be kept free of it.
  const std::string_view secrets[] = {key};
  for (int sent = 0;; ++sent) {
    // Counts requests already sent, so exactly kCatalogMaxRequests may go out. Reaching the limit
    // is an error, since the provider was still naming further pages.
    if (sent == kCatalogMaxRequests) return err("models pagination did not terminate");
    const std::string url = page_url(style, urls, cursor);
    const auto origin = request_origin(url);
    if (sent == 0) {
      first_origin = origin;
    } else if (!origin || origin != first_origin) {
      // The key goes only to the server the listing started on; a link elsewhere ends it.
      log::warn(kTarget, "models listing stopped: the next page is on another server",
                {{"provider", json::Value(endpoint.provider)},
                 {"next", json::Value(url_origin(url))}});
      // The models gathered so far are kept; stopping here is not a failure.
      break;
    }
    platform::HttpRequest request;
    request.method = platform::HttpMethod::Get;
    request.url = url;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCatalogRequestTimeout);
    request.connect_timeout = std::chrono::seconds(10);
    request.max_response_bytes = kCatalogPageLimit;
    request.headers.set(listing_headers(style, key));
    const platform::HttpOutcome outcome = context.http->send(request);
    if (!outcome) return err("models request failed: " + outcome.error().message);
    if (outcome->status >= 400) {
      return err("models request failed: " + url + ": status code " +
                 std::to_string(outcome->status));
    }
    auto body = json::parse(outcome->body);
    if (!body) {
      return err("models response decode failed: " +
                 platform::error_body_excerpt(body.error().to_string(), 300, secrets));
    }
    auto page = read_page(style, *body);
    if (!page) return err(page.error());
    for (DiscoveredModel& m : page->models) {
      // The first entry with an id wins, so a model repeated on a later page does not replace or
      // duplicate the earlier one.
      const bool seen = std::any_of(gathered.begin(), gathered.end(),
                                    [&](const DiscoveredModel& g) { return g.id == m.id; });
      if (!seen) gathered.push_back(std::move(m));
    }
    // Besides a missing cursor, an empty page or a cursor equal to the one just used also ends the
    // listing; otherwise a provider repeating itself would run into the request limit and lose
    // everything gathered.
    if (page->models.empty() || !page->next || page->next == cursor) break;
    cursor = std::move(page->next);
  }
  if (gathered.empty()) return err("models response carried an empty data array");
  return gathered;
}

// ---------------------------------------------------------------- catalog store

std::string write_provider_catalog(const ProviderCatalog& catalog) {
  json::Object o;
  o.push_back("schema", catalog.schema);
  o.push_back("provider", catalog.provider);
  o.push_back("fetched_at", catalog.fetched_at);
  json::Array models;
  for (const DiscoveredModel& m : catalog.models) models.push_back(discovered_model_to_json(m));
  o.push_back("models", std::move(models));
  json::WriteOptions options;
  options.pretty = true;
  options.indent = 2;
  return json::write(json::Value(std::move(o)), options);
}

// All four members are required, and one unreadable model rejects the whole catalog.
// load_provider_catalog then treats the file as absent, which leads an online choice to fetch a
// new list.
Result<ProviderCatalog> read_provider_catalog(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return err(parsed.error().to_string());
  if (!parsed->is_object()) return err("a model catalog must be an object");
  ProviderCatalog c;
  const json::Value* schema = parsed->find("schema");
  const json::Value* provider = parsed->find("provider");
  const json::Value* fetched_at = parsed->find("fetched_at");
  const json::Value* models = parsed->find("models");
  if (!schema || !schema->is_string()) return err("model catalog needs a `schema` text");
  if (!provider || !provider->is_string()) return err("model catalog needs a `provider` text");
  if (!fetched_at || !fetched_at->is_string()) return err("model catalog needs a `fetched_at` text");
  if (!models || !models->is_array()) return err("model catalog needs a `models` list");
  c.schema = schema->as_string();
  c.provider = provider->as_string();
  c.fetched_at = fetched_at->as_string();
  for (const json::Value& m : models->as_array()) {
    auto model = discovered_model_from_json(m);
    if (!model) return err(model.error());
    c.models.push_back(std::move(*model));
  }
  return c;
}

// Only the context, folder and fetcher are set here; the freshness window and the observer keep
// the values the type gives them. The fetcher may be null as long as the store is used only for
// offline choices.
ModelCatalogStore new_model_catalog_store(const platform::Context& context,
                                          std::filesystem::path folder, CatalogFetcher fetcher) {
  ModelCatalogStore store;
  store.context = context;
  store.folder = std::move(folder);
  store.fetcher = std::move(fetcher);
  return store;
}

// Replaces everything except ASCII letters, digits and "-" with "_", so a provider id cannot add a
// path separator: "elevenlabs.voices" is kept in elevenlabs_voices.json. Two ids can share a file
// name, as "a.b" and "a_b" do, and load_provider_catalog settles that.
std::filesystem::path catalog_file_path(const std::filesystem::path& folder,
                                        std::string_view provider) {
  std::string name;
  for (char c : provider) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
    name += keep ? c : '_';
  }
  return folder / (name + ".json");
}

std::optional<ProviderCatalog> load_provider_catalog(const std::filesystem::path& folder,
                                                     std::string_view provider) {
  auto text = read_small_file(catalog_file_path(folder, provider));
  if (!text) return std::nullopt;
  auto catalog = read_provider_catalog(*text);
  // The provider stored inside must match, because different ids can lead to the same file name. A
  // catalog without models is treated as no catalog, so it cannot hold back a fetch until it ages.
  if (!catalog || catalog->provider != provider || catalog->models.empty()) return std::nullopt;
  return std::move(*catalog);
}

bool catalog_is_fresh(const time::Clock& clock, std::chrono::seconds window,
                      std::string_view fetched_at) {
  auto at = time::parse_rfc3339(fetched_at);
  // A time that cannot be read, or one later than the clock (the clock may have been set back),
  // counts as not fresh and so leads to a fetch.
  if (!at) return false;
  const time::Timestamp now = clock.now();
  if (now < *at) return false;
  // Whole-second age with the fraction borrowed, compared exactly against the window.
  int64_t seconds = now.seconds - at->seconds;
  // With a window of 60 s, fetched at 40.5 s and now 100.2 s: the seconds give 60 and the fraction
  // is negative, so one second is borrowed and the age is 59.7 s, still fresh. Fetched at 40.2 s
  // and now 100.5 s gives 60.3 s, which is too old. An age of exactly 60 s is fresh.
  int64_t nanos = static_cast<int64_t>(now.nanos) - static_cast<int64_t>(at->nanos);
  if (nanos < 0) {
    seconds -= 1;
    nanos += 1'000'000'000;
  }
  return seconds < window.count() || (seconds == window.count() && nanos == 0);
}

// Fetches, stamps with the store's clock, writes the file and then calls the observer. Only a
// failed fetch is an error, and it leaves the file on disk as it was, which is what makes routing
// on the last known list possible.
Result<ProviderCatalog> refresh_provider_catalog(const ModelCatalogStore& store,
                                                 std::string_view provider, std::string_view key) {
  if (!store.fetcher) return err("no model-catalog fetcher for provider '" + std::string(provider) + "'");
  auto models = store.fetcher(provider, key);
  if (!models) return err(models.error());
  ProviderCatalog catalog;
  catalog.schema = std::string(kModelCatalogSchema);
  catalog.provider = std::string(provider);
  catalog.fetched_at = time::now_rfc3339(*store.context.clock);
  catalog.models = std::move(*models);

  std::error_code ec;
  std::filesystem::create_directories(store.folder, ec);
  Status written = ec ? Status(err(ec.message()))
                      : files::atomic_write(catalog_file_path(store.folder, provider),
                                            write_provider_catalog(catalog),
                                            store.context.atomic_stage_dir());
  // A failed write is only logged: the models are in hand and the choice can go on. The next
  // choice will then find the older file, or none, and may fetch again.
  if (!written) {
    log::warn(kCatalogWarningTarget,
              "model catalog persist failed for " + std::string(provider) + ": " + written.error());
  }
  // Called for every fetched catalog, including one that could not be saved.
  if (store.observer) store.observer(catalog);
  return catalog;
}

std::string_view catalog_freshness_text(CatalogFreshness freshness) {
  switch (freshness) {
    case CatalogFreshness::Live: return "live";
    case CatalogFreshness::Cached: return "cached";
    case CatalogFreshness::LastKnownGood: return "last_known_good";
  }
  return "cached";
}

// Compares without surrounding white space and without regard to ASCII case. Both catalog choices
// use this to drop such a pin when they work from an outdated list.
bool is_stock_default_model(std::string_view id) {
  static constexpr std::string_view kStock[] = {
      "gpt-5.4", "gpt-5.3-chat-latest", "claude-sonnet-4-6", "claude-fable-5",
      "deepseek-chat", "llama3.1", "llama3.2"};
  const std::string_view trimmed = utf8::trim(id);
  for (std::string_view s : kStock) {
    if (utf8::ascii_iequals(trimmed, s)) return true;
  }
  return false;
}

// choose_from_catalog leaves the note unset when it finds the pin and sets it when it picks a
// model itself, so a pinned request with a note means another model was chosen in its place.
bool resolution_missed_pin(const CatalogResolution& r) {
  return r.requested.starts_with("pinned:") && r.note.has_value();
}

std::string describe_model_resolution(const CatalogResolution& r) {
  std::string text = r.requested + " → " + r.resolved_id + " (catalog " + r.catalog_freshness +
                     " " + r.catalog_fetched_at + ")";
  if (r.max_output_tokens) text += ", max_output_tokens " + std::to_string(*r.max_output_tokens);
  if (r.note) text += "; " + *r.note;
  if (r.refresh_error) text += "; refresh_error: " + *r.refresh_error;
  return text;
}

// True when a is preferred to b. The criteria apply in turn, each only when the previous one ties:
// released before prerelease, dated before undated, later date, higher version, shorter id, and
// finally alphabetical order. Dates are compared as text, which puts later ones first when they
// share one format.
bool comes_first_in_choice(const DiscoveredModel& a, const DiscoveredModel& b) {
  const bool pa = is_prerelease(a), pb = is_prerelease(b);
  if (pa != pb) return !pa;
  if (a.created_at.has_value() != b.created_at.has_value()) return a.created_at.has_value();
  if (a.created_at && *a.created_at != *b.created_at) return *a.created_at > *b.created_at;
  if (const int v = compare_versions(a.id, b.id); v != 0) return v < 0;
  if (a.id.size() != b.id.size()) return a.id.size() < b.id.size();
  return a.id < b.id;
}

// Copies the models that have no exclusion reason and are not set aside by the caller, with the
// preferred one in front. The catalog's own list keeps its order.
std::vector<DiscoveredModel> chat_candidates(const std::vector<DiscoveredModel>& models,
                                             const std::vector<std::string>& set_aside) {
  std::vector<DiscoveredModel> out;
  for (const DiscoveredModel& m : models) {
    if (!model_exclusion_reason(m) && !contains(set_aside, m.id)) out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(), comes_first_in_choice);
  return out;
}

// Makes the choice from a given list without touching disk or network. A pin the catalog carries
// is used as named; otherwise the first chat candidate is taken, with a note saying why. The
// result also records how old the list was and any refresh error, so that
// describe_model_resolution can show the whole chain.
ModelChoice choose_from_catalog(std::string_view provider, const ProviderCatalog& catalog,
                                CatalogFreshness freshness,
                                const std::optional<std::string>& pin_in,
                                const std::vector<std::string>& set_aside,
                                const std::optional<std::string>& refresh_error) {
  const auto pin = trimmed_pin(pin_in);
  CatalogResolution r;
  r.provider = std::string(provider);
  r.requested = pin ? "pinned:" + *pin : "discovered:" + std::string(provider);
  r.catalog_fetched_at = catalog.fetched_at;
  r.catalog_freshness = std::string(catalog_freshness_text(freshness));
  r.refresh_error = refresh_error;
  const size_t listed = catalog.models.size();

  auto nothing_to_choose = [&](std::string summary) {
    return ChoiceError{ChoiceErrorClass::NoChatModel,
                       "no chat model can be chosen from the " + std::string(provider) +
                           " catalog (" + r.catalog_freshness + " " + catalog.fetched_at + ", " +
                           std::to_string(listed) + " models): " + summary +
                           " — resolution chain: " + r.requested +
                           " → NOTHING TO CHOOSE; name a model the catalog carries"};
  };
  if (catalog.models.empty()) return Err(nothing_to_choose("the provider listed no models"));

  if (pin) {
    for (const DiscoveredModel& m : catalog.models) {
      // The resolved id stays the name that was pinned, even when it matched an alias; only the
      // output limit comes from the entry. The pin is looked up in the full list, so a model that
      // is deprecated, excluded or set aside is still honoured when asked for by name.
      if (m.id == *pin || contains(m.aliases, *pin)) {
        r.resolved_id = *pin;
        r.max_output_tokens = m.max_output_tokens;
        return r;
      }
    }
  }
  const auto candidates = chat_candidates(catalog.models, set_aside);
  if (candidates.empty()) {
    std::vector<std::string> entries;
    for (const DiscoveredModel& m : catalog.models) {
      auto reason = model_exclusion_reason(m);
      // The model's own exclusion reason is reported before the caller's. With no candidates left,
      // each listed model has one of the two, so none is missing from the summary.
      if (!reason && contains(set_aside, m.id)) reason = "set aside by the caller for this choice";
      if (reason) entries.push_back(m.id + " (" + *reason + ")");
    }
    std::string summary = "none of the " + std::to_string(listed) +
                          " listed models is a chat candidate: ";
    // Keeps the message short: for 9 models it spells out 6 and ends with "and 3 more".
    const size_t shown = std::min<size_t>(entries.size(), 6);
    summary += join(std::vector<std::string>(entries.begin(), entries.begin() + shown), "; ");
    if (entries.size() > 6) summary += ", and " + std::to_string(entries.size() - 6) + " more";
    return Err(nothing_to_choose(std::move(summary)));
  }
  const DiscoveredModel& chosen = candidates.front();
  r.resolved_id = chosen.id;
  r.max_output_tokens = chosen.max_output_tokens;
  std::string note;
  // This part appears only when a pin was given and not found, since a pin that was found has
  // already returned.
  if (pin) note += "`" + *pin + "` is not in the provider's list; ";
  note += "chose `" + chosen.id + "`, the newest chat-capable model listed";
  note += chosen.created_at ? " (released " + *chosen.created_at + ")"
                            : std::string(" (by the version in its id; the list carries no release dates)");
  note += "; " + std::to_string(candidates.size()) + " of " + std::to_string(listed) +
          " listed models are chat candidates";
  if (!set_aside.empty()) note += ", " + join(set_aside, ", ") + " set aside for this choice";
  r.note = std::move(note);
  return r;
}

ModelChoice choose_catalog_model(const ModelCatalogStore& store, std::string_view provider,
                                 const std::optional<std::string>& pin, std::string_view key) {
  return choose_catalog_model_excluding(store, provider, pin, {}, key);
}

// Uses the file while it is fresh, otherwise fetches. If the fetch fails, an outdated file is used
// with the error attached, and only when there is no file either does the choice fail as
// unavailable. Each path fetches at most once, so a provider that is down is not asked twice for
// one choice.
ModelChoice choose_catalog_model_excluding(const ModelCatalogStore& store,
                                           std::string_view provider,
                                           const std::optional<std::string>& pin_in,
                                           const std::vector<std::string>& set_aside,
                                           std::string_view key) {
  auto pin = trimmed_pin(pin_in);
  const auto on_disk = load_provider_catalog(store.folder, provider);
  ProviderCatalog catalog;
  CatalogFreshness freshness = CatalogFreshness::Cached;
  std::optional<std::string> refresh_error;
  if (on_disk &&
      catalog_is_fresh(*store.context.clock, store.freshness_window, on_disk->fetched_at)) {
    catalog = *on_disk;
  } else {
    auto fresh = refresh_provider_catalog(store, provider, key);
    if (fresh) {
      catalog = std::move(*fresh);
      freshness = CatalogFreshness::Live;
    } else if (!on_disk) {
      return Err(ChoiceError{
          ChoiceErrorClass::Unavailable,
          "model catalog for " + std::string(provider) + " unavailable: live models fetch failed (" +
              fresh.error() + ") and no cached catalog exists at " +
              catalog_file_path(store.folder, provider).string() +
              " — check the key and network, then retry (runner_status / probe_completion warm "
              "the catalog)"});
    } else {
      // The scrubbed text serves both the log line and the resolution, which is recorded and shown
      // further on.
      const std::string error = scrubbed_text(fresh.error());
      log::warn(kCatalogWarningTarget, "model catalog refresh for " + std::string(provider) +
                                           " failed (" + error + "); routing on last-known-good from " +
                                           on_disk->fetched_at);
      catalog = *on_disk;
      freshness = CatalogFreshness::LastKnownGood;
      refresh_error = error;
    }
  }
  // With an outdated list that could not be renewed, a stock default name is not held to; the
  // request becomes a discovery and the list decides. Any other pin is kept, and so is a stock one
  // when the list is cached or live.
  if (freshness == CatalogFreshness::LastKnownGood && pin && is_stock_default_model(*pin)) {
    pin.reset();
  }
  auto first = choose_from_catalog(provider, catalog, freshness, pin, set_aside, refresh_error);
  // A cached list within its window may still predate a new model, so a missed pin or an empty
  // choice earns one fetch and a second try. A live list was fetched a moment ago, and for the
  // last-known list a fetch has just failed, so neither is repeated.
  if (freshness == CatalogFreshness::Cached && (!first || resolution_missed_pin(*first))) {
    auto fresh = refresh_provider_catalog(store, provider, key);
    if (fresh) {
      return choose_from_catalog(provider, *fresh, CatalogFreshness::Live, pin, set_aside,
                                 std::nullopt);
    }
    // The cached choice still stands when the refresh fails, but it carries the error. A first
    // choice that failed is returned with its own message.
    if (first) first->refresh_error = scrubbed_text(fresh.error());
  }
  return first;
}

// Never fetches: a missing file is an error, and a file past its window is still used but marked
// as last known good. The same rule for stock default names applies, so an offline answer agrees
// with what an online choice would say after a failed refresh.
ModelChoice choose_model_offline(const ModelCatalogStore& store, std::string_view provider,
                                 const std::optional<std::string>& pin_in) {
  auto pin = trimmed_pin(pin_in);
  const auto on_disk = load_provider_catalog(store.folder, provider);
  if (!on_disk) {
    return Err(ChoiceError{ChoiceErrorClass::Unavailable,
                           "no model catalog on disk for " + std::string(provider) + " at " +
                               catalog_file_path(store.folder, provider).string() +
                               " — run runner_status or probe_completion once (with a usable "
                               "key) to warm it, or pass a model id"});
  }
  const CatalogFreshness freshness = catalog_is_fresh(*store.context.clock, store.freshness_window,
                                                      on_disk->fetched_at)
                                         ? CatalogFreshness::Cached
                                         : CatalogFreshness::LastKnownGood;
  if (freshness == CatalogFreshness::LastKnownGood && pin && is_stock_default_model(*pin)) {
    pin.reset();
  }
  return choose_from_catalog(provider, *on_disk, freshness, pin, {}, std::nullopt);
}

// Asks each provider's saved catalog for the model as a pin and returns the first provider, in the
// given order, that resolves to it. Providers without a catalog on disk are passed over.
std::optional<std::string> provider_for_catalog_model(const platform::Context& context,
                                                      const std::vector<std::string>& providers,
                                                      const std::filesystem::path& config_dir,
                                                      std::string_view model) {
  const std::string wanted(utf8::trim(model));
  // An offline choice never fetches, so the store needs no working fetcher.
  const ModelCatalogStore store =
      new_model_catalog_store(context, config_dir / "model_catalog", nullptr);
  for (const std::string& provider : providers) {
    const std::string id = normalize_provider_id(provider);
    auto choice = choose_model_offline(store, id, wanted);
    // A success alone proves nothing, because a missed pin falls back to another model; the
    // resolved id must equal the one asked for. A blank model is no pin, so whatever is picked for
    // it does not match the empty text.
    if (choice && choice->resolved_id == wanted) return id;
  }
  return std::nullopt;
}

}  // namespace kibo::core

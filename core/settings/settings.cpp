/*
 * Holds the rules for user settings: which keys exist, what each value must look like and how
 * stored values combine with built-in defaults. A write passes spec_for, then validate_setting,
 * and then goes straight to storage or, for a staged key, into a change record that waits for a
 * separate apply command. Reads go back to the stored values under the settings root and lay them
 * over the built-in providers and clients. Writing is strict and reading lenient: a provider or
 * client entry that fails to parse is refused on writing but skipped when the lists are built.
 */
#include "core/settings/settings.h"

#include <algorithm>

#include "base/json_record.h"
#include "base/time.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/providers/provider_table.h"
#include "crypto/hash.h"
#include "core/settings/watch_config.h"

namespace kibo::core {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kDefaultServeHttpPort = 4142;
constexpr uint64_t kDefaultWatchInterval = 5;

// Used whole when no usable list is stored; it is not merged with the user's own order.
const std::vector<std::string> kBuiltinFallbackOrder = {"openrouter", "anthropic", "openai",
                                                        "deepseek"};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size test must come first, because the subtraction would wrap around for a text shorter than
// the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Keeps empty parts, so n separators give n + 1 parts: "a//b" gives "a", "" and "b".
// check_home_path relies on this to notice doubled and trailing slashes.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string compact(const json::Value& v) { return json::write(v); }

// ---------------------------------------------------------------- entry readers

using json::record::ReadStatus;

// Reads an entry object with the strict record reader: unknown members and wrong types fail at
// once, missing required members after the walk. The error is the reader's message alone.
Result<void> read_entry(const json::Value& entry, const json::record::RecordShape& shape,
                        const std::function<ReadStatus(json::Cursor&, size_t)>& field) {
  // The entry is written back to text because the record reader walks a cursor, not a parsed
  // value.
  const std::string text = json::write(entry);
  json::Cursor cursor(text);
  auto read = json::record::read_record(cursor, shape, field);
  if (!read) return err(read.error().message);
  return {};
}

Result<void> check_base_url(std::string_view text) {
  const auto scheme = url::scheme_of(text);
  // A text without a scheme compares unequal to both names and is refused here, so `*scheme` below
  // has a value.
  if (scheme != "https" && scheme != "http") return err("base_url must start with https://");
  auto parsed = url::parse(text);
  // An http address that does not parse is refused here too, with the https text; an https address
  // that does not parse reaches the next check.
  if (*scheme == "http" && !(parsed && url::is_https_or_loopback_http(*parsed))) {
    return err("base_url must use https (plain http only for localhost)");
  }
  if (!parsed || parsed->query || parsed->fragment || utf8::has_white_space(text)) {
    return err("base_url must be a plain address: no user info, query or fragment");
  }
  return {};
}

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The time is hashed in so that staging the same key and value again gives another id. If the
// clock cannot give nanoseconds, 0 stands in and equal changes then share an id. The line breaks
// separate the three parts, and the id is the first 8 hex digits of the digest.
std::string staged_id(const time::Clock& clock, std::string_view key, const json::Value& value) {
  const int64_t nanos = clock.now().unix_nanos().value_or(0);
  const std::string text = std::string(key) + "\n" + compact(value) + "\n" + std::to_string(nanos);
  return crypto::digest_hex(crypto::blake3(crypto::as_bytes(text))).substr(0, 8);
}

// Pairs the concrete key, such as "provider.openai", with the tier, meaning and format of its
// pattern row, so the caller must pass the spec that belongs to this key.
json::Value description(std::string_view key, json::Value value, std::string_view source,
                        const SettingSpec& spec) {
  json::Object o;
  o.push_back("key", std::string(key));
  o.push_back("value", std::move(value));
  o.push_back("source", std::string(source));
  o.push_back("tier", std::string(tier_text(spec.tier)));
  o.push_back("meaning", std::string(spec.meaning));
  o.push_back("format", std::string(spec.format));
  return o;
}

}  // namespace

// ---------------------------------------------------------------- entries

std::string_view client_format_text(ClientFormat format) {
  // These texts must stay equal to kFormats in parse_client_entry, or a format shown to the user
  // could not be entered again. The return after the switch covers a value outside the
  // enumerators.
  switch (format) {
    case ClientFormat::JsonMcpServers:
      return "json_mcp_servers";
    case ClientFormat::JsonServers:
      return "json_servers";
    case ClientFormat::CodexToml:
      return "codex_toml";
  }
  return "json_mcp_servers";
}

// A form for display: it carries `id`, which parse_provider_entry takes from the key and does not
// list as a member. A missing default model is left out instead of written as null.
json::Value provider_def_to_json(const ProviderDef& def) {
  json::Object o;
  o.push_back("id", def.id);
  o.push_back("label", def.label);
  o.push_back("api_style", std::string(api_style_settings_text(def.api_style)));
  o.push_back("base_url", def.base_url);
  if (def.default_model) o.push_back("default_model", *def.default_model);
  return o;
}

json::Value client_def_to_json(const ClientDef& def) {
  json::Object o;
  o.push_back("id", def.id);
  o.push_back("name", def.name);
  o.push_back("config_path", def.config_path);
  o.push_back("format", std::string(client_format_text(def.format)));
  o.push_back("detect", def.detect);
  return o;
}

// Reads the members first and then checks the address, so a shape error is reported before an
// address error. The id comes from the caller and is not checked here; spec_for does that on the
// write path.
Result<ProviderDef> parse_provider_entry(std::string_view id, const json::Value& entry) {
  // kKeys, kRequired and the switch below share one index order: index 2 is base_url in all three.
  // A new member must be added at the same place in each.
  static constexpr std::string_view kKeys[] = {"label", "api_style", "base_url", "default_model"};
  static constexpr bool kRequired[] = {false, true, true, false};
  static constexpr std::string_view kStyles[] = {"openai_chat", "anthropic_messages"};
  std::optional<std::string> label;
  size_t style = 0;
  std::string base_url;
  std::optional<std::string> default_model;
  auto got = read_entry(entry, {"ProviderEntry", kKeys, kRequired, true, true},
                        [&](json::Cursor& c, size_t i) -> ReadStatus {
                          switch (i) {
                            case 0: return json::record::read_opt_string(c, label);
                            case 1: return json::record::read_variant(c, kStyles, style);
                            case 2: return json::record::read_string(c, base_url);
                            default: return json::record::read_opt_string(c, default_model);
                          }
                        });
  if (!got) return err("provider." + std::string(id) + ": " + got.error());
  ProviderDef def;
  def.id = std::string(id);
  def.label = label.value_or(def.id);
  // `style` is an index into kStyles, so reordering that list would swap the two styles. Its
  // starting 0 does not act as a default, because api_style is required.
  def.api_style = style == 1 ? ApiStyle::AnthropicMessages : ApiStyle::OpenAiChat;
  if (auto checked = check_base_url(base_url); !checked) return err(checked.error());
  def.base_url = without_trailing_slashes(base_url);
  def.default_model = std::move(default_model);
  return def;
}

// Works like parse_provider_entry, with path rules in place of the address check. Only the text of
// the paths is checked, so an entry for an app that is not installed is accepted.
Result<ClientDef> parse_client_entry(std::string_view id, const json::Value& entry) {
  static constexpr std::string_view kKeys[] = {"name", "config_path", "format", "detect"};
  static constexpr bool kRequired[] = {false, true, true, false};
  static constexpr std::string_view kFormats[] = {"json_mcp_servers", "json_servers",
                                                  "codex_toml"};
  // Parallel to kFormats: the index read for "codex_toml" is 2 and picks CodexToml here. Both
  // arrays must change together.
  static constexpr ClientFormat kFormatValues[] = {
      ClientFormat::JsonMcpServers, ClientFormat::JsonServers, ClientFormat::CodexToml};
  std::optional<std::string> name;
  std::string config_path;
  size_t format = 0;
  std::optional<std::string> detect;
  auto got = read_entry(entry, {"ClientEntry", kKeys, kRequired, true, true},
                        [&](json::Cursor& c, size_t i) -> ReadStatus {
                          switch (i) {
                            case 0: return json::record::read_opt_string(c, name);
                            case 1: return json::record::read_string(c, config_path);
                            case 2: return json::record::read_variant(c, kFormats, format);
                            default: return json::record::read_opt_string(c, detect);
                          }
                        });
  if (!got) return err("client." + std::string(id) + ": " + got.error());
  ClientDef def;
  def.id = std::string(id);
  def.name = name.value_or(def.id);
  def.format = kFormatValues[format];
  def.config_path = std::move(config_path);
  // The file ending has to agree with the format: codex_toml needs ".toml", both JSON formats need
  // ".json".
  const std::string ending = def.format == ClientFormat::CodexToml ? ".toml" : ".json";
  if (auto checked = check_home_path("config_path", def.config_path, {ending}); !checked) {
    return err(checked.error());
  }
  // Without `detect`, the config file itself is the thing to look for. The empty list below means
  // any ending is allowed, since an app may be detected by a folder, as the built-in rows do.
  def.detect = detect.value_or(def.config_path);
  if (auto checked = check_home_path("detect", def.detect, {}); !checked)
    return err(checked.error());
  return def;
}

// Judges the text alone, without expanding "~" or looking at the disk. "~/.codex/config.toml"
// passes; "~/a/../b", "~/a//b", "~/a/" and a bare "~/" fail, because a part is empty or "..". With
// `endings` given, one matching ending is enough.
Result<void> check_home_path(std::string_view field, std::string_view path,
                             const std::vector<std::string>& endings) {
  const std::string name(field);
  if (!starts_with(path, "~/"))
    return err(name + " must start with ~/ (a file in your home folder)");
  const std::string_view rest = path.substr(2);
  bool plain = !rest.empty();
  for (std::string_view part : split(rest, '/')) {
    if (part.empty() || part == "..") plain = false;
  }
  if (!plain) return err(name + " must be a plain path inside your home folder");
  if (!endings.empty()) {
    for (const std::string& e : endings) {
      if (ends_with(path, e)) return {};
    }
    return err(name + " must end with " + join(endings, " or "));
  }
  return {};
}

// These rows do not pass through parse_client_entry, so a new one must meet its path and ending
// rules by itself. Their order is kept by client_defs_from, and with it the order in
// list_settings.
std::vector<ClientDef> builtin_clients() {
  using F = ClientFormat;
  return {
      {"claude-code", "Claude Code", "~/.claude.json", F::JsonMcpServers, "~/.claude.json"},
      {"claude-desktop", "Claude Desktop",
       "~/Library/Application Support/Claude/claude_desktop_config.json", F::JsonMcpServers,
       "~/Library/Application Support/Claude"},
      {"cursor", "Cursor", "~/.cursor/mcp.json", F::JsonMcpServers, "~/.cursor"},
      {"vscode", "VS Code", "~/Library/Application Support/Code/User/mcp.json", F::JsonServers,
       "~/Library/Application Support/Code/User"},
      {"windsurf", "Windsurf", "~/.codeium/windsurf/mcp_config.json", F::JsonMcpServers,
       "~/.codeium/windsurf"},
      {"antigravity", "Antigravity", "~/.gemini/config/mcp_config.json", F::JsonMcpServers,
       "~/.gemini"},
      {"codex", "Codex", "~/.codex/config.toml", F::CodexToml, "~/.codex"},
  };
}

namespace {

// Replacing in place keeps the position of a built-in entry; a new id goes to the end. Ids in the
// list thus stay unique if they were before.
template <typename Def>
void put_in_place(std::vector<Def>& list, Def def) {
  for (Def& existing : list) {
    if (existing.id == def.id) {
      existing = std::move(def);
      return;
    }
  }
  list.push_back(std::move(def));
}

}  // namespace

// A user entry replaces a built-in one whole, not member by member: a provider.openai entry that
// only needs a new address but omits default_model leaves that provider without one. An entry that
// fails to parse is skipped, so the built-in entry of that id stays and the others still load.
std::vector<ProviderDef> provider_defs_from(const SettingsValues& values) {
  std::vector<ProviderDef> defs = builtin_providers();
  for (const auto& [key, value] : values) {
    if (!starts_with(key, "provider.")) continue;
    auto def = parse_provider_entry(std::string_view(key).substr(9), value);
    if (def) put_in_place(defs, std::move(*def));
  }
  return defs;
}

std::vector<ClientDef> client_defs_from(const SettingsValues& values) {
  std::vector<ClientDef> defs = builtin_clients();
  for (const auto& [key, value] : values) {
    if (!starts_with(key, "client.")) continue;
    const std::string id = key.substr(7);
    // A stored null hides a client, a built-in one included. It must be handled before parsing,
    // which would merely skip it and leave the built-in in the list.
    if (value.is_null()) {
      std::erase_if(defs, [&](const ClientDef& d) { return d.id == id; });
      continue;
    }
    auto def = parse_client_entry(id, value);
    if (def) put_in_place(defs, std::move(*def));
  }
  return defs;
}

std::string_view tier_text(SettingTier tier) {
  return tier == SettingTier::Direct
             ? "direct"
             : "staged: the owner applies it with `kibo-mcp config apply <id>` in Terminal";
}

// The `key` texts must equal the patterns spec_for chooses; a row whose text differs from its
// pattern makes that key unknown. The rows are built on first use and list_settings shows them in
// this order.
const std::vector<SettingSpec>& setting_catalogue() {
  static const std::vector<SettingSpec> rows = {
      {"fallback_order",
       "Provider ids tried in order when a mission's provider fails and the user allowed "
       "switching.",
       SettingTier::Direct, "list of provider ids"},
      {"default_model.<provider>", "Model used for <provider> when a mission names none.",
       SettingTier::Direct, "model id, or null to use the provider's default"},
      {"watch.interval_secs",
       "How often the background service checks for missions from the iPhone.", SettingTier::Direct,
       "seconds, 2-3600"},
      {"provider.<id>",
       "Add a provider (any OpenAI-compatible or Anthropic-style endpoint) or change a built-in "
       "provider's address. Keys for it are added with `kibo-mcp key add <id>`.",
       SettingTier::Staged,
       "{\"label\", \"api_style\": \"openai_chat\"|\"anthropic_messages\", \"base_url\": "
       "\"https://...\", \"default_model\"?}, or null to remove a user provider"},
      {"client.<id>",
       "Add an AI app `kibo-mcp register` can point at Vorn, or correct a built-in one's config "
       "path.",
       SettingTier::Staged,
       "{\"name\", \"config_path\": \"~/...\", \"format\": "
       "\"json_mcp_servers\"|\"json_servers\"|\"codex_toml\", \"detect\": \"~/...\"}, or null to "
       "remove"},
      {"watch.dir",
       "Folder the background service reads missions from and writes results to (default: the "
       "Vorn iCloud folder).",
       SettingTier::Staged, "absolute path, or null for the default"},
      {"repo.root", "Repository on this Mac that repository tools (t11) may read and test.",
       SettingTier::Staged, "absolute path, or null"},
      {"serve_http.port",
       "Port `kibo-mcp serve --http` listens on, on this Mac's loopback only (127.0.0.1 and "
       "[::1]). The running address is always in serve-http.json in the Vorn config folder.",
       SettingTier::Direct, "1024-65535, 0 for any free port, or null for the default 4142"},
  };
  return rows;
}

// ---------------------------------------------------------------- operations

Result<fs::path> settings_root(const platform::Context& context) { return context.config_dir(); }

// Maps a concrete key to its catalogue row: "provider.my-llm" becomes "provider.<id>", and
// "my-llm" is checked as the id. The spec returned is a copy that still holds the pattern as its
// key, so callers keep using their own key.
Result<SettingSpec> spec_for(std::string_view key) {
  std::string_view pattern;
  if (key == "fallback_order" || key == "watch.interval_secs" || key == "watch.dir" ||
      key == "repo.root" || key == "serve_http.port") {
    pattern = key;
  } else if (starts_with(key, "default_model.")) {
    pattern = "default_model.<provider>";
  } else if (starts_with(key, "provider.")) {
    pattern = "provider.<id>";
  } else if (starts_with(key, "client.")) {
    pattern = "client.<id>";
  }
  // Only patterns with a placeholder carry an id. It is all that follows the first dot, and dots
  // are not allowed in it, so "provider.a.b" is refused for its id "a.b".
  if (pattern.find('<') != std::string_view::npos) {
    const std::string_view id = key.substr(key.find('.') + 1);
    bool valid = !id.empty() && id.size() <= 32;
    for (char c : id) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) valid = false;
    }
    if (!valid) {
      return err("`" + std::string(id) +
                 "` isn't a valid id: use 1-32 lowercase letters, digits or dashes");
    }
  }
  // A key that matched no branch leaves the pattern empty and falls through to the unknown-setting
  // error.
  for (const SettingSpec& spec : setting_catalogue()) {
    if (!pattern.empty() && spec.key == pattern) return spec;
  }
  return err("unknown setting `" + std::string(key) +
             "`. Run `kibo-mcp config list` (or the settings tool's list action) to see them all.");
}

// Expects a key that spec_for has accepted; it does not report unknown keys itself. `root` is
// needed because fallback_order is checked against the providers known at this moment.
Result<void> validate_setting(const fs::path& root, std::string_view key,
                              const json::Value& value) {
  // The scan covers the whole value as lowercase JSON text, so it sees member names and nested
  // texts as well as a plain string. It matches parts of words: a model id "desk-1" is refused
  // because it contains "sk-". It runs before the checks by key, so its text wins over a format
  // error.
  const std::string folded = utf8::ascii_lower(compact(value));
  for (std::string_view word : {"sk-", "bearer", "api_key", "apikey", "authorization", "x-api-key",
                                "token", "password", "secret"}) {
    if (folded.find(word) != std::string::npos) {
      return err("settings never hold keys or credentials (found `" + std::string(word) +
                 "`). Add keys with `kibo-mcp key add <provider>` or from Vorn on your iPhone.");
    }
  }
  if (key == "fallback_order") {
    const json::Array* list = value.get_array();
    bool texts = list != nullptr;
    if (texts) {
      for (const json::Value& v : *list) texts = texts && v.is_string();
    }
    if (!texts) return err("fallback_order is a list of provider ids");
    // User-defined providers count as known, so a provider has to be stored before the order can
    // name it. Ids are compared as written, without normalize_provider_id. An empty list passes,
    // and provider_fallback_order then returns it empty instead of the built-in order.
    const std::vector<ProviderDef> defs = provider_defs(root);
    for (const json::Value& v : *list) {
      const bool known = std::any_of(defs.begin(), defs.end(),
                                     [&](const ProviderDef& d) { return d.id == v.as_string(); });
      if (!known) {
        std::vector<std::string> ids;
        for (const ProviderDef& d : defs) ids.push_back(d.id);
        return err("unknown provider `" + v.as_string() + "` (known: " + join(ids, ", ") + ")");
      }
    }
    return {};
  }
  if (key == "watch.interval_secs") {
    // A value that is not an integer leaves `n` empty, so 5.5 or "5" gets the same refusal as 1 or
    // 3601.
    const auto n = value.is_integer() ? value.get_u64() : std::nullopt;
    if (!n || *n < 2 || *n > 3600) {
      return err("watch.interval_secs is a whole number of seconds from 2 to 3600");
    }
    return {};
  }
  if (key == "serve_http.port") {
    if (value.is_null()) return {};
    const auto n = value.is_integer() ? value.get_u64() : std::nullopt;
    // 0 is accepted apart from the range, while 1 to 1023 are refused.
    if (!n || !(*n == 0 || (*n >= 1024 && *n <= 65535))) {
      return err("serve_http.port is 1024-65535, 0 for any free port, or null for the default");
    }
    return {};
  }
  if (key == "watch.dir" || key == "repo.root") {
    if (value.is_null()) return {};
    // Whether the folder exists is not checked. Only a whole ".." part is refused: "/a/../b" fails
    // and "/a/..b" passes.
    bool absolute = value.is_string() && starts_with(value.as_string(), "/");
    if (absolute) {
      for (std::string_view part : split(value.as_string(), '/')) {
        if (part == "..") absolute = false;
      }
    }
    if (!absolute) return err(std::string(key) + " is an absolute path or null");
    return {};
  }
  if (starts_with(key, "default_model.")) {
    if (value.is_null()) return {};
    // The length limit counts bytes. The provider in the key is not looked up, so a model can be
    // chosen before its provider is added.
    const std::string* text = value.get_string();
    if (text == nullptr || utf8::is_blank(*text) || text->size() > 200 ||
        utf8::has_white_space(*text)) {
      return err("a model id is one word, or null");
    }
    return {};
  }
  if (starts_with(key, "provider.")) {
    const std::string_view id = key.substr(9);
    if (value.is_null()) {
      // provider_defs_from starts from the built-in list, so a null could not take a built-in
      // provider out of it. Clients differ: there a null does hide a built-in one.
      if (core::is_builtin_provider(id)) {
        return err(std::string(id) + " is built in; set its address instead of removing it");
      }
      return {};
    }
    auto def = parse_provider_entry(id, value);
    if (!def) return err(std::move(def).error());
    return {};
  }
  if (starts_with(key, "client.")) {
    if (value.is_null()) return {};
    auto def = parse_client_entry(key.substr(7), value);
    if (!def) return err(std::move(def).error());
    return {};
  }
  // The keys spec_for accepts are all handled above. A new catalogue key needs its own branch, or
  // any value that passes the word scan would be accepted for it.
  return {};
}

// Both tiers pass the same checks, so a bad value for a staged key is refused at once and not when
// the owner applies it.
Result<SetOutcome> set_setting(const platform::Context& context, const fs::path& root,
                               std::string_view key, const json::Value& value,
                               std::string_view requested_by) {
  // Has to come before validate_setting, which lets a key it does not know pass.
  auto spec = spec_for(key);
  if (!spec) return err(std::move(spec).error());
  if (auto valid = validate_setting(root, key, value); !valid) return err(valid.error());

  if (spec->tier == SettingTier::Direct) {
    if (auto written = write_setting_value(context, root, key, value); !written) {
      return err(written.error());
    }
    return SetOutcome{SetOutcome::Kind::Applied, {}, {}};
  }

  // The setting itself stays as it was: only the request is written, with who asked and when. The
  // id returned is the one the apply command needs.
  StagedChange change;
  change.id = staged_id(*context.clock, key, value);
  change.key = std::string(key);
  change.value = value;
  change.requested_at = time::now_rfc3339(*context.clock);
  change.requested_by = std::string(requested_by);
  if (auto written = write_staged_change(context, root, change); !written) {
    return err(written.error());
  }
  return SetOutcome{SetOutcome::Kind::Staged, change.id, "kibo-mcp config apply " + change.id};
}

// Reports the value in effect together with where it comes from, using the same readers as the
// rest of the file where a default may apply. A valid key without a value is not an error: it is
// described with null and a source such as "not set".
Result<json::Value> get_setting(const fs::path& root, std::string_view key) {
  auto spec = spec_for(key);
  if (!spec) return err(std::move(spec).error());
  const SettingsValues values = load_user_values(root);
  const bool stored = values.count(std::string(key)) != 0;

  if (key == "fallback_order") {
    json::Array order;
    for (const std::string& id : provider_fallback_order(root)) order.emplace_back(id);
    return description(key, std::move(order), stored ? "user" : "built-in", *spec);
  }
  // For these three keys the watch settings reader decides: an empty optional means the default
  // applies, whether or not something is stored under the key.
  if (key == "watch.interval_secs" || key == "watch.dir" || key == "repo.root") {
    const WatchConfig watch = read_watch_settings(root);
    if (key == "watch.interval_secs") {
      if (watch.interval_secs) return description(key, *watch.interval_secs, "user", *spec);
      return description(key, kDefaultWatchInterval, "built-in", *spec);
    }
    if (key == "watch.dir") {
      if (watch.dir) return description(key, *watch.dir, "user", *spec);
      return description(key, nullptr, "built-in (the Vorn iCloud folder)", *spec);
    }
    if (watch.coding_repo_root) return description(key, *watch.coding_repo_root, "user", *spec);
    return description(key, nullptr, "not set", *spec);
  }
  if (key == "serve_http.port") {
    if (auto port = serve_http_port_setting(root)) {
      return description(key, static_cast<uint64_t>(*port), "user", *spec);
    }
    return description(key, static_cast<uint64_t>(kDefaultServeHttpPort), "built-in", *spec);
  }
  if (starts_with(key, "default_model.")) {
    if (stored) return description(key, values.at(std::string(key)), "user", *spec);
    // Nothing is stored under this key here, so the answer is the provider's own default model, or
    // null if it has none or the provider is unknown. 14 is the length of "default_model.".
    auto model = default_model_for(root, key.substr(14));
    return description(key, model ? json::Value(*model) : json::Value(), "built-in", *spec);
  }
  if (starts_with(key, "provider.")) {
    const std::string_view id = key.substr(9);
    for (const ProviderDef& def : provider_defs_from(values)) {
      if (def.id == id) {
        return description(key, provider_def_to_json(def), stored ? "user" : "built-in", *spec);
      }
    }
    return description(key, nullptr, "not set", *spec);
  }
  // client.<id>
  const std::string_view id = key.substr(7);
  // A built-in client hidden by a stored null is absent from the merged list and ends as "not set"
  // below.
  for (const ClientDef& def : client_defs_from(values)) {
    if (def.id == id) {
      return description(key, client_def_to_json(def), stored ? "user" : "built-in", *spec);
    }
  }
  return description(key, nullptr, "not set", *spec);
}

// Builds the concrete keys from the five fixed ones and the merged providers and clients, then
// asks get_setting for each. A default_model stored for an id that is not among the providers is
// therefore not listed. The patterns show what can be set, and the staged list shows changes still
// waiting.
json::Value list_settings(const fs::path& root) {
  std::vector<std::string> keys = {"fallback_order", "watch.interval_secs", "watch.dir",
                                   "repo.root", "serve_http.port"};
  const std::vector<ProviderDef> providers = provider_defs(root);
  for (const ProviderDef& def : providers) keys.push_back("provider." + def.id);
  for (const ProviderDef& def : providers) keys.push_back("default_model." + def.id);
  for (const ClientDef& def : client_defs(root)) keys.push_back("client." + def.id);

  json::Array settings;
  for (const std::string& key : keys) {
    // A key that spec_for refuses is left out, so one bad stored id does not fail the whole list.
    auto described = get_setting(root, key);
    if (described) settings.push_back(std::move(*described));
  }
  json::Array patterns;
  for (const SettingSpec& spec : setting_catalogue()) {
    json::Object row;
    row.push_back("key", std::string(spec.key));
    row.push_back("tier", std::string(tier_text(spec.tier)));
    row.push_back("meaning", std::string(spec.meaning));
    row.push_back("format", std::string(spec.format));
    patterns.emplace_back(std::move(row));
  }
  json::Array staged;
  for (const StagedChange& change : list_staged_changes(root)) {
    staged.push_back(staged_change_to_json(change));
  }
  json::Object out;
  out.push_back("settings", std::move(settings));
  out.push_back("patterns", std::move(patterns));
  out.push_back("staged", std::move(staged));
  return out;
}

std::vector<ProviderDef> provider_defs(const fs::path& root) {
  return provider_defs_from(load_user_values(root));
}

std::vector<ClientDef> client_defs(const fs::path& root) {
  return client_defs_from(load_user_values(root));
}

std::optional<ProviderDef> provider_def(const fs::path& root, std::string_view name) {
  const std::string id = normalize_provider_id(name);
  for (ProviderDef& def : provider_defs(root)) {
    // `def` refers to an element of the temporary list, so it needs the explicit move to avoid a
    // copy; the list is discarded right after.
    if (def.id == id) return std::move(def);
  }
  return std::nullopt;
}

// The user's default_model.<id> wins over the default_model in the provider's entry. A stored null
// or other non-text counts as no choice and falls through to the provider's default. An unknown
// provider gives no model.
std::optional<std::string> default_model_for(const fs::path& root, std::string_view name) {
  const SettingsValues values = load_user_values(root);
  const std::string id = normalize_provider_id(name);
  auto it = values.find("default_model." + id);
  if (it != values.end() && it->second.is_string()) return it->second.as_string();
  for (const ProviderDef& def : provider_defs_from(values)) {
    if (def.id == id) return def.default_model;
  }
  return std::nullopt;
}

std::vector<std::string> provider_fallback_order(const fs::path& root) {
  const SettingsValues values = load_user_values(root);
  auto it = values.find("fallback_order");
  if (it != values.end() && it->second.is_array()) {
    std::vector<std::string> order;
    // One entry that is not text discards the whole stored list in favour of the built-in order.
    // Ids are not compared with the providers again, so the list may name one that has since been
    // removed.
    bool texts = true;
    for (const json::Value& v : it->second.as_array()) {
      if (!v.is_string()) {
        texts = false;
        break;
      }
      order.push_back(v.as_string());
    }
    if (texts) return order;
  }
  return kBuiltinFallbackOrder;
}

// An empty result means the caller should use the default port, while 0 is a stored choice for any
// free port; the two must be kept apart.
std::optional<uint16_t> serve_http_port_setting(const fs::path& root) {
  const SettingsValues values = load_user_values(root);
  auto it = values.find("serve_http.port");
  if (it == values.end() || !it->second.is_integer()) return std::nullopt;
  const auto n = it->second.get_u64();
  // The bound keeps the cast to 16 bits lossless. The lower limit of 1024 is applied by
  // validate_setting on writing, not here.
  if (!n || *n >= 65536) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

// An MCP tool result carries its content as a list of items, so the JSON value travels as indented
// text inside one text item.
json::Value tool_text_result(const json::Value& value) {
  json::Object item{{"type", "text"}, {"text", json::pretty(value)}};
  json::Object out;
  out.push_back("content", json::Array{json::Value(std::move(item))});
  return out;
}

// `isError` tells the client that the tool itself failed, while the call still returns a normal
// result with the message as its content.
json::Value tool_error_result(std::string_view message) {
  json::Object item{{"type", "text"}, {"text", std::string(message)}};
  json::Object out;
  out.push_back("content", json::Array{json::Value(std::move(item))});
  out.push_back("isError", true);
  return out;
}

}  // namespace kibo::core

// The settings catalogue and its value rules, provider and AI-app entries, direct and staged
// writes, broken files kept aside, and concurrent writers, on real files.
#include "core/settings/settings.h"
#include "core/settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "program_run.h"
#include "core/settings/watch_config.h"
#include "runner/cli/configure_watch.h"
#include "tests/support/test_context.h"

namespace fs = std::filesystem;

namespace kibo::runner {
namespace {

using testing::mode_of;
using testing::TempDir;

using core::ApiStyle;
using core::client_defs;
using core::client_defs_from;
using core::ClientDef;
using core::default_model_for;
using core::discard_staged_change;
using core::get_setting;
using core::kRequestedBySettingsTool;
using core::kRequestedByTerminal;
using core::list_settings;
using core::list_staged_changes;
using core::load_staged_change;
using core::load_user_values;
using core::parse_client_entry;
using core::parse_provider_entry;
using core::provider_def;
using core::provider_defs_from;
using core::provider_fallback_order;
using core::ProviderDef;
using core::read_watch_settings;
using core::serialize_staged_change;
using core::serve_http_port_setting;
using core::set_setting;
using core::SetOutcome;
using core::settings_file_warnings;
using core::SettingsValues;
using core::SettingTier;
using core::spec_for;
using core::tool_text_result;
using core::WatchConfig;
using core::write_setting_value;

json::Value j(std::string_view text) {
  auto v = json::parse(text);
  if (!v) ADD_FAILURE() << "bad JSON in test: " << text;
  return v ? *v : json::Value();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

class Settings : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path root = tmp.path() / "config";
  test::TestContext context;  // the clock and staging of the writes
};

const char kCredentialRefusal[] =
    "settings never hold keys or credentials (found `{}`). Add keys with `kibo-mcp key add "
    "<provider>` or from Vorn on your iPhone.";

std::string credential_refusal(std::string_view word) {
  std::string text = kCredentialRefusal;
  text.replace(text.find("{}"), 2, word);
  return text;
}

// ---------------------------------------------------------------- the catalogue

struct CatalogueCase {
  std::string key;
  std::string good;     // JSON accepted for the key
  bool staged;          // tier of the key
  std::string refused;  // JSON refused for the key
  std::string message;  // the refusal
};

TEST_F(Settings, EveryKeyAcceptsItsValuesAndRefusesOthersInItsTier) {
  const std::string known = "openai, anthropic, deepseek, openrouter, xai, gemini, meta";
  const std::vector<CatalogueCase> cases = {
      {"fallback_order", R"(["openai","anthropic"])", false, R"("openai")",
       "fallback_order is a list of provider ids"},
      {"fallback_order", "[]", false, "null", "fallback_order is a list of provider ids"},
      {"fallback_order", R"(["xai"])", false, R"(["openai","nope"])",
       "unknown provider `nope` (known: " + known + ")"},
      {"default_model.openai", R"("gpt-4o")", false, R"("two words")",
       "a model id is one word, or null"},
      {"default_model.nobody-knows", "null", false, R"("  ")", "a model id is one word, or null"},
      {"default_model.openai", R"("gpt-4o")", false, "7", "a model id is one word, or null"},
      {"watch.interval_secs", "2", false, "1",
       "watch.interval_secs is a whole number of seconds from 2 to 3600"},
      {"watch.interval_secs", "3600", false, "3601",
       "watch.interval_secs is a whole number of seconds from 2 to 3600"},
      {"watch.interval_secs", "10", false, "null",
       "watch.interval_secs is a whole number of seconds from 2 to 3600"},
      {"watch.interval_secs", "10", false, "10.5",
       "watch.interval_secs is a whole number of seconds from 2 to 3600"},
      {"serve_http.port", "0", false, "80",
       "serve_http.port is 1024-65535, 0 for any free port, or null for the default"},
      {"serve_http.port", "65535", false, "65536",
       "serve_http.port is 1024-65535, 0 for any free port, or null for the default"},
      {"serve_http.port", "null", false, R"("4142")",
       "serve_http.port is 1024-65535, 0 for any free port, or null for the default"},
      {"watch.dir", R"("/Users/me/Missions")", true, R"("Missions")",
       "watch.dir is an absolute path or null"},
      {"repo.root", "null", true, R"("/Users/me/../other")",
       "repo.root is an absolute path or null"},
      {"provider.acme", R"({"api_style":"openai_chat","base_url":"https://llm.acme.dev/v1/"})",
       true, R"({"api_style":"openai_chat","base_url":"http://llm.acme.dev"})",
       "base_url must use https (plain http only for localhost)"},
      {"provider.acme", "null", true, R"({"base_url":"https://llm.acme.dev"})",
       "provider.acme: missing field `api_style`"},
      {"provider.openai", R"({"api_style":"openai_chat","base_url":"https://proxy.example/v1"})",
       true, "null", "openai is built in; set its address instead of removing it"},
      {"client.cursor", "null", true,
       R"({"config_path":"~/.cursor/mcp.json","format":"codex_toml"})",
       "config_path must end with .toml"},
      {"client.zed", R"({"config_path":"~/.zed/mcp.json","format":"json_servers"})", true,
       R"({"config_path":"/etc/mcp.json","format":"json_servers"})",
       "config_path must start with ~/ (a file in your home folder)"},
      // The credential rule comes first and looks inside every member, in any letter case.
      {"provider.acme", R"({"label":"Acme","api_style":"openai_chat","base_url":"https://a.dev"})",
       true, R"({"label":"My TOKEN","api_style":"openai_chat","base_url":"https://a.dev"})",
       credential_refusal("token")},
      {"default_model.openai", R"("gpt-5")", false, R"("sk-abc")", credential_refusal("sk-")},
      {"watch.dir", R"("/Volumes/x")", true, R"("/Users/me/Secrets")",
       credential_refusal("secret")},
      {"fallback_order", R"(["openai"])", false, R"(["Bearer"])", credential_refusal("bearer")},
  };
  for (const CatalogueCase& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.good + " / " + c.refused);
    auto refused = set_setting(context, root, c.key, j(c.refused), kRequestedByTerminal);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.message);

    auto accepted = set_setting(context, root, c.key, j(c.good), kRequestedByTerminal);
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    EXPECT_EQ(accepted->kind, c.staged ? SetOutcome::Kind::Staged : SetOutcome::Kind::Applied);
    auto spec = spec_for(c.key);
    ASSERT_TRUE(spec.ok());
    EXPECT_EQ(spec->tier, c.staged ? SettingTier::Staged : SettingTier::Direct);
  }
}

TEST_F(Settings, KeysOutsideTheCatalogueAndBadIdsAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"colour",
       "unknown setting `colour`. Run `kibo-mcp config list` (or the settings tool's "
       "list action) to see them all."},
      {"watch",
       "unknown setting `watch`. Run `kibo-mcp config list` (or the settings tool's list "
       "action) to see them all."},
      {"provider.OpenAI",
       "`OpenAI` isn't a valid id: use 1-32 lowercase letters, digits or dashes"},
      {"client.", "`` isn't a valid id: use 1-32 lowercase letters, digits or dashes"},
      {"default_model." + std::string(33, 'a'),
       "`" + std::string(33, 'a') +
           "` isn't a valid id: use 1-32 lowercase letters, digits or dashes"},
  };
  for (const auto& [key, message] : cases) {
    auto spec = spec_for(key);
    ASSERT_FALSE(spec.ok()) << key;
    EXPECT_EQ(spec.error(), message);
    auto set = set_setting(context, root, key, j("1"), kRequestedByTerminal);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), message);
  }
  EXPECT_FALSE(fs::exists(root));  // refusals touch nothing
}

TEST_F(Settings, DirectKeysLandInTheirFilesAndAccessorsReadThem) {
  ASSERT_TRUE(set_setting(context, root, "fallback_order", j("[]"), "terminal").ok());
  ASSERT_TRUE(set_setting(context, root, "serve_http.port", j("0"), "terminal").ok());
  ASSERT_TRUE(
      set_setting(context, root, "default_model.openai", j(R"("gpt-4o")"), "terminal").ok());
  ASSERT_TRUE(set_setting(context, root, "watch.interval_secs", j("10"), "terminal").ok());

  EXPECT_EQ(test::read_file(root / "settings.json"),
            "{\n  \"values\": {\n    \"default_model.openai\": \"gpt-4o\",\n"
            "    \"fallback_order\": [],\n    \"serve_http.port\": 0\n  }\n}");
  EXPECT_EQ(test::read_file(root / "watch.json"), "{\n  \"interval_secs\": 10\n}");
  EXPECT_TRUE(provider_fallback_order(root).empty());
  EXPECT_EQ(serve_http_port_setting(root), std::optional<uint16_t>(0));
  EXPECT_EQ(default_model_for(root, "OpenAI"), std::optional<std::string>("gpt-4o"));
  EXPECT_EQ(default_model_for(root, "anthropic"), std::nullopt);

  ASSERT_TRUE(set_setting(context, root, "serve_http.port", j("null"), "terminal").ok());
  EXPECT_EQ(serve_http_port_setting(root), std::nullopt);
  auto port = get_setting(root, "serve_http.port");
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(*port->find("value"), json::Value(4142));
  EXPECT_EQ(*port->find("source"), json::Value("built-in"));
  // Each write before the last left the previous file as the .bak copy.
  EXPECT_NE(test::read_file(root / "settings.json.bak").find("\"serve_http.port\": 0"),
            std::string::npos);
}

TEST_F(Settings, DescriptionsNameValueSourceAndTier) {
  auto dir = get_setting(root, "watch.dir");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir,
            j(R"J({"key":"watch.dir","value":null,"source":"built-in (the Vorn iCloud folder)",
    "tier":"staged: the owner applies it with `kibo-mcp config apply <id>` in Terminal",
    "meaning":"Folder the background service reads missions from and writes results to (default: the Vorn iCloud folder).",
    "format":"absolute path, or null for the default"})J"));
  auto interval = get_setting(root, "watch.interval_secs");
  EXPECT_EQ(*interval->find("value"), json::Value(5));
  EXPECT_EQ(*get_setting(root, "repo.root")->find("source"), json::Value("not set"));
  auto openai = get_setting(root, "provider.openai");
  EXPECT_EQ(
      *openai->find("value"),
      j(R"({"id":"openai","label":"OpenAI","api_style":"openai_chat","base_url":"https://api.openai.com/v1"})"));
  EXPECT_EQ(*openai->find("source"), json::Value("built-in"));
  EXPECT_EQ(*get_setting(root, "provider.nobody")->find("source"), json::Value("not set"));
  EXPECT_EQ(*get_setting(root, "fallback_order")->find("value"),
            j(R"(["openrouter","anthropic","openai","deepseek"])"));

  const json::Value listed = list_settings(root);
  const json::Array& settings = listed.find("settings")->as_array();
  // 5 fixed keys, 7 providers, 7 default models, 7 AI apps.
  ASSERT_EQ(settings.size(), 26u);
  EXPECT_EQ(*settings[0].find("key"), json::Value("fallback_order"));
  EXPECT_EQ(*settings[5].find("key"), json::Value("provider.openai"));
  EXPECT_EQ(*settings[12].find("key"), json::Value("default_model.openai"));
  EXPECT_EQ(*settings[25].find("key"), json::Value("client.codex"));
  EXPECT_EQ(listed.find("patterns")->as_array().size(), 8u);
}

// ---------------------------------------------------------------- entries

TEST(ProviderEntry, AddressRules) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"http://localhost:8080/v1/", "http://localhost:8080/v1"},
      {"http://127.0.0.1/v1", "http://127.0.0.1/v1"},
      {"http://[::1]:11434", "http://[::1]:11434"},
      {"http://127.0.0.2:8080/v1", "http://127.0.0.2:8080/v1"},
      {"http://localhost.:8080", "http://localhost.:8080"},
      {"https://llm.example", "https://llm.example"},
      {"https://llm.example/v1///", "https://llm.example/v1"},
  };
  for (const auto& [url, stored] : accepted) {
    auto def = parse_provider_entry("local",
                                    j(R"({"api_style":"openai_chat","base_url":")" + url + "\"}"));
    ASSERT_TRUE(def.ok()) << url << ": " << def.error();
    EXPECT_EQ(def->base_url, stored);
    EXPECT_EQ(def->label, "local");
    EXPECT_EQ(def->default_model, std::nullopt);
  }
  const std::string plain = "base_url must be a plain address: no user info, query or fragment";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"http://example.com/v1", "base_url must use https (plain http only for localhost)"},
      {"http://localhost.evil.com", "base_url must use https (plain http only for localhost)"},
      {"http://127.evil.com/v1", "base_url must use https (plain http only for localhost)"},
      {"http://localhost:8080@evil.com", "base_url must use https (plain http only for localhost)"},
      {"https://example.com:99999/v1", plain},
      {"ftp://example.com", "base_url must start with https://"},
      {"HTTPS://example.com", "base_url must start with https://"},
      {"https://user@example.com", plain},
      {"https://example.com/v1?x=1", plain},
      {"https://example.com/#top", plain},
      {"https://example.com/a b", plain},
      {"https:///v1", plain},
  };
  for (const auto& [url, message] : refused) {
    auto def =
        parse_provider_entry("p", j(R"({"api_style":"openai_chat","base_url":")" + url + "\"}"));
    ASSERT_FALSE(def.ok()) << url;
    EXPECT_EQ(def.error(), message) << url;
  }
}

TEST(ProviderEntry, ReadingErrorsNameTheMember) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"api_style":"openai_chat","base_url":"https://a.dev","colour":"red"})",
       "provider.p: unknown field `colour`, expected one of `label`, `api_style`, `base_url`, "
       "`default_model`"},
      {R"({"api_style":"openai_responses","base_url":"https://a.dev"})",
       "provider.p: unknown variant `openai_responses`, expected `openai_chat` or "
       "`anthropic_messages`"},
      {R"({"api_style":"openai_chat","base_url":5})",
       "provider.p: invalid type: integer `5`, expected a string"},
      {R"({"api_style":"openai_chat"})", "provider.p: missing field `base_url`"},
      {R"(["openai_chat"])", "provider.p: invalid type: sequence, expected struct ProviderEntry"},
  };
  for (const auto& [entry, message] : cases) {
    auto def = parse_provider_entry("p", j(entry));
    ASSERT_FALSE(def.ok()) << entry;
    EXPECT_EQ(def.error(), message);
  }
  auto full = parse_provider_entry(
      "acme",
      j(R"({"label":"Acme","api_style":"anthropic_messages","base_url":"https://a.dev/","default_model":"m1"})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (ProviderDef{"acme", "Acme", ApiStyle::AnthropicMessages,
                                "https://a.dev", "m1"}));
}

TEST(ClientEntry, HomePathRules) {
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"~/.codex/config.json", "codex_toml", "config_path must end with .toml"},
      {"~/.x/mcp.toml", "json_servers", "config_path must end with .json"},
      {"~/a//mcp.json", "json_servers", "config_path must be a plain path inside your home folder"},
      {"~/a/", "json_servers", "config_path must be a plain path inside your home folder"},
      {"~/../root/mcp.json", "json_servers",
       "config_path must be a plain path inside your home folder"},
      {"~/", "json_servers", "config_path must be a plain path inside your home folder"},
      {"/Users/me/mcp.json", "json_servers",
       "config_path must start with ~/ (a file in your home folder)"},
  };
  for (const auto& [path, format, message] : refused) {
    auto def = parse_client_entry(
        "app", j(R"({"config_path":")" + path + R"(","format":")" + format + "\"}"));
    ASSERT_FALSE(def.ok()) << path;
    EXPECT_EQ(def.error(), message);
  }
  auto dotted = parse_client_entry(
      "app", j(R"({"config_path":"~/./app/mcp.json","format":"json_mcp_servers"})"));
  ASSERT_TRUE(dotted.ok());
  EXPECT_EQ(dotted->detect, "~/./app/mcp.json");
  EXPECT_EQ(dotted->name, "app");
  auto bad_detect = parse_client_entry(
      "app",
      j(R"({"config_path":"~/app/mcp.json","format":"json_servers","detect":"/Applications/App.app"})"));
  ASSERT_FALSE(bad_detect.ok());
  EXPECT_EQ(bad_detect.error(), "detect must start with ~/ (a file in your home folder)");
}

TEST(Overlays, EntriesReplaceInPlaceAppendByIdAndNullHidesAnApp) {
  SettingsValues values;
  values["client.cursor"] = nullptr;
  values["client.windsurf"] =
      j(R"({"name":"Surf","config_path":"~/surf.json","format":"json_servers"})");
  values["client.aaa"] = j(R"({"config_path":"~/aaa.json","format":"json_servers"})");
  values["client.broken"] = j(R"({"config_path":"/abs.json","format":"json_servers"})");
  values["provider.zeta"] = j(R"({"api_style":"openai_chat","base_url":"https://z.dev"})");
  values["provider.alpha"] = j(R"({"api_style":"openai_chat","base_url":"https://a.dev"})");
  values["provider.openai"] = j(R"({"api_style":"openai_chat","base_url":"https://proxy.dev/v1"})");
  values["provider.bad"] = j(R"({"api_style":"openai_chat","base_url":"http://far.away"})");

  std::vector<std::string> ids;
  for (const ClientDef& d : client_defs_from(values)) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "claude-desktop", "vscode", "windsurf",
                                           "antigravity", "codex", "aaa"}));
  EXPECT_EQ(client_defs_from(values)[3].name, "Surf");

  const std::vector<ProviderDef> providers = provider_defs_from(values);
  ids.clear();
  for (const ProviderDef& d : providers) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "anthropic", "deepseek", "openrouter", "xai",
                                           "gemini", "meta", "alpha", "zeta"}));
  EXPECT_EQ(providers[0].base_url, "https://proxy.dev/v1");
  EXPECT_EQ(providers[0].label, "openai");  // an entry without label is named by its id
  EXPECT_EQ(providers[1].api_style, ApiStyle::AnthropicMessages);
}

// ---------------------------------------------------------------- staged changes

TEST_F(Settings, StagedChangesWaitInTheirOwnFiles) {
  const json::Value entry = j(R"({"api_style":"openai_chat","base_url":"https://llm.acme.dev"})");
  auto first = set_setting(context, root, "provider.acme", entry, kRequestedByTerminal);
  auto second = set_setting(context, root, "provider.acme", entry, kRequestedBySettingsTool);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->command, "kibo-mcp config apply " + first->id);
  ASSERT_EQ(first->id.size(), 8u);
  EXPECT_EQ(first->id.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_FALSE(fs::exists(root / "settings.json"));
  const fs::path file = root / "settings-staged" / (first->id + ".json");
  EXPECT_EQ(mode_of(file), 0600u);
  auto change = load_staged_change(root, first->id);
  ASSERT_TRUE(change.ok());
  EXPECT_EQ(change->key, "provider.acme");
  EXPECT_EQ(change->value, entry);
  EXPECT_EQ(change->requested_by, "terminal");
  EXPECT_EQ(change->requested_at.substr(change->requested_at.size() - 6), "+00:00");
  EXPECT_EQ(test::read_file(file), serialize_staged_change(*change));
  EXPECT_EQ(test::read_file(file).back(), '}');

  EXPECT_EQ(list_staged_changes(root).size(), 2u);
  EXPECT_EQ(list_settings(root).find("staged")->as_array().size(), 2u);
  EXPECT_EQ(provider_def(root, "acme"), std::nullopt);  // nothing applies until the owner does
}

TEST_F(Settings, StagedFilesThatDoNotReadAreSkippedListedNeverAndKeptOnDiscard) {
  test::write_file(root / "settings-staged" / "abcd0123.json",
             R"({"id":"abcd0123","key":"watch.dir","requested_at":"x","requested_by":"terminal"})");
  test::write_file(root / "settings-staged" / "notes.txt", "hello");
  EXPECT_TRUE(list_staged_changes(root).empty());
  auto discarded = discard_staged_change(root, "abcd0123");
  ASSERT_FALSE(discarded.ok());
  EXPECT_EQ(discarded.error(), "missing field `value`");
  EXPECT_TRUE(fs::exists(root / "settings-staged" / "abcd0123.json"));

  for (std::string id : {"zz", "", "../settings", "0badf00d"}) {
    auto loaded = load_staged_change(root, id);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "no staged change " + id);
  }
}

// A `config set` killed between its write and its rename leaves its temporary file behind:
// it is never a change (apply and discard could not find it), and it is removed once its
// writer is gone, here and in the configuration folder.
TEST_F(Settings, TemporaryFilesOfWritersThatAreGoneAreNoChanges) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const fs::path home = tmp.path() / "home";
  const fs::path config = home / "config";
  const fs::path staged = config / "settings-staged";
  const std::string change =
      R"({"id":"0badf00d","key":"watch.dir","value":"/x","requested_at":"2026-01-01T00:00:00+00:00","requested_by":"terminal"})";
  const std::string leftover = ".0badf00d.json.kibo-mcp.tmp." + gone + ".0.12345678";
  test::write_file(staged / leftover, change);
  test::write_file(config / (".settings.json.kibo-mcp.tmp." + gone + ".4.0badcafe"), "{}");
  test::write_file(config / (".runner.heartbeat.kibo-mcp.tmp." + gone + ".9.0badcafe"), "1");
  // A change filed under another id is not the change of that file.
  test::write_file(staged / "abcdef01.json", change);

  const runner::testing::ProgramRun listed =
      runner::testing::run_program({"config", "staged"}, home);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "[]\n");
  EXPECT_EQ(names_in(staged), std::set<std::string>{"abcdef01.json"});
  EXPECT_EQ(names_in(config), std::set<std::string>{"settings-staged"});
}

TEST_F(Settings, ClientNullIsKeptAsNullAndHidesTheApp) {
  ASSERT_TRUE(write_setting_value(context, root, "client.cursor", nullptr).ok());
  ASSERT_TRUE(write_setting_value(context, root, "provider.acme",
                                  j(R"({"api_style":"openai_chat","base_url":"https://a.dev"})"))
                  .ok());
  ASSERT_TRUE(write_setting_value(context, root, "provider.acme", nullptr).ok());
  EXPECT_EQ(test::read_file(root / "settings.json"),
            "{\n  \"values\": {\n    \"client.cursor\": null\n  }\n}");
  const std::vector<ClientDef> clients = client_defs(root);
  EXPECT_EQ(clients.size(), 6u);  // the seven built-in AI apps but cursor
  for (const ClientDef& d : clients) EXPECT_NE(d.id, "cursor");
  auto cursor = get_setting(root, "client.cursor");
  EXPECT_EQ(*cursor->find("value"), json::Value());
  EXPECT_EQ(*cursor->find("source"), json::Value("not set"));
}

TEST_F(Settings, WatchKeysChangeOnlyTheirField) {
  test::write_file(
      root / "watch.json",
      R"({"dir":"/old","interval_secs":7,"coding_repo_root":"/r","repository_identity":"id-1","extra":1})");
  ASSERT_TRUE(write_setting_value(context, root, "repo.root", j(R"("/new-root")")).ok());
  ASSERT_TRUE(write_setting_value(context, root, "watch.dir", nullptr).ok());
  WatchConfig w = read_watch_settings(root);
  EXPECT_EQ(w.dir, std::nullopt);
  EXPECT_EQ(w.interval_secs, std::optional<uint64_t>(7));
  EXPECT_EQ(w.coding_repo_root, std::optional<std::string>("/new-root"));
  EXPECT_EQ(w.repository_identity, std::optional<std::string>("id-1"));
  EXPECT_NE(test::read_file(root / "watch.json.bak").find("/new-root"), std::string::npos);
}

// ---------------------------------------------------------------- files the owner keeps

TEST_F(Settings, ABrokenSettingsFileSurvivesTheWritesAfterIt) {
  ASSERT_TRUE(
      set_setting(context, root, "default_model.openai", j(R"("gpt-4o")"), "terminal").ok());
  ASSERT_TRUE(
      set_setting(context, root, "fallback_order", j(R"(["xai","openai"])"), "terminal").ok());
  const std::string good = test::read_file(root / "settings.json");
  const std::string good_bak = test::read_file(root / "settings.json.bak");  // the first write's file
  ASSERT_NE(good_bak.find("gpt-4o"), std::string::npos) << good_bak;
  // A hand edit gone wrong: the owner's values are still in the text.
  const std::string broken = good.substr(0, good.size() - 3);
  test::write_file(root / "settings.json", broken);

  EXPECT_TRUE(load_user_values(root).empty());
  const std::vector<std::string> warnings = settings_file_warnings(root);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("settings.json does not parse"), std::string::npos) << warnings[0];

  ASSERT_TRUE(set_setting(context, root, "serve_http.port", j("5000"), "terminal").ok());
  // The broken file went aside, not into the .bak: that still holds the last good copy.
  EXPECT_EQ(test::read_file(root / "settings.json.bak"), good_bak);
  ASSERT_TRUE(set_setting(context, root, "default_model.xai", j(R"("grok-4")"), "terminal").ok());

  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0)
      kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::read_file(kept[0]), broken);
  EXPECT_NE(test::read_file(root / "settings.json").find("\"serve_http.port\": 5000"), std::string::npos);
  EXPECT_NE(test::read_file(root / "settings.json").find("grok-4"), std::string::npos);
  EXPECT_TRUE(settings_file_warnings(root).empty());
  // The .bak never received the broken file nor the fresh ones: it is the copy from before.
  EXPECT_EQ(test::read_file(root / "settings.json.bak"), good_bak);
}

// A settings file kept elsewhere through a link: the broken content is kept aside beside the
// file the link names, the link stays and still names that file, which gets the fresh values.
TEST_F(Settings, ABrokenLinkedSettingsFileIsKeptAsideAndTheLinkStays) {
  const fs::path dotfiles = tmp.path() / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(root);
  const std::string broken = "{\"values\": {";
  test::write_file(dotfiles / "kibo-settings.json", broken);
  fs::create_symlink("../dotfiles/kibo-settings.json", root / "settings.json");

  ASSERT_TRUE(set_setting(context, root, "serve_http.port", j("5000"), "terminal").ok());

  ASSERT_TRUE(fs::is_symlink(root / "settings.json"));
  EXPECT_EQ(fs::read_symlink(root / "settings.json"), "../dotfiles/kibo-settings.json");
  EXPECT_NE(test::read_file(dotfiles / "kibo-settings.json").find("\"serve_http.port\": 5000"),
            std::string::npos);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dotfiles)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("kibo-settings.json.corrupt-", 0) == 0) {
      kept.push_back(name);
      EXPECT_EQ(test::read_file(e.path()), broken);
    }
  }
  EXPECT_EQ(kept.size(), 1u);
  for (const auto& e : fs::directory_iterator(root)) {
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
  }
}

TEST_F(Settings, ABrokenWatchFileSurvivesTheWritesAfterIt) {
  test::write_file(root / "watch.json",
             R"({"dir":"/Users/me/Lane","interval_secs":10.5,"coding_repo_root":"/r"})");
  ASSERT_TRUE(set_setting(context, root, "watch.interval_secs", j("30"), "terminal").ok());
  ASSERT_TRUE(set_setting(context, root, "watch.interval_secs", j("40"), "terminal").ok());
  bool found = false;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().rfind("watch.json.corrupt-", 0) == 0) {
      found = true;
      EXPECT_NE(test::read_file(e.path()).find("/Users/me/Lane"), std::string::npos);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(read_watch_settings(root).interval_secs, std::optional<uint64_t>(40));
}

// A file zeroed by a crash reads as empty; the writes after it start from nothing. The .bak
// made before the damage is the only copy of the owner's earlier values: it stays, byte for
// byte, through every later write until the owner puts a readable file of their own back.
TEST_F(Settings, TheBackupFromBeforeADamagedFileOutlastsTheWritesAfterIt) {
  struct Case {
    std::string file;
    std::vector<std::pair<std::string, std::string>> writes;  // key, JSON value
  };
  const std::vector<Case> cases = {
      {"settings.json",
       {{"default_model.openai", R"("gpt-4o")"},
        {"fallback_order", R"(["xai","openai"])"},
        {"serve_http.port", "5000"},
        {"default_model.xai", R"("grok-4")"},
        {"serve_http.port", "5001"},
        {"default_model.anthropic", R"("claude")"}}},
      {"watch.json",
       {{"watch.dir", R"("/Users/me/Lane")"},
        {"repo.root", R"("/Users/me/repo")"},
        {"watch.interval_secs", "30"},
        {"watch.interval_secs", "40"},
        {"watch.interval_secs", "50"},
        {"watch.interval_secs", "60"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path dir = tmp.path() / c.file;  // a configuration folder per case
    const fs::path file = dir / c.file;
    fs::path bak = file;
    bak += ".bak";
    auto write = [&](size_t i) {
      ASSERT_TRUE(write_setting_value(context, dir, c.writes[i].first, j(c.writes[i].second)).ok());
    };
    write(0);
    write(1);
    write(2);
    const std::string owners_backup = test::read_file(bak);
    ASSERT_FALSE(owners_backup.empty());

    test::write_file(file, std::string(test::read_file(file).size(), '\0'));
    write(3);
    EXPECT_EQ(test::read_file(bak), owners_backup);
    write(4);
    EXPECT_EQ(test::read_file(bak), owners_backup);
    if (c.file == "watch.json") {
      commands::ConfigureWatch lane;
      lane.dir = "/Users/me/Other";
      ASSERT_TRUE(configure_watch(context, dir, lane).ok());
    }
    write(5);
    EXPECT_EQ(test::read_file(bak), owners_backup);

    // The owner restores the copy by hand: from then on each write backs up the file before it.
    test::write_file(file, owners_backup);
    write(5);
    EXPECT_EQ(test::read_file(bak), owners_backup);
    const std::string restored_and_changed = test::read_file(file);
    ASSERT_NE(restored_and_changed, owners_backup);
    write(4);
    EXPECT_EQ(test::read_file(bak), restored_and_changed);
  }
}

TEST_F(Settings, AFileThatCannotBeReadIsNeverReplaced) {
  fs::create_directories(root / "settings.json");  // a folder where the file should be
  auto set = set_setting(context, root, "serve_http.port", j("5000"), "terminal");
  ASSERT_FALSE(set.ok());
  EXPECT_NE(set.error().find("nothing was changed"), std::string::npos) << set.error();
  EXPECT_TRUE(fs::is_directory(root / "settings.json"));
}

TEST_F(Settings, RewritesKeepAPrivateFilePrivate) {
  ASSERT_TRUE(set_setting(context, root, "serve_http.port", j("5000"), "terminal").ok());
  ASSERT_EQ(::chmod((root / "settings.json").c_str(), 0600), 0);
  ASSERT_TRUE(set_setting(context, root, "serve_http.port", j("5001"), "terminal").ok());
  EXPECT_EQ(mode_of(root / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(root / "settings.json.bak"), 0600u);
}

TEST_F(Settings, TwoProcessesWritingAtOnceLoseNoUpdate) {
  fs::create_directories(root);
  constexpr int kWrites = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kWrites; ++i) {
        const std::string key = "default_model.p" + std::to_string(p) + "-" + std::to_string(i);
        if (!set_setting(context, root, key, json::Value("m" + std::to_string(i)), "terminal").ok())
          ::_exit(3);
        // Watch keys share the lock; interleave them too.
        if (!set_setting(context, root, "watch.interval_secs", json::Value(10 + i), "terminal")
                 .ok())
          ::_exit(4);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  const SettingsValues values = load_user_values(root);
  EXPECT_EQ(values.size(), 2u * kWrites);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_TRUE(values.count("default_model.p" + std::to_string(p) + "-" + std::to_string(i)));
    }
  }
  // No temporary file is left behind.
  for (const std::string& name : names_in(root))
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// Each reading of the monotonic time is a second later than the one before.
class LeapingClock final : public time::Clock {
 public:
  time::Timestamp now() const override { return {}; }
  int64_t monotonic_nanos() const override { return nanos_ += 1'000'000'000; }

 private:
  mutable int64_t nanos_ = 0;
};

TEST_F(Settings, AWriterGivesUpOnAHeldLockAfterThirtySecondsOfTheContextClock) {
  fs::create_directories(root);
  auto held = files::try_lock_file(root / "settings.lock");
  ASSERT_TRUE(held.ok() && held->acquired());
  context.use_clock(std::make_shared<LeapingClock>());
  auto written = set_setting(context, root, "default_model.p", json::Value("m"), "terminal");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("is locked); nothing was changed, try again"), std::string::npos)
      << written.error();
  EXPECT_FALSE(load_user_values(root).count("default_model.p"));
}

TEST(SettingsToolResults, TextAndError) {
  EXPECT_EQ(tool_text_result(j(R"({"b":1,"a":2})")),
            j(R"({"content":[{"type":"text","text":"{\n  \"a\": 2,\n  \"b\": 1\n}"}]})"));
  EXPECT_EQ(core::tool_error_result("no"),
            j(R"({"content":[{"type":"text","text":"no"}],"isError":true})"));
}

}  // namespace
}  // namespace kibo::runner

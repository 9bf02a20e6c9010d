// The provider keys report: per provider, whether a key a mission could use is on this Mac and
// where it would come from; capsule folders of pairs this Mac no longer knows; and the two
// provider-health probe operations of the link service.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/ident.h"
#include "base/json_record_writer.h"
#include "base/time.h"
#include "base/utf8.h"
#include "core/provider_capsules/provider_capsules.h"
#include "core/llm_client/llm_probe.h"
#include "core/llm_client/llm_routes.h"
#include "core/settings/settings.h"
#include "runner/health/status_report.h"
#include "runner/keys/local_keys.h"
#include "runner/keys/probe_provider.h"
#include "runner/missions/pair_capsules.h"

namespace kibo::runner {
namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

namespace {

// Works out, for each known provider, which key would be used and whether a model route resolves
// for it. provider_key_health joins the capsule files, the opened capsule, the key saved on this
// Mac and the environment key, lets the catalog pick a model, and has provider_key_reason word the
// result. A key file being present and a key being usable are kept apart, since a capsule can
// exist and still not open. The rest stands alone: a search for capsule folders of unknown names,
// and probe operations that turn a completion attempt into a short outcome.
bool exists_by_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The shape depends on the outcome: a failed choice gives only usable and reason, so readers must
// test usable before they look for the model fields.
Value route_of(const core::ModelChoice& choice, bool remembered) {
  if (!choice) {
    return Value(Object{{"usable", Value(false)}, {"reason", Value(choice.error().message)}});
  }
  const core::CatalogResolution& r = *choice;
  return Value(Object{
      {"usable", Value(true)},
      {"remembered", Value(remembered)},
      {"requested", Value(r.requested)},
      {"resolved_id", Value(r.resolved_id)},
      {"catalog_fetched_at", Value(r.catalog_fetched_at)},
      {"catalog_freshness", Value(r.catalog_freshness)},
      {"choice_reason", json::record::text_or_null(r.note)},
  });
}

// Lists a folder's entries; none when it cannot be listed.
std::optional<std::vector<fs::directory_entry>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unreadable or absent folder gives none, which callers can tell apart from a folder that is
  // merely empty.
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    entries.push_back(*it);
  }
  return entries;
}

// A folder that cannot be listed counts as holding nothing. The first matching name ends the
// search; the file is not opened.
bool holds_capsule_file(const fs::path& folder) {
  auto entries = list_folder(folder);
  if (!entries) return false;
  for (const fs::directory_entry& e : *entries) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".capsule.json")) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Picks the sentence from four facts, with a synced capsule looked at first. For example, a
// capsule that does not open, with a fallback key and a route, gives "synced key can't be used,
// but a key saved on this Mac (or an env-var key) is set". Without a fallback, a capsule that
// fails to open and a missing capsule get different sentences.
std::string provider_key_reason(bool capsule_present, bool opens, bool fallback, bool route) {
  constexpr std::string_view no_route =
      "key present but no model route resolves \u2014 see model_route.reason";
  if (capsule_present) {
    // The fallback does not matter here, because an opened capsule wins over the other keys.
    if (opens) {
      return route ? "ok \u2014 synced key present, usable, and a model route resolves"
                   : std::string(no_route);
    }
    if (!fallback) {
      return "This provider key can no longer be used. " + std::string(kKeyTextA) +
             std::string(kKeyTextB);
    }
    return route ? "synced key can't be used, but a key saved on this Mac (or an env-var key) is "
                   "set and a model route resolves"
                 : std::string(no_route);
  }
  // With no capsule, the opens argument is not consulted.
  if (!fallback) return "No key has been synced for this provider. " + std::string(kKeyTextA);
  return route ? "ok \u2014 no synced key, but a key saved on this Mac (or an env-var key) is set "
                 "and a model route resolves"
               : std::string(no_route);
}

// Falls back to the built-in providers when there is no configuration folder, so the report still
// has entries.
std::vector<std::string> known_provider_ids(const platform::Context& context) {
  std::vector<std::string> ids;
  auto root = context.config_dir();
  for (const core::ProviderDef& def :
       root ? core::provider_defs(*root) : core::builtin_providers()) {
    ids.push_back(def.id);
  }
  return ids;
}

// Tells whether a capsule file for the provider exists in a place this Mac would look, without
// opening it. Places are tried from the scope's pair outwards, and the first hit ends the search.
bool list_provider_capsules(const fs::path& config_dir, const std::optional<PairingScope>& scope,
                            const std::vector<core::PairKeyMaterial>& pairs,
                            std::string_view provider) {
  // Empty both when there is no scope and when the scope carries no pair id; the two cases are
  // then treated alike.
  const std::optional<std::string> scope_pair = scope ? scope->pair.pair_id : std::nullopt;
  auto file = [&](const std::optional<std::string>& ns) {
    return exists_by_metadata(core::capsule_file_path(config_dir, ns, provider));
  };
  if (scope_pair) {
    const bool listed = std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) {
      return p.pair_id == scope_pair;
    });
    if (file(scope_pair)) return true;
    // The file kept outside any pair counts only while the scope's pair is not in the list. With
    // scope pair p1 and pairs {p1, p2}, the files of p1 and p2 are checked; with pairs {p2}, the
    // one outside any pair is checked between them.
    if (!listed && file(std::nullopt)) return true;
  } else if (file(std::nullopt)) {
    return true;
  }
  for (const core::PairKeyMaterial& pair : pairs) {
    // A pair without an id has no folder of its own to look in, and the scope's pair was checked
    // above.
    if (!pair.pair_id || pair.pair_id == scope_pair) continue;
    if (file(pair.pair_id)) return true;
  }
  return false;
}

// Builds one entry per known provider and counts the usable ones. The entry says which sources
// exist separately from which one is used, so a provider can show several keys at once.
ProviderKeyReport provider_key_health(const platform::Context& context,
                                      const StatusSources& sources,
                                      const std::optional<PairingScope>& scope, CatalogMode mode) {
  ProviderKeyReport report;
  // 1. One catalog store for the whole report.
  const auto store = core::open_model_catalog(context, sources.model_access);
  auto config = context.config_dir();
  const std::vector<core::PairKeyMaterial> pairs = list_account_store_pairs(sources.device_link);
  std::optional<fs::path> settings;
  if (config) settings = *config;

  for (const std::string& id : known_provider_ids(context)) {
    // 2.1 The four sources.
    const bool capsule_present = config && list_provider_capsules(*config, scope, pairs, id);
    // Without a configuration folder there is no capsule to open, yet the saved key and the
    // environment key below are still tried.
    const std::optional<core::UnsealedProviderKey> opened =
        config ? find_pair_provider_capsule(context, *config, sources.device_link, scope, id)
               : std::nullopt;
    const std::optional<std::string> mac_key = mac_key_for(context, id);
    const std::optional<std::string> env_key = core::provider_env_key(context, id);
    // 2.2 The key for the route.
    std::optional<std::string> key;
    // The order sets the precedence: opened capsule, then the key saved on this Mac, then the
    // environment. Only the winner goes to the catalog.
    if (opened) key = opened->key;
    else if (mac_key) key = mac_key;
    else if (env_key) key = env_key;

    // 2.3 The route.
    Value route(nullptr);
    bool route_usable = false;
    // Without a key no route is looked up, and model_route stays null rather than an object with
    // usable set to false.
    if (key) {
      const std::optional<std::string> remembered =
          settings ? core::default_model_for(*settings, id) : std::nullopt;
      if (!store) {
        route = Value(Object{{"usable", Value(false)}, {"reason", Value(store.error())}});
      } else {
        // Only refresh mode passes the key along; the offline choice works without it, from the
        // store and the remembered model.
        const core::ModelChoice choice =
            mode == CatalogMode::Refresh
                ? core::choose_catalog_model(*store, id, remembered, *key)
                : core::choose_model_offline(*store, id, remembered);
        route_usable = choice.ok();
        // The remembered flag says that a default model was set for the provider, not that the
        // catalog ended up choosing it.
        route = route_of(choice, remembered.has_value());
      }
    }
    // 2.4 The reason, and 2.5 usable.
    const bool fallback = mac_key.has_value() || env_key.has_value();
    const std::string reason =
        provider_key_reason(capsule_present, opened.has_value(), fallback, route_usable);
    // A key alone is not enough. With a key but no resolved route, usable is false, the count does
    // not rise and the reason points to the route.
    const bool usable = key.has_value() && route_usable;
    if (usable) ++report.usable_key_count;

    report.providers.push_back(Value(Object{
        {"provider", Value(id)},
        {"env_var", Value(core::provider_env_var(context, id).value_or("KIBO_<PROVIDER>_API_KEY"))},
        {"env_aliases", Value(Array{})},
        {"capsule_present", Value(capsule_present)},
        {"unseals", Value(opened.has_value())},
        {"env_fallback", Value(env_key.has_value())},
        {"mac_key", Value(mac_key.has_value())},
        {"usable", Value(usable)},
        {"model_route", std::move(route)},
        {"reason", Value(reason)},
    }));
  }
  return report;
}

// Collects the folder names under each keys folder that match no known id and hold at least one
// capsule file.
std::vector<std::string> find_orphan_key_namespaces(const std::vector<fs::path>& folders,
                                                    const std::vector<std::string>& known) {
  std::set<std::string> known_set;
  // Ids are turned into their file-name form first, so they compare with folder names on equal
  // terms. Comparing raw ids would report a known provider as an orphan whenever the two forms
  // differ.
  for (const std::string& id : known) known_set.insert(ident::safe_file_component(id));
  // A set, so a name found in several folders is reported once and the result comes out sorted.
  std::set<std::string> orphans;
  for (const fs::path& folder : folders) {
    auto entries = list_folder(folder / "keys");
    // A pair without a keys folder is normal and does not stop the search of the others.
    if (!entries) continue;
    for (const fs::directory_entry& entry : *entries) {
      // The entry's own type: a symbolic link to a folder is not followed.
      std::error_code ec;
      const fs::file_status status = entry.symlink_status(ec);
      if (ec || !fs::is_directory(status)) continue;
      const std::string name = entry.path().filename().string();
      if (!utf8::is_valid(name) || known_set.contains(name)) continue;
      if (holds_capsule_file(entry.path())) orphans.insert(name);
    }
  }
  return {orphans.begin(), orphans.end()};
}

// A missing member or one that is not a boolean counts as false, and an empty list gives false.
bool any_provider_flag(const std::vector<Value>& providers, std::string_view key) {
  return std::any_of(providers.begin(), providers.end(), [&](const Value& entry) {
    const Value* v = entry.find(key);
    return v != nullptr && v->is_bool() && v->as_bool();
  });
}

// ---------------------------------------------------------------- probes

std::string_view probe_outcome_text(ProviderHealthProbe::Outcome outcome) {
  using O = ProviderHealthProbe::Outcome;
  switch (outcome) {
    case O::Ok: return "ok";
    case O::Rejected: return "rejected";
    case O::Timeout: return "timeout";
    case O::TransportError: return "transport_error";
    case O::NoUsableKey: return "no_usable_key";
    case O::NotProbed: return "not_probed";
  }
  // Reached only for a value outside the named outcomes; the cases above return for each of those.
  return "rejected";
}

// The order of the tests decides. A failed probe with error class "timeout" and key source "none"
// is NoUsableKey, because the missing key is tested before the error class. Any unlisted error
// class, or none at all, ends as Rejected.
ProviderHealthProbe::Outcome classify_probe(const core::CompletionProbe& probe) {
  using O = ProviderHealthProbe::Outcome;
  if (probe.ok) return O::Ok;
  if (!probe.error_class || probe.key_source == "none") {
    return probe.key_source == "none" ? O::NoUsableKey : O::Rejected;
  }
  if (*probe.error_class == "timeout") return O::Timeout;
  if (*probe.error_class == "transport") return O::TransportError;
  return O::Rejected;
}

// An error is returned only when the pair key cannot be had. A probe that ran and failed is still
// a successful result, with the failure in its outcome and error class.
Result<ProviderHealthProbe> probe_pair_provider_health(const platform::Context& context,
                                                       const CapsuleProbe& probe,
                                                       const PairKeyLoader& key,
                                                       std::string_view pair_id,
                                                       std::string_view provider,
                                                       std::string_view model) {
  // An empty loader cannot be called, so it is turned into an ordinary error here.
  auto material = key ? key() : Result<core::PairKeyMaterial>(err(std::string("no pair key source")));
  if (!material) return err("pair key: " + material.error());
  const core::CompletionProbe done = probe(*material, pair_id, provider, model);
  ProviderHealthProbe out;
  // Read after the probe returns, so it marks the end of the check, not its start.
  out.checked_at = time::format_rfc3339(context.clock->now(), time::Fraction::AsNeeded,
                                        time::UtcSuffix::PlusZero);
  out.error_class = done.error_class;
  out.duration_ms = done.duration_ms;
  out.outcome = classify_probe(done);
  return out;
}

// Has the same signature as a real probe but never calls the key loader, so no pair key is read
// and no request is made.
Result<ProviderHealthProbe> skip_provider_health_probe(const PairKeyLoader&, std::string_view,
                                                       std::string_view, std::string_view) {
  ProviderHealthProbe out;
  out.outcome = ProviderHealthProbe::Outcome::NotProbed;
  out.note = "provider health is checked on the probe pass";
  return out;
}

ProviderHealthProbeOperation program_provider_health_probe(
    const platform::Context& context, const core::ModelAccessServices& model_access) {
  // Captures copies, because the returned operation can be called after this function's arguments
  // are gone.
  CapsuleProbe probe = [context, model_access](const core::PairKeyMaterial& material,
                                               std::string_view pair_id,
                                               std::string_view provider, std::string_view) {
    auto dir = context.config_dir();
    return core::probe_provider_capsule(context, model_access, material,
                                        dir ? *dir : fs::path(), pair_id, provider);
  };
  // The probe function is stored inside the returned operation, which hands it a freshly loaded
  // pair key at each call.
  return [context, probe](const PairKeyLoader& key, std::string_view pair_id,
                          std::string_view provider, std::string_view model) {
    return probe_pair_provider_health(context, probe, key, pair_id, provider, model);
  };
}

ProviderHealthProbeOperation quiet_provider_health_probe() { return skip_provider_health_probe; }

}  // namespace kibo::runner

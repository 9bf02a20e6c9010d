/*
 * Turns a provider name into an endpoint, finds a key for it, resolves a model id, and builds the
 * callable that sends a chat request. Provider rows come from built-in definitions and the owner's
 * settings, with the built-in ones looked up first. Model resolution goes through a catalog store
 * whose fetch callback lists models from the provider's endpoint, and successful choices made by
 * resolve_model are logged and recorded. describe_provider_route and route_label come last in that
 * path: they bind endpoint, model, key and options into a backend. Lookups in provider_route
 * compare ids exactly, so most entry points normalize the name first.
 */
#include "core/llm_client/llm_routes.h"

#include "base/log.h"
#include "base/utf8.h"
#include "core/providers/key_destination.h"
#include "core/settings/settings.h"

namespace kibo::core {

namespace {

// Without a settings root the built-in rows still work, so a provider lookup does not depend on
// readable settings.
std::vector<ProviderDef> current_entries(const platform::Context& context) {
  auto root = settings_root(context);
  if (!root) return builtin_providers();
  return provider_defs(*root);
}

ChoiceError unavailable(std::string message) {
  return ChoiceError{ChoiceErrorClass::Unavailable, std::move(message)};
}

}  // namespace

// Holds the callbacks that reach key storage and the database. The functions below call them
// without testing them first, so each must be callable.
ModelAccessServices::ModelAccessServices(MacKeyFor mac_key_for_in,
                                         PairingKeyMaterial pairing_key_material_in,
                                         CatalogObservationWriter record_catalog_observation_in,
                                         ResolutionProvenanceWriter record_resolution_provenance_in)
    : mac_key_for(std::move(mac_key_for_in)),
      pairing_key_material(std::move(pairing_key_material_in)),
      record_catalog_observation(std::move(record_catalog_observation_in)),
      record_resolution_provenance(std::move(record_resolution_provenance_in)) {}

// Compares the id as given, with no normalization. Built-in rows are tried first and from their
// compiled definitions, so a settings entry with the same id cannot redirect a built-in provider.
std::optional<ProviderEndpoint> provider_route(const platform::Context& context,
                                               std::string_view provider) {
  for (const ProviderDef& row : builtin_providers()) {
    if (row.id == provider) {
      if (auto route = resolve_route_endpoint(row.base_url, row.api_style, {})) return route;
      // A built-in row that does not resolve ends in nullopt: the owned list below leaves out
      // built-in ids, so nothing there can take its place.
      break;
    }
  }
  std::vector<ProviderDef> owned;
  for (ProviderDef& entry : current_entries(context)) {
    if (!is_builtin_provider(entry.id)) owned.push_back(std::move(entry));
  }
  for (const ProviderDef& entry : owned) {
    // The whole owned list is passed along, not just the matching row, so it has to be collected
    // completely before this search starts.
    if (entry.id == provider) return resolve_route_endpoint(entry.base_url, entry.api_style, owned);
  }
  return std::nullopt;
}

// Derives the name from the id: letters become upper case, digits stay, and other characters
// become underscores. An id of "my-route2" gives KIBO_MY_ROUTE2_API_KEY. An id found in neither
// the settings nor the built-in rows gives nullopt.
std::optional<std::string> provider_env_var(const platform::Context& context,
                                            std::string_view provider) {
  const std::string wanted = normalize_provider_id(provider);
  for (const ProviderDef& entry : current_entries(context)) {
    if (entry.id != wanted) continue;
    std::string name = "KIBO_";
    for (char c : entry.id) {
      if (c >= 'a' && c <= 'z') {
        name += static_cast<char>(c - 'a' + 'A');
      } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        name += c;
      } else {
        name += '_';
      }
    }
    return name + "_API_KEY";
  }
  return std::nullopt;
}

// A blank variable counts as unset. The value is returned untrimmed, so a caller that sends it
// must trim it.
std::optional<std::string> provider_env_key(const platform::Context& context,
                                            std::string_view provider) {
  const auto name = provider_env_var(context, provider);
  if (!name) return std::nullopt;
  auto value = context.text_variable(name->c_str());
  if (!value || utf8::is_blank(*value)) return std::nullopt;
  return value;
}

std::vector<std::string> serve_api_provider_ids(const std::filesystem::path& config_dir) {
  std::vector<std::string> ids;
  for (const ProviderDef& entry : provider_defs(config_dir)) ids.push_back(entry.id);
  return ids;
}

// Only the name is normalized here; it is then compared exactly with the ids from the settings
// directory.
bool is_known_provider(const std::filesystem::path& config_dir, std::string_view name) {
  const std::string id = normalize_provider_id(name);
  for (const std::string& known : serve_api_provider_ids(config_dir)) {
    if (known == id) return true;
  }
  return false;
}

std::string ServeApiRouteError::message() const {
  if (kind == Kind::ResponsesOnly) {
    return id + " speaks only the Responses API, which serve-api does not translate";
  }
  return "unsupported provider: " + id;
}

// Collects what serve-api needs for one provider, or says why it cannot be served. Settings are
// read through the context, so the directory argument has no effect on the result.
Result<ServeApiProviderRoute, ServeApiRouteError> serve_api_provider_route(
    const platform::Context& context, const std::filesystem::path& /*config_dir*/,
    std::string_view name) {
  using Kind = ServeApiRouteError::Kind;
  const std::string id = normalize_provider_id(name);
  auto route = provider_route(context, id);
  if (!route) return Err(ServeApiRouteError{Kind::UnsupportedProvider, id});
  // Refused before the key variable is looked up, so the caller gets the specific ResponsesOnly
  // reason rather than a general "unsupported".
  if (route->api_style == ApiStyle::OpenAiResponses) {
    return Err(ServeApiRouteError{Kind::ResponsesOnly, id});
  }
  auto env_var = provider_env_var(context, id);
  if (!env_var) return Err(ServeApiRouteError{Kind::UnsupportedProvider, id});
  const bool anthropic = route->api_style == ApiStyle::AnthropicMessages;
  return ServeApiProviderRoute{std::move(*route), std::move(*env_var), anthropic};
}

// Tries the sources in a fixed order: environment variable, key saved on the Mac, then the phone's
// capsule. A blank value falls through to the next source, so an empty variable does not hide a
// saved key.
std::optional<ResolvedKey> resolve_serve_api_key(const platform::Context& context,
                                                 const ModelAccessServices& services,
                                                 const std::filesystem::path& config_dir,
                                                 const ServeApiProviderRoute& route) {
  if (auto value = context.text_variable(route.env_var.c_str()); value && !utf8::is_blank(*value)) {
    return ResolvedKey{std::string(utf8::trim(*value)), KeySource::Environment};
  }
  if (auto saved = services.mac_key_for(route.route.provider); saved && !utf8::is_blank(*saved)) {
    return ResolvedKey{std::string(utf8::trim(*saved)), KeySource::MacKeychain};
  }
  const auto material = services.pairing_key_material();
  if (!material) return std::nullopt;
  auto unsealed =
      core::unseal_provider_capsule(context, config_dir, *material, route.route.provider);
  if (!unsealed) return std::nullopt;
  const KeyDestination& d = unsealed->destination;
  const auto canonical = canonical_https_endpoint(d.base_url);
  // A capsule key is bound to a destination, and it is used only if provider, API style and
  // endpoint all match the route. Both addresses are compared in canonical form, so differences
  // that canonicalization removes do not matter. If either address has no canonical form the key
  // is refused: a missing route address compares unequal to the capsule's.
  if (d.provider != route.route.provider || d.api_style != route.route.api_style || !canonical ||
      *canonical != canonical_https_endpoint(route.route.endpoint)) {
    log::warn(kModelAccessTarget, "the capsule for " + route.route.provider +
                                      " is signed for another destination; serve-api does not use it");
    return std::nullopt;
  }
  return ResolvedKey{std::move(unsealed->key), KeySource::PhoneCapsule};
}

// Runs the full key lookup, so it may unseal a capsule just to answer yes or no, and it returns
// false for a provider serve-api cannot route.
bool has_usable_key(const platform::Context& context, const ModelAccessServices& services,
                    const std::filesystem::path& config_dir, std::string_view name) {
  auto route = serve_api_provider_route(context, config_dir, name);
  return route && resolve_serve_api_key(context, services, config_dir, *route).has_value();
}

std::filesystem::path backpack_db_path(const std::filesystem::path& config_dir) {
  return config_dir / "kibo.backpack.sqlite3";
}

// This is the fetch callback behind open_model_catalog. A provider without an endpoint becomes an
// error text here and no listing is attempted.
Result<std::vector<DiscoveredModel>> fetch_provider_models(const platform::Context& context,
                                                           std::string_view provider,
                                                           std::string_view key) {
  auto route = provider_route(context, provider);
  if (!route) {
    return err("no model-catalog endpoint known for provider '" + std::string(provider) + "'");
  }
  return list_provider_models(context, *route, key);
}

// Fails only when there is no config directory. The two callbacks installed here capture context,
// services and the database path by value, so the returned store does not refer to this function's
// locals.
Result<ModelCatalogStore> open_model_catalog(const platform::Context& context,
                                             const ModelAccessServices& services) {
  auto dir = context.config_dir();
  if (!dir) return err(dir.error());
  ModelCatalogStore store = new_model_catalog_store(
      context, *dir / "model_catalog", [context](std::string_view provider, std::string_view key) {
        return fetch_provider_models(context, provider, key);
      });
  const std::filesystem::path db = backpack_db_path(*dir);
  store.observer = [db, services](const ProviderCatalog& catalog) {
    // A failed write is logged and goes no further, so database trouble does not stop a catalog
    // from being used.
    Status recorded = services.record_catalog_observation(db, catalog);
    if (!recorded) {
      log::warn(kModelAccessTarget, "catalog observation not recorded: " + recorded.error(),
                {{"provider", json::Value(catalog.provider)}});
    }
  };
  return store;
}

// Recording is best effort: the log line is written first, and a missing config directory or a
// failed write does not change the resolution the caller already holds.
void record_model_resolution(const platform::Context& context, const ModelAccessServices& services,
                             const CatalogResolution& resolution,
                             const std::optional<std::string>& mission_id) {
  log::info(kModelAccessTarget, "model route resolved: " + resolution.provider + " — " +
                                    describe_model_resolution(resolution));
  auto dir = context.config_dir();
  if (!dir) return;
  Status recorded = services.record_resolution_provenance(backpack_db_path(*dir), resolution,
                                                          mission_id);
  if (!recorded) {
    log::warn(kModelAccessTarget, "resolution provenance not recorded: " + recorded.error(),
              {{"provider", json::Value(resolution.provider)}});
  }
}

// Resolves a model for an endpoint the caller already has, which is how resolve_model handles
// providers that are not built in. Such a route may have no usable model list, so a requested id
// can still be accepted without one.
ModelChoice resolve_route_model(const platform::Context& context, const ProviderEndpoint& route,
                                const std::optional<std::string>& requested_in,
                                std::string_view key) {
  std::optional<std::string> requested;
  // A blank request counts as no request. Without this, spaces would be treated as a pinned model
  // id when the list is unavailable.
  if (requested_in && !utf8::is_blank(*requested_in)) requested = std::string(utf8::trim(*requested_in));
  auto dir = context.config_dir();
  if (!dir) return Err(unavailable(dir.error()));
  const ProviderEndpoint bound = route;
  ModelCatalogStore store = new_model_catalog_store(
      context, *dir / "model_catalog", [context, bound](std::string_view, std::string_view k) {
        return list_provider_models(context, bound, k);
      });
  auto choice = choose_catalog_model(store, route.provider, requested, key);
  if (!choice && choice.error().error_class == ChoiceErrorClass::Unavailable) {
    // With no list to check against, the owner's id is taken on trust. A request for "m1" gives
    // requested "pinned:m1", resolved_id "m1" and freshness "unlisted", which tells later code
    // that no catalog confirmed it.
    if (requested) {
      CatalogResolution r;
      r.provider = route.provider;
      r.requested = "pinned:" + *requested;
      r.resolved_id = *requested;
      r.catalog_freshness = "unlisted";
      return r;
    }
    // The class changes from Unavailable to NoChatModel because the remedy is to name a model, not
    // to retry. probe_completion picks its advice by this class.
    return Err(ChoiceError{ChoiceErrorClass::NoChatModel,
                           "the route " + route.provider + " publishes no model list (" +
                               choice.error().message +
                               ") and names no model. Set its model in Settings > Providers on "
                               "your iPhone or Android phone"});
  }
  return choice;
}

// Built-in providers choose from the observed catalog store; others need a route first and go
// through resolve_route_model. Both paths meet at the end so that a success is recorded once,
// under the given mission id if there is one.
ModelChoice resolve_model(const platform::Context& context, const ModelAccessServices& services,
                          std::string_view provider_in,
                          const std::optional<std::string>& requested, std::string_view key,
                          const std::optional<std::string>& mission_id) {
  const std::string provider = normalize_provider_id(provider_in);
  // Placeholder only; both branches either return or overwrite it before it is read.
  ModelChoice resolution = Err(unavailable(""));
  if (is_builtin_provider(provider)) {
    auto store = open_model_catalog(context, services);
    if (!store) return Err(unavailable("model catalog for " + provider + " unavailable: " + store.error()));
    resolution = choose_catalog_model(*store, provider, requested, key);
  } else {
    auto route = provider_route(context, provider);
    if (!route) {
      return Err(ChoiceError{ChoiceErrorClass::NoRoute,
                             "this Mac doesn't know the route " + provider});
    }
    resolution = resolve_route_model(context, *route, requested, key);
  }
  if (resolution) record_model_resolution(context, services, *resolution, mission_id);
  return resolution;
}

// For callers outside a mission, such as the probe: the resolution is recorded without a mission
// id.
ModelChoice resolve_model_default(const platform::Context& context,
                                  const ModelAccessServices& services,
                                  std::string_view provider,
                                  const std::optional<std::string>& requested,
                                  std::string_view key) {
  return resolve_model(context, services, provider, requested, key, std::nullopt);
}

// Builds the backend for a known endpoint, and despite its name it does more than label it. It
// returns nullopt for a blank key, an endpoint with no canonical https form, a route that does not
// resolve, or the Responses style. No request is sent until the returned backend is called.
std::optional<OwnerKeyModelBackend> route_label(const platform::Context& context,
                                                const ProviderEndpoint& endpoint,
                                                std::string_view model,
                                                const std::optional<std::string>& key,
                                                const CallOptions& options) {
  if (!key || utf8::is_blank(*key)) return std::nullopt;
  const std::string trimmed_key(utf8::trim(*key));
  const auto base_url = canonical_https_endpoint(endpoint.endpoint);
  if (!base_url) return std::nullopt;
  RouteRequest request;
  request.label = endpoint.provider;
  request.base_url = *base_url;
  request.model = std::string(model);
  request.model_fallback = std::string(model);
  request.catalog_refresh = {128, 1, true};
  request.carried_a = 3;
  request.carried_b = 1;
  request.auth_required = true;
  request.credential_available = true;
  request.api_style = endpoint.api_style;
  auto resolved = resolve_route(request);
  if (!resolved) return std::nullopt;

  // Copied into the lambdas below together with the context, so the backend stays valid after this
  // function's arguments are gone.
  OwnerKeyBackend state{options, resolved->endpoint, trimmed_key, std::string(model)};
  OwnerKeyModelBackend out;
  switch (resolved->api_style) {
    case ApiStyle::OpenAiChat:
      out.backend = [context, state](const ModelCallRequest& r) {
        return openai_chat_call(context, state, r);
      };
      break;
    case ApiStyle::AnthropicMessages:
      out.backend = [context, state](const ModelCallRequest& r) {
        return anthropic_messages_call(context, state, r);
      };
      break;
    // There is no call function for this style here, so the caller sees it like any other
    // unsupported route; probe_call reports it as model_not_found.
    case ApiStyle::OpenAiResponses: return std::nullopt;
  }
  out.label = "vorn-core/model:" + endpoint.provider + ":" + std::string(model);
  return out;
}

// Adds the lookup by provider name in front of route_label. The nullopt result does not say which
// step failed, so a caller that needs the reason must check the key and the route itself.
std::optional<OwnerKeyModelBackend> describe_provider_route(const platform::Context& context,
                                                            std::string_view provider,
                                                            std::string_view model,
                                                            const std::optional<std::string>& key,
                                                            const CallOptions& options) {
  if (!key || utf8::is_blank(*key)) return std::nullopt;
  auto route = provider_route(context, normalize_provider_id(provider));
  if (!route) return std::nullopt;
  return route_label(context, *route, model, std::string(utf8::trim(*key)), options);
}

}  // namespace kibo::core

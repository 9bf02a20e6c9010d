// Model catalogs: asking a provider which models it offers (seven listing styles with their
// paging), the catalog file of each provider in the catalog folder, its freshness, and the
// choice of the model a request will use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/providers/provider_table.h"
#include "platform/context.h"

namespace kibo::core {

// ---------------------------------------------------------------- discovery

// One model as a provider lists it; also its stored form in a catalog file.
struct DiscoveredModel {
  std::string id;
  std::optional<std::string> created_at;
  std::optional<uint64_t> max_output_tokens;
  std::optional<uint64_t> context_length;
  std::optional<std::string> display_name;
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;
  std::vector<std::string> capabilities;
  std::optional<bool> chat_capable;
  std::optional<std::string> retires_at;
  bool deprecated = false;
  std::vector<std::string> aliases;
  std::optional<std::string> kind;
  std::vector<std::string> languages;
  bool prerelease = false;
  bool operator==(const DiscoveredModel&) const = default;
};

// Members in declared order; optional members only when present, lists only when not empty,
// flags only when true.
json::Value discovered_model_to_json(const DiscoveredModel& model);
// Only `id` is required; unknown members are ignored.
Result<DiscoveredModel> discovered_model_from_json(const json::Value& value);

// Lower-cased maximal runs of ASCII letters and digits: gpt-4o-mini-tts -> gpt, 4o, mini, tts.
std::vector<std::string> model_id_tokens(std::string_view id);

// Why a listed model is not offered as a chat model; none for a chat candidate.
std::optional<std::string> model_exclusion_reason(const DiscoveredModel& model);

// "{scheme}://{host}[:{port}]" of a URL as base/url.h reads it; a text that does not read as
// a URL with an authority unchanged.
std::string url_origin(std::string_view url);

// The time limit of one listing request, and the most requests of one listing.
inline constexpr std::chrono::seconds kCatalogRequestTimeout{20};
inline constexpr int kCatalogMaxRequests = 10;
// The largest listing page read; a longer answer fails the listing.
inline constexpr size_t kCatalogPageLimit = 16 * 1024 * 1024;

// Every model of one provider at its endpoint, or an error text. Never an empty list. The
// requests go through the context's HTTP sender.
Result<std::vector<DiscoveredModel>> list_provider_models(const platform::Context& context,
                                                          const ProviderEndpoint& endpoint,
                                                          std::string_view key);

// ---------------------------------------------------------------- catalog store

inline constexpr std::string_view kModelCatalogSchema = "kibo.model_catalog/2";
inline constexpr std::chrono::seconds kCatalogFreshnessWindow{21600};

struct ProviderCatalog {
  std::string schema;
  std::string provider;
  std::string fetched_at;
  std::vector<DiscoveredModel> models;
  bool operator==(const ProviderCatalog&) const = default;
};

// Pretty JSON, two spaces, keys in declared order, no final line break.
std::string write_provider_catalog(const ProviderCatalog& catalog);
// schema, provider, fetched_at and models are required; nothing but white space may follow.
Result<ProviderCatalog> read_provider_catalog(std::string_view text);

// Lists a provider's models: fetch(provider id, key).
using CatalogFetcher =
    std::function<Result<std::vector<DiscoveredModel>>(std::string_view, std::string_view)>;
// Told of every freshly fetched catalog.
using CatalogObserver = std::function<void(const ProviderCatalog&)>;

struct ModelCatalogStore {
  platform::Context context;  // the clock of freshness and fetch times, the iCloud staging folder
  std::filesystem::path folder;
  std::chrono::seconds freshness_window = kCatalogFreshnessWindow;
  CatalogFetcher fetcher;
  CatalogObserver observer;  // empty: nobody is told
};

ModelCatalogStore new_model_catalog_store(const platform::Context& context,
                                          std::filesystem::path folder, CatalogFetcher fetcher);

// "{provider key}.json" in the folder; the key keeps ASCII letters, digits and '-', other
// characters become '_'.
std::filesystem::path catalog_file_path(const std::filesystem::path& folder,
                                        std::string_view provider);
std::optional<ProviderCatalog> load_provider_catalog(const std::filesystem::path& folder,
                                                     std::string_view provider);
// Whether a catalog fetched at `fetched_at` is younger than the window by the clock.
bool catalog_is_fresh(const time::Clock& clock, std::chrono::seconds window,
                      std::string_view fetched_at);

// Fetches, stores (a failed write is only warned) and observes a new catalog.
Result<ProviderCatalog> refresh_provider_catalog(const ModelCatalogStore& store,
                                                 std::string_view provider, std::string_view key);

enum class CatalogFreshness : uint8_t { Live, Cached, LastKnownGood };
std::string_view catalog_freshness_text(CatalogFreshness freshness);

// The outcome of one model choice.
struct CatalogResolution {
  std::optional<uint64_t> max_output_tokens;
  std::string provider;
  std::string requested;  // "pinned:{pin}" or "discovered:{provider}"
  std::string resolved_id;
  std::string catalog_fetched_at;
  std::string catalog_freshness;  // "live", "cached", "last_known_good" (or "unlisted")
  std::optional<std::string> note;
  std::optional<std::string> refresh_error;
  bool operator==(const CatalogResolution&) const = default;
};

// Why no model could be chosen. The classes are in this order.
enum class ChoiceErrorClass : uint8_t { NoRoute, Unavailable, NoChatModel };
struct ChoiceError {
  ChoiceErrorClass error_class = ChoiceErrorClass::Unavailable;
  std::string message;
  // Whether a mission must be refused rather than run without a resolution: a route this Mac
  // does not know, or a catalog that offers nothing to choose, needs the owner to change
  // something; a catalog that could not be had (network, key) may still run on the floor.
  bool refuses_mission() const { return error_class != ChoiceErrorClass::Unavailable; }
  bool operator==(const ChoiceError&) const = default;
};
// A model choice: the resolution, or why none could be made. (Not the result record's
// ModelResolution, which is what a finished run reports of it.)
using ModelChoice = Result<CatalogResolution, ChoiceError>;

ModelChoice choose_catalog_model(const ModelCatalogStore& store, std::string_view provider,
                                 const std::optional<std::string>& pin, std::string_view key);
ModelChoice choose_catalog_model_excluding(const ModelCatalogStore& store,
                                           std::string_view provider,
                                           const std::optional<std::string>& pin,
                                           const std::vector<std::string>& set_aside,
                                           std::string_view key);
// From the file on disk only; never fetches.
ModelChoice choose_model_offline(const ModelCatalogStore& store, std::string_view provider,
                                 const std::optional<std::string>& pin);
ModelChoice choose_from_catalog(std::string_view provider, const ProviderCatalog& catalog,
                                CatalogFreshness freshness,
                                const std::optional<std::string>& pin,
                                const std::vector<std::string>& set_aside,
                                const std::optional<std::string>& refresh_error);
// The chat candidates of a list, in choice order.
std::vector<DiscoveredModel> chat_candidates(const std::vector<DiscoveredModel>& models,
                                             const std::vector<std::string>& set_aside);
// Whether the first model comes before the second in choice order.
bool comes_first_in_choice(const DiscoveredModel& a, const DiscoveredModel& b);
bool is_stock_default_model(std::string_view id);
bool resolution_missed_pin(const CatalogResolution& resolution);
std::string describe_model_resolution(const CatalogResolution& resolution);
// The first provider whose catalog on disk carries the model.
std::optional<std::string> provider_for_catalog_model(const platform::Context& context,
                                                      const std::vector<std::string>& providers,
                                                      const std::filesystem::path& config_dir,
                                                      std::string_view model);

}  // namespace kibo::core

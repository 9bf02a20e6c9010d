#include "core/settings/catalog_warnings.h"

#include <atomic>

namespace kibo::core {

namespace {
// Published once through the atomic pointer; never freed, so readers on any thread stay valid.
std::atomic<const CatalogWarningSink*> g_sink{nullptr};
}  // namespace

bool set_catalog_warning_sink(CatalogWarningSink sink) {
  auto* fresh = new CatalogWarningSink(std::move(sink));
  const CatalogWarningSink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return false;
  }
  return true;
}

void catalog_warning(std::string_view text) {
  const CatalogWarningSink* sink = g_sink.load();
  if (sink != nullptr && *sink) (*sink)(text);
}

}  // namespace kibo::core

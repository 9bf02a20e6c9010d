// The runner's durable history of model access: every fetched model catalog and every model
// resolution becomes one logged batch in the history store, and a retention pass trims the
// history at most once a day. Best effort throughout: failures are warnings only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/llm_client/llm_routes.h"
#include "core/llm_client/model_catalog.h"
#include "history/records.h"
#include "history/sqlite.h"

namespace kibo::runner {

inline constexpr std::string_view kBackpackTarget = "kibo_mcp::kibo_backpack";

// Holds the database path; the clock is the store's `now_ms` unless a test supplies one.
struct HistoryRecorder {
  std::filesystem::path db;
  std::function<int64_t()> clock;
};

// The batch of one catalog observation: AppendSource then AppendMemory at `now`.
Result<history::MutationBatch> catalog_observation_batch(const core::ProviderCatalog& catalog,
                                                         int64_t now);
// The batch of one resolution provenance: AppendSource then AppendMemory at `now`.
history::MutationBatch resolution_provenance_batch(const core::CatalogResolution& resolution,
                                                   const std::optional<std::string>& mission_id,
                                                   int64_t now);

// Writes one record under the process-wide history lock, then runs the retention pass.
void record_catalog_observation(const HistoryRecorder& recorder,
                                const core::ProviderCatalog& catalog);
void record_resolution_provenance(const HistoryRecorder& recorder,
                                  const core::CatalogResolution& resolution,
                                  const std::optional<std::string>& mission_id);

struct RetentionReport {
  std::string palace;
  uint64_t evicted_memory_items = 0;  // every evicted item, tombstoned ones included
  uint64_t evicted_tombstoned = 0;
  uint64_t evicted_source_records = 0;
  uint64_t evicted_edges = 0;
  uint64_t kept_memory_items = 0;
};
// `RetentionReport { palace: "kibo", evicted_memory_items: 1, ... }`
std::string retention_report_text(const RetentionReport& report);

// <database path>.retention_marker
std::filesystem::path retention_marker_path(const std::filesystem::path& db);

// One trimming pass in one transaction on an open store, with `now` as the age reference.
Result<RetentionReport, std::string> trim_history(history::HistoryStore& store, int64_t now);

// The retention pass: skipped while the marker is younger than 24 hours; the marker is
// written only after a committed pass. The report of a committed pass, else none.
std::optional<RetentionReport> history_retention_pass(const std::filesystem::path& db,
                                                      int64_t now);

}  // namespace kibo::runner

// The reasoning fabric: one claim analysed in a fixed sequence through a model host
// (hypotheses, challenges, ranking, the built-in assumption catalogue, verification items and
// a calibration of how far the run rests on model work), recorded as one ReasoningRun.
// The fabric itself makes no model call, reads no file and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/mission/mission_result.h"
#include "core/providers/model_failure.h"

namespace kibo::core {

struct Hypothesis {
  std::string id;  // such as "H1"
  std::string thesis;
  std::vector<std::string> benefits;
  std::vector<std::string> risks;
  bool operator==(const Hypothesis&) const = default;
};

struct Critique {
  std::string hypothesis_id;  // the id of the hypothesis it answers
  std::vector<std::string> challenges;
  std::vector<std::string> mitigations;
  std::string attack_profile;  // the profile it was made under
  bool operator==(const Critique&) const = default;
};

struct RankedHypothesis {
  std::string id;
  std::string thesis;
  double score = 0.0;
  bool operator==(const RankedHypothesis&) const = default;
};

struct HypothesisRanking {
  RankedHypothesis winner;
  std::vector<RankedHypothesis> ranked;  // best first
  std::vector<std::string> warnings;     // narrow-margin warnings
  bool operator==(const HypothesisRanking&) const = default;
};

struct AssumptionCatalog {
  std::vector<std::string> assumptions;
  std::vector<std::string> falsifiers;
  std::vector<std::string> boundaries;
  bool operator==(const AssumptionCatalog&) const = default;
};

struct TraceStep {
  std::string run_id;
  std::string step;      // "analyze", "execute" or "evaluate"
  json::Object details;  // keys in ascending order
  bool operator==(const TraceStep&) const = default;
};

enum class CalibrationBasis : uint8_t { Measured, Partial, TemplateFloor };

std::string_view calibration_basis_text(CalibrationBasis basis);  // "measured", ...

struct Calibration {
  std::optional<double> score;
  std::optional<std::string> label;
  CalibrationBasis basis = CalibrationBasis::TemplateFloor;
  bool operator==(const Calibration&) const = default;
};

struct ReasoningRun {
  Calibration calibration;
  std::string claim;
  std::string context;
  std::string attack_profile;
  std::string run_id;
  std::vector<TraceStep> trace;  // "analyze", "execute", "evaluate"
  std::vector<Hypothesis> hypotheses;
  std::vector<Critique> critiques;  // one per hypothesis, in hypothesis order
  HypothesisRanking ranking;
  AssumptionCatalog catalog;
  std::vector<Settled> settled;  // empty when the fabric returns
  std::vector<Open> open;
  std::vector<Unknowable> unknowable;
  bool operator==(const ReasoningRun&) const = default;
};

// The host's count of its model calls and fallbacks, read from its execution trace.
struct CallCounters {
  uint32_t attempted = 0;
  uint32_t succeeded = 0;
  uint32_t failed = 0;
  uint32_t fallback_count = 0;
  bool operator==(const CallCounters&) const = default;
};

// The road from the fabric and the engine to a model. None of the operations fails toward the
// fabric: a host that cannot reach its model answers from built-in templates and counts a
// fallback.
class ModelHost {
 public:
  virtual ~ModelHost() = default;

  // Competing hypotheses for the problem; both hosts always give at least one (the built-in
  // list when no model answers).
  virtual std::vector<Hypothesis> hypotheses(std::string_view problem,
                                             std::string_view context) = 0;
  // The challenge of one hypothesis under the attack profile; names the hypothesis's id.
  virtual Critique challenge(const Hypothesis& hypothesis, std::string_view attack_profile) = 0;
  // The final text of a reasoning step, given the fabric's run.
  virtual std::string compose(std::string_view topic, std::string_view prompt,
                              const ReasoningRun& analysis) = 0;
  // One completion whose answer the caller parses, untouched; the error says how the call
  // failed (the host has already recorded the fallback).
  virtual Result<std::string, ModelCallError> structured(std::string_view prompt) = 0;
  // Records that a phase's answer failed its contract twice.
  virtual void note_contract_unmet(std::string_view phase) = 0;
  // How many times the host answered from templates instead of a model, so far.
  virtual uint32_t fallback_count() const = 0;
  // Attempted, succeeded and failed calls and fallbacks; none when the host keeps no trace.
  virtual std::optional<CallCounters> call_counters() const = 0;
  // Whether a model stands behind the host (the model-backed host with its trace).
  virtual bool is_model_backed() const = 0;
  // Further candidate verification texts from the host.
  virtual std::vector<std::string> nominations() const = 0;
};

// Runs the fixed sequence over the host. An empty run id is replaced by a fresh random
// version-4 UUID.
ReasoningRun run_reasoning_fabric(ModelHost& host, std::string_view claim,
                                  std::string_view context, std::string_view attack_profile,
                                  std::string_view run_id);

// Scores: benefits + mitigations - risks - 0.75 x challenges; stable, best first; the
// "none" winner when there are no hypotheses.
HypothesisRanking rank_hypotheses(const std::vector<Hypothesis>& hypotheses,
                                  const std::vector<Critique>& critiques);

// The built-in assumptions, falsifiers and boundaries for a claim and its context.
AssumptionCatalog assumption_catalog(std::string_view claim, std::string_view context);

// The number of entries whose barrier is needs_user.
size_t count_needs_user(const std::vector<Unknowable>& unknowable);

// The probe kind a verification text names, or none (also for texts that say the check was
// already done).
std::optional<ProbeKind> classify_probe_kind(std::string_view text);

// The calibration of a run with this basis: only "measured" gets a score, settled / (settled +
// open items not of kind measurement), labelled "SETTLED-MAJORITY" (>= 0.75), "SETTLED-HALF"
// (>= 0.5) or "SETTLED-MINORITY"; no score when both counts are 0.
Calibration calibrate(CalibrationBasis basis, const std::vector<Settled>& settled,
                      const std::vector<Open>& open);

// A random version-4 UUID in lower-case hyphenated form.
std::string new_run_id();

// Writers in declared member order; trace details and the calibration inside them keep their
// keys sorted.
json::Value hypothesis_to_json(const Hypothesis& hypothesis);
json::Value critique_to_json(const Critique& critique);
// {"score", "label"} only when present, "basis" always.
json::Value calibration_to_json(const Calibration& calibration);
json::Value reasoning_run_to_json(const ReasoningRun& run);

}  // namespace kibo::core

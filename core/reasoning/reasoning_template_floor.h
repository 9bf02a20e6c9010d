// The template floor: the model host that needs no model. It classifies the question by fixed
// word lists and answers from built-in hypothesis sets and critique lines, so that a reasoning
// run is complete and deterministic without any key, network or cost. The model-backed host
// answers with the same pieces when its model call fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/reasoning/reasoning.h"

namespace kibo::core {

enum class QuestionClass : uint8_t { Research, Design, Comparison, Decision, General };

// "research", "design", "comparison", "decision", "general" (suffixes of the framing slots)
std::string_view question_class_name(QuestionClass question_class);

QuestionClass classify_question(std::string_view claim, std::string_view context);

// The class's three built-in hypotheses, plus H4 when the text mentions latency.
std::vector<Hypothesis> build_hypotheses(std::string_view claim, std::string_view context);

// The built-in critique lines that apply to the hypothesis under the profile.
Critique domain_shift_critiques(const Hypothesis& hypothesis, std::string_view attack_profile);

inline constexpr std::string_view kStructuredCompletionNeedsModel =
    "structured completion requires a model-backed provider";

class TemplateFloorHost final : public ModelHost {
 public:
  std::vector<Hypothesis> hypotheses(std::string_view claim, std::string_view context) override;
  Critique challenge(const Hypothesis& hypothesis, std::string_view attack_profile) override;
  // The thesis of the ranking's winner ("none" without hypotheses).
  std::string compose(std::string_view topic, std::string_view prompt,
                      const ReasoningRun& analysis) override;
  Result<std::string, ModelCallError> structured(std::string_view prompt) override;
  void note_contract_unmet(std::string_view phase) override;
  uint32_t fallback_count() const override;
  std::optional<CallCounters> call_counters() const override;
  bool is_model_backed() const override;
  std::vector<std::string> nominations() const override;
};

// The fabric over the template floor with a fresh random run id.
ReasoningRun run_reasoning_template_floor(std::string_view claim, std::string_view context,
                                          std::string_view attack_profile);

}  // namespace kibo::core

// A model host whose answers the test scripts: queued replies first, then an answer chosen
// from the prompt, then a numbered default. It records every call and keeps call counters the
// test controls (none unless the test sets them).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/reasoning/reasoning.h"

namespace kibo::test {

// One scripted reply: the text (or an error for `structured`) and what the call adds to the
// host's counters when the test keeps counters.
struct ScriptedReply {
  std::string text;
  std::optional<core::ModelCallError> error;  // structured only
  uint32_t attempted = 1;
  uint32_t failed = 0;
};

class ScriptedModelHost final : public core::ModelHost {
 public:
  std::deque<ScriptedReply> compose_replies;
  std::deque<ScriptedReply> structured_replies;
  // Answers when the queue is empty; without one, compose answers "composed <n>" and
  // structured fails with a provider error.
  std::function<std::string(std::string_view prompt)> compose_by_prompt;
  std::function<std::string(std::string_view prompt)> structured_by_prompt;
  // Counters reported by call_counters; each compose and structured call adds its reply's
  // counts while they are present.
  std::optional<core::CallCounters> counters;

  // What the host was asked.
  std::vector<std::string> compose_prompts;
  std::vector<std::string> compose_topics;
  std::vector<core::ReasoningRun> compose_analyses;
  std::vector<std::string> structured_prompts;
  std::vector<std::string> unmet_phases;
  uint32_t hypotheses_calls = 0;
  uint32_t challenge_calls = 0;

  // Total model-facing calls of any kind.
  size_t total_calls() const {
    return compose_prompts.size() + structured_prompts.size() + hypotheses_calls +
           challenge_calls;
  }

  std::vector<core::Hypothesis> hypotheses(std::string_view, std::string_view) override {
    ++hypotheses_calls;
    return {core::Hypothesis{"H1", "scripted thesis", {"clear"}, {}}};
  }
  core::Critique challenge(const core::Hypothesis& h, std::string_view profile) override {
    ++challenge_calls;
    return core::Critique{h.id, {}, {}, std::string(profile)};
  }
  std::string compose(std::string_view topic, std::string_view prompt,
                      const core::ReasoningRun& analysis) override {
    compose_prompts.emplace_back(prompt);
    compose_topics.emplace_back(topic);
    compose_analyses.push_back(analysis);
    ScriptedReply reply;
    if (!compose_replies.empty()) {
      reply = std::move(compose_replies.front());
      compose_replies.pop_front();
    } else if (compose_by_prompt) {
      reply.text = compose_by_prompt(prompt);
    } else {
      reply.text = "composed " + std::to_string(compose_prompts.size());
    }
    count(reply);
    return reply.text;
  }
  Result<std::string, core::ModelCallError> structured(std::string_view prompt) override {
    structured_prompts.emplace_back(prompt);
    ScriptedReply reply;
    if (!structured_replies.empty()) {
      reply = std::move(structured_replies.front());
      structured_replies.pop_front();
    } else if (structured_by_prompt) {
      reply.text = structured_by_prompt(prompt);
    } else {
      reply.error = core::ModelCallError::provider("no scripted answer");
    }
    count(reply);
    if (reply.error) return err(*reply.error);
    return reply.text;
  }
  void note_contract_unmet(std::string_view phase) override { unmet_phases.emplace_back(phase); }
  uint32_t fallback_count() const override { return counters ? counters->fallback_count : 0; }
  std::optional<core::CallCounters> call_counters() const override { return counters; }
  bool is_model_backed() const override { return counters.has_value(); }
  std::vector<std::string> nominations() const override { return {}; }

 private:
  void count(const ScriptedReply& reply) {
    if (!counters) return;
    counters->attempted += reply.attempted;
    counters->failed += reply.failed;
    counters->succeeded += reply.attempted - std::min(reply.attempted, reply.failed);
  }
};

}  // namespace kibo::test

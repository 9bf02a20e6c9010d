/*
 * Sends the reasoning steps' prompts to a model and turns the replies into hypotheses, critiques
 * and text. hypotheses() and challenge() go through single_attempt(), one try at rung 0, while
 * compose() and structured() go through dispatch(), which loops over retries, token raises and
 * rung switches. Both routes book their spend in admit() before calling, so the budgets hold even
 * when there is no trace. They also share the record of refused keys. When no usable reply comes,
 * the first three answer with a local substitute and record a fallback; structured() records one
 * and hands the error on. restore_prior_spend() belongs before the first call, because it
 * overwrites the spend counters.
 */
#include "core/engine/model_host.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/fenced_json.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/engine_text/engine_text.h"
#include "core/reasoning/calibration.h"
#include "core/reasoning/reasoning_template_floor.h"

namespace kibo::core {

namespace {

// Output tokens booked against the token budget for an attempt that sets no limit of its own. A
// smaller max_output_tokens wins: with 4096, admit() books 4096.
constexpr uint64_t kDefaultReservation = 8192;

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

ModelCallError reply_error(std::string message) {
  return ModelCallError::parse(std::move(message));
}

// A text, or absent for null; anything else is a type error.
Result<std::string, ModelCallError> text_of(const json::Value& v) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) {
    return err(reply_error(json::invalid_type(v, "a string")));
  }
  return v.as_string();
}

// Null counts as an empty list, but a null inside the array is a type error, as is any other item
// that is not a string.
Result<std::vector<std::string>, ModelCallError> texts_of(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return err(reply_error(json::invalid_type(v, "a sequence")));
  }
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) {
      return err(reply_error(json::invalid_type(item, "a string")));
    }
    out.push_back(item.as_string());
  }
  return out;
}

// The hypotheses of a reply: a JSON array of {thesis, benefits, risks} objects or
// [thesis, benefits, risks] arrays; items with a blank thesis are left out.
Result<std::vector<Hypothesis>, ModelCallError> read_hypotheses(std::string_view reply) {
  const auto span = json::balanced_span_end(json::strip_code_fence(reply), '[', ']');
  if (!span) return err(reply_error("no JSON array found in output"));
  auto parsed = json::parse(*span);
  if (!parsed) return err(reply_error(parsed.error().to_string()));
  if (!parsed->is_array()) return err(reply_error(json::invalid_type(*parsed, "a sequence")));
  // One item of the wrong type fails the whole reply, even if earlier items were good; the caller
  // then uses none of them.
  std::vector<Hypothesis> out;
  for (const auto& item : parsed->as_array()) {
    Hypothesis h;
    // Keys other than these three are ignored, so an id supplied by the model has no effect.
    if (item.is_object()) {
      for (const auto& [key, value] : item.as_object()) {
        if (key == "thesis") {
          auto t = text_of(value);
          if (!t) return err(t.error());
          h.thesis = std::move(*t);
        } else if (key == "benefits" || key == "risks") {
          auto list = texts_of(value);
          if (!list) return err(list.error());
          (key == "benefits" ? h.benefits : h.risks) = std::move(*list);
        }
      }
    } else if (item.is_array()) {
      const auto& values = item.as_array();
      // Shorter arrays are accepted: ["A"] gives thesis A with empty benefits and risks. A fourth
      // element has no field to go to, so it is an error.
      if (values.size() > 3) {
        return err(reply_error(fmt::format("invalid length {}, expected at most 3 elements",
                                           values.size())));
      }
      if (values.size() > 0) {
        auto t = text_of(values[0]);
        if (!t) return err(t.error());
        h.thesis = std::move(*t);
      }
      for (size_t i = 1; i < values.size(); ++i) {
        auto list = texts_of(values[i]);
        if (!list) return err(list.error());
        (i == 1 ? h.benefits : h.risks) = std::move(*list);
      }
    } else {
      return err(reply_error(json::invalid_type(item, "struct Hypothesis")));
    }
    if (utf8::is_blank(h.thesis)) continue;
    // Numbered by the items kept, not by position in the reply, so the ids have no gaps: theses
    // "A", "" and "B" give H1 for A and H2 for B.
    h.id = fmt::format("H{}", out.size() + 1);
    out.push_back(std::move(h));
  }
  // An empty array and an array of only blank theses both end here, and are reported as "empty"
  // rather than "parse".
  if (out.empty()) return err(ModelCallError::empty());
  return out;
}

// Only what the model supplies. challenge() adds the hypothesis id and the attack profile itself,
// so a reply cannot attach its critique to another hypothesis.
struct CritiqueReply {
  std::vector<std::string> challenges;
  std::vector<std::string> mitigations;
};

Result<CritiqueReply, ModelCallError> read_critique(std::string_view reply) {
  const auto span = extract_json_object(reply);
  if (!span) return err(reply_error("no JSON object found in output"));
  auto parsed = json::parse(*span);
  if (!parsed) return err(reply_error(parsed.error().to_string()));
  CritiqueReply out;
  for (const auto& [key, value] : parsed->as_object()) {
    if (key == "challenges" || key == "mitigations") {
      auto list = texts_of(value);
      if (!list) return err(list.error());
      (key == "challenges" ? out.challenges : out.mitigations) = std::move(*list);
    }
  }
  // Challenges are required, while mitigations may be missing or empty.
  if (out.challenges.empty()) return err(ModelCallError::empty());
  return out;
}

}  // namespace

// The change runs while the mutex is held, and the mutex is not recursive: a callback that calls
// update(), snapshot() or replace() on the same trace would deadlock. Keep callbacks down to a few
// field changes.
void SharedExecutionTrace::update(const std::function<void(ExecutionTrace&)>& change) {
  std::lock_guard lock(mu_);
  change(trace_);
}

ExecutionTrace SharedExecutionTrace::snapshot() const {
  std::lock_guard lock(mu_);
  // The copy is complete before the lock is released, so its counters and event lists belong to
  // the same moment.
  return trace_;
}

std::optional<ExecutionTrace> SharedExecutionTrace::try_snapshot() const {
  // A standard mutex may refuse a try-lock even when nobody holds it, so an empty result means
  // only that there is no copy this time.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return trace_;
}

void SharedExecutionTrace::replace(ExecutionTrace trace) {
  std::lock_guard lock(mu_);
  trace_ = std::move(trace);
}

std::string fallback_reason(const ModelCallError& error) {
  using Kind = ModelCallError::Kind;
  switch (error.kind) {
    case Kind::Provider: return std::string(failure_class_name(classify_model_failure(error)));
    case Kind::Parse: return "parse";
    case Kind::Empty: return "empty";
    case Kind::Truncated: return "truncated";
    // For a budget error the message is itself the reason, since admit()'s budget name
    // ("call_budget", for example) is passed in as the message.
    case Kind::Budget: return error.message;
  }
  return "parse";
}

void record_fallback(SharedExecutionTrace* trace, std::string_view phase, std::string_view step,
                     const ModelCallError& error) {
  if (trace == nullptr) return;
  // Built before the lock is taken, so the string copies do not lengthen the critical section.
  // Moving it inside the callback relies on update() running the callback exactly once.
  FallbackEvent event{std::string(phase), std::string(step), fallback_reason(error)};
  trace->update([&](ExecutionTrace& t) {
    t.fallback_count += 1;
    t.fallbacks.push_back(std::move(event));
  });
}

void trace_push_note(SharedExecutionTrace* trace, RecoveryKind kind, std::string_view detail) {
  if (trace == nullptr) return;
  RecoveryEvent event{kind, std::string(detail)};
  trace->update([&](ExecutionTrace& t) {
    t.recovery_events.push_back(std::move(event));
    if (kind == RecoveryKind::ProviderSwitched) t.provider_switch_count += 1;
  });
}

std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, uint32_t retry) {
  // Retry 0 is treated like retry 1. With a base of 250 ms, retries 1, 2 and 3 have shifts 0, 1
  // and 2 and wait 250 ms, 500 ms and 1 s.
  const uint32_t shift = retry == 0 ? 0 : retry - 1;
  // Testing the shift first matters: shifting a 64-bit value by 64 or more is undefined, and a
  // large retry number would get there.
  const uint64_t multiplier =
      shift >= 32 ? std::numeric_limits<uint32_t>::max()
                  : std::min<uint64_t>(uint64_t{1} << shift, std::numeric_limits<uint32_t>::max());
  const int64_t max = std::chrono::nanoseconds::max().count();
  // A negative base counts as zero, which gives no wait at all.
  const int64_t b = std::max<int64_t>(base.count(), 0);
  // Dividing the maximum tests for overflow without computing the product, which would itself
  // overflow. The multiplier is at least 1, so the division is defined.
  if (b != 0 && static_cast<uint64_t>(b) > static_cast<uint64_t>(max) / multiplier) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(b * static_cast<int64_t>(multiplier));
}

// With growth 2.0 and a maximum of 16384, a limit of 8192 becomes 16384, and 16384 stays there
// because 32768 is cut back to the maximum.
uint64_t raised_token_limit(uint64_t old_limit, double growth, uint64_t max_output_tokens) {
  const double raised = static_cast<double>(old_limit) * growth;
  uint64_t value = 0;
  // Both range tests must come before the cast: converting a NaN, a negative value below -1 or a
  // value of 2^64 and more to uint64_t is undefined.
  if (std::isnan(raised) || raised <= 0.0) {
    value = 0;
  } else if (raised >= 18446744073709551616.0) {  // 2^64
    value = std::numeric_limits<uint64_t>::max();
  } else {
    value = static_cast<uint64_t>(raised);
  }
  return std::min(max_output_tokens, value);
}

ModelBackedHost::ModelBackedHost(ModelBackend call, std::shared_ptr<SharedExecutionTrace> trace,
                                 ModelHostLimits limits, const time::Clock& clock,
                                 time::Sleeper& sleeper)
    : call_(std::move(call)),
      trace_(std::move(trace)),
      limits_(limits),
      clock_(clock),
      sleeper_(sleeper),
      start_nanos_(clock.monotonic_nanos()) {}

// The counters are overwritten but the elapsed time is added, so a second call would count that
// time twice, and a call after the first attempt would lose the spend already booked. The three
// stores are separate, so a reader on another thread may see some old and some new values between
// them.
void ModelBackedHost::restore_prior_spend(uint32_t calls, uint64_t tokens_reserved,
                                          bool compose_reserve_spent,
                                          std::chrono::nanoseconds elapsed) {
  spend_->calls.store(calls);
  spend_->tokens_reserved.store(tokens_reserved);
  spend_->reserved_dispatch_available.store(!compose_reserve_spent);
  prior_elapsed_ += elapsed;
}

// Callers need no check of their own for a missing trace. Budgets do not depend on this, since
// they are kept in spend_.
void ModelBackedHost::count(const std::function<void(ExecutionTrace&)>& change) {
  if (trace_) trace_->update(change);
}

// Empty and truncated replies raise only the failed count. Budget refusals do not come through
// here, because no call was made.
void ModelBackedHost::count_failure(const ModelCallError& error) {
  count([&](ExecutionTrace& t) {
    t.model_calls.failed += 1;
    if (error.kind == ModelCallError::Kind::Provider) t.transport_failure_count += 1;
    if (error.kind == ModelCallError::Kind::Parse) t.parse_failure_count += 1;
  });
}

std::chrono::nanoseconds ModelBackedHost::elapsed() const {
  return prior_elapsed_ + std::chrono::nanoseconds(clock_.monotonic_nanos() - start_nanos_);
}

// Rounded up, so that a remainder below one millisecond does not become a zero time limit: 1.2 ms
// left gives 2 ms, and nothing left gives 1 ms.
std::chrono::milliseconds ModelBackedHost::call_time_limit() const {
  const std::chrono::nanoseconds left = limits_.latency_budget - elapsed();
  if (left <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds(1);
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(left));
}

// The vector grows only when a key is refused, so a rung past its end counts as not refused.
bool ModelBackedHost::key_refused(uint32_t rung) const {
  return rung < key_refused_.size() && key_refused_[rung];
}

// Sets the flag and the error together; callers dereference key_refusal_ whenever key_refused() is
// true. A single error is kept for all rungs, the latest one.
void ModelBackedHost::refuse_key(uint32_t rung, const ModelCallError& error) {
  if (key_refused_.size() <= rung) key_refused_.resize(rung + 1, false);
  key_refused_[rung] = true;
  key_refusal_ = error;
}

// Books the attempt first and judges it afterwards, so a refused attempt also raises both
// counters. When several budgets are spent, the name returned follows the order of the tests:
// latency, calls, tokens.
std::optional<std::string_view> ModelBackedHost::admit(std::optional<uint64_t> token_override) {
  const std::chrono::nanoseconds elapsed = this->elapsed();
  const uint32_t calls_before = spend_->calls.fetch_add(1);
  const uint64_t reservation =
      token_override ? *token_override : std::min(limits_.max_output_tokens, kDefaultReservation);
  const uint64_t tokens_before = spend_->tokens_reserved.fetch_add(reservation);
  if (elapsed > limits_.latency_budget) return "latency_budget";
  // Compared with the count before this attempt: with a budget of 120, attempts 1 to 120 pass (0
  // to 119 before them) and the 121st is refused.
  if (calls_before >= limits_.call_budget) return "call_budget";
  // An attempt passes while anything is left, so the last one may overshoot: at 999,424 of
  // 1,000,000 tokens, another 8192 is admitted and the total becomes 1,007,616.
  if (tokens_before >= limits_.token_budget) return "token_budget";
  return std::nullopt;
}

// Each pass of the loop is one attempt, and each failure either sets up the next pass or returns.
// The state below is local, so every dispatch starts again at rung 0 with fresh retries; only
// refused keys, spend and the trace carry over between calls.
Result<std::string, ModelCallError> ModelBackedHost::dispatch(std::string_view prompt,
                                                              bool allow_reserved) {
  uint32_t rung = 0;
  uint32_t retries = 0;
  uint32_t raises = 0;
  std::optional<uint64_t> token_override;
  std::optional<ModelCallError> last_error;

  // Retries and raises start again because their limits apply per rung. The token override is left
  // alone, so a caller that wants the next rung to start without it must reset it.
  auto switch_rung = [&]() {
    if (!limits_.provider_fallback || rung + 1 >= rung_count_) return false;
    const uint32_t old = rung;
    rung += 1;
    retries = 0;
    raises = 0;
    trace_push_note(trace_.get(), RecoveryKind::ProviderSwitched,
                    fmt::format("rung{}->rung{}", old, rung));
    return true;
  };
  // For endings after at least one failed attempt of this dispatch. Refusals that come before any
  // attempt return directly and do not raise this count.
  auto exhausted = [&](ModelCallError error) -> Result<std::string, ModelCallError> {
    count([](ExecutionTrace& t) { t.exhausted_retry_count += 1; });
    return err(std::move(error));
  };

  for (;;) {
    // A rung whose key the provider refused is not asked again in this run.
    if (key_refused(rung)) {
      if (switch_rung()) {
        token_override.reset();
        continue;
      }
      // No attempt was made in this dispatch, so the remembered refusal is the only error to
      // report. Otherwise the failure that led to this rung is returned.
      if (!last_error) return err(*key_refusal_);
      return exhausted(std::move(*last_error));
    }
    // Runs on every pass, so retries, raises and rung switches are each charged like a first
    // attempt.
    if (auto refused = admit(token_override)) {
      // With the latency budget spent there is no time left to give the reserved dispatch:
      // every call's time-out is cut to what remains of the run.
      if (allow_reserved && *refused != "latency_budget" &&
          spend_->reserved_dispatch_available.exchange(false)) {
        // The exchange comes last in the condition so that a latency refusal or a caller without
        // the right to it does not use up the reserve. It grants one attempt: if that fails and
        // another pass follows, admit() refuses again and the failure is returned.
        trace_push_note(
            trace_.get(), RecoveryKind::ComposeReserved,
            fmt::format("{} exhausted; one reserved dispatch for the artifact body", *refused));
      } else if (!last_error) {
        return err(ModelCallError::budget(*refused));
      } else {
        // The model's own failure is returned instead of the budget's name, so the fallback reason
        // shows what went wrong first.
        return exhausted(std::move(*last_error));
      }
    }
    count([](ExecutionTrace& t) { t.model_calls.attempted += 1; });
    ModelCallRequest request;
    request.max_tokens = token_override;
    request.prompt = std::string(prompt);
    // The rung index, not a retry number: retries on the same rung send the same value.
    request.attempt = rung;
    // Worked out anew for each attempt, so time used by earlier calls and back-off waits shortens
    // the next limit.
    request.time_limit = call_time_limit();
    const ModelCallOutcome outcome = call_(request);
    // Blank text is handled as a failed call here, unlike in single_attempt().
    if (outcome.kind == ModelCallOutcome::Kind::Text && !utf8::is_blank(outcome.text)) {
      count([](ExecutionTrace& t) { t.model_calls.succeeded += 1; });
      return outcome.text;
    }
    ModelCallError error = model_call_error_of(outcome);
    count_failure(error);
    // A copy is kept because the next pass may end before it makes a call, through a spent budget
    // or a refused key, and then needs this error to return.
    last_error = error;
    if (error.kind == ModelCallError::Kind::Truncated) {
      // A raise uses up no retry and waits for no back-off, but the trace still counts it in
      // retry_count.
      if (raises < limits_.max_token_raises) {
        raises += 1;
        // The first raise starts from the limit given in the error, later ones from the previous
        // raise.
        const uint64_t old = token_override.value_or(error.limit);
        const uint64_t raised =
            raised_token_limit(old, limits_.token_growth, limits_.max_output_tokens);
        trace_push_note(trace_.get(), RecoveryKind::TokenRaised,
                        fmt::format("{}->{}", old, raised));
        count([](ExecutionTrace& t) { t.retry_count += 1; });
        token_override = raised;
        continue;
      }
      if (switch_rung()) {
        token_override.reset();
        continue;
      }
      return exhausted(std::move(error));
    }
    // A refused key (401, 403) fails the same way on every retry: the rung ends at once.
    if (error.kind == ModelCallError::Kind::Provider &&
        classify_model_failure(error) == FailureClass::Auth) {
      refuse_key(rung, error);
      if (switch_rung()) {
        token_override.reset();
        continue;
      }
      return exhausted(std::move(error));
    }
    // With max_retries 1 and a 250 ms base, the first failure waits 250 ms and tries again; the
    // second moves to the next rung or ends the dispatch.
    if (retries < limits_.max_retries) {
      retries += 1;
      count([](ExecutionTrace& t) { t.retry_count += 1; });
      const auto wait = backoff_delay(limits_.backoff_base, retries);
      if (wait > std::chrono::nanoseconds::zero()) sleeper_.sleep_for(wait);
      continue;
    }
    // The token override is kept here, so a limit raised on this rung also applies on the next
    // one.
    if (switch_rung()) continue;
    return exhausted(std::move(error));
  }
}

Result<std::string, ModelCallError> ModelBackedHost::single_attempt(std::string_view prompt) {
  // Counted against the budgets like every other call, so that the fabric stops calling once
  // the run's budgets are spent; but one attempt only, at rung 0, never the reserved dispatch.
  // Any reply text, blank or not, goes to the reader.
  if (key_refused(0)) return err(*key_refusal_);
  // Nothing is sent once a budget is spent, and the reader's caller falls back with the budget's
  // name as the reason.
  if (auto refused = admit(std::nullopt)) return err(ModelCallError::budget(*refused));
  count([](ExecutionTrace& t) { t.model_calls.attempted += 1; });
  ModelCallRequest request;
  request.prompt = std::string(prompt);
  request.time_limit = call_time_limit();
  const ModelCallOutcome outcome = call_(request);
  if (outcome.kind == ModelCallOutcome::Kind::Text) {
    // Counted as succeeded before the reply is read. If read_hypotheses() or read_critique() then
    // rejects it, only a fallback is recorded; the failed and parse failure counts stay as they
    // are.
    count([](ExecutionTrace& t) { t.model_calls.succeeded += 1; });
    return outcome.text;
  }
  ModelCallError error = model_call_error_of(outcome);
  count_failure(error);
  if (error.kind == ModelCallError::Kind::Provider &&
      classify_model_failure(error) == FailureClass::Auth) {
    // Remembered for the whole host, so a later dispatch() also skips rung 0 and starts on the
    // next rung if it may switch.
    refuse_key(0, error);
  }
  return err(std::move(error));
}

std::vector<Hypothesis> ModelBackedHost::hypotheses(std::string_view problem,
                                                    std::string_view context) {
  const QuestionClass kind = classify_question(problem, context);
  const std::string framing =
      slot_text(std::string("reasoning.framing.") + std::string(question_class_name(kind)));
  // The count is only a request in the prompt: read_hypotheses() accepts any number of hypotheses
  // from one up.
  const std::string_view count_text = kind == QuestionClass::Research ? "3-5" : "3-4";
  const std::string prompt = render_slot("reasoning.hypotheses", {{"count", count_text},
                                                                  {"framing", framing},
                                                                  {"problem", problem},
                                                                  {"context", context}});
  auto reply = single_attempt(prompt);
  // Puts a failed call and an unreadable reply into one result, so both take the same fallback
  // path below.
  Result<std::vector<Hypothesis>, ModelCallError> read =
      reply ? read_hypotheses(*reply)
            : Result<std::vector<Hypothesis>, ModelCallError>(err(reply.error()));
  if (read) return std::move(*read);
  record_fallback(trace_.get(), "analyze", "hypotheses", read.error());
  return build_hypotheses(problem, context);
}

Critique ModelBackedHost::challenge(const Hypothesis& hypothesis,
                                    std::string_view attack_profile) {
  // Limits the slot name to four known depths. Any other profile uses the balanced text, while the
  // prompt and the returned critique still carry the profile as given.
  const std::string_view depth =
      (attack_profile == "full" || attack_profile == "adversarial" ||
       attack_profile == "operational")
          ? attack_profile
          : std::string_view("balanced");
  const std::string depth_text = slot_text(std::string("reasoning.depth.") + std::string(depth));
  const std::string benefits = utf8::debug_quoted_list(hypothesis.benefits);
  const std::string risks = utf8::debug_quoted_list(hypothesis.risks);
  const std::string prompt = render_slot("reasoning.challenge", {{"depth", depth_text},
                                                                 {"id", hypothesis.id},
                                                                 {"thesis", hypothesis.thesis},
                                                                 {"benefits", benefits},
                                                                 {"risks", risks},
                                                                 {"attack_profile", attack_profile}});
  auto reply = single_attempt(prompt);
  Result<CritiqueReply, ModelCallError> read =
      reply ? read_critique(*reply) : Result<CritiqueReply, ModelCallError>(err(reply.error()));
  if (!read) {
    record_fallback(trace_.get(), "execute", "critique", read.error());
    return domain_shift_critiques(hypothesis, attack_profile);
  }
  Critique c;
  // compose() picks out critiques by this id, so it must be the id of the hypothesis that was
  // challenged.
  c.hypothesis_id = hypothesis.id;
  c.attack_profile = std::string(attack_profile);
  c.challenges = std::move(read->challenges);
  c.mitigations = std::move(read->mitigations);
  return c;
}

std::string ModelBackedHost::compose(std::string_view topic, std::string_view prompt,
                                     const ReasoningRun& analysis) {
  const std::string& winner_id = analysis.ranking.winner.id;
  // Stays null if the ranking's winner is not among the hypotheses. Benefits and risks are then
  // empty, but the thesis still comes from the ranking.
  const Hypothesis* winner = nullptr;
  for (const auto& h : analysis.hypotheses) {
    if (h.id == winner_id) {
      winner = &h;
      break;
    }
  }
  const std::string benefits = winner ? joined(winner->benefits, "; ") : std::string();
  const std::string risks = winner ? joined(winner->risks, "; ") : std::string();
  std::vector<std::string> challenges;
  std::vector<std::string> mitigations;
  // Several critiques may belong to the winner; their entries are joined in the order of the run,
  // and those of the other hypotheses are left out.
  for (const auto& c : analysis.critiques) {
    if (c.hypothesis_id != winner_id) continue;
    challenges.insert(challenges.end(), c.challenges.begin(), c.challenges.end());
    mitigations.insert(mitigations.end(), c.mitigations.begin(), c.mitigations.end());
  }
  const std::string& thesis = analysis.ranking.winner.thesis;
  const std::string challenge_text = utf8::debug_quoted_list(challenges);
  const std::string mitigation_text = utf8::debug_quoted_list(mitigations);
  const std::string text = render_slot("reasoning.compose", {{"context", prompt},
                                                             {"topic", topic},
                                                             {"thesis", thesis},
                                                             {"benefits", benefits},
                                                             {"risks", risks},
                                                             {"challenges", challenge_text},
                                                             {"mitigations", mitigation_text}});
  // The one caller in this class that may use the reserved dispatch, so the artifact body can
  // still be written after the call or token budget is spent.
  auto reply = dispatch(text, true);
  if (reply) return std::string(utf8::trim(*reply));
  record_fallback(trace_.get(), "produce", "artifact_body", reply.error());
  // The winning thesis stands in for the body, untrimmed.
  return thesis;
}

// Has no local substitute, so the caller must handle the error. The reserve is not allowed here,
// which keeps it for compose().
Result<std::string, ModelCallError> ModelBackedHost::structured(
    std::string_view prompt) {
  auto reply = dispatch(prompt, false);
  if (!reply) record_fallback(trace_.get(), "structured", "contract", reply.error());
  return reply;
}

void ModelBackedHost::note_contract_unmet(std::string_view phase) {
  // Raised directly rather than through count_failure(), which would also add a failed model call
  // although the calls themselves returned text.
  count([](ExecutionTrace& t) { t.parse_failure_count += 1; });
  record_fallback(trace_.get(), phase, "structured_contract",
                  ModelCallError::parse("structured contract unmet after stitch retry"));
}

uint32_t ModelBackedHost::fallback_count() const {
  return trace_ ? trace_->snapshot().fallback_count : 0;
}

std::optional<CallCounters> ModelBackedHost::call_counters() const {
  if (!trace_) return std::nullopt;
  // One snapshot supplies all four numbers, so they agree with each other even if another thread
  // updates the trace meanwhile.
  const ExecutionTrace t = trace_->snapshot();
  return CallCounters{t.model_calls.attempted, t.model_calls.succeeded, t.model_calls.failed,
                       t.fallback_count};
}

// Depends on the trace alone: a host built without one answers false, though its calls still go to
// the model.
bool ModelBackedHost::is_model_backed() const { return trace_ != nullptr; }

std::vector<std::string> ModelBackedHost::nominations() const {
  return {};
}

std::unique_ptr<ModelBackedHost> new_model_host(ModelBackend call,
                                                std::shared_ptr<SharedExecutionTrace> trace,
                                                ModelHostLimits limits, const time::Clock& clock,
                                                time::Sleeper& sleeper) {
  return std::make_unique<ModelBackedHost>(std::move(call), std::move(trace), limits, clock,
                                           sleeper);
}

// Records no fallback on an error, unlike structured(), so fallback_count stays as it was.
Result<std::string, ModelCallError> dispatch_model_call(ModelBackedHost& host,
                                                        std::string_view prompt,
                                                        bool allow_reserved) {
  return host.dispatch(prompt, allow_reserved);
}

}  // namespace kibo::core

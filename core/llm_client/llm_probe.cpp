/*
 * Sends a chat request to a provider, checks whether the answer holds a JSON array, and turns the
 * outcome into flags, an error class and advice. probe_completion resolves a model and hands it to
 * probe_call; after some failures it lists the catalog again or replaces the saved default. With
 * no model given it resolves through first_pick, which calls back into probe_completion with an
 * explicit model id, and that explicit id is what ends the mutual recursion. The two share the
 * default_model setting of each provider, written after a check probe reports ok.
 */
#include "core/llm_client/llm_probe.h"

#include "base/json_record_writer.h"
#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"
#include "base/fenced_json.h"
#include "core/llm_client/llm_routes.h"
#include "core/settings/settings.h"

namespace kibo::core {

namespace {

constexpr std::string_view kKnownProviderAdvice =
    "Use a provider this Mac knows (runner_status lists them), then retry probe_completion.";
// Key source for the internal check probes. Their results are read for ok and then dropped, so
// this text does not reach the caller's CompletionProbe.
constexpr std::string_view kPickCheck = "pick-check";

// Both readings come from the monotonic clock, so a change of wall time cannot distort the result.
// Readings 1,500,000,000 ns apart give 1500.
uint64_t elapsed_ms(const time::Clock& clock, int64_t started_nanos) {
  return duration_ms(std::chrono::nanoseconds(clock.monotonic_nanos() - started_nanos));
}

// The model id appears only in the request_rejected text. A class without its own branch, such as
// rate_limit, gets the network and availability advice at the end.
std::string advice_for_class(std::string_view error_class, std::string_view model) {
  if (error_class == "auth") {
    return "The provider refused this key. If it came from a KIBO_* env var, check that value; "
           "otherwise Open Vorn on your phone, check this provider's API key in Settings, then "
           "use Run on Desktop. Vorn transfers the selected key and waits for this Mac to "
           "confirm it before sending the mission.";
  }
  if (error_class == "model_not_found") return "Check the model id, then retry probe_completion.";
  if (error_class == "request_rejected") {
    return "The provider rejected the request on model route '" + std::string(model) +
           "' (see error_summary for its own words) — this is not a network fault; try another "
           "model id or drop custom params.";
  }
  return "Check network/provider availability, then retry runner_status and probe_completion.";
}

// Builds the result when no model could be resolved, so there is nothing for probe_call to ask.
// The three flags stay false and the model fields stay unset, which makes completion_probe_to_json
// leave those two out. NoRoute and NoChatModel share the class model_not_found and are told apart
// by their advice and message.
CompletionProbe resolution_failure(std::string_view key_source, const ChoiceError& error,
                                   uint64_t duration) {
  CompletionProbe p;
  p.key_source = std::string(key_source);
  p.error_class = error.error_class == ChoiceErrorClass::Unavailable ? "transport" : "model_not_found";
  p.error_summary = error.message;
  p.duration_ms = duration;
  switch (error.error_class) {
    case ChoiceErrorClass::NoRoute: p.advice = std::string(kKnownProviderAdvice); break;
    case ChoiceErrorClass::Unavailable:
      p.advice = "Check network/provider availability, then retry probe_completion to warm the "
                 "model catalog.";
      break;
    case ChoiceErrorClass::NoChatModel:
      p.advice = "Omit the model to let discovery choose one, or pick an id the catalog carries.";
      break;
  }
  return p;
}

// Lets the catalog choose freely (no requested id) among models other than the failed one. A
// successful choice is recorded here because this path bypasses resolve_model, which does the
// recording for ordinary choices.
ModelChoice choose_excluding_recorded(const platform::Context& context,
                                      const ModelAccessServices& services,
                                      std::string_view provider, const std::string& failed,
                                      std::string_view key) {
  auto store = open_model_catalog(context, services);
  if (!store) return Err(ChoiceError{ChoiceErrorClass::Unavailable, store.error()});
  auto choice = choose_catalog_model_excluding(*store, provider, std::nullopt, {failed}, key);
  if (choice) record_model_resolution(context, services, *choice, std::nullopt);
  return choice;
}

// The provider id becomes part of the setting name, for example "default_model.acme", so callers
// pass the normalized id; otherwise first_pick would look under a different name.
Status save_default_model(const platform::Context& context, std::string_view provider,
                          const std::string& model, std::string_view source) {
  auto root = settings_root(context);
  if (!root) return err(root.error());
  auto saved = set_setting(context, *root, "default_model." + std::string(provider),
                           json::Value(model), source);
  if (!saved) return err(saved.error());
  return {};
}

}  // namespace

json::Value completion_probe_to_json(const CompletionProbe& p) {
  json::Object o;
  o.push_back("ok", p.ok);
  o.push_back("http_ok", p.http_ok);
  o.push_back("parse_ok", p.parse_ok);
  o.push_back("key_source", p.key_source);
  o.push_back("error_class", json::record::text_or_null(p.error_class));
  o.push_back("error_summary", json::record::text_or_null(p.error_summary));
  o.push_back("duration_ms", p.duration_ms);
  o.push_back("advice", p.advice);
  if (p.resolved_model) o.push_back("resolved_model", *p.resolved_model);
  if (p.model_resolution) o.push_back("model_resolution", *p.model_resolution);
  return json::Value(std::move(o));
}

// The inner call selects the overload that takes the result of model_call_error_of, so this is not
// recursion.
std::string classify_model_failure(const ModelCallOutcome& outcome) {
  return std::string(failure_class_name(classify_model_failure(model_call_error_of(outcome))));
}

// Only the outer shape counts: the text is cut to a balanced bracket span, which must then parse
// as an array. An answer of [] passes just like the array kProbePrompt asks for.
bool answer_has_json_array(std::string_view answer) {
  const auto span = json::balanced_span_end(json::strip_code_fence(answer), '[', ']');
  if (!span) return false;
  auto parsed = json::parse(*span);
  return parsed && parsed->is_array();
}

// Makes one attempt with no retry and no change of settings; probe_completion owns both. The start
// time comes from the caller so that the duration also covers model resolution and earlier
// attempts.
CompletionProbe probe_call(const platform::Context& context, std::string_view provider,
                           std::string_view key, std::string_view key_source,
                           int64_t started_nanos, const CatalogResolution& resolution) {
  CompletionProbe p;
  p.key_source = std::string(key_source);
  auto backend =
      describe_provider_route(context, provider, resolution.resolved_id, std::string(key), {});
  // No backend means no request was sent, so this early return leaves resolved_model and
  // model_resolution unset, unlike the failures below.
  if (!backend) {
    p.error_class = "model_not_found";
    p.error_summary = "unsupported provider or model route: " + std::string(provider);
    p.advice = std::string(kKnownProviderAdvice);
    p.duration_ms = elapsed_ms(*context.clock, started_nanos);
    return p;
  }
  ModelCallRequest request;
  request.prompt = std::string(kProbePrompt);
  const ModelCallOutcome outcome = backend->backend(request);
  using Kind = ModelCallOutcome::Kind;
  if (outcome.kind != Kind::Text) {
    const std::string error_class = classify_model_failure(outcome);
    p.error_class = error_class;
    switch (outcome.kind) {
      case Kind::Failure: p.error_summary = "model completion failed: " + outcome.text; break;
      case Kind::NoText:
        p.error_summary = "could not parse structured JSON from model output: " + outcome.text;
        break;
      case Kind::EmptyReply: p.error_summary = "model produced empty content"; break;
      case Kind::Truncated:
        p.error_summary = "model output truncated at max_tokens=" + std::to_string(outcome.limit);
        break;
      // Not reached, because the enclosing test excludes Text; the case keeps the switch complete
      // over the enum.
      case Kind::Text: break;
    }
    p.advice = advice_for_class(error_class, resolution.resolved_id);
  } else {
    // From here the provider did answer. http_ok true with parse_ok false therefore means a
    // working route whose model did not follow the requested format.
    p.http_ok = true;
    if (answer_has_json_array(outcome.text)) {
      p.ok = true;
      p.parse_ok = true;
      p.advice = "Probe passed: submit a mission, then read agent_verdict before summarizing.";
    } else {
      p.error_class = "parse";
      p.error_summary = "model responded, but no JSON array matched the mission contract";
      p.advice = "Try a different model id or provider; if this repeats, use mission_redo after "
                 "fixing the route.";
    }
  }
  p.resolved_model = resolution.resolved_id;
  p.model_resolution = describe_model_resolution(resolution);
  p.duration_ms = elapsed_ms(*context.clock, started_nanos);
  return p;
}

// Resolves, asks once, and then allows two repairs: a catalog refresh, and a replacement of the
// default when the caller named no model. When a repair does not work out, the first failure is
// what the caller gets back.
CompletionProbe probe_completion(const platform::Context& context,
                                 const ModelAccessServices& services, std::string_view provider,
                                 std::string_view model_in, std::string_view key_in,
                                 std::string_view key_source) {
  const int64_t started = context.clock->monotonic_nanos();
  // Trimming comes before the empty test, so a key of only spaces counts as missing and ends here
  // without a request.
  const std::string key(utf8::trim(key_in));
  if (key.empty()) {
    CompletionProbe p;
    p.key_source = "none";
    p.error_class = "auth";
    // provider_env_var gives nothing for an unknown provider; the literal pattern then stands in
    // for the variable name.
    p.error_summary = "no usable key for " + std::string(provider) + "; set " +
                      provider_env_var(context, provider).value_or("KIBO_<PROVIDER>_API_KEY") +
                      " or sync a sealed capsule";
    p.advice = "Run runner_status first, then sync a capsule from the Vorn app or set the KIBO_* "
               "env key.";
    p.duration_ms = 0;
    return p;
  }
  const std::string model(utf8::trim(model_in));
  const bool model_given = !model.empty();
  // Shared by the first attempt and the one after a refresh, so both follow the same rule. An
  // explicit model skips first_pick and so cannot cause a new default to be saved.
  auto resolve = [&]() {
    return model_given ? resolve_model_default(context, services, provider, model, key)
                       : first_pick(context, services, provider, key, std::nullopt);
  };
  auto resolution = resolve();
  if (!resolution) {
    return resolution_failure(key_source, resolution.error(), elapsed_ms(*context.clock, started));
  }

  CompletionProbe result = probe_call(context, provider, key, key_source, started, *resolution);
  const std::string lowered = normalize_provider_id(provider);

  // A model that vanished from a catalog read from disk: list again once and try the new pick.
  if (!result.ok && result.error_class == "model_not_found" &&
      resolution->catalog_freshness != "live") {
    auto store = open_model_catalog(context, services);
    if (store && refresh_provider_catalog(*store, lowered, key)) {
      auto again = resolve();
      // The same id would only repeat the request that just failed. Calling probe_call directly
      // limits this to one refresh, and passing the original start makes the duration cover both
      // attempts.
      if (again && again->resolved_id != resolution->resolved_id) {
        return probe_call(context, provider, key, key_source, started, *again);
      }
    }
  }

  // The system's own pick stopped answering: replace it once with another that answers.
  if (!model_given && !result.ok &&
      (result.error_class == "model_not_found" || result.error_class == "request_rejected" ||
       result.error_class == "parse")) {
    const std::string failed = resolution->resolved_id;
    auto alternative = choose_excluding_recorded(context, services, lowered, failed, key);
    if (!alternative || alternative->resolved_id == failed) return result;
    // Passing an explicit id makes model_given true in the nested call, so it cannot enter this
    // replacement step again.
    const CompletionProbe check =
        probe_completion(context, services, lowered, alternative->resolved_id, key, kPickCheck);
    if (!check.ok) return result;
    // Set before the final probe_call, which passes this resolution to describe_model_resolution.
    alternative->note = "replaced " + failed + ", which stopped answering; " +
                        alternative->note.value_or("chose " + alternative->resolved_id);
    if (!save_default_model(context, lowered, alternative->resolved_id,
                            "PICK-1: a failed pick replaced")) {
      return result;
    }
    log::info(kModelAccessTarget, "PICK-1 replaced default_model." + lowered + ": " + failed +
                                      " -> " + alternative->resolved_id);
    // Asks again rather than returning the check, because the check carries the internal key
    // source and its own start time.
    return probe_call(context, provider, key, key_source, started, *alternative);
  }
  return result;
}

// Returns a saved default that still resolves without sending a request. Otherwise it probes the
// catalog's pick, tries one other model if that fails, and saves the one whose probe reported ok.
// Nothing is saved when both fail.
ModelChoice first_pick(const platform::Context& context, const ModelAccessServices& services,
                       std::string_view provider_in, std::string_view key,
                       const std::optional<std::string>& mission_id) {
  const std::string provider = normalize_provider_id(provider_in);
  std::optional<std::string> saved;
  if (auto root = settings_root(context)) saved = default_model_for(*root, provider);
  // A stock value is treated as no saved choice, so it goes through the check and save below.
  if (saved && is_stock_default_model(*saved)) saved.reset();

  auto first = resolve_model(context, services, provider, saved, key, mission_id);
  if (!first) return first;
  if (saved && !resolution_missed_pin(*first)) return first;

  CatalogResolution pick = *first;
  // The explicit id keeps the nested probe out of first_pick; a blank resolved_id would lead
  // straight back here.
  if (!probe_completion(context, services, provider, first->resolved_id, key, kPickCheck).ok) {
    auto second = choose_excluding_recorded(context, services, provider, first->resolved_id, key);
    const std::string tail =
        ", and it did not answer a chat request, so nothing was saved; the next mission chooses "
        "again from " + provider + "'s list.";
    if (!second || second->resolved_id == first->resolved_id) {
      return Err(ChoiceError{ChoiceErrorClass::NoChatModel,
                             provider + "'s list offered " + first->resolved_id + tail});
    }
    if (!probe_completion(context, services, provider, second->resolved_id, key, kPickCheck).ok) {
      return Err(ChoiceError{ChoiceErrorClass::NoChatModel,
                             provider + "'s list offered " + first->resolved_id + " then " +
                                 second->resolved_id + tail});
    }
    pick = *second;
  }
  if (Status s = save_default_model(context, provider, pick.resolved_id,
                                    "PICK-1: the first pick, checked");
      !s) {
    // A pick that passed its check is still reported as an error if it cannot be stored, and
    // probe_completion then shows it as class "transport".
    return Err(ChoiceError{ChoiceErrorClass::Unavailable, "could not save the pick: " + s.error()});
  }
  log::info(kModelAccessTarget, "PICK-1 saved default_model." + provider + " = " + pick.resolved_id +
                                    " (" + describe_model_resolution(pick) + ")");
  return pick;
}

CompletionProbe probe_provider_capsule(const platform::Context& context,
                                       const ModelAccessServices& services,
                                       const std::optional<core::PairKeyMaterial>& key_material,
                                       const std::filesystem::path& key_dir,
                                       std::string_view pair_id, std::string_view provider) {
  std::string key;
  if (key_material) {
    // Works on a copy because the caller's material is const and its pair_id must be replaced by
    // the one asked for. If there is no material or unsealing fails, the key stays empty and
    // probe_completion reports "auth" without a request.
    core::PairKeyMaterial material = *key_material;
    material.pair_id = std::string(pair_id);
    if (auto unsealed = core::unseal_provider_capsule(context, key_dir, material, provider)) {
      key = std::move(unsealed->key);
    }
  }
  return probe_completion(context, services, provider, "", key, "device-link-v4-capsule");
}

}  // namespace kibo::core

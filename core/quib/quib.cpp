/*
 * Asks a remote judging service typed questions about a state and turns the reply into one JSON
 * result. A call is planned, sent and read: plan_quib picks the route, builds the question set,
 * validates and scrubs it, and returns a QuibPlan with the URL, headers and body but no key.
 * run_quib_tool adds the key when it sends the plan, and read_outcome sorts the reply into answers
 * or an error class. Planning uses no network, so plan_quib_request can offer it alone, as JSON
 * text in and out. Failures travel as QuibError values and end as an object whose `ok` is false.
 */
#include "core/quib/quib.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/json_record_writer.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/llm_client/scrubber.h"
#include "core/providers/request_headers.h"
#include "platform/http_client.h"

namespace kibo::core {

namespace {

constexpr std::string_view kLogTarget = "kibo_mcp::quib";
constexpr std::string_view kDefaultQuibModel = "kestrine/quib-1.13";
// Accepted by exact comparison in plan_openrouter, because the leading `~` keeps it from matching
// kQuibModelPrefix.
constexpr std::string_view kLatestQuibModel = "~kestrine/quib-latest";
constexpr std::string_view kQuibModelPrefix = "kestrine/quib-";
constexpr std::string_view kWorkersModelPrefix = "@cf/cloudflare/";
constexpr std::string_view kDecisionsPath = "/api/alpha/decisions";
// Counted in Unicode scalars, not bytes, so a cut excerpt stays valid UTF-8.
constexpr size_t kReplyExcerptChars = 200;

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// ---------------------------------------------------------------- URLs

// An endpoint origin from the environment: https anywhere, plain http only on this machine
// (the route's key travels in a header).
std::optional<std::string> origin_setting(const char* variable, const char* value,
                                          std::vector<std::string>& warnings) {
  if (value == nullptr || utf8::is_blank(value)) return std::nullopt;
  std::string text = trimmed(value);
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto origin = url::parse_origin(text);
  if (!origin || !url::is_https_or_loopback_http(*origin)) {
    // A bad value is not fatal: the warning is queued for the caller, and the empty result makes
    // read_quib_endpoints keep the default.
    warnings.push_back(std::string(variable) + "=" + value +
                       " is not an https origin (or http on loopback); using the default");
    return std::nullopt;
  }
  // Returns the parsed origin, not the typed text. Callers append paths that begin with '/', so it
  // must not end in one.
  return origin->origin();
}

// ---------------------------------------------------------------- JSON helpers

const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

// Puts object keys in order without touching the order of array items, which carries meaning for
// score levels. An array has no keys of its own, so its items are sorted one at a time, each moved
// out and back into its place.
json::Value sorted(json::Value v) {
  if (v.is_object()) v.as_object().sort_keys_recursive();
  if (v.is_array()) {
    for (json::Value& item : v.as_array()) item = sorted(std::move(item));
  }
  return v;
}

// Replaces every string inside the value (object keys stay) with its scrubbed form; returns
// the highest level found.
uint8_t scrub_strings(json::Value& v) {
  uint8_t level = 0;
  switch (v.type()) {
    case json::Type::String: {
      ScrubResult r = scrub_outgoing_text(v.as_string());
      level = r.level;
      // Only level 1 swaps in the scrubbed text. A higher level leaves the string as it is,
      // because build_quib_request_body refuses the whole request at level 2 or above.
      if (r.level == 1) v = json::Value(std::move(r.text));
      break;
    }
    case json::Type::Array:
      for (json::Value& item : v.as_array()) level = std::max(level, scrub_strings(item));
      break;
    case json::Type::Object:
      // The walk goes on after a high level, and the maximum is what counts: strings at levels 0,
      // 1 and 0 give 1.
      for (auto& [key, item] : v.as_object()) level = std::max(level, scrub_strings(item));
      break;
    default:
      break;
  }
  return level;
}

QuibError invalid(std::string message) { return {QuibError::Class::Invalid, std::move(message)}; }
QuibError other(std::string message) { return {QuibError::Class::Other, std::move(message)}; }

// ---------------------------------------------------------------- named actions

Question choice_question(std::string instructions,
                         std::initializer_list<std::pair<const char*, const char*>> options) {
  // The options end up in key order, not in the order written at the call: for `which_check` the
  // first key is `logic_verify`, although `truth_table` is listed first.
  json::Object criteria;
  for (const auto& [key, meaning] : options) criteria.push_back(key, meaning);
  criteria.sort_keys_recursive();
  return {QuestionType::Choice, std::move(instructions), json::Value(std::move(criteria))};
}

// Runs once, through named_quib_actions. The order here is the order shown in the tool's enum and
// in the unknown-action message. A set gets no check at this point; it passes through
// validate_question when the action is run, so a choice needs at least two options and a question
// name at most 64 bytes.
std::vector<NamedAction> build_named_actions() {
  std::vector<NamedAction> actions;
  // Support and contradiction are two separate questions, because evidence that says nothing about
  // the claim should be false for both.
  actions.push_back(
      {"evidence_backs_claim",
       "Does the evidence in the state support, or contradict, the claim it names?",
       {{"supported",
         noul_question("Judge only from the evidence in the state. Does the evidence support the claim?",
                       "the evidence in the state supports the claim",
                       "the evidence does not support it, or says nothing about it")},
        {"contradicted",
         noul_question(
             "Judge only from the evidence in the state. Does the evidence contradict the claim?",
             "the evidence in the state contradicts the claim",
             "the evidence does not contradict it")}}});
  actions.push_back(
      {"formula_matches_sentence",
       "Is a logical formula a faithful translation of the sentence it stands for? (QUIB-2 "
       "formalization check)",
       {{"faithful",
         noul_question("The state gives a natural-language sentence and the logical formula used "
                       "for it. Does the formula say exactly what the sentence says, with no "
                       "meaning added, dropped or reversed?",
                       "the formula is a faithful translation of the sentence",
                       "the formula adds, drops or changes meaning")}}});
  // The `none` option gives the judge a way to say that no check fits; without it some check would
  // have to be picked for every claim.
  actions.push_back(
      {"which_check",
       "Which deterministic Vorn check decides this claim? (QUIB-2 deterministic-first triage)",
       {{"check",
         choice_question(
             "Which deterministic check decides the claim in the state?",
             {{"truth_table", "a propositional claim or argument whose validity a truth table decides"},
              {"logic_verify", "a deductive argument with premises and a conclusion"},
              {"receipt_verify", "a claim about a signed receipt or record"},
              {"repo_read", "a claim about code or files in a repository"},
              {"none", "no deterministic check applies; it needs evidence or judgment"}})}}});
  // One action may mix question types: this one asks a yes/no question and a choice in the same
  // request, answered under `met` and `riskiest`.
  actions.push_back(
      {"requirements_met",
       "Does the work meet the listed requirements, and what is the biggest gap?",
       {{"met", noul_question("Does the work in the state meet every requirement the state lists?",
                              "every listed requirement is met",
                              "at least one listed requirement is not met")},
        {"riskiest",
         choice_question("Which kind of gap is the biggest risk in this work?",
                         {{"missing_requirement", "a stated requirement is not met"},
                          {"unsupported_claim", "the work claims something it does not show"},
                          {"untested", "something is done but not tested"},
                          {"none", "no meaningful gap"}})}}});
  actions.push_back(
      {"setup_matches_request",
       "Does the setup on screen match what the user asked for? (pets, through the in-app surfaces)",
       {{"matches",
         noul_question("The state gives what the user asked for and the app's current setup on "
                       "screen. Does the setup match what the user asked?",
                       "the setup on screen matches the request",
                       "something on screen differs from the request")}}});
  return actions;
}

// ---------------------------------------------------------------- planning

// options / levels of a tool call: a string holding a JSON array or object is that value.
std::optional<json::Value> criteria_argument(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const std::string* s = v->get_string()) {
    auto parsed = json::parse(utf8::trim(*s));
    // The string `["low","high"]` becomes an array of two levels. A string that does not parse, or
    // parses to a plain number, is passed on unchanged, so that validate_question rejects it with
    // the message for its question type.
    if (parsed && (parsed->is_array() || parsed->is_object())) return std::move(parsed).value();
    return *v;
  }
  return *v;
}

Result<QuestionSet, QuibError> question_set_for_tool(std::string_view tool,
                                                     const json::Value& arguments) {
  // Files the one question of a simple tool under the fixed name `answer`, so its reply is found
  // under that name too. A blank question passes here and is refused later by validate_question.
  auto single = [&](QuestionType type,
                    std::optional<json::Value> criteria) -> Result<QuestionSet, QuibError> {
    const std::string* question = arguments.find_string("question");
    if (question == nullptr) return err(invalid("question is required"));
    QuestionSet set;
    set.emplace("answer", Question{type, *question, std::move(criteria)});
    return set;
  };
  if (tool == "quib_noul") {
    const std::string* when_true = arguments.find_string("when_true");
    const std::string* when_false = arguments.find_string("when_false");
    std::optional<json::Value> criteria;
    // The texts count only as a pair. With just one of them the criteria stay unset, and
    // validate_question fills in its default pair.
    if (when_true != nullptr && when_false != nullptr) {
      criteria = json::Value(json::Object{{"true", *when_true}, {"false", *when_false}});
    }
    return single(QuestionType::Noul, std::move(criteria));
  }
  if (tool == "quib_choice") {
    // Missing options leave the criteria unset, which validate_question refuses for a choice;
    // `levels` of a score work the same way.
    return single(QuestionType::Choice, criteria_argument(member(arguments, "options")));
  }
  if (tool == "quib_score") {
    return single(QuestionType::Score, criteria_argument(member(arguments, "levels")));
  }
  if (tool == "quib_action") {
    const std::string* action = arguments.find_string("action");
    if (action == nullptr) return err(invalid("action is required"));
    std::string names;
    // The names are collected while searching, so when no action matches the list for the error
    // message is already complete.
    for (const NamedAction& a : named_quib_actions()) {
      if (a.name == *action) return a.questions;
      if (!names.empty()) names += ", ";
      names += a.name;
    }
    return err(invalid("unknown quib action '" + *action + "': use one of " + names));
  }
  return err(invalid("'" + std::string(tool) + "' is not a quib tool"));
}

// Upper-case digits are not accepted, so the caller lower-cases the account id first.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::vector<std::pair<std::string, std::string>> json_headers() {
  return {{"Content-Type", "application/json"}};
}

// Plans a Workers AI call. The checks run in a fixed order that decides which error the user sees
// when several things are wrong: account id, key, questions and state, then model. Here the model
// name goes into the URL, not into the body.
Result<QuibPlan, QuibError> plan_ulvane(const QuibEndpoints& endpoints, const json::Value& view,
                                        const json::Value& state, const QuestionSet& questions,
                                        bool has_key) {
  const std::string* account_raw = view.find_string("account_id");
  const std::string account =
      utf8::ascii_lower(account_raw != nullptr ? utf8::trim(*account_raw) : std::string_view{});
  // The id is put into the URL path unescaped; this check is what guarantees that it holds no
  // slash or other reserved character.
  if (account.size() != 32 || !std::all_of(account.begin(), account.end(), is_lower_hex)) {
    // quib_auth_advice looks for the words "account id" in this message to decide on its
    // Cloudflare advice, so rewording it can make the advice disappear.
    return err(invalid("a Cloudflare account id is 32 hexadecimal characters"));
  }
  if (!has_key) {
    return err(QuibError{QuibError::Class::Auth,
                         "add a Cloudflare API token to the Cloudflare profile to use Ulvane"});
  }
  auto body = build_quib_request_body(state, questions);
  if (!body) return err(std::move(body).error());
  const std::string* model_raw = view.find_string("model");
  const std::string model_text = model_raw != nullptr ? trimmed(*model_raw) : std::string();
  if (model_text.empty()) return err(invalid("name the Ulvane model for this role"));
  std::string_view bare = model_text;
  // The model may be given with or without the prefix; it is removed here and put back in the URL
  // and the receipt. The comparison is case-sensitive, since lower-casing comes after it.
  if (bare.substr(0, kWorkersModelPrefix.size()) == kWorkersModelPrefix) {
    bare.remove_prefix(kWorkersModelPrefix.size());
  }
  const std::string model = utf8::ascii_lower(bare);
  if (!is_valid_ulvane_model_name(model)) {
    return err(invalid("'" + model_text + "' is not a Ulvane model"));
  }
  QuibPlan plan;
  plan.url = endpoints.cloudflare_origin + "/client/v4/accounts/" + account +
             "/ai/run/" + std::string(kWorkersModelPrefix) + model;
  plan.headers = json_headers();
  // Only `state` is moved out of the body, so body->dlp can still be read below.
  plan.body = json::Value(json::Object{{"questions", write_question_set(body->questions)},
                                       {"state", std::move(body->state)}});
  plan.dlp = body->dlp;
  plan.receipt = {"decision:plan provider=cloudflare_ulvane model=" +
                      std::string(kWorkersModelPrefix) + model,
                  "dlp:" + plan.dlp};
  // Set on this route alone; plan_openrouter leaves it empty, and write_quib_plan then omits the
  // member.
  plan.provider = std::string(decision_provider_id(QuibRoute::Ulvane));
  return plan;
}

Result<QuibPlan, QuibError> plan_openrouter(const QuibEndpoints& endpoints, const json::Value& view,
                                            const json::Value& state, const QuestionSet& questions,
                                            bool has_key) {
  const std::string origin_text = endpoints.openrouter_origin;
  const auto origin = url::parse(origin_text);
  const std::string* base_raw = view.find_string("base_url");
  const std::string base = base_raw != nullptr ? trimmed(*base_raw) : std::string();
  const auto base_url = url::parse(base);
  if (!base_url) return err(invalid("'" + base + "' is not a URL"));
  if (!origin || base_url->scheme != origin->scheme || base_url->host() != origin->host()) {
    return err(invalid("quib runs through an OpenRouter provider profile (" + origin_text + ")"));
  }
  if (!has_key) {
    return err(QuibError{QuibError::Class::Auth,
                         "add an OpenRouter key to the OpenRouter profile to use quib"});
  }
  auto body = build_quib_request_body(state, questions);
  if (!body) return err(std::move(body).error());
  const std::string* model_raw = view.find_string("model");
  std::string model = model_raw != nullptr ? trimmed(*model_raw) : std::string();
  // An absent or blank model means the default one. Other names are compared as typed, without the
  // lower-casing that plan_ulvane does.
  if (model.empty()) {
    model = std::string(kDefaultQuibModel);
  } else if (model != kLatestQuibModel && model.rfind(kQuibModelPrefix, 0) != 0) {
    return err(invalid("'" + model + "' is not a quib model"));
  }
  QuibPlan plan;
  // The path is joined to the origin, not to the "/api/v1" base that openrouter_api_base_url
  // returns.
  plan.url = origin_text + std::string(kDecisionsPath);
  plan.headers = json_headers();
  plan.body = json::Value(json::Object{{"model", model},
                                       {"questions", write_question_set(body->questions)},
                                       {"state", std::move(body->state)}});
  plan.dlp = body->dlp;
  plan.receipt = {"quib:plan model=" + model, "dlp:" + plan.dlp};
  return plan;
}

// ---------------------------------------------------------------- running

struct QuibAnswer {
  std::string model;
  json::Value answers;
  json::Value cost_usd;      // number or null
  json::Value input_tokens;  // non-negative integer or null
  std::optional<std::string> cost_basis;
};

json::Value write_quib_answer(QuibAnswer answer) {
  json::Object o;
  o.push_back("model", std::move(answer.model));
  o.push_back("answers", std::move(answer.answers));
  o.push_back("cost_usd", std::move(answer.cost_usd));
  o.push_back("input_tokens", std::move(answer.input_tokens));
  // An absent cost basis is left out altogether, while an unknown cost or token count is written
  // as null.
  if (answer.cost_basis) o.push_back("cost_basis", std::move(*answer.cost_basis));
  return o;
}

// Outside text made fit for a message: valid UTF-8 and the key (should a service echo it)
// replaced.
std::string reply_text(std::string_view text, const std::string& key) {
  std::string out = utf8::to_valid_lossy(text);
  // An empty key would match at every position, and the loop would insert its replacement without
  // end.
  if (key.empty()) return out;
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
    out.replace(at, key.size(), "[redacted]");
    // Ten is the length of "[redacted]". Resuming after it keeps a key such as "red" from matching
    // inside the text just inserted.
    at += 10;
  }
  return out;
}

std::string excerpt(std::string_view text, const std::string& key) {
  // The key is replaced before the cut. In the other order, a key lying across the limit would
  // leave a first part that no longer matches.
  return utf8::truncate_scalars(reply_text(text, key), kReplyExcerptChars);
}

json::Value non_negative_integer(const json::Value* v) {
  // A missing, negative or fractional count becomes null, so a strange usage field does not fail
  // an otherwise good answer.
  if (v == nullptr || !v->is_integer()) return nullptr;
  if (auto u = v->get_u64()) return *u;
  return nullptr;
}

Result<json::Value, json::ParseError> parse_reply(std::string_view body) {
  json::ParseOptions options;
  // A repeated key in a reply is tolerated: {"a":1,"a":2} reads as 2. The parses of plan input and
  // tool arguments do not set this option.
  options.duplicate_keys = json::DuplicateKeys::LastWins;
  return json::parse(body, options);
}

// {text} of an error reply.
std::string error_reply_text(QuibRoute route, const std::string& body, const std::string& key) {
  auto parsed = parse_reply(body);
  if (parsed) {
    const json::Value* chosen = nullptr;
    // The two services place their message differently: OpenRouter in `error.message`, Cloudflare
    // in the first item of `errors`.
    if (route == QuibRoute::Quib) {
      if (const json::Value* error = parsed->find("error")) chosen = error->find("message");
    } else {
      const json::Value* errors = parsed->find("errors");
      if (errors != nullptr && errors->is_array() && !errors->as_array().empty()) {
        chosen = errors->as_array().front().find("message");
      }
      // A Cloudflare reply without a usable `errors` list is also tried in the `error.message`
      // form.
      if (chosen == nullptr) {
        if (const json::Value* error = parsed->find("error")) chosen = error->find("message");
      }
    }
    // The service's own message is returned at full length; the raw body, used when there is no
    // such message, is cut to an excerpt.
    if (chosen != nullptr && chosen->is_string()) return reply_text(chosen->as_string(), key);
  }
  return excerpt(body, key);
}

// Reads the body of a 2xx reply, which can still be a failure: text that is not JSON, answers
// without a known type, or a Cloudflare envelope that reports no success. The Quib route has its
// answers at the top level, the other one inside `result`.
Result<QuibAnswer, QuibError> read_success(QuibRoute route, const std::string& body,
                                           const std::string& key) {
  auto parsed = parse_reply(body);
  if (!parsed) return err(other("unreadable response: " + parsed.error().to_string()));
  const json::Value& reply = *parsed;
  QuibAnswer answer;
  if (route == QuibRoute::Quib) {
    auto answers = read_typed_answers(reply);
    if (!answers) return err(std::move(answers).error());
    answer.answers = std::move(answers).value();
    const std::string* model = reply.find_string("model");
    answer.model = model != nullptr ? *model : std::string();
    const json::Value* usage = reply.find("usage");
    const json::Value* cost = usage != nullptr ? usage->find("cost") : nullptr;
    // A cost that is missing or not a number is reported as null, not as zero.
    answer.cost_usd = cost != nullptr && cost->is_number() ? *cost : json::Value();
    answer.input_tokens =
        non_negative_integer(usage != nullptr ? usage->find("input_tokens") : nullptr);
    return answer;
  }
  const json::Value* success = reply.find("success");
  // Success must be stated: a missing flag, or one that is not a boolean, counts as failure even
  // under status 200.
  if (success == nullptr || !success->is_bool() || !success->as_bool()) {
    std::string message = "Workers AI did not report success";
    const json::Value* errors = reply.find("errors");
    if (errors != nullptr && errors->is_array() && !errors->as_array().empty()) {
      if (const std::string* m = errors->as_array().front().find_string("message")) {
        message = reply_text(*m, key);
      }
    }
    return err(other(utf8::truncate_scalars(message, kReplyExcerptChars)));
  }
  const json::Value* result = reply.find("result");
  if (result == nullptr) return err(other("the Workers AI response has no result"));
  auto answers = read_typed_answers(*result);
  if (!answers) return err(std::move(answers).error());
  answer.answers = std::move(answers).value();
  const std::string* model = result->find_string("model");
  // The prefix is added again, so the answer names the model in the same form as the plan's URL
  // and receipt.
  answer.model = std::string(kWorkersModelPrefix) + (model != nullptr ? *model : std::string());
  answer.cost_usd = nullptr;
  const json::Value* usage = result->find("usage");
  answer.input_tokens =
      non_negative_integer(usage != nullptr ? usage->find("input_tokens") : nullptr);
  // Explains the null cost to whoever reads the result: no price is taken from a Cloudflare reply.
  answer.cost_basis = "not_reported_by_provider";
  return answer;
}

Result<QuibAnswer, QuibError> read_outcome(QuibRoute route, const platform::HttpOutcome& outcome,
                                           const std::string& key) {
  // Without an outcome there is no HTTP status at all, so the failure counts as retryable.
  if (!outcome) {
    const std::string service = route == QuibRoute::Quib ? "OpenRouter" : "Cloudflare";
    return err(QuibError{QuibError::Class::Retryable,
                         "could not reach " + service + ": " + excerpt(outcome.error().message, key)});
  }
  const int status = outcome->status;
  if (status >= 200 && status <= 299) return read_success(route, outcome->body, key);
  const std::string status_text = "HTTP " + std::to_string(status);
  // A refused key is reported by its status alone; the body is not quoted.
  if (status == 401 || status == 403) return err(QuibError{QuibError::Class::Auth, status_text});
  const std::string detail = status_text + ": " + error_reply_text(route, outcome->body, key);
  switch (status) {
    case 400:
      return err(invalid(detail));
    case 402:
      return err(QuibError{QuibError::Class::OutOfCredits, detail});
    // Classed as invalid, not retryable, because sending the same state again would meet the same
    // limit.
    case 413:
      return err(invalid((route == QuibRoute::Quib
                              ? "the state is too large for quib (32k tokens): "
                              : "the state is too large for Ulvane (64K tokens): ") +
                         detail));
    case 429:
      return err(QuibError{QuibError::Class::Retryable, detail});
    default:
      break;
  }
  // Server errors share the retryable class with 429. What is left, such as 404 or an unfollowed
  // 302, becomes Other.
  if (status >= 500 && status <= 599) return err(QuibError{QuibError::Class::Retryable, detail});
  return err(other(detail));
}

platform::HttpRequest http_request_for(const QuibPlan& plan, const std::string& key) {
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Post;
  request.url = plan.url;
  for (const auto& [name, value] : plan.headers) request.headers.add(name, value);
  // The key enters here and not in the plan, which is why a plan can be written out as JSON
  // without exposing it.
  request.headers.set({key_header(plan.auth_slot, key)});
  request.body = json::write(plan.body);
  // A plan timeout of 0 is sent as 1 ms, so the client is not handed a zero timeout.
  request.timeout = std::chrono::milliseconds(std::max<uint64_t>(plan.timeout_ms, 1));
  return request;
}

}  // namespace

// ---------------------------------------------------------------- public

std::string_view decision_provider_id(QuibRoute route) {
  // run_quib_tool passes these ids to plan_quib as the `provider` for the routes other than Quib,
  // and quib_auth_advice compares against the Ulvane one. Changing a text here means changing the
  // words plan_quib accepts.
  switch (route) {
    case QuibRoute::Quib: return "openrouter_quib";
    case QuibRoute::Ulvane: return "cloudflare_ulvane";
    case QuibRoute::Openai: return "openai_decisions";
  }
  return "openrouter_quib";
}

QuibEndpoints read_quib_endpoints(const char* openrouter_value, const char* cloudflare_value,
                                  std::vector<std::string>& warnings) {
  QuibEndpoints endpoints;
  // The two settings are independent: a bad value for one service leaves the other's setting in
  // force.
  if (auto o = origin_setting(kOpenrouterOriginVariable, openrouter_value, warnings)) {
    endpoints.openrouter_origin = *o;
  }
  if (auto o = origin_setting(kCloudflareOriginVariable, cloudflare_value, warnings)) {
    endpoints.cloudflare_origin = *o;
  }
  return endpoints;
}

QuibEndpoints quib_endpoints(const platform::Context& context) {
  // Both optionals must outlive the call below, which is given pointers into their text.
  const std::optional<std::string> openrouter = context.variable(kOpenrouterOriginVariable);
  const std::optional<std::string> cloudflare = context.variable(kCloudflareOriginVariable);
  std::vector<std::string> warnings;
  QuibEndpoints endpoints =
      read_quib_endpoints(openrouter ? openrouter->c_str() : nullptr,
                          cloudflare ? cloudflare->c_str() : nullptr, warnings);
  for (const std::string& w : warnings) log::warn(kLogTarget, w);
  return endpoints;
}

std::string openrouter_api_base_url(const QuibEndpoints& endpoints) {
  return endpoints.openrouter_origin + "/api/v1";
}

bool has_openrouter_api_host(const QuibEndpoints& endpoints, std::string_view url) {
  const auto parsed = url::parse(utf8::trim(url));
  const auto origin = url::parse(endpoints.openrouter_origin);
  // Only the hosts are compared. The test for an empty host keeps two addresses without a host
  // from counting as equal.
  return parsed && origin && !parsed->host().empty() && parsed->host() == origin->host();
}

std::string_view question_type_name(QuestionType type) {
  switch (type) {
    case QuestionType::Noul: return "noul";
    case QuestionType::Choice: return "choice";
    case QuestionType::Score: return "score";
  }
  return "noul";
}

json::Value write_question(const Question& question) {
  json::Object o;
  // Absent criteria are left out, not written as null, and the members go in alphabetical order.
  if (question.criteria) o.push_back("criteria", *question.criteria);
  o.push_back("instructions", question.instructions);
  o.push_back("type", question_type_name(question.type));
  return o;
}

json::Value write_question_set(const QuestionSet& set) {
  json::Object o;
  for (const auto& [name, question] : set) o.push_back(name, write_question(question));
  return o;
}

// Checks the shape of the set only: each entry needs a known `type` and a text in `instructions`.
// Blank instructions, question names and the form of the criteria are judged later by
// build_quib_request_body and validate_question. The first bad entry ends the reading, and the
// error is a plain text that plan_quib prefixes with "questions: ".
Result<QuestionSet> read_question_set(const json::Value& value) {
  const json::Object* map = value.get_object();
  if (map == nullptr) return err(json::invalid_type(value, "a map"));
  QuestionSet set;
  for (const auto& [name, entry] : *map) {
    if (!entry.is_object()) {
      return err(json::invalid_type(entry, "struct Question"));
    }
    Question q;
    const json::Value* type = entry.find("type");
    if (type == nullptr) return err(std::string("missing field `type`"));
    if (!type->is_string()) {
      return err(json::invalid_type(*type, "a string"));
    }
    const std::string& word = type->as_string();
    if (word == "noul") {
      q.type = QuestionType::Noul;
    } else if (word == "choice") {
      q.type = QuestionType::Choice;
    } else if (word == "score") {
      q.type = QuestionType::Score;
    } else {
      return err("unknown variant `" + word + "`, expected one of `noul`, `choice`, `score`");
    }
    const json::Value* instructions = entry.find("instructions");
    if (instructions == nullptr) return err(std::string("missing field `instructions`"));
    if (!instructions->is_string()) {
      return err(json::invalid_type(*instructions, "a string"));
    }
    q.instructions = instructions->as_string();
    // Criteria of whatever JSON type are taken over here, since the type they need depends on the
    // kind of question.
    if (const json::Value* criteria = entry.find("criteria")) q.criteria = *criteria;
    set.insert_or_assign(name, std::move(q));
  }
  return set;
}

Question noul_question(std::string instructions, std::string when_true, std::string when_false) {
  // The keys must be exactly `true` and `false`, the two that validate_question looks up.
  return {QuestionType::Noul, std::move(instructions),
          json::Value(json::Object{{"true", std::move(when_true)}, {"false", std::move(when_false)}})};
}

const std::vector<NamedAction>& named_quib_actions() {
  // Built on first use and kept for the life of the program; question_set_for_tool hands out
  // copies of the question sets, so callers cannot alter them.
  static const std::vector<NamedAction> actions = build_named_actions();
  return actions;
}

std::string_view quib_error_class_name(QuibError::Class error_class) {
  switch (error_class) {
    case QuibError::Class::Invalid: return "invalid";
    case QuibError::Class::Auth: return "auth";
    case QuibError::Class::OutOfCredits: return "out_of_credits";
    case QuibError::Class::Retryable: return "retryable";
    case QuibError::Class::Blocked: return "blocked";
    case QuibError::Class::Other: return "other";
    case QuibError::Class::Unavailable: return "unavailable";
  }
  return "other";
}

// Puts the class into words for the user, with the service's name chosen by the flag. Blocked and
// Unavailable read the same on both routes. The flag is also false when planning fails before a
// route is known, which gives the OpenRouter wording.
std::string quib_error_display(const QuibError& error, bool ulvane_route) {
  const std::string& m = error.message;
  switch (error.error_class) {
    case QuibError::Class::Invalid:
      return (ulvane_route ? "the Ulvane request was not valid: " : "the quib request was not valid: ") + m;
    case QuibError::Class::Auth:
      return (ulvane_route ? "Cloudflare did not accept the API token: "
                           : "OpenRouter did not accept the key: ") + m;
    case QuibError::Class::OutOfCredits:
      return (ulvane_route ? "the Cloudflare account cannot pay for Workers AI: "
                           : "your OpenRouter account is out of credits: ") + m;
    case QuibError::Class::Retryable:
      return (ulvane_route ? "Ulvane is unavailable right now: " : "quib is unavailable right now: ") + m;
    case QuibError::Class::Blocked:
      return "not sent: " + m;
    case QuibError::Class::Other:
      return (ulvane_route ? "Ulvane failed: " : "quib failed: ") + m;
    case QuibError::Class::Unavailable:
      return m;
  }
  return m;
}

json::Value quib_error_json(const QuibError& error, bool ulvane_route) {
  // quib_auth_advice reads `error.class` and `error.message` back out of this object, so these
  // member names are shared with it.
  return json::Object{
      {"display", quib_error_display(error, ulvane_route)},
      {"error", json::Object{{"class", quib_error_class_name(error.error_class)},
                             {"message", error.message}}},
      {"ok", false}};
}

// Takes the question by value and returns it ready to send, which for a yes/no question without
// criteria means with a default pair filled in. Callers have to use the returned question, not the
// one they passed.
Result<Question, QuibError> validate_question(std::string_view name, Question question) {
  const std::string n(name);
  if (utf8::is_blank(question.instructions)) {
    return err(invalid("question '" + n + "' has no instructions"));
  }
  switch (question.type) {
    case QuestionType::Noul: {
      if (!question.criteria) {
        question.criteria = json::Value(json::Object{
            {"true", "the statement in the instructions holds for the state"},
            {"false", "it does not hold, or the state does not show it"}});
        break;
      }
      const json::Value& c = *question.criteria;
      // Both texts must be there and be strings; further members of the object are not refused.
      const json::Value* t = c.is_object() ? c.find("true") : nullptr;
      const json::Value* f = c.is_object() ? c.find("false") : nullptr;
      if (t == nullptr || f == nullptr || !t->is_string() || !f->is_string()) {
        return err(invalid("noul question '" + n +
                           "' takes criteria {\"true\": ..., \"false\": ...} or none"));
      }
      break;
    }
    case QuestionType::Choice: {
      const json::Object* options = question.criteria ? question.criteria->get_object() : nullptr;
      // One option would leave nothing to choose, so two are the minimum, each with a text that
      // explains it.
      const bool ok = options != nullptr && options->size() >= 2 &&
                      std::all_of(options->begin(), options->end(),
                                  [](const auto& m) { return m.second.is_string(); });
      if (!ok) {
        return err(invalid("choice question '" + n +
                           "' needs at least two options as {key: meaning}"));
      }
      break;
    }
    case QuestionType::Score: {
      // Levels are an array because their order is their rank; the key sorting done later on the
      // body leaves it as given.
      const json::Array* levels = question.criteria ? question.criteria->get_array() : nullptr;
      const bool ok = levels != nullptr && levels->size() >= 2 &&
                      std::all_of(levels->begin(), levels->end(),
                                  [](const json::Value& v) { return v.is_string(); });
      if (!ok) {
        return err(invalid("score question '" + n +
                           "' needs at least two level descriptions, lowest first"));
      }
      break;
    }
  }
  return question;
}

// The common gate for both routes: it validates every question, refuses a missing state, and
// scrubs what will be sent. It works on copies, so the caller's state and questions stay
// unscrubbed; a plan must therefore take its content from the returned body and not from the
// arguments.
Result<QuibRequestBody, QuibError> build_quib_request_body(const json::Value& state,
                                                           const QuestionSet& questions) {
  if (questions.empty()) return err(invalid("a quib request needs at least one question"));
  QuibRequestBody body;
  for (const auto& [name, question] : questions) {
    if (name.empty() || name.size() > 64 || utf8::is_blank(name)) {
      return err(invalid("question names are 1-64 characters"));
    }
    auto checked = validate_question(name, question);
    if (!checked) return err(std::move(checked).error());
    body.questions.emplace(name, std::move(checked).value());
  }
  // Null, a blank string, [] and {} count as no state. The number 0 and the value false are real
  // states and pass.
  const bool missing =
      state.is_null() || (state.is_string() && utf8::is_blank(state.as_string())) ||
      (state.is_array() && state.as_array().empty()) ||
      (state.is_object() && state.as_object().empty());
  if (missing) return err(invalid("a quib request needs a state to judge"));

  body.state = state;
  uint8_t level = scrub_strings(body.state);
  // Instructions and criteria can carry secrets just as the state can, so their levels count in
  // the same maximum.
  for (auto& [name, question] : body.questions) {
    ScrubResult r = scrub_outgoing_text(question.instructions);
    level = std::max(level, r.level);
    if (r.level == 1) question.instructions = std::move(r.text);
    if (question.criteria) level = std::max(level, scrub_strings(*question.criteria));
  }
  // One string at level 2 blocks the request even if all the others are harmless. A maximum of 1
  // sends the scrubbed texts and marks the plan `redact`; 0 marks it `allow`.
  if (level >= 2) {
    return err(QuibError{QuibError::Class::Blocked, "the state contains private-key material"});
  }
  body.dlp = level == 1 ? "redact" : "allow";
  return body;
}

// The counterpart of read_quib_plan, which requires all of these members except `provider`. A
// member renamed here must be renamed there.
json::Value write_quib_plan(const QuibPlan& plan) {
  json::Object headers;
  for (const auto& [name, value] : plan.headers) headers.set(name, value);
  json::Array receipt(plan.receipt.begin(), plan.receipt.end());
  json::Object o;
  o.push_back("url", plan.url);
  o.push_back("method", plan.method);
  o.push_back("headers", std::move(headers));
  o.push_back("auth_slot", json::Object{{"header", plan.auth_slot.header},
                                        {"value_prefix", plan.auth_slot.value_prefix}});
  o.push_back("body", plan.body);
  o.push_back("timeout_ms", plan.timeout_ms);
  o.push_back("dlp", plan.dlp);
  o.push_back("receipt", std::move(receipt));
  if (plan.provider) o.push_back("provider", *plan.provider);
  return o;
}

Result<QuibPlan> read_quib_plan(const json::Value& value) {
  if (!value.is_object()) return err(json::invalid_type(value, "struct QuibPlan"));
  auto required = [&](std::string_view key) -> const json::Value* { return value.find(key); };
  // Every required member is checked for presence first; the code below dereferences the results
  // of find() without a test and depends on this loop.
  for (const char* key : {"url", "method", "headers", "auth_slot", "body", "timeout_ms", "dlp", "receipt"}) {
    if (required(key) == nullptr) return err("missing field `" + std::string(key) + "`");
  }
  auto text = [&](std::string_view key) -> Result<std::string> {
    const json::Value* v = value.find(key);
    if (!v->is_string()) return err(json::invalid_type(*v, "a string"));
    return v->as_string();
  };
  QuibPlan plan;
  auto url = text("url");
  if (!url) return err(url.error());
  plan.url = *url;
  auto method = text("method");
  if (!method) return err(method.error());
  plan.method = *method;
  auto dlp = text("dlp");
  if (!dlp) return err(dlp.error());
  plan.dlp = *dlp;
  const json::Object* headers = value.find("headers")->get_object();
  if (headers == nullptr) return err(std::string("invalid type: expected a map of headers"));
  for (const auto& [name, v] : *headers) {
    if (!v.is_string()) return err(json::invalid_type(v, "a string"));
    plan.headers.emplace_back(name, v.as_string());
  }
  const json::Value& slot = *value.find("auth_slot");
  const std::string* header = slot.find_string("header");
  const std::string* prefix = slot.find_string("value_prefix");
  // The slot must hold both texts, though the prefix may be empty, as it is for headers that carry
  // the bare key.
  if (header == nullptr || prefix == nullptr) return err(std::string("invalid auth_slot"));
  plan.auth_slot = {*header, *prefix};
  plan.body = *value.find("body");
  const json::Value& timeout = *value.find("timeout_ms");
  if (!timeout.get_u64() || !timeout.is_integer()) {
    return err(json::invalid_type(timeout, "u64"));
  }
  plan.timeout_ms = *timeout.get_u64();
  const json::Array* receipt = value.find("receipt")->get_array();
  if (receipt == nullptr) return err(std::string("invalid type: expected a sequence of strings"));
  for (const json::Value& line : *receipt) {
    if (!line.is_string()) return err(json::invalid_type(line, "a string"));
    plan.receipt.push_back(line.as_string());
  }
  // The one optional member: missing and null both leave the provider unset, but another type is
  // an error.
  if (const json::Value* provider = value.find("provider"); provider != nullptr && !provider->is_null()) {
    if (!provider->is_string()) return err(std::string("invalid type: expected a string provider"));
    plan.provider = provider->as_string();
  }
  return plan;
}

Result<QuibPlan, QuibPlanError> plan_quib(const QuibEndpoints& endpoints, const json::Value& view) {
  // Route first: errors found before it is known wear the OpenRouter texts.
  QuibRoute route = QuibRoute::Quib;
  if (const std::string* provider = view.find_string("provider")) {
    // Case and outer white space do not matter: " OpenAI " selects the same route as "openai". The
    // error below quotes the name as typed.
    const std::string word = normalize_provider_id(*provider);
    if (word == "quib" || word == "openrouter_quib") {
      route = QuibRoute::Quib;
    } else if (word == "cloudflare_ulvane" || is_valid_ulvane_model_name(word)) {
      route = QuibRoute::Ulvane;
    } else if (word == "openai" || word == "openai_decisions") {
      route = QuibRoute::Openai;
    } else {
      return err(QuibPlanError{invalid("unknown decision provider '" + *provider + "'"), false});
    }
  }
  const bool ulvane = route == QuibRoute::Ulvane;
  auto fail = [&](QuibError e) { return err(QuibPlanError{std::move(e), ulvane}); };

  const json::Value* has_key_value = view.find("has_key");
  // Only the boolean true counts as having a key; the string "true" does not. The view carries
  // this flag and not the key itself.
  const bool has_key = has_key_value != nullptr && has_key_value->is_bool() && has_key_value->as_bool();
  // Stands in for missing members, so the pointers below are not null. A missing state then
  // reaches build_quib_request_body as null and gets its ordinary error.
  static const json::Value kNull;
  const json::Value* arguments = view.find("arguments");
  if (arguments == nullptr) arguments = &kNull;
  const json::Value* state = arguments->find("state");
  if (state == nullptr) state = &kNull;

  QuestionSet questions;
  // A view either names a tool, whose arguments are turned into questions, or brings a full
  // question set of its own in `arguments.questions`. With a tool named, that set is not looked
  // at.
  if (const std::string* tool = view.find_string("tool")) {
    auto set = question_set_for_tool(*tool, *arguments);
    if (!set) return fail(std::move(set).error());
    questions = std::move(set).value();
  } else {
    const json::Value* given = arguments->find("questions");
    auto set = read_question_set(given != nullptr ? *given : kNull);
    if (!set) return fail(invalid("questions: " + set.error()));
    questions = std::move(set).value();
  }

  // Comes after the questions are read, so malformed questions are reported even on this route,
  // which ends here in any case.
  if (route == QuibRoute::Openai) {
    return fail(QuibError{QuibError::Class::Unavailable,
                          "OpenAI Decisions is unavailable: OpenAI has not published the "
                          "Decisions API contract (DEC-1)"});
  }
  auto plan = ulvane ? plan_ulvane(endpoints, view, *state, questions, has_key)
                     : plan_openrouter(endpoints, view, *state, questions, has_key);
  if (!plan) return fail(std::move(plan).error());
  // Key order is made independent of how the view was written: the same request gives the same
  // body. An OpenRouter body comes out as `model`, `questions`, `state`.
  plan->body = sorted(std::move(plan->body));
  return std::move(plan).value();
}

Result<std::string, std::string> plan_quib_request(const QuibEndpoints& endpoints,
                                                   std::string_view view_text) {
  auto view = json::parse(view_text);
  if (!view) {
    QuibError e = invalid("quib plan input: " + view.error().to_string());
    // No route is known when the input does not parse, hence the false flag. Both outcomes of this
    // function are JSON texts: a plan, or an object with `ok` false.
    return err(json::write(quib_error_json(e, false)));
  }
  auto plan = plan_quib(endpoints, *view);
  if (!plan) return err(json::write(quib_error_json(plan.error().error, plan.error().ulvane_route)));
  return json::write(write_quib_plan(*plan));
}

// Describes the four tools to a calling model. The tool names and argument names must agree with
// question_set_for_tool, and the names also with quib_decision_role; nothing at compile time ties
// them together.
json::Value quib_tool_definitions() {
  // Has no `type`, because a state may be text or any other JSON. It is a lambda so that each tool
  // gets its own copy.
  auto state = [] {
    return json::Object{{"description",
                         "The text or JSON the judgment is about. Only what the judgment needs; "
                         "never secrets."}};
  };
  auto tool = [](const char* name, const char* description, json::Array required,
                 json::Object properties) {
    return json::Object{{"name", name},
                        {"description", description},
                        {"parameters", json::Object{{"type", "object"},
                                                    {"required", std::move(required)},
                                                    {"properties", std::move(properties)}}}};
  };
  json::Array action_names;
  // Taken from the action list itself, so an action added there is offered here without a second
  // edit.
  for (const NamedAction& a : named_quib_actions()) action_names.emplace_back(a.name);
  json::Array tools;
  tools.emplace_back(tool(
      "quib_noul",
      "Ask quib a yes/no question about a state; returns the probability it holds. A judgment, "
      "not a verified fact: exact checks (truth tables, logic verification) stay authoritative.",
      {"state", "question"},
      {{"state", state()},
       {"question", json::Object{{"type", "string"}}},
       {"when_true", json::Object{{"type", "string"}, {"description", "What counts as true (optional)."}}},
       {"when_false",
        json::Object{{"type", "string"}, {"description", "What counts as false (optional)."}}}}));
  // The schema asks for an object of texts, matching validate_question. A caller that sends the
  // object as a JSON string is still understood, through criteria_argument.
  tools.emplace_back(tool(
      "quib_choice", "Ask quib to pick one option for a state; returns the option and probabilities.",
      {"state", "question", "options"},
      {{"state", state()},
       {"question", json::Object{{"type", "string"}}},
       {"options", json::Object{{"type", "object"},
                                {"description", "At least two {key: meaning} options."},
                                {"additionalProperties", json::Object{{"type", "string"}}}}}}));
  tools.emplace_back(tool(
      "quib_score", "Ask quib where a state falls on an ordered scale; returns the level.",
      {"state", "question", "levels"},
      {{"state", state()},
       {"question", json::Object{{"type", "string"}}},
       {"levels", json::Object{{"type", "array"},
                               {"items", json::Object{{"type", "string"}}},
                               {"description", "At least two level descriptions, lowest first."}}}}));
  // `action_names` is moved into this definition, so it cannot be used for a tool added after it.
  tools.emplace_back(tool("quib_action", "Run one of Vorn's named quib actions on a state.",
                          {"action", "state"},
                          {{"state", state()},
                           {"action", json::Object{{"type", "string"},
                                                   {"enum", std::move(action_names)}}}}));
  return tools;
}

std::optional<std::string> quib_decision_role(std::string_view tool_name) {
  if (tool_name == "quib_choice") return "router";
  // A named action has the role of judge as a whole, even one such as `which_check` whose only
  // question is a choice.
  if (tool_name == "quib_noul" || tool_name == "quib_score" || tool_name == "quib_action") {
    return "judge";
  }
  return std::nullopt;
}

void set_decision_provider(json::Object& object, QuibRoute route) {
  object.set("decision_provider", decision_provider_id(route));
}

// Adds a hint on how to fix a key problem. It reads `decision_provider` from the object, so
// set_decision_provider has to run first. A successful result has no `error` member and passes
// through unchanged.
void quib_auth_advice(json::Object& object, bool key_given) {
  const json::Value* provider = object.find("decision_provider");
  const json::Value* error = object.find("error");
  const std::string* error_class = error != nullptr ? error->find_string("class") : nullptr;
  const std::string* message = error != nullptr ? error->find_string("message") : nullptr;
  const bool auth = error_class != nullptr && *error_class == "auth";
  const bool ulvane = provider != nullptr && provider->is_string() &&
                      provider->as_string() == decision_provider_id(QuibRoute::Ulvane);
  // On the Ulvane route a malformed account id is of class `invalid`, not `auth`, so it is
  // recognised by the words in its message. Either problem gets the same advice, which covers both
  // settings.
  if (ulvane && (auth || (message != nullptr && message->find("account id") != std::string::npos))) {
    object.set("advice",
               "Ulvane needs a Cloudflare API token and account id: save them with `kibo-mcp key "
               "add cloudflare` and `kibo-mcp key add cloudflare-account`, or set "
               "KIBO_CLOUDFLARE_API_TOKEN and KIBO_CLOUDFLARE_ACCOUNT_ID");
  } else if (auth) {
    // With a key given, the service refused it, and the advice is to replace it; without one, the
    // advice is to add it.
    object.set("advice", key_given
                             ? "OpenRouter refused this key (expired, revoked, or not allowed): "
                               "replace it with `kibo-mcp key add openrouter` or update "
                               "KIBO_OPENROUTER_API_KEY"
                             : "add an OpenRouter key: save one on this Mac with `kibo-mcp key "
                               "add openrouter` or set KIBO_OPENROUTER_API_KEY");
  }
}

// Checks that each answer has a known type and returns the answers as they came, in the reply's
// own order. The values inside an answer are not checked, nor are the names compared with the
// questions asked.
Result<json::Value, QuibError> read_typed_answers(const json::Value& object) {
  const json::Value* answers = object.find("answers");
  if (answers == nullptr || !answers->is_object()) return err(other("the response has no answers"));
  std::vector<const json::Object::Member*> members;
  for (const auto& m : answers->as_object()) members.push_back(&m);
  // Sorts pointers only, so that the error names the same answer however the reply is ordered:
  // with `b` and `a` both bad, it is `a` that is reported.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* m : members) {
    const std::string* type = m->second.find_string("type");
    if (type == nullptr || (*type != "noul" && *type != "choice" && *type != "score")) {
      return err(other("answer '" + m->first + "' is not a typed quib answer"));
    }
  }
  return *answers;
}

// Runs one tool call from start to end and returns an object in every case; errors are members of
// it, not a separate result. It needs a usable `context.http` once planning succeeds.
json::Object run_quib_tool(const platform::Context& context, const QuibEndpoints& endpoints,
                           std::string_view tool_name, const json::Value& arguments,
                           const DecisionRouteSetting& route,
                           const std::optional<std::string>& account_id,
                           const std::optional<std::string>& key) {
  // The trimmed key is used throughout: for the has_key flag, in the request, and for redacting
  // the reply, which must search for the key exactly as it was sent. A key of spaces counts as
  // none.
  const std::string trimmed_key = key ? trimmed(*key) : std::string();
  const bool has_key = !trimmed_key.empty();
  json::Object view;
  if (route.kind == QuibRoute::Quib) {
    // Built from the same endpoints that plan_openrouter compares with, so its host check holds.
    // No model is passed on this route, which selects the default one.
    view.push_back("base_url", openrouter_api_base_url(endpoints));
  } else {
    view.push_back("provider", decision_provider_id(route.kind));
    view.push_back("account_id", json::record::text_or_null(account_id));
    // An unset model goes in as null, which plan_ulvane refuses with a request to name one.
    view.push_back("model", route.model.empty() ? json::Value() : json::Value(route.model));
  }
  view.push_back("has_key", has_key);
  view.push_back("tool", tool_name);
  view.push_back("arguments", arguments);

  json::Object out;
  auto plan = plan_quib(endpoints, view);
  // Nothing has been sent at this point, and the result has no `dlp` member, because there is no
  // plan to take it from.
  if (!plan) {
    out = quib_error_json(plan.error().error, plan.error().ulvane_route).as_object();
    set_decision_provider(out, route.kind);
    quib_auth_advice(out, has_key);
    return out;
  }
  const platform::HttpOutcome outcome = context.http->send(http_request_for(*plan, trimmed_key));
  auto answer = read_outcome(route.kind, outcome, trimmed_key);
  if (answer) {
    out.push_back("ok", true);
    out.push_back("result", write_quib_answer(std::move(answer).value()));
  } else {
    out = quib_error_json(answer.error(), route.kind == QuibRoute::Ulvane).as_object();
  }
  // Reported for failed calls as well, since the scrubbed content was handed to the client either
  // way.
  out.set("dlp", plan->dlp);
  set_decision_provider(out, route.kind);
  quib_auth_advice(out, has_key);
  return out;
}

std::string quib_json_text(const json::Value& value) {
  json::WriteOptions options;
  // Sorted keys make the text independent of the order in which run_quib_tool and its helpers
  // added the members.
  options.sort_keys = true;
  return json::write(value, options);
}

json::Value quib_tool_result(const json::Object& object) {
  const json::Value* ok = object.find("ok");
  // A missing `ok`, or one that is not a boolean, counts as failure.
  const bool success = ok != nullptr && ok->is_bool() && ok->as_bool();
  // The whole object, errors and advice included, becomes the text of a single content item;
  // `isError` repeats the outcome for callers that do not parse that text.
  json::Object content{{"type", "text"}, {"text", quib_json_text(json::Value(object))}};
  return json::Object{{"content", json::Array{json::Value(std::move(content))}},
                      {"isError", !success}};
}

}  // namespace kibo::core

/*
 * Answers tool calls by index: it checks the arguments, runs logic, reasoning, catalog or
 * repository code from the core, and lays the outcome out as Markdown or JSON text. The tool
 * functions hand back either a finished result or a plain failure message, and the dispatcher at
 * the end turns the latter into an error result, so the tools don't add that prefix themselves.
 * The receipt tools fill a node, fingerprint it and only then render it, signed when a key is
 * available and marked unsigned otherwise. Repository calls pass through authorization before
 * dispatch and share one state object that the handler keeps alive between calls.
 */
#include "runner/mcp/tools.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

#include "base/json_arguments.h"
#include "base/json_record.h"
#include "base/time.h"
#include "base/utf8.h"
#include "core/logic/logic.h"
#include "core/reasoning/reasoning_template_floor.h"
#include "core/repo_tools/authorization.h"
#include "core/repo_tools/dispatch.h"
#include "crypto/receipt.h"
#include "relay/receipts.h"

namespace kibo::runner {

using json::Object;
using json::Value;

namespace {

// ---------------------------------------------------------------- arguments

// The reasoning tools' arguments, refused in their wording.
json::Arguments tool_arguments(const Value& arguments) {
  return json::Arguments(arguments, json::Wording::Invalid);
}

// A user text as a JSON string literal.
std::string json_quoted(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// Two decimals, with a leading plus for non-negative numbers when `sign` is set: 0.5 gives "+0.50"
// with it and "0.50" without. The buffer has room for the largest finite double, which takes 309
// digits before the point.
std::string fixed2(double value, bool sign) {
  char buf[512];
  std::snprintf(buf, sizeof buf, sign ? "%+.2f" : "%.2f", value);
  return buf;
}

// ---------------------------------------------------------------- common pieces

std::string_view basis_line(core::CalibrationBasis basis) {
  // TemplateFloor leaves the switch and shares the final return, so a value outside the
  // enumerators also gets the most cautious wording. The views point at string literals and stay
  // valid for the life of the program.
  switch (basis) {
    case core::CalibrationBasis::Measured:
      return "**Basis**: measured \u2014 the support and challenge text was written about this "
             "input.";
    case core::CalibrationBasis::Partial:
      return "**Basis**: partial \u2014 some support and challenge text was written about this "
             "input; the rest is the engine's generic floor.";
    case core::CalibrationBasis::TemplateFloor:
      break;
  }
  return "**Basis**: template floor \u2014 the support and challenge text is the engine's "
         "generic floor and is the same for any input of this kind; it does not judge whether "
         "this is true.";
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new probe kind here. Until it has a case, such a kind would yield an empty hint.
std::string_view probe_how_to(core::ProbeKind probe) {
  switch (probe) {
    case core::ProbeKind::TruthTable:
      return "state the premises as propositions and check the entailment";
    case core::ProbeKind::SourceCheck: return "gather sources and cite the passage that decides it";
    case core::ProbeKind::Execution: return "run it and read the gate output";
    case core::ProbeKind::FloorAudit:
      return "audit the written claim against the deterministic floor";
    case core::ProbeKind::Measurement: return "measure it in production-like conditions";
  }
  return "";
}

// The text is inserted unescaped, so no line of it may begin with three backticks. Serialised JSON
// meets this because line breaks inside its strings are written as escapes.
std::string fenced_json(std::string_view json_text) {
  std::string out = "```json\n";
  out += json_text;
  out += "\n```\n";
  return out;
}

std::string check_mark(bool yes) { return yes ? "\u2705 Yes" : "\u274c No"; }

// A signed 64-bit decimal: optional sign, one or more ASCII digits, nothing else, no overflow.
std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Checked after the sign is removed, so a lone "+" or "-" is refused just like empty text.
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the most negative value fits.
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before multiplying, since signed overflow is undefined. Division
    // truncates toward zero, which makes the bound exact: at -922337203685477580 a next digit 8
    // gives the bound -922337203685477580 and passes, reaching INT64_MIN, while 9 gives
    // -922337203685477579 and is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // "9223372036854775808" without a minus accumulates to INT64_MIN, whose positive counterpart
  // does not fit in 64 bits, so negating it must be avoided.
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

// ---------------------------------------------------------------- repository tool

constexpr std::string_view kNoConfirmationSurface =
    "changes and test runs are confirmed by the owner in Vorn on the phone; Quillmar Tallox for "
    "Mac has no confirmation surface yet, so this tool cannot run from an AI app on the Mac";

}  // namespace

json::Value text_result(std::string text) {
  return Value(Object{
      {"content", Value(json::Array{Value(Object{{"type", Value("text")},
                                                 {"text", Value(std::move(text))}})})}});
}

Result<std::vector<std::string>, std::string> string_list_argument(const Value& arguments,
                                                                   std::string_view name) {
  // Goes through the same argument reader as the tools, so a caller gets the same refusal wording
  // as they do.
  return tool_arguments(arguments).required_texts(name);
}

std::string bullet_line(std::string_view text) { return "- " + std::string(text) + "\n"; }

// The result is a view into the caller's text, not a copy, so it must not outlive that storage.
std::string_view truncate_utf8(std::string_view text, size_t max_bytes) {
  return utf8::cut_at_boundary(text, max_bytes);
}

int64_t fresh_receipt_id() {
  // One generator per thread, so concurrent calls need no lock. It is seeded on the thread's first
  // use, from two 32-bit device draws joined into one 64-bit seed.
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }()};
  // Below 2^53, where every integer is exact as a double: verifiers that read JSON numbers as
  // doubles (as RFC 8785 has them) then canonicalise the receipt to the bytes that were signed.
  return static_cast<int64_t>(generator() >> (64 - kReceiptIdBits));
}

// ---------------------------------------------------------------- t1

std::string render_reality_lens(std::string_view claim, const core::ReasoningRun& run) {
  std::string out = "## Reality Lens\n\n";
  out += "**Claim**: " + std::string(claim) + "\n\n";
  out += basis_line(run.calibration.basis);
  out += " The checks under \"What would settle it\" are what would decide the claim.\n\n";
  out += "### Support\n\n" + run.ranking.winner.thesis + "\n\n";
  // The thesis comes from the ranking's winner, but the benefits are read from the hypothesis with
  // the same id. If no hypothesis matches, the Benefits block is simply left out.
  for (const auto& h : run.hypotheses) {
    if (h.id != run.ranking.winner.id) continue;
    out += "**Benefits**:\n";
    for (const auto& b : h.benefits) out += bullet_line(b);
    out += "\n";
    break;
  }
  // The critiques are pooled into one list of challenges and one of mitigations, so the section is
  // not grouped by the critique an item came from.
  const core::DistinctItems items = core::distinct_item_strings(run.critiques);
  out += "### Challenge\n\n";
  for (const auto& r : items.challenges) out += "- \u26a0\ufe0f " + r + "\n";
  for (const auto& m : items.mitigations) out += "- \u2705 Mitigation: " + m + "\n";
  out += "\n";
  if (!run.ranking.warnings.empty()) {
    out += "\u26a0\ufe0f Narrow margins detected:\n";
    for (const auto& w : run.ranking.warnings) out += bullet_line(w);
    out += "\n";
  }
  out += "### Falsifiability Contract\n\n**Assumptions**:\n";
  for (const auto& a : run.catalog.assumptions) out += bullet_line(a);
  out += "**Falsifiable by**:\n";
  for (const auto& f : run.catalog.falsifiers) out += bullet_line(f);
  bool any_from_run = false;
  // One open claim that stems from the run itself is enough to keep the label "open" below.
  for (const auto& o : run.open) any_from_run = any_from_run || o.source == core::ClaimSource::Run;
  size_t needs_user = 0;
  // Only items that wait for the user are counted, matching the filter in the last loop, so the
  // "need you" figure equals the number of such bullets. Items behind another barrier appear in
  // neither place.
  for (const auto& u : run.unknowable) needs_user += u.barrier == core::Barrier::NeedsUser ? 1 : 0;
  // "generic checks" is used only when there are open claims and none stems from the run. Three
  // such claims with nothing settled and one user item read "(0 settled, 3 generic checks, 1 need
  // you)"; an empty list reads "0 open".
  const std::string_view label = !run.open.empty() && !any_from_run ? "generic checks" : "open";
  out += "\n### What would settle it (" + std::to_string(run.settled.size()) + " settled, " +
         std::to_string(run.open.size()) + " " + std::string(label) + ", " +
         std::to_string(needs_user) + " need you)\n\n";
  for (const auto& o : run.open) {
    out += "- " + o.claim + " \u2014 " + std::string(probe_how_to(o.probe)) + " (`" +
           std::string(core::to_text(o.probe)) + "`)\n";
  }
  for (const auto& u : run.unknowable) {
    if (u.barrier == core::Barrier::NeedsUser) out += "- " + u.claim + " \u2014 needs you\n";
  }
  return out;
}

BuiltinOutcome reality_lens(const Value& arguments) {
  const json::Arguments args = tool_arguments(arguments);
  auto claim = args.required_text("claim");
  if (!claim) return err(std::move(claim).error());
  // The context is optional: when the reader yields no text for it, the reasoning runs on the
  // claim with an empty context.
  const std::string context = args.text("context").value_or("");
  const core::ReasoningRun run = core::run_reasoning_template_floor(*claim, context, "balanced");
  return text_result(render_reality_lens(*claim, run));
}

// ---------------------------------------------------------------- t2, t3

BuiltinOutcome formula_evaluation(const Value& arguments,
                                  const core::LogicSolverSettingsValues& solver) {
  auto formula = tool_arguments(arguments).required_text("formula");
  if (!formula) return err(std::move(formula).error());
  // Something that follows from no premises at all holds under every assignment, so entailment
  // from an empty list is the test for a tautology.
  auto validity = core::check_entailment({}, *formula, solver);
  if (!validity) return err(core::logic_error_text(validity.error(), json_quoted(*formula)));
  // The formula is a contradiction exactly when its negation is a tautology. The parentheses make
  // the negation cover the whole formula; without them it could bind to the first operand alone
  // and answer a different question.
  auto refutation = core::check_entailment({}, "~(" + *formula + ")", solver);
  // Quotes the formula as the user wrote it, not the negated form that was handed to the solver,
  // so the message refers to text the user recognises.
  if (!refutation) return err(core::logic_error_text(refutation.error(), json_quoted(*formula)));
  const bool tautology = validity->entailed;
  const bool contradiction = refutation->entailed;
  // Satisfiable means true under at least one assignment, which is just the denial of a
  // contradiction, so no third solver call is needed. For "p or not p" the first check succeeds
  // and the second fails: satisfiable, a tautology, not a contradiction. For plain "p" both fail,
  // and it is contingent.
  const bool satisfiable = !contradiction;
  std::string out = "## Formula Evaluation\n\n";
  out += "**Formula**: `" + *formula + "`\n\n";
  // Describes the method of the first check only; the second one's is not shown.
  out += "**Method**: " + core::logic_method_text(*validity) + "\n\n";
  out += "| Property | Result |\n|----------|--------|\n";
  out += "| Satisfiable | " + check_mark(satisfiable) + " |\n";
  out += "| Tautology | " + check_mark(tautology) + " |\n";
  out += "| Contradiction | " + check_mark(contradiction) + " |\n";
  if (tautology) {
    out += "\nThe formula is a **tautology** \u2014 true under all assignments.\n";
  } else if (contradiction) {
    out += "\nThe formula is a **contradiction** \u2014 false under all assignments.\n";
  } else {
    out += "\nThe formula is **contingent** \u2014 true under some assignments, false under "
           "others.\n";
  }
  return text_result(std::move(out));
}

BuiltinOutcome entailment_check(const Value& arguments,
                                const core::LogicSolverSettingsValues& solver) {
  const json::Arguments args = tool_arguments(arguments);
  auto premises = args.required_texts("premises");
  if (!premises) return err(std::move(premises).error());
  auto conclusion = args.required_text("conclusion");
  if (!conclusion) return err(std::move(conclusion).error());
  auto verdict = core::check_entailment(*premises, *conclusion, solver);
  if (!verdict) {
    // The combined check does not tell which input failed, so each one is parsed again on its own
    // to name the culprit. The first premise that does not parse is reported, numbered from 1 as
    // in the success output; the conclusion is tried only after all premises parse.
    for (size_t i = 0; i < premises->size(); ++i) {
      auto parsed = core::parse_single_formula((*premises)[i]);
      if (!parsed) {
        return err("logic error in premise " + std::to_string(i + 1) + " (" +
                   json_quoted((*premises)[i]) + "): " + core::logic_error_fmt(parsed.error()) +
                   "\n\n" + std::string(core::kFormulaSyntaxHelp));
      }
    }
    auto parsed = core::parse_single_formula(*conclusion);
    if (!parsed) {
      return err("logic error in conclusion (" + json_quoted(*conclusion) +
                 "): " + core::logic_error_fmt(parsed.error()) + "\n\n" +
                 std::string(core::kFormulaSyntaxHelp));
    }
    // Reached when each input parses by itself, so the failure lies elsewhere in the check. The
    // solver's error is passed on without the syntax help, which would mislead here.
    return err("logic error: " + core::logic_error_fmt(verdict.error()));
  }
  const core::EntailmentVerdict& v = *verdict;
  std::string out = "## Entailment Verification\n\n**Premises**:\n";
  for (size_t i = 0; i < premises->size(); ++i) {
    out += std::to_string(i + 1) + ". `" + (*premises)[i] + "`\n";
  }
  out += "\n**Conclusion**: `" + *conclusion + "`\n\n";
  out += "**Verdict**: " + v.verdict + "\n";
  out += v.entailed
             ? "\u2705 **Valid** \u2014 the conclusion follows from the premises.\n"
             : "\u274c **Invalid** \u2014 the conclusion does NOT follow from the premises.\n";
  // Contradictory premises entail anything: from "p" and "not p" any "q" follows. The note keeps
  // the "Valid" line above from being read as support for the conclusion.
  if (!v.premises_satisfiable) {
    out += "\u26a0\ufe0f Premises are contradictory \u2014 entailment is vacuously true.\n";
  }
  out += "\n**Atoms**: " + utf8::debug_quoted_list(v.atoms) + "\n";
  out += "**Method**: " + core::logic_method_text(v) + "\n";
  if (v.counterexample) out += "\n**Counterexample**: " + *v.counterexample + "\n";
  return text_result(std::move(out));
}

// ---------------------------------------------------------------- t4, t5

std::string render_receipt(const platform::Context& context, const relay::ReceiptNode& node,
                           const Result<std::filesystem::path, ReceiptKeyError>& key_file) {
  // Keys are sorted before signing, in line with the canonical form named in the heading, where
  // member order must not affect the signed bytes.
  const Value payload =
      json::record::ordered(relay::receipt_node_to_json(node), json::record::KeyOrder::Sorted);
  // A missing key path is carried over as a signing error, so both kinds of failure meet in the
  // one unsigned branch below. The explicit Result type gives the two arms of the conditional a
  // common type.
  Result<crypto::SignedReceipt, ReceiptKeyError> signed_receipt =
      key_file ? sign_with_runner_key(context, payload, *key_file)
               : Result<crypto::SignedReceipt, ReceiptKeyError>(err(key_file.error()));
  if (signed_receipt) {
    return "**Signed (FL-1)**: Ed25519 over RFC 8785 JCS \u2014 kid `" + signed_receipt->sig.kid +
           "`\n\n" + fenced_json(crypto::write_signed_receipt_pretty(*signed_receipt));
  }
  // Lack of a signature does not fail the tool: the caller still gets the receipt, along with the
  // reason. The node is written here from its own JSON, without the sorting applied to the signed
  // payload.
  json::WriteOptions options;
  options.pretty = true;
  return "**UNSIGNED** \u2014 receipt signing unavailable (" + signed_receipt.error().message() +
         "); this receipt carries only the non-cryptographic chain fingerprint.\n\n" +
         fenced_json(json::write(relay::receipt_node_to_json(node), options));
}

BuiltinOutcome signed_reasoning_receipt(const platform::Context& context, const Value& arguments,
                                        int64_t id) {
  const json::Arguments args = tool_arguments(arguments);
  auto claim = args.required_text("claim");
  if (!claim) return err(std::move(claim).error());
  auto evidence = args.required_texts("evidence");
  if (!evidence) return err(std::move(evidence).error());
  auto confidence = args.required_number("confidence");
  if (!confidence) return err(std::move(confidence).error());
  // The clock is read once and the value reused, so the receipt and the heading above it show the
  // same time.
  const std::string timestamp = time::now_rfc3339(*context.clock);
  relay::ReceiptNode node = relay::receipt_node_new(id, timestamp, "claim", *claim);
  node.evidence = std::move(*evidence);
  // The node's confidence field holds a label derived from the number, while the number itself
  // survives only in the context text, rounded to two decimals: 0.876 is kept as 0.88.
  node.confidence = std::string(core::calibration_label(*confidence));
  node.context = "Generated by vorn-core tools, confidence=" + fixed2(*confidence, false);
  // Must stay after the last field assignment and before rendering: whatever it derives from the
  // node then reflects the finished content, and the rendered receipt includes its result.
  relay::receipt_chain_fingerprint(node);
  std::string out = "## Reasoning Receipt\n\n**Receipt ID**: `" + std::to_string(id) +
                    "`\n**Timestamp**: " + timestamp + "\n**Confidence**: " + node.confidence +
                    " (asserted by the caller, not measured)\n\n";
  out += render_receipt(context, node, receipt_key_file(context));
  return text_result(std::move(out));
}

BuiltinOutcome receipt_amendment(const platform::Context& context, const Value& arguments,
                                 int64_t id) {
  const json::Arguments args = tool_arguments(arguments);
  auto receipt_id = args.required_text("receipt_id");
  if (!receipt_id) return err(std::move(receipt_id).error());
  auto entry = args.required_text("entry");
  if (!entry) return err(std::move(entry).error());
  // An omitted delta counts as zero and is shown as "+0.00".
  const double delta = args.number("confidence_delta").value_or(0.0);
  const std::string timestamp = time::now_rfc3339(*context.clock);
  // Surrounding blanks are tolerated, so " 42 " names receipt 42, whereas "r-42" does not parse.
  // Only the form of the number is tested here; the parent receipt is not looked up.
  const std::optional<int64_t> parent = parse_i64(utf8::trim(*receipt_id));
  // Answered as explanatory text under its own heading, before any node is built, so nothing is
  // fingerprinted or signed for a malformed id.
  if (!parent) {
    return text_result(
        "## Receipt Amendment \u2014 Error\n\n`receipt_id` must be the integer id of an existing "
        "receipt (the `id` a prior `receipt_gen`/`receipt_append` call returned), not " +
        json_quoted(*receipt_id) +
        ". No amendment was recorded \u2014 pass the numeric id of the receipt you meant to "
        "append to.\n");
  }
  relay::ReceiptNode node = relay::receipt_node_new(id, timestamp, "amendment", *entry);
  // The link to the parent uses the parsed number, while the context and the heading repeat the
  // caller's spelling: "+42" links to 42 but is still displayed as "+42".
  node.parent_ids = {*parent};
  const std::string signed_delta = fixed2(delta, true);
  node.context = "Appended to receipt " + *receipt_id + ", confidence_delta=" + signed_delta;
  relay::receipt_chain_fingerprint(node);
  std::string out = "## Receipt Amendment\n\n**New Receipt ID**: `" + std::to_string(id) +
                    "`\n**Parent Receipt**: `" + *receipt_id + "`\n**Confidence \u0394**: " +
                    signed_delta + "\n**Timestamp**: " + timestamp + "\n\n";
  out += render_receipt(context, node, receipt_key_file(context));
  return text_result(std::move(out));
}

// ---------------------------------------------------------------- t6, t7

BuiltinOutcome plan_stress_test(const Value& arguments) {
  const json::Arguments args = tool_arguments(arguments);
  auto plan = args.required_text("plan");
  if (!plan) return err(std::move(plan).error());
  const std::vector<std::string> constraints = args.texts("constraints");
  // Constraints are folded into the plan text, so their wording is matched against the catalog,
  // shown under Plan and given to the critique as well. "Ship it" with the constraint "no
  // downtime" gains a "Constraints:" heading and the bullet "- no downtime".
  std::string text = *plan;
  if (!constraints.empty()) {
    text += "\n\nConstraints:\n";
    for (const auto& c : constraints) text += bullet_line(c);
  }
  // Only the catalog search uses the lower-cased copy; the output and the reasoning run keep the
  // original case.
  const std::string low = unicode_lower(text);
  std::vector<core::CatalogMatch> matches;
  // The cursor holds the position in the catalog, so repeated calls resume where the last one
  // stopped until an empty result ends the loop. Starting at 0 covers the whole catalog.
  core::CatalogCursor cursor{failure_catalog(), 0};
  while (auto m = core::next_catalog_match(cursor, low)) matches.push_back(std::move(*m));
  // Risks with more matched triggers come first. Stability keeps ties in the order the cursor
  // yielded them, which makes the report repeatable: counts of 1, 3 and 1 for A, B and C give B,
  // A, C.
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
    return a.matched_triggers.size() > b.matched_triggers.size();
  });

  std::string out = "## Adversarial Analysis\n\n**Plan**: " + text + "\n\n";
  out += "### Risks this plan signals (" + std::to_string(matches.size()) + ")\n\n";
  if (matches.empty()) {
    out += "No catalog risk is signalled by the plan's wording. That is not a clean bill: the "
           "catalog is keyword-matched, so name the plan's data, deadline, dependencies and "
           "rollback to give it something to check.\n\n";
  }
  for (size_t k = 0; k < matches.size(); ++k) {
    const core::CatalogMatch& m = matches[k];
    out += "#### " + std::to_string(k + 1) + ". " + m.entry.title + "\n\n**Flagged by**: ";
    for (size_t i = 0; i < m.matched_triggers.size(); ++i) {
      if (i > 0) out += ", ";
      out += "`" + m.matched_triggers[i] + "`";
    }
    out += "\n\n**Mechanism**: " + m.entry.mechanism + "\n\n**Mitigations**:\n";
    for (const auto& mitigation : m.entry.mitigations) out += "- \u2705 " + mitigation + "\n";
    out += "\n";
  }
  // This section is produced whether or not the catalog matched, so a plan with no flagged risk
  // still gets a critique. Its basis line tells the reader how far that text concerns this plan.
  const core::ReasoningRun run =
      core::run_reasoning_template_floor(text, "adversarial analysis", "adversarial");
  const core::DistinctItems items = core::distinct_item_strings(run.critiques);
  out += "### General critique\n\n";
  out += basis_line(run.calibration.basis);
  out += "\n\n";
  for (const auto& r : items.challenges) out += "- \u26a0\ufe0f " + r + "\n";
  for (const auto& m : items.mitigations) out += "- \u2705 " + m + "\n";
  out += "\n_Risks are keyword-matched from a curated catalog: they show what the wording "
         "signals, not a full review._\n";
  return text_result(std::move(out));
}

BuiltinOutcome premortem(const Value& arguments) {
  const json::Arguments args = tool_arguments(arguments);
  auto project = args.required_text("project");
  if (!project) return err(std::move(project).error());
  const std::string timeline = args.text("timeline").value_or("unspecified");
  // Project and timeline are scored as one text, so words in the timeline can influence the
  // ranking too. The space keeps the last word of one from running into the first word of the
  // other.
  const std::string low = unicode_lower(*project + " " + timeline);
  std::vector<core::ScoredCatalogEntry> modes;
  core::CatalogCursor cursor{failure_catalog(), 0};
  while (auto e = core::next_scored_catalog_entry(cursor, low)) modes.push_back(std::move(*e));
  // Highest score first, and the failure mode numbers below follow this order. Equal scores keep
  // the order in which the cursor delivered them.
  std::stable_sort(modes.begin(), modes.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });

  std::string out = "## Premortem Analysis\n\n**Project**: " + *project +
                    "\n**Timeline**: " + timeline + "\n\n";
  out += "*Imagining this project has failed \u2014 the most likely causes, most-likely "
         "first.*\n\n";
  for (size_t k = 0; k < modes.size(); ++k) {
    const core::ScoredCatalogEntry& m = modes[k];
    out += "### Failure Mode " + std::to_string(k + 1) + " \u2014 " + m.title + "\n\n";
    out += "**Mechanism**: " + m.mechanism + "\n\n**Warning signs**:\n";
    for (const auto& s : m.warning_signs) out += "- \U0001f6a9 " + s + "\n";
    out += "\n**Mitigations**:\n";
    for (const auto& mitigation : m.mitigations) out += "- \u2705 " + mitigation + "\n";
    out += "\n";
  }
  out += "_Deterministic checklist keyed to the description's signals \u2014 interrogate each "
         "mode against what you actually know; it surfaces the categories, you supply the "
         "project-specific detail._\n";
  return text_result(std::move(out));
}

// ---------------------------------------------------------------- repository tools

BuiltinOutcome run_local_repository_tool(const platform::Context& context,
                                         core::RepoToolState& repo_tools, std::string_view tool,
                                         const Value& arguments) {
  // Refused before the arguments are even examined, so these two tools give the same answer for
  // any input and touch neither the repository nor the shared state.
  if (tool == "diff_apply" || tool == "test_run") return err(std::string(kNoConfirmationSurface));
  auto ctx = core::repo_tool_authorization_context(arguments, tool);
  if (!ctx) return err(std::move(ctx).error());
  Value args = arguments;
  // Without an explicit repository root, the path the caller typed is replaced by the one the
  // authorization step placed in its context, so dispatch works on the path that was authorized.
  // With a root given, the arguments go through as they came. The edit is made on a copy, since
  // `arguments` belongs to the caller.
  if (args.is_object() && !json::Arguments(args).text("repository_root")) {
    // The tools name their path argument differently: "path" for repo_read, "file_path" for the
    // other. If the context lacks that key, the argument is left unchanged.
    const std::string_view key = tool == "repo_read" ? "path" : "file_path";
    if (const Value* resolved = ctx->find(key)) args.as_object().set(std::string(key), *resolved);
  }
  auto reply = core::dispatch_repository_tool(tool, args, *ctx, repo_tools, *context.clock);
  if (!reply) return err(std::move(reply).error());
  const Value* status = reply->find("status");
  // Dispatch can succeed technically and still report a refusal inside its reply. That is turned
  // into a failure here, as otherwise the caller would see it as a normal result. A reply with
  // status "refused" and error "x" ends up as "Error: denied: x".
  if (status != nullptr && status->is_string() && status->as_string() == "refused") {
    const Value* error = reply->find("error");
    return err("denied: " + (error != nullptr && error->is_string()
                                 ? error->as_string()
                                 : std::string("repository tool refused")));
  }
  json::WriteOptions options;
  // Sorted keys make the text independent of the order in which the reply's members were inserted.
  options.sort_keys = true;
  return text_result(json::write(*reply, options));
}

// ---------------------------------------------------------------- dispatch

json::Value run_builtin_tool(const platform::Context& context, size_t index,
                             const Value& arguments,
                             const core::LogicSolverSettingsValues& solver,
                             core::RepoToolState& repo_tools) {
  // The lambda is called on the spot, so each case can return directly and the failure handling
  // below is written once. Its return type is spelled out because the default branch returns a
  // bare error rather than a BuiltinOutcome.
  BuiltinOutcome outcome = [&]() -> BuiltinOutcome {
    switch (index) {
      // The numbers must agree with the indexes stored in the routes; moving a case without the
      // matching route would run a different tool. Index 11 has no case and lands in the default,
      // as does anything above 13.
      case 0: return reality_lens(arguments);
      case 1: return formula_evaluation(arguments, solver);
      case 2: return entailment_check(arguments, solver);
      // Receipt numbers are drawn here rather than inside the tools, which take the id as a
      // parameter, so a caller that needs a fixed number can supply one.
      case 3: return signed_reasoning_receipt(context, arguments, fresh_receipt_id());
      case 4: return receipt_amendment(context, arguments, fresh_receipt_id());
      case 5: return plan_stress_test(arguments);
      case 6: return premortem(arguments);
      case 7: return run_local_repository_tool(context, repo_tools, "repo_read", arguments);
      case 8: return run_local_repository_tool(context, repo_tools, "diff_gen", arguments);
      case 9: return run_local_repository_tool(context, repo_tools, "diff_apply", arguments);
      case 10: return run_local_repository_tool(context, repo_tools, "test_run", arguments);
      case 12: return run_corvane_tool(context, arguments, false);
      case 13: return run_corvane_tool(context, arguments, true);
      default: return err(std::string("mission_run is not a callable MCP tool"));
    }
  }();
  // The single place where a failure message gains its "Error: " prefix; messages built in the
  // tools should not carry it already.
  if (!outcome) return error_text_result("Error: " + outcome.error());
  return std::move(*outcome);
}

ToolHandler builtin_tool_handler(const platform::Context& context,
                                 const core::LogicSolverSettingsValues& solver,
                                 std::shared_ptr<core::RepoToolState> repo_tools) {
  // The context is captured by reference and must outlive the handler and its copies. The solver
  // settings are copied, so later changes to the original have no effect. The repository state is
  // held by shared pointer, so copies of the handler work on the same state and it lasts from one
  // call to the next.
  return [&context, solver, repo_tools = std::move(repo_tools)](
             std::string_view, const ToolRoute& route, const Value& arguments) -> ToolAnswer {
    // The tool is chosen by the route's index alone; the first parameter is left unnamed because
    // it plays no part.
    return run_builtin_tool(context, route.index, arguments, solver, *repo_tools);
  };
}

}  // namespace kibo::runner

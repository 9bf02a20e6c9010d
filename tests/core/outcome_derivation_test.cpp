// Outcome derivation and the research completeness check: their edge cases as tables, the
// digests against the b3sum tool, the single clock reading, and result envelopes built after
// the derivation is installed as the outcome builder.
#include "core/engine/outcome_derivation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/engine/process_output.h"
#include "tests/support/b3sum.h"

namespace kibo::core {
namespace {

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------- fixtures

std::string b3sum_no_names(const std::string& input) { return test::b3sum({"--no-names"}, input); }

// The number is the key that ties a planned section to a produced one and that appears in expected
// entries such as "section:2". The title is derived from it and plays no part in the expectations.
SectionPlan planned(int64_t number) {
  SectionPlan s;
  s.number = number;
  s.title = "Section " + std::to_string(number);
  return s;
}

// The default body is deliberately not blank: a section with a blank body does not count as
// produced, so cases that are not about the body must have text here.
SectionRecord produced(int64_t number, bool verified, std::string body = "Body text.") {
  SectionRecord s;
  s.number = number;
  s.title = "Section " + std::to_string(number);
  s.body = std::move(body);
  s.verified = verified;
  return s;
}

// Both names come from the same lookups the engine offers for the phase, so a record built here
// cannot disagree with its own phase value.
PhaseRecord phase(Phase p) {
  PhaseRecord r;
  r.phase = p;
  r.wire_name = std::string(phase_wire_name(p));
  r.display_name = std::string(phase_display_name(p));
  r.primitive = Primitive::ReasoningFabric;
  r.artifact_excerpt = "excerpt";
  return r;
}

// The tests below reach into phases_completed by position, so this order matters: index 3 is
// Produce, 4 is Verify and 5 is Converge. Reordering the list would make those edits hit the wrong
// phase.
constexpr Phase kLadder[] = {Phase::Frame,   Phase::Decompose, Phase::Gather,
                             Phase::Produce, Phase::Verify,    Phase::Converge};

// A depth-6 research output that passes every check: plan sections 1 and 2 in one track, one
// fact, one named profile, and the verification phase holding both sections verified.
EngineOutput full_research_output() {
  // Each edge case starts from this value and breaks one thing or a few. If a new check makes this
  // output incomplete, the "passes" row fails first and most other rows will carry an extra entry.
  EngineOutput o;
  o.mission_id = "m-1";
  o.depth = 6;
  o.binding = ProcessBinding::Research;
  for (Phase p : kLadder) o.phases_completed.push_back(phase(p));
  // The drafts are marked unverified while the Verify record holds the same sections as verified.
  // A count of two verified sections therefore shows that the flags were read from the later
  // record and not from the drafts.
  o.phases_completed[3].sections = {produced(1, false), produced(2, false)};
  o.phases_completed[4].sections = {produced(1, true), produced(2, true)};
  o.artifact = "## Section 1\n\nBody text.";
  Plan plan;
  plan.thesis = "T";
  Track track;
  track.title = "A";
  track.sections = {planned(1), planned(2)};
  plan.tracks.push_back(track);
  o.plan = plan;
  EvidenceBase evidence;
  evidence.established_facts = {"Gas wellheads froze."};
  o.evidence_base = evidence;
  // One profile with a non-blank name is enough for the source check. The cases below blank this
  // name or add a second profile to probe that rule.
  SourceProfile profile;
  profile.name = "ERCOT report";
  o.sources.profiles.push_back(profile);
  return o;
}

// The check and the derivation take the JSON form, not the struct, so each fixture passes through
// the engine's own writer first.
json::Value value_of(const EngineOutput& o) { return engine_output_to_value(o); }

// Depth is 6 here as well, so only the binding keeps this output away from the research check. The
// derivation then treats the run as a single component, which is why its expected planned count is
// 1.
json::Value coding_output() {
  EngineOutput o;
  o.mission_id = "m-1";
  o.depth = 6;
  o.binding = ProcessBinding::Coding;
  o.artifact = "Change-set: Fix gate\n\n";
  return value_of(o);
}

// ---------------------------------------------------------------- completeness

TEST(ResearchCompleteness, AppliesOnlyToAnIntegerDepthSixResearchObject) {
  // Edits work on the JSON object and not on EngineOutput, because a missing key or a value of the
  // wrong type cannot be expressed in the struct.
  struct Case {
    const char* name;
    std::function<void(json::Object&)> edit;
  };
  // Each row spoils one of the conditions for the check to apply: schema, binding or depth. The
  // depth must be the integer 6, so the floating 6.0, the string "6" and -6 all turn the check off
  // instead of producing a failing record.
  const Case cases[] = {
      {"coding", [](json::Object& o) { o.set("binding", "coding"); }},
      {"depth 5", [](json::Object& o) { o.set("depth", 5); }},
      {"depth 6.0", [](json::Object& o) { o.set("depth", 6.0); }},
      {"depth \"6\"", [](json::Object& o) { o.set("depth", "6"); }},
      {"depth -6", [](json::Object& o) { o.set("depth", json::Value(int64_t{-6})); }},
      {"no depth", [](json::Object& o) { o.erase("depth"); }},
      {"other schema", [](json::Object& o) { o.set("schema", "vorn.engine_process/2"); }},
      {"no schema", [](json::Object& o) { o.erase("schema"); }},
      {"binding as object", [](json::Object& o) { o.set("binding", json::Object{{"research", {}}}); }},
  };
  for (const Case& c : cases) {
    // The value is rebuilt for each row, so one edit cannot leak into the next.
    json::Value v = value_of(full_research_output());
    c.edit(v.as_object());
    EXPECT_FALSE(check_research_completeness(v).has_value()) << c.name;
  }
  // The record written as an array of its values is not an object: the check stays out.
  const json::Value whole = value_of(full_research_output());
  // The array holds the same values with the keys dropped, so it shows that the check looks for an
  // object and its named fields and not for familiar contents.
  json::Array fields;
  for (const auto& [key, value] : whole.as_object()) fields.push_back(value);
  EXPECT_FALSE(check_research_completeness(json::Value(fields)).has_value());
  EXPECT_FALSE(check_research_completeness(json::Value()).has_value());
  // The unedited output is the control: without it, a check that returned nothing for every input
  // would pass all the lines above.
  EXPECT_TRUE(check_research_completeness(value_of(full_research_output())).has_value());
}

TEST(ResearchCompleteness, UnreadableClaimIsInvalid) {
  // These edits leave schema, binding and depth alone, so the check still applies, but the rest no
  // longer reads as an engine output. Such a claim yields an Invalid record, in contrast to the
  // empty result for outputs the check does not cover.
  const std::function<void(json::Object&)> edits[] = {
      [](json::Object& o) { o.erase("artifact"); },
      [](json::Object& o) { o.set("phases_completed", "none"); },
      [](json::Object& o) { o.set("plan", json::Object{{"tracks", 3}}); },
  };
  for (const auto& edit : edits) {
    json::Value v = value_of(full_research_output());
    edit(v.as_object());
    const auto got = check_research_completeness(v);
    ASSERT_TRUE(got.has_value());
    // Comparing the whole record also pins the fields left at their defaults: an unreadable output
    // must report no counts and no empty components, only the one missing field.
    ArtifactCompleteness want;
    want.state = CompletenessState::Invalid;
    want.missing_required_fields = {"valid_engine_output"};
    EXPECT_EQ(*got, want) << json::write(v);
  }
}

TEST(ResearchCompleteness, EdgeCases) {
  // The three counts stand in the order planned, produced, verified. "missing" holds failed
  // structural and verification checks, while "empty" holds components that are absent, blank or
  // planned twice; both lists are compared in order.
  struct Case {
    const char* name;
    std::function<void(EngineOutput&)> edit;
    CompletenessState state;
    uint32_t planned, produced, verified;
    Strings missing, empty;
  };
  // Every row edits the fixture with two planned, two produced and two verified sections, so an
  // expected 2, 2, 2 means the edit did not touch the section counts.
  const Case cases[] = {
      {"passes", [](EngineOutput&) {}, CompletenessState::Complete, 2, 2, 2, {}, {}},
      {"section 2 not verified",
       [](EngineOutput& o) { o.phases_completed[4].sections[1].verified = false; },
       CompletenessState::Partial, 2, 2, 1, {"verification:2"}, {}},
      {"verified only in the drafts",
       [](EngineOutput& o) {
         // The draft of section 2 claims to be verified and the Verify record denies it. The
         // expected verified count of 1 shows that a flag in the drafts cannot make up for the
         // later record.
         o.phases_completed[3].sections[1].verified = true;
         o.phases_completed[4].sections[1].verified = false;
       },
       CompletenessState::Partial, 2, 2, 1, {"verification:2"}, {}},
      {"sections held by the converge record win",
       [](EngineOutput& o) { o.phases_completed[5].sections = {produced(1, true)}; },
       CompletenessState::Partial, 2, 1, 1, {"section_count_matches_plan"}, {"section:2"}},
      {"two tracks both plan section 1",
       [](EngineOutput& o) {
         // Planned counts entries, not distinct numbers: two tracks with section 1 give 2. The
         // single section 1 is produced and verified once, so the result is 2, 1, 1, and the one
         // record against two planned entries also breaks the count match.
         o.plan->tracks[0].sections = {planned(1)};
         Track second;
         second.sections = {planned(1)};
         o.plan->tracks.push_back(second);
         o.phases_completed[4].sections = {produced(1, true)};
         // The drafts are cut down too, so that no phase still holds a section 2 that the changed
         // plan no longer names.
         o.phases_completed[3].sections = {produced(1, false)};
       },
       CompletenessState::Partial, 2, 1, 1, {"section_count_matches_plan"},
       {"duplicate_planned_section:1"}},
      {"two produced sections 3",
       [](EngineOutput& o) {
         // Two records with the same number are ambiguous, so neither is accepted: one section is
         // planned, none counts as produced, and section 3 is listed as empty even though both
         // copies have text and are verified.
         o.plan->tracks[0].sections = {planned(3)};
         o.phases_completed[4].sections = {produced(3, true), produced(3, true)};
       },
       CompletenessState::Partial, 1, 0, 0, {"section_count_matches_plan"}, {"section:3"}},
      {"no plan and no sections",
       [](EngineOutput& o) {
         // With the plan gone and both section lists cleared, zero planned meets zero produced, so
         // no count mismatch is reported beside the missing plan. The next row keeps the two
         // produced sections with an empty plan, and there the mismatch does appear.
         o.plan.reset();
         o.phases_completed[3].sections.clear();
         o.phases_completed[4].sections.clear();
       },
       CompletenessState::Partial, 0, 0, 0, {"plan"}, {"planned_sections"}},
      {"plan without sections",
       [](EngineOutput& o) { o.plan->tracks[0].sections.clear(); },
       CompletenessState::Partial, 0, 0, 0, {"section_count_matches_plan"}, {"planned_sections"}},
      {"phases out of order",
       [](EngineOutput& o) { std::swap(o.phases_completed[1], o.phases_completed[2]); },
       CompletenessState::Partial, 2, 2, 2, {"six_research_phases"}, {}},
      {"five phases",
       [](EngineOutput& o) { o.phases_completed.pop_back(); },
       CompletenessState::Partial, 2, 2, 2, {"six_research_phases"}, {}},
      {"seven phases",
       [](EngineOutput& o) { o.phases_completed.push_back(phase(Phase::Converge)); },
       CompletenessState::Partial, 2, 2, 2, {"six_research_phases"}, {}},
      {"evidence with only a context",
       [](EngineOutput& o) {
         // A context alone does not count as evidence; at least one of the lists needs an entry
         // that is not blank.
         o.evidence_base = EvidenceBase{};
         o.evidence_base->context = "Background.";
       },
       CompletenessState::Partial, 2, 2, 2, {}, {"evidence_base"}},
      {"evidence with a blank entry only",
       [](EngineOutput& o) { o.evidence_base->established_facts = {" \t", "\u00a0"}; },
       CompletenessState::Partial, 2, 2, 2, {}, {"evidence_base"}},
      {"evidence in the last list counts",
       [](EngineOutput& o) {
         // The facts are emptied and a different list is filled, so the row passes only if the
         // check looks beyond established_facts.
         o.evidence_base->established_facts.clear();
         o.evidence_base->terminology = {"ERCOT"};
       },
       CompletenessState::Complete, 2, 2, 2, {}, {}},
      {"profile named with spaces",
       [](EngineOutput& o) { o.sources.profiles[0].name = "   "; },
       CompletenessState::Partial, 2, 2, 2, {}, {"source_profiles"}},
      {"second profile named",
       [](EngineOutput& o) {
         // The first profile loses its name and a second one has it, so the row passes only if any
         // named profile satisfies the check and not just the first.
         SourceProfile named;
         named.name = "Utility filing";
         o.sources.profiles[0].name = "";
         o.sources.profiles.push_back(named);
       },
       CompletenessState::Complete, 2, 2, 2, {}, {}},
      {"blank artifact", [](EngineOutput& o) { o.artifact = "\u2003\n"; },
       CompletenessState::Partial, 2, 2, 2, {}, {"artifact"}},
      {"blank section body",
       [](EngineOutput& o) { o.phases_completed[4].sections[0].body = " \n"; },
       CompletenessState::Partial, 2, 1, 1, {}, {"section:1"}},
      {"negative numbers, repeated",
       [](EngineOutput& o) {
         // Four entries are planned. Each repeat after the first is reported, so three times -4
         // gives two duplicate entries. The one record for -4 is produced but unverified, section
         // 7 has no record, and one record against four entries breaks the count match: 4, 1, 0.
         o.plan->tracks[0].sections = {planned(-4), planned(-4), planned(-4), planned(7)};
         o.phases_completed[4].sections = {produced(-4, false)};
       },
       CompletenessState::Partial, 4, 1, 0, {"verification:-4", "section_count_matches_plan"},
       {"duplicate_planned_section:-4", "duplicate_planned_section:-4", "section:7"}},
      {"everything missing, in check order",
       [](EngineOutput& o) {
         // Swapping the first and last phases breaks the ladder order without changing how many
         // phases there are.
         std::swap(o.phases_completed[0], o.phases_completed[5]);
         o.evidence_base.reset();
         o.sources.profiles.clear();
         o.artifact.clear();
         // Three entries are planned and three records exist, so the count match holds although
         // the numbers differ. Sections 2 and 1 count as produced, the unplanned 5 does not, and
         // only section 1 is verified, which gives 3, 2, 1.
         o.plan->tracks[0].sections = {planned(2), planned(1), planned(2)};
         o.phases_completed[4].sections = {produced(2, false), produced(1, true),
                                           produced(5, true)};
       },
       CompletenessState::Partial, 3, 2, 1,
       {"six_research_phases", "verification:2"},
       {"evidence_base", "source_profiles", "artifact", "duplicate_planned_section:2"}},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each row keeps the edits independent, since several of them remove or
    // swap whole records.
    EngineOutput o = full_research_output();
    c.edit(o);
    const auto got = check_research_completeness(value_of(o));
    // The assertion must stop the test here, because the lines below dereference the optional.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->state, c.state) << c.name;
    EXPECT_EQ(got->planned_component_count, c.planned) << c.name;
    EXPECT_EQ(got->produced_component_count, c.produced) << c.name;
    EXPECT_EQ(got->pipeline_verified_component_count, c.verified) << c.name;
    // Vector equality also fixes the order of the entries, so moving a check inside the
    // implementation changes these results even when the same problems are found.
    EXPECT_EQ(got->missing_required_fields, c.missing) << c.name;
    EXPECT_EQ(got->empty_required_components, c.empty) << c.name;
  }
}

// ---------------------------------------------------------------- derivation

constexpr std::string_view kEngine = "vorn-core/model:openai:gpt-4.1";
// The second number counts nanoseconds: 123456000 is .123456 of a second, the fraction seen in
// kNowText. The two constants must be changed together.
const time::Timestamp kNow = time::Timestamp{1797324390, 123456000};
constexpr std::string_view kNowText = "2026-12-15T08:46:30.123456+00:00";

// A coding run on the requested provider with a stored key, verified, with nothing else.
ExecutionInfo clean_run() {
  // The key source is anything other than "none", and no retry, switch, substitution or fallback
  // is set. Rows that edit this value can therefore attribute each event or lowered integrity to
  // their own change.
  ExecutionInfo x;
  x.requested_provider = "openai";
  x.requested_model = "gpt-4.1";
  x.key_source = "mac-keychain";
  x.verified_model_driven = true;
  x.verification.method = "template_fingerprint";
  return x;
}

// Holds only the event fields that vary from row to row in the table. The fixed texts, reason
// codes and provider names have tests of their own below.
struct EventShape {
  std::string id;
  uint32_t attempt;
  FallbackImpact impact;
  bool retryable, recovered;
  // The defaulted comparison lets EXPECT_EQ compare whole vectors, so a missing, extra or
  // reordered event fails the row.
  bool operator==(const EventShape&) const = default;
};

std::vector<EventShape> shapes(const std::vector<OutcomeFallbackEvent>& events) {
  std::vector<EventShape> out;
  for (const auto& e : events) {
    out.push_back({e.event_id, e.attempt, e.impact, e.retryable, e.recovered});
  }
  return out;
}

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a failing event
// in readable form instead of as raw bytes.
void PrintTo(const EventShape& e, std::ostream* os) {
  *os << e.id << "#" << e.attempt << " " << to_text(e.impact) << (e.retryable ? " retryable" : "")
      << (e.recovered ? " recovered" : "");
}

TEST(OutcomeDerivation, EdgeCases) {
  using FI = FallbackImpact;
  // The event expected for the first provider switch, and also for a run flagged as substituted
  // that counts no switches at all.
  const EventShape route1{"m-1:fallback:route-1", 1, FI::ProviderSubstituted, false, true};
  // There is no planned count in the table because it is 1 in every row: an output outside the
  // research check counts as one component, whether or not it was delivered.
  struct Case {
    const char* name;
    ResultStatus status;
    bool with_output;
    std::function<void(ExecutionInfo&)> edit;
    ProviderRoute route;
    CompletenessState state;
    uint32_t produced, verified;
    std::vector<EventShape> events;
    ExecutionIntegrity integrity;
    LegacyProjection projection;
  };
  const Case cases[] = {
      {"error result", ResultStatus::Error, false, [](ExecutionInfo& x) { x = ExecutionInfo{}; },
       ProviderRoute::NotRequested, CompletenessState::Absent, 0, 0, {},
       ExecutionIntegrity::Failed, LegacyProjection::Error},
      {"clean coding run", ResultStatus::Ok, true, [](ExecutionInfo&) {},
       ProviderRoute::Requested, CompletenessState::Complete, 1, 1, {},
       ExecutionIntegrity::Clean, LegacyProjection::ModelOk},
      {"not verified", ResultStatus::Ok, true,
       [](ExecutionInfo& x) { x.verified_model_driven = false; }, ProviderRoute::Requested,
       CompletenessState::Complete, 1, 0, {}, ExecutionIntegrity::TemplateOnly,
       LegacyProjection::Floor},
      {"status partial", ResultStatus::Partial, true, [](ExecutionInfo&) {},
       ProviderRoute::Requested, CompletenessState::Complete, 1, 1, {},
       ExecutionIntegrity::Clean, LegacyProjection::ModelOk},
      {"error status with an output", ResultStatus::Error, true, [](ExecutionInfo&) {},
       ProviderRoute::Requested, CompletenessState::Absent, 1, 1, {},
       ExecutionIntegrity::Failed, LegacyProjection::Error},
      {"ok without an output", ResultStatus::Ok, false, [](ExecutionInfo&) {},
       ProviderRoute::Requested, CompletenessState::Absent, 0, 0, {},
       ExecutionIntegrity::Failed, LegacyProjection::Error},
      {"substituted, no switches", ResultStatus::Ok, true,
       [](ExecutionInfo& x) { x.substituted = true; }, ProviderRoute::Substituted,
       CompletenessState::Complete, 1, 1, {route1}, ExecutionIntegrity::Partial,
       LegacyProjection::Degraded},
      {"substituted, not verified", ResultStatus::Ok, true,
       [](ExecutionInfo& x) {
         // Both conditions hold, and the lack of verification decides: integrity is TemplateOnly
         // and the projection Floor, not Partial and Degraded. The route event is still recorded.
         x.substituted = true;
         x.verified_model_driven = false;
       },
       ProviderRoute::Substituted, CompletenessState::Complete, 1, 0, {route1},
       ExecutionIntegrity::TemplateOnly, LegacyProjection::Floor},
      {"three switches", ResultStatus::Ok, true,
       [](ExecutionInfo& x) { x.provider_switch_count = 3; }, ProviderRoute::Requested,
       CompletenessState::Complete, 1, 1,
       {route1,
        {"m-1:fallback:route-2", 2, FI::ProviderSubstituted, false, true},
        {"m-1:fallback:route-3", 3, FI::ProviderSubstituted, false, true}},
       ExecutionIntegrity::Partial, LegacyProjection::Degraded},
      {"two retries recovered", ResultStatus::Ok, true,
       [](ExecutionInfo& x) { x.retry_count = 2; }, ProviderRoute::Requested,
       CompletenessState::Complete, 1, 1,
       {{"m-1:fallback:retry", 3, FI::RetryRecovered, true, true}},
       ExecutionIntegrity::Recovered, LegacyProjection::Degraded},
      {"retries with a fallback", ResultStatus::Ok, true,
       [](ExecutionInfo& x) {
         // A counted fallback means the retries did not save the run. No retry event appears, the
         // listed fallback is marked unverified and unrecovered, and integrity is Partial instead
         // of Recovered.
         x.retry_count = 2;
         x.fallback_count = 1;
         x.fallbacks = {{"produce", "compose", "transport"}};
       },
       ProviderRoute::Requested, CompletenessState::Complete, 1, 1,
       {{"m-1:fallback:1", 1, FI::OutputUnverified, false, false}},
       ExecutionIntegrity::Partial, LegacyProjection::Degraded},
      {"listed fallbacks under a recovered retry", ResultStatus::Ok, true,
       [](ExecutionInfo& x) {
         // Fallbacks are listed but fallback_count stays at zero, so the retry is taken as
         // successful and each listed entry becomes a recovered event. The closing retry event has
         // attempt 2, one more than the single retry.
         x.retry_count = 1;
         x.fallbacks = {{"frame", "hypotheses", "empty"}, {"verify", "compose", "parse"}};
       },
       ProviderRoute::Requested, CompletenessState::Complete, 1, 1,
       {{"m-1:fallback:1", 1, FI::RetryRecovered, true, true},
        {"m-1:fallback:2", 2, FI::RetryRecovered, true, true},
        {"m-1:fallback:retry", 2, FI::RetryRecovered, true, true}},
       ExecutionIntegrity::Recovered, LegacyProjection::Degraded},
      {"substituted with a fallback and a switch", ResultStatus::Ok, true,
       [](ExecutionInfo& x) {
         // The flag and the single switch describe one change of provider, so one route event is
         // expected and not two. The four retries leave no event because a fallback was counted,
         // and that fallback stays unrecovered with the substitution as its impact.
         x.substituted = true;
         x.provider_switch_count = 1;
         x.retry_count = 4;
         x.fallback_count = 1;
         x.fallbacks = {{"produce", "compose", "call_budget"}};
       },
       ProviderRoute::Substituted, CompletenessState::Complete, 1, 1,
       {{"m-1:fallback:1", 1, FI::ProviderSubstituted, false, false}, route1},
       ExecutionIntegrity::Partial, LegacyProjection::Degraded},
      {"retry without an output", ResultStatus::Ok, false,
       [](ExecutionInfo& x) { x.retry_count = 2; }, ProviderRoute::Requested,
       CompletenessState::Absent, 0, 0, {}, ExecutionIntegrity::Failed, LegacyProjection::Error},
      {"no requested provider", ResultStatus::Ok, true,
       [](ExecutionInfo& x) { x.requested_provider.reset(); }, ProviderRoute::NotRequested,
       CompletenessState::Complete, 1, 1, {}, ExecutionIntegrity::Clean,
       LegacyProjection::ModelOk},
      {"no key", ResultStatus::Ok, true, [](ExecutionInfo& x) { x.key_source = "none"; },
       ProviderRoute::Unavailable, CompletenessState::Complete, 1, 1, {},
       ExecutionIntegrity::Clean, LegacyProjection::ModelOk},
      {"substituted, no key, clean in every other way", ResultStatus::Ok, true,
       [](ExecutionInfo& x) {
         // Alone, a missing key gives Unavailable and a missing requested provider gives
         // NotRequested. Set together with the substitution they lose to it, so the order in which
         // the route is decided matters.
         x.key_source = "none";
         x.requested_provider.reset();
         x.substituted = true;
       },
       ProviderRoute::Substituted, CompletenessState::Complete, 1, 1, {route1},
       ExecutionIntegrity::Partial, LegacyProjection::Degraded},
  };
  // The manual clock stands still until it is advanced, so every row is derived at the same
  // instant.
  time::ManualClock clock(kNow);
  const json::Value output = coding_output();
  for (const Case& c : cases) {
    ExecutionInfo x = clean_run();
    c.edit(x);
    // A null pointer stands for a run that delivered no output, which is a different thing from an
    // output holding a JSON null.
    const VornOutcomeV2 r =
        build_outcome_v2(clock, "m-1", kEngine, c.status, c.with_output ? &output : nullptr, x);
    EXPECT_EQ(r.provider_route, c.route) << c.name;
    const ArtifactCompleteness& a = r.artifact_completeness;
    EXPECT_EQ(a.state, c.state) << c.name;
    EXPECT_EQ(a.planned_component_count, 1u) << c.name;
    EXPECT_EQ(a.produced_component_count, c.produced) << c.name;
    EXPECT_EQ(a.pipeline_verified_component_count, c.verified) << c.name;
    // The missing field depends on whether an output was passed and not on the status. An error
    // status with an output is Absent, yet it lists nothing as missing and still counts one
    // produced component.
    EXPECT_EQ(a.missing_required_fields, c.with_output ? Strings{} : Strings{"artifact"})
        << c.name;
    EXPECT_TRUE(a.empty_required_components.empty()) << c.name;
    EXPECT_EQ(shapes(r.fallback_events), c.events) << c.name;
    EXPECT_EQ(r.execution_integrity, c.integrity) << c.name;
    EXPECT_EQ(r.legacy_projection, c.projection) << c.name;
    // The row is indexed right below, so a wrong size has to end the test here.
    ASSERT_EQ(r.verification_rows.size(), 1u) << c.name;
    // The row reports the verification flag alone. In the case of an error status with an output
    // it is Passed although the execution integrity is Failed.
    EXPECT_EQ(r.verification_rows[0].state, x.verified_model_driven
                                                ? VerificationState::Passed
                                                : VerificationState::Inconclusive)
        << c.name;
    EXPECT_EQ(r.model_content_contributed, x.verified_model_driven) << c.name;
  }
}

TEST(OutcomeDerivation, PartialStatusDerivesWhatOkDoes) {
  time::ManualClock clock(kNow);
  const json::Value output = coding_output();
  for (bool verified : {true, false}) {
    ExecutionInfo x = clean_run();
    x.verified_model_driven = verified;
    // The retry gives the compared outcomes something beyond the clean default, so the two
    // statuses must also agree on how a retry is reported.
    x.retry_count = 1;
    // Whole records are compared, including their time fields; that works only because the clock
    // is not advanced between the two calls.
    EXPECT_EQ(build_outcome_v2(clock, "m-1", kEngine, ResultStatus::Partial, &output, x),
              build_outcome_v2(clock, "m-1", kEngine, ResultStatus::Ok, &output, x));
  }
}

TEST(OutcomeDerivation, EventTextsAndReasonCodes) {
  // Known reasons map to fixed codes by exact match. A different case, a trailing space, an empty
  // string or a reason outside the list ends as "runtime_other", while the event's kind keeps the
  // text as it was given.
  const std::pair<const char*, const char*> codes[] = {
      {"transport", "transient_transport"}, {"parse", "structured_parse"},
      {"empty", "empty_output"},            {"truncated", "output_truncated"},
      {"latency_budget", "latency_budget"}, {"call_budget", "call_budget"},
      {"token_budget", "token_budget"},     {"rate_limit", "runtime_other"},
      {"Transport", "runtime_other"},       {"", "runtime_other"},
      {"transport ", "runtime_other"},
  };
  ExecutionInfo x = clean_run();
  x.fallback_count = static_cast<uint32_t>(std::size(codes));
  for (const auto& [reason, code] : codes) x.fallbacks.push_back({"produce", "compose", reason});
  // The switch adds one route event after the listed fallbacks, which accounts for the extra one
  // in the expected size and for reading it with back().
  x.provider_switch_count = 1;
  time::ManualClock clock(kNow);
  const json::Value output = coding_output();
  const VornOutcomeV2 r = build_outcome_v2(clock, "m-1", kEngine, ResultStatus::Ok, &output, x);
  ASSERT_EQ(r.fallback_events.size(), std::size(codes) + 1);
  for (size_t i = 0; i < std::size(codes); ++i) {
    const OutcomeFallbackEvent& e = r.fallback_events[i];
    EXPECT_EQ(e.kind, codes[i].first);
    EXPECT_EQ(e.reason_code, codes[i].second) << codes[i].first;
    EXPECT_EQ(e.phase, "produce");
    EXPECT_EQ(e.step, "compose");
    EXPECT_EQ(e.provider, "openai");
    EXPECT_EQ(e.model, "gpt-4.1");
    // The detail is a fixed sentence whatever the reason was, so raw provider text does not reach
    // the outcome through this field.
    EXPECT_EQ(e.redacted_detail, "runner fallback disclosed; raw provider detail withheld");
  }
  const OutcomeFallbackEvent& route = r.fallback_events.back();
  // The whole event is compared, so adding a field to the struct or moving one requires a change
  // here. Provider and model are those of the request, since clean_run has no resolved model.
  EXPECT_EQ(route, (OutcomeFallbackEvent{"m-1:fallback:route-1", "routing", "provider", "openai",
                                         "gpt-4.1", 1, "provider_unavailable",
                                         FallbackImpact::ProviderSubstituted, false, true,
                                         "predeclared_failover", "predeclared substitute used"}));

  ExecutionInfo retry = clean_run();
  // With one retry and a listed but uncounted fallback, two events are expected: the fallback
  // rewritten as recovered, then the retry itself.
  retry.retry_count = 1;
  retry.fallbacks = {{"frame", "hypotheses", "empty"}};
  const VornOutcomeV2 rr =
      build_outcome_v2(clock, "m-1", kEngine, ResultStatus::Ok, &output, retry);
  ASSERT_EQ(rr.fallback_events.size(), 2u);
  EXPECT_EQ(rr.fallback_events[0].redacted_detail,
            "bounded same-provider retry recovered; raw provider detail withheld");
  // Attempt 2 is the one retry plus the first try.
  EXPECT_EQ(rr.fallback_events[1],
            (OutcomeFallbackEvent{"m-1:fallback:retry", "completion", "request", "openai",
                                  "gpt-4.1", 2, "same_provider_retry",
                                  FallbackImpact::RetryRecovered, true, true, "bounded_retry",
                                  "bounded same-provider retry recovered"}));

  // The attempt of the retry event stops at the largest count.
  retry.fallbacks.clear();
  // The attempt is normally the retry count plus one, which for the largest 32-bit count would
  // wrap around to 0. The expected value is the maximum itself.
  retry.retry_count = std::numeric_limits<uint32_t>::max();
  const VornOutcomeV2 top =
      build_outcome_v2(clock, "m-1", kEngine, ResultStatus::Ok, &output, retry);
  ASSERT_EQ(top.fallback_events.size(), 1u);
  EXPECT_EQ(top.fallback_events[0].attempt, std::numeric_limits<uint32_t>::max());
}

TEST(OutcomeDerivation, EventsNameTheProviderAndModelTheyKnow) {
  struct Case {
    // The resolved model id wins over the requested one whenever it is present, even as an empty
    // string. Only when both are absent does the model read "unknown"; an absent provider reads
    // the same.
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> resolved;
    std::string want_provider, want_model;
  };
  const Case cases[] = {
      {"openai", "gpt-4.1", "gpt-4.1-2025-04-14", "openai", "gpt-4.1-2025-04-14"},
      {"openai", "gpt-4.1", std::nullopt, "openai", "gpt-4.1"},
      {"openai", std::nullopt, std::nullopt, "openai", "unknown"},
      {"openai", "gpt-4.1", std::string(), "openai", ""},
      {std::nullopt, std::nullopt, std::nullopt, "unknown", "unknown"},
  };
  time::ManualClock clock(kNow);
  const json::Value output = coding_output();
  for (const Case& c : cases) {
    ExecutionInfo x = clean_run();
    x.requested_provider = c.provider;
    x.requested_model = c.model;
    // The resolution is created only for rows that have an id, so the other rows test an absent
    // resolution and not one with an empty id.
    if (c.resolved) {
      x.model_resolution = ModelResolution{};
      x.model_resolution->resolved_id = *c.resolved;
    }
    // One fallback together with one switch yields both a listed event and a route event, so the
    // naming rule is checked on each of the two kinds.
    x.fallbacks = {{"frame", "hypotheses", "empty"}};
    x.fallback_count = 1;
    x.provider_switch_count = 1;
    x.retry_count = 0;
    const VornOutcomeV2 r = build_outcome_v2(clock, "m-1", kEngine, ResultStatus::Ok, &output, x);
    ASSERT_EQ(r.fallback_events.size(), 2u);
    for (const auto& e : r.fallback_events) {
      EXPECT_EQ(e.provider, c.want_provider);
      EXPECT_EQ(e.model, c.want_model);
    }
  }
}

TEST(OutcomeDerivation, FixedPartsAndOneTimeForEveryField) {
  time::ManualClock clock(kNow);
  const json::Value output = coding_output();
  const VornOutcomeV2 r =
      build_outcome_v2(clock, "m-1", kEngine, ResultStatus::Ok, &output, clean_run());
  EXPECT_EQ(r.schema_id, "vorn.outcome/2");
  EXPECT_EQ(r.contract_manifest_sha256, contract_manifest_sha256());
  // A SHA-256 digest written in hexadecimal has 64 characters; the manifest digest is stored here
  // without a prefix.
  EXPECT_EQ(r.contract_manifest_sha256.size(), 64u);
  const VerificationRow& row = r.verification_rows.at(0);
  EXPECT_EQ(row.authority, VerificationAuthority::PipelineSelfCheck);
  EXPECT_EQ(row.command_or_tool, "template_fingerprint");
  // The same instant is expected in the verification row, the release decision and the provenance,
  // so a reader can take them as one moment.
  EXPECT_EQ(row.timestamp, kNowText);
  EXPECT_EQ(row.evidence_locator, "mission:m-1/execution");
  EXPECT_EQ(r.review_decision,
            (ReviewDecision{ReviewState::NotRequested, "vorn-runner", {"mission:m-1/execution"},
                            {"substantive review not requested by the runner"}}));
  // Release is blocked even though this run is clean and verified, because the derivation itself
  // does not evaluate the release policy. Code that reads the outcome must not take a clean run as
  // a released one.
  EXPECT_EQ(r.release_decision,
            (ReleaseDecision{ReleaseState::Block, "vorn.engine_release", "2.0.0",
                             std::string(kNowText), "unavailable", "unavailable", {}, {},
                             {"independent policy evaluator has not run"}}));
  EXPECT_EQ(r.provenance.subject_commit, "unavailable");
  EXPECT_EQ(r.provenance.subject_tree_digest, "unavailable");
  // The schema digest is the manifest digest from above with the algorithm's name in front, so the
  // two fields must stay in step.
  EXPECT_EQ(r.provenance.schema_digest, "sha256:" + std::string(contract_manifest_sha256()));
  EXPECT_EQ(r.provenance.created_at, kNowText);
}

TEST(OutcomeDerivation, DigestsMatchB3sum) {
  // An output value with its keys out of order: the digest is over the sorted compact text.
  auto parsed = json::parse(R"({"b": 1, "a": [1, {"d": "\u00e9\n", "c": null}], "A": true})");
  ASSERT_TRUE(parsed.ok());
  // Keys are sorted by byte value at every depth, so "A" comes before "a" and "c" before "d". The
  // accented letter is written as its two UTF-8 bytes, not as an escape, while the newline stays
  // escaped. Any change in these writing rules changes the digest.
  const std::string sorted_compact = "{\"A\":true,\"a\":[1,{\"c\":null,\"d\":\"\xC3\xA9\\n\"}],\"b\":1}";
  time::ManualClock clock(kNow);
  const std::string engine = "vorn-core/model:openai:gpt-4.1";
  const VornOutcomeV2 r =
      build_outcome_v2(clock, "m-1", engine, ResultStatus::Ok, &*parsed, clean_run());
  const VerificationRow& row = r.verification_rows.at(0);
  // The input digest covers the mission id, a colon and the engine name. The external tool hashes
  // the same bytes, so the expected value does not come from the code under test.
  EXPECT_EQ(row.input_digest, "blake3:" + b3sum_no_names("m-1:" + engine));
  EXPECT_EQ(row.result_digest, "blake3:" + b3sum_no_names(sorted_compact));
  EXPECT_EQ(r.provenance.binary_digest, "blake3:" + b3sum_no_names(engine));
  // Seven characters for "blake3:" and 64 for the digest in hexadecimal.
  EXPECT_EQ(row.input_digest.size(), 7u + 64u);

  const VornOutcomeV2 none =
      build_outcome_v2(clock, "m-1", engine, ResultStatus::Error, nullptr, ExecutionInfo{});
  // A run without an output still gets a result digest, taken over the four characters of the JSON
  // text null.
  EXPECT_EQ(none.verification_rows.at(0).result_digest, "blake3:" + b3sum_no_names("null"));
  // The input digest is the same as in the first run although status, output and execution info
  // all differ, so it depends only on the mission and the engine.
  EXPECT_EQ(none.verification_rows.at(0).input_digest, row.input_digest);
}

TEST(OutcomeDerivation, TwoDerivationsDifferOnlyInTheirTimeFields) {
  time::ManualClock clock(kNow);
  const json::Value output = coding_output();
  ExecutionInfo x = clean_run();
  // A retry and two switches make the derivation produce events, so the final comparison also
  // covers that they hold nothing that depends on the time.
  x.retry_count = 1;
  x.provider_switch_count = 2;
  const VornOutcomeV2 first = build_outcome_v2(clock, "m-1", kEngine, ResultStatus::Ok, &output, x);
  // Adding 1.5 seconds to 30.123456 gives 31.623456, so the step crosses a whole second and also
  // changes the fraction.
  clock.advance(std::chrono::milliseconds(1500));
  VornOutcomeV2 second = build_outcome_v2(clock, "m-1", kEngine, ResultStatus::Ok, &output, x);
  EXPECT_EQ(second.provenance.created_at, "2026-12-15T08:46:31.623456+00:00");
  EXPECT_EQ(second.release_decision.evaluated_at, second.provenance.created_at);
  EXPECT_EQ(second.verification_rows.at(0).timestamp, second.provenance.created_at);
  EXPECT_NE(second, first);
  // Copying back these three time fields must make the outcomes equal. A new field that holds the
  // time would break the last comparison and has to be added here.
  second.provenance.created_at = first.provenance.created_at;
  second.release_decision.evaluated_at = first.release_decision.evaluated_at;
  second.verification_rows.at(0).timestamp = first.verification_rows.at(0).timestamp;
  EXPECT_EQ(second, first);
}

TEST(OutcomeDerivation, FullResearchRunsUseTheirCompletenessRecord) {
  time::ManualClock clock(kNow);
  // Edits go to the JSON value, since two of the rows need shapes that EngineOutput cannot hold.
  struct Case {
    const char* name;
    std::function<void(json::Object&)> edit;
    CompletenessState state;
    ExecutionIntegrity integrity;
    LegacyProjection projection;
  };
  const Case cases[] = {
      {"complete", [](json::Object&) {}, CompletenessState::Complete, ExecutionIntegrity::Clean,
       LegacyProjection::ModelOk},
      {"one section unverified",
       [](json::Object& o) {
         // Index 4 is the Verify record and index 1 its section 2. The accessors are followed by
         // reference, so the change lands in the value that is passed to the derivation.
         json::Value& phases = *o.find("phases_completed");
         phases.as_array()[4].as_object().find("sections")->as_array()[1].as_object().set(
             "verified", false);
       },
       CompletenessState::Partial, ExecutionIntegrity::Partial, LegacyProjection::Degraded},
      {"claims depth 6 but does not read", [](json::Object& o) { o.set("artifact", 42); },
       CompletenessState::Invalid, ExecutionIntegrity::Failed, LegacyProjection::Error},
      {"claims depth 6 with phases of the wrong shape",
       [](json::Object& o) { o.set("phases_completed", json::Array{json::Value("framing")}); },
       CompletenessState::Invalid, ExecutionIntegrity::Failed, LegacyProjection::Error},
  };
  for (const Case& c : cases) {
    json::Value v = value_of(full_research_output());
    c.edit(v.as_object());
    const VornOutcomeV2 r =
        build_outcome_v2(clock, "m-1", kEngine, ResultStatus::Ok, &v, clean_run());
    // The optional can be dereferenced without a test because no edit touches schema, depth or
    // binding, so the check applies to every row. The derivation must take over its record whole,
    // not just its state.
    EXPECT_EQ(r.artifact_completeness, *check_research_completeness(v)) << c.name;
    EXPECT_EQ(r.artifact_completeness.state, c.state) << c.name;
    EXPECT_EQ(r.execution_integrity, c.integrity) << c.name;
    EXPECT_EQ(r.legacy_projection, c.projection) << c.name;
  }
  // With status error the run counts as ABSENT (so FAILED), while the check's record is kept
  // as the check returned it.
  const json::Value v = value_of(full_research_output());
  // The unedited output is complete, so this outcome holds a Complete record beside a Failed
  // integrity. Code that wants to know whether the run succeeded has to read the integrity and not
  // the completeness state.
  const VornOutcomeV2 err =
      build_outcome_v2(clock, "m-1", kEngine, ResultStatus::Error, &v, clean_run());
  EXPECT_EQ(err.execution_integrity, ExecutionIntegrity::Failed);
  EXPECT_EQ(err.legacy_projection, LegacyProjection::Error);
  EXPECT_EQ(err.artifact_completeness, *check_research_completeness(v));
}

// ---------------------------------------------------------------- the engine's result builders

class EngineResultBuilders : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts with its own clock at kNow.
  std::shared_ptr<time::ManualClock> clock_ = std::make_shared<time::ManualClock>(kNow);
};

TEST_F(EngineResultBuilders, ResultEnvelopesCarryTheirDerivedOutcome) {
  const json::Value output = coding_output();
  struct Case {
    std::function<void(ExecutionInfo&)> edit;
    AgentVerdict verdict;
  };
  // The verdict follows the derived projection: a clean run is ModelOk, an unverified one Floor
  // and a recovered retry Degraded.
  const Case cases[] = {
      {[](ExecutionInfo&) {}, AgentVerdict::ModelOk},
      {[](ExecutionInfo& x) { x.verified_model_driven = false; }, AgentVerdict::Floor},
      {[](ExecutionInfo& x) { x.retry_count = 1; }, AgentVerdict::Degraded},
  };
  for (const Case& c : cases) {
    ExecutionInfo x = clean_run();
    c.edit(x);
    const ResultEnvelope e = build_result_envelope(*clock_, "m-1", kEngine, output, x);
    ASSERT_TRUE(e.outcome_v2.has_value());
    // The clock has not moved since the envelope was built, so a second derivation gives the same
    // time fields and can serve as the expected value.
    const VornOutcomeV2 want =
        build_outcome_v2(*clock_, "m-1", kEngine, ResultStatus::Ok, &output, x);
    // The envelope holds the outcome as a JSON value, so the expected struct is converted before
    // comparing, with its keys in declared order.
    EXPECT_EQ(*e.outcome_v2, outcome_v2_to_value(want, json::record::KeyOrder::Declared));
    EXPECT_EQ(e.agent_verdict, c.verdict);
    // The envelope's text reads back to the same outcome through the strict reader.
    auto back = parse_result_envelope(result_envelope_compact(e));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->outcome_v2, e.outcome_v2);
  }

  // The execution info is that of a clean, verified run on purpose: the Error verdict and the
  // Failed integrity must come from the error itself and not from a flaw in the run.
  const ResultEnvelope failed =
      error_result_envelope(*clock_, "m-1", kEngine, "provider refused", clean_run());
  ASSERT_TRUE(failed.outcome_v2.has_value());
  // The stored value is read back into the struct, which also shows that an outcome without any
  // output is accepted by the reader.
  auto outcome = outcome_v2_from_value(*failed.outcome_v2);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->artifact_completeness.state, CompletenessState::Absent);
  EXPECT_EQ(outcome->execution_integrity, ExecutionIntegrity::Failed);
  EXPECT_EQ(outcome->verification_rows.at(0).result_digest, "blake3:" + b3sum_no_names("null"));
  EXPECT_EQ(outcome->provenance.created_at, kNowText);
  EXPECT_EQ(failed.agent_verdict, AgentVerdict::Error);

  // Without execution info there is nothing to derive from, so the envelope carries no outcome and
  // its verdict falls to Floor.
  const ResultEnvelope bare = build_result_envelope(*clock_, "m-1", kEngine, output, std::nullopt);
  EXPECT_FALSE(bare.outcome_v2.has_value());
  EXPECT_EQ(bare.agent_verdict, AgentVerdict::Floor);
}

TEST_F(EngineResultBuilders, ANotRunResultCarriesTheOutcomeOfItsRefusal) {
  // A mission id different from the other tests makes it visible that the refusal takes the id
  // from the mission it is given.
  MissionEnvelope mission;
  mission.schema = "vorn.mission/1";
  mission.mission_id = "m-9";
  mission.spec.topic = "t";
  const ResultEnvelope refused =
      not_run_result(*clock_, mission, "kibo-mcp/unauthorized", "refused", "none");
  EXPECT_EQ(refused.agent_verdict, AgentVerdict::Error);
  // The runner's execution info must equal what the helper returns for the same mission and key
  // source, because the expected outcome below is derived from that same helper.
  EXPECT_EQ(refused.runner.execution, not_run_execution(mission, "none"));
  // A refusal is derived like any other error: status Error and a null output. The engine name is
  // the one passed to the refusal, so it enters the digests in the same way.
  const VornOutcomeV2 want = build_outcome_v2(*clock_, "m-9", "kibo-mcp/unauthorized",
                                              ResultStatus::Error, nullptr,
                                              not_run_execution(mission, "none"));
  ASSERT_TRUE(refused.outcome_v2.has_value());
  EXPECT_EQ(*refused.outcome_v2, outcome_v2_to_value(want, json::record::KeyOrder::Declared));
}

}  // namespace
}  // namespace kibo::core

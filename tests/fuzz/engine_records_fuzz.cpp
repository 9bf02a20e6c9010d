// Feeds arbitrary bytes to the engine's record readers: the first byte picks the reader, the
// rest is the text. A model's answer goes through its parser, a stored record through its
// reader from the text and from the parsed value. Every refusal must be a value; both inputs
// must agree (the text's error adding only the position); whatever reads must read back equal
// through both writers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/engine/change_set.h"
#include "core/engine/evidence.h"
#include "core/engine/outcome_record.h"
#include "core/engine/plan.h"
#include "core/engine/process_output.h"
#include "core/engine/sources.h"

namespace {

using namespace kibo;
using namespace kibo::core;

void check(bool ok) {
  if (!ok) std::abort();
}

// The record read back from both writers must equal `r`.
template <typename T, typename Read, typename ToValue, typename Serialize>
void round_trip(const T& r, Read read, ToValue to_value, Serialize serialize) {
  auto from_value = read(json::record::JsonInput(to_value(r)));
  check(from_value.ok() && *from_value == r);
  std::string text;
  serialize(text, r);
  auto from_text = read(json::record::JsonInput(text));
  check(from_text.ok() && *from_text == r);
}

// A stored record from the text and from its parsed value.
template <typename Read, typename ToValue, typename Serialize>
void stored(std::string_view text, Read read, ToValue to_value, Serialize serialize) {
  auto from_text = read(json::record::JsonInput(text));
  // A document with a repeated key has no value form to compare with.
  auto value = json::parse(text);
  if (value.ok()) {
    auto from_value = read(json::record::JsonInput(*value));
    check(from_text.ok() == from_value.ok());
    if (from_text.ok()) {
      check(*from_text == *from_value);
    } else {
      check(from_text.error().starts_with(from_value.error() + " at line "));
    }
  }
  if (from_text.ok()) round_trip(*from_text, read, to_value, serialize);
}

// A model's answer through its parser; an accepted record reads back through the writers.
template <typename Parse, typename Read, typename ToValue, typename Serialize>
void answer(std::string_view text, Parse parse, Read read, ToValue to_value,
            Serialize serialize) {
  auto parsed = parse(text);
  if (parsed.ok()) {
    round_trip(*parsed, read, to_value, serialize);
  } else {
    check(!parsed.error().label.empty());
  }
}

void plan(std::string_view text) {
  auto to_value = [](const Plan& p) { return plan_to_value(p); };
  answer(text, parse_plan, plan_from_value, to_value, plan_serialize);
  stored(text, plan_from_value, to_value, plan_serialize);
}

void evidence(std::string_view text) {
  auto to_value = [](const EvidenceBase& e) { return evidence_base_to_value(e); };
  answer(text, parse_evidence_base, evidence_base_from_value, to_value,
         evidence_base_serialize);
  stored(text, evidence_base_from_value, to_value, evidence_base_serialize);
}

void sources(std::string_view text) {
  auto profiles_value = [](const std::vector<SourceProfile>& p) {
    return source_profile_to_value(p);
  };
  auto profiles_text = [](std::string& out, const std::vector<SourceProfile>& p) {
    source_profile_serialize(out, p);
  };
  answer(text, parse_source_envelope, source_profiles_from_value, profiles_value, profiles_text);
  auto bundle_value = [](const SourceBundle& b) { return source_bundle_to_value(b); };
  stored(text, source_bundle_from_value, bundle_value, source_bundle_serialize);
}

void change_set(std::string_view text) {
  auto to_value = [](const ChangeSet& c) { return change_set_to_value(c); };
  answer(text, parse_change_set, change_set_from_value, to_value, change_set_serialize);
  stored(text, change_set_from_value, to_value, change_set_serialize);
}

void engine_output(std::string_view text) {
  auto to_value = [](const EngineOutput& o) { return engine_output_to_value(o); };
  stored(text, engine_output_from_value, to_value, engine_output_serialize);
}

void phase_record(std::string_view text) {
  auto to_value = [](const PhaseRecord& r) { return phase_record_to_value(r); };
  stored(text, phase_record_from_value, to_value, phase_record_serialize);
}

void outcome(std::string_view text) {
  auto to_value = [](const VornOutcomeV2& o) { return outcome_v2_to_value(o); };
  stored(text, outcome_v2_from_value, to_value, outcome_v2_serialize);
}

// The readers by their first byte; any other byte picks one by its value. New readers are
// added at the end so that the seeds keep their meaning.
struct Reader {
  char key;
  void (*run)(std::string_view);
};
constexpr Reader kReaders[] = {
    {'p', plan},
    {'e', evidence},
    {'s', sources},
    {'c', change_set},
    {'o', engine_output},
    {'r', phase_record},
    {'v', outcome},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char key = static_cast<char>(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Reader* pick = &kReaders[data[0] % std::size(kReaders)];
  for (const Reader& r : kReaders) {
    if (r.key == key) pick = &r;
  }
  pick->run(text);
  return 0;
}

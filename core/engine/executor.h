// The engine executor: one mission through the phase ladder of its binding and depth, one
// phase record per step, into one engine output record. It keeps no state between runs,
// reads no clock and writes no file; what it saves goes through the caller's checkpoint hook.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/engine/binding.h"
#include "core/engine/process_output.h"
#include "core/mission/mission.h"
#include "core/reasoning/reasoning.h"

namespace kibo::core {

// The process settings of one run.
struct EngineInput {
  std::string attack_profile;  // empty means "balanced"
  bool auto_revision = false;  // the control autoRevision of the edit-slot conditions
  std::optional<SeedFromSpec> seed_from;
  ProcessBinding binding = ProcessBinding::Research;
  uint8_t depth = 0;
};

// The phases an earlier attempt completed, in ladder order, and the wire name of the step to
// go on with.
struct ResumePrefix {
  std::vector<PhaseRecord> phases;
  std::string resume_phase;
};

// Why a run ended without an engine output.
struct EngineError {
  enum class Kind : uint8_t { InvalidProcessDepth, Cancelled, InvalidResume, Composition };
  Kind kind = Kind::Cancelled;
  uint8_t depth = 0;   // InvalidProcessDepth
  std::string detail;  // InvalidResume, Composition

  // "invalid process depth: 7", "process cancelled", "invalid resume: ...",
  // "composition error: ...".
  std::string to_string() const;
  bool operator==(const EngineError&) const = default;
};

// Receives each finished phase record before it joins the run (the durable run's
// save_phase_checkpoint); empty when there is none.
using CheckpointHook = std::function<void(const PhaseRecord&)>;
// Told each phase as it starts (a progress display); empty when nobody watches.
using PhaseStartHook = std::function<void(Phase)>;

// Runs the mission's ladder over the host. The cancel flag is read before each step and each
// section; the caller's mission is not changed.
Result<EngineOutput, EngineError> execute_process(const EngineInput& input,
                                                  const MissionInput& mission, ModelHost& host,
                                                  const CheckpointHook& checkpoint,
                                                  const std::atomic<bool>& cancel,
                                                  const std::optional<ResumePrefix>& resume,
                                                  const PhaseStartHook& phase_started = {});

// "<label> <n> section(s): §1 Causes; §2 Timeline".
std::string summarize_sections(std::string_view label, const std::vector<SectionRecord>& sections);
// The text unchanged when it is non-blank after trimming, else the fallback.
std::string text_or(std::string_view text, std::string_view fallback);
// The texts joined by ", ", or "(none)" for none.
std::string join_or_none(const std::vector<std::string>& texts);
// The artifact text of a change set: its summary line, the list of files with their intents,
// then every diff.
std::string change_set_text(const ChangeSet& change_set);

}  // namespace kibo::core

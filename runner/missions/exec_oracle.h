// The gate command policy: the last screen between a detected gate command and the operating
// system. A command passes only when it stands in the runner's own table of detected commands
// and uses no shell syntax, inline interpreter code, environment dumps, forced recursive
// deletes, force pushes, sensitive system paths, privilege raising or world-writable modes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/case_map.h"
#include "core/mission/mission_result.h"

namespace kibo::runner {

// One detected gate command: program and arguments, an optional working folder relative to
// the repository root, and its kind (build or test).
struct GateCommand {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  core::GateKind kind = core::GateKind::Build;
  bool operator==(const GateCommand&) const = default;
};

// The gates' case rule: Unicode's simple mappings character by character, U+0130 lowering to
// its two-character form; invalid bytes kept as they are.
inline std::string lower_case_unicode(std::string_view text) { return case_map::simple_lower(text); }
// The upper-case form by the same tables ("ß" to "SS"; "ı" and "ſ" to "I" and "S").
inline std::string upper_case_unicode(std::string_view text) { return case_map::simple_upper(text); }

// None when the command may run; otherwise the refused receipt {kind, not passed,
// "GATE-FAILED", "GATE-BLOCKED: " + reason, no argv, no exit code}. The rules are applied in
// their fixed order and the first match refuses.
std::optional<core::GateReceipt> gate_command_policy(const std::vector<std::string>& argv,
                                                     core::GateKind kind,
                                                     const std::vector<GateCommand>& sanctioned);

}  // namespace kibo::runner

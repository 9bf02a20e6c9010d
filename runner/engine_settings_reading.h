// The logic solver's and the decision tools' settings read from the environment at start-up;
// a refused value is a warning and its default.
#pragma once

#include <string>
#include <vector>

#include "base/environment.h"
#include "core/settings/engine_settings.h"

namespace kibo::runner {

struct LogicSolverReading {
  core::LogicSolverSettingsValues values;
  std::vector<std::string> warnings;  // in reading order
};
LogicSolverReading read_logic_solver_settings(const EnvironmentLookup& env);

// One decision-route variable; a refused value adds one warning.
core::DecisionRoute read_decision_route(const char* name, std::vector<std::string>& warnings,
                                        const EnvironmentLookup& env);

struct DecisionReading {
  core::DecisionSettings settings;
  std::vector<std::string> warnings;  // in reading order
};
DecisionReading read_decision_settings(const EnvironmentLookup& env);

}  // namespace kibo::runner

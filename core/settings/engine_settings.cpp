#include "core/settings/engine_settings.h"

namespace kibo::core {

namespace {

std::atomic<bool> g_solver_enabled{true};
std::atomic<uint64_t> g_solver_max_atoms{256};
std::atomic<uint64_t> g_solver_budget{20'000'000};

}  // namespace

void LogicSolverSettings::publish(const LogicSolverSettingsValues& values) {
  g_solver_enabled.store(values.enabled);
  g_solver_max_atoms.store(values.max_atoms);
  g_solver_budget.store(values.budget);
}

LogicSolverSettingsValues LogicSolverSettings::load() {
  LogicSolverSettingsValues v;
  v.enabled = g_solver_enabled.load();
  v.max_atoms = g_solver_max_atoms.load();
  v.budget = g_solver_budget.load();
  return v;
}

bool is_valid_ulvane_model_name(std::string_view name) {
  if (name.substr(0, 6) != "ulvane") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kibo::core

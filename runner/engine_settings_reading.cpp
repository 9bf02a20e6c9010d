/*
 * Reads tuning values from the environment; a value that cannot be used adds a warning and gives
 * way to a default. An unset variable leaves the setting's own initial value in place without a
 * warning. The decision reader takes its router and judge through the shared route reader, which
 * appends to the same warning list, and then reads the daily cap.
 */
#include "runner/engine_settings_reading.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/number.h"
#include "base/utf8.h"

namespace kibo::runner {

namespace {

// A decimal floating-point number (no hexadecimal form, no surrounding blanks).
std::optional<double> parse_decimal(std::string_view text) {
  // std::from_chars does not accept a leading plus, so one is dropped: "+2.5" is read as 2.5.
  // "+-2" keeps its plus and is refused, as is a lone "+".
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d,
                                   std::chars_format::general);
  // The number must take up the whole text; "5usd" stops at the u and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

}  // namespace

LogicSolverReading read_logic_solver_settings(const EnvironmentLookup& env) {
  LogicSolverReading r;
  constexpr uint64_t kDefaultAtoms = 256;
  constexpr uint64_t kMinAtoms = 16;
  constexpr uint64_t kDefaultBudget = 20'000'000;

  if (auto raw = env("VORN_LOGIC_SOLVER")) {
    const std::string v = utf8::ascii_lower(utf8::trim(*raw));
    if (v == "on" || v == "1" || v == "true") {
      r.values.enabled = true;
    } else if (v == "off" || v == "0" || v == "false") {
      r.values.enabled = false;
    } else {
      r.values.enabled = true;
      r.warnings.push_back("VORN_LOGIC_SOLVER=" + v + " is not on/off; the solver stays on");
    }
  }
  if (auto raw = env("VORN_LOGIC_SOLVER_MAX_ATOMS")) {
    if (auto n = number::parse_unsigned(utf8::trim(*raw))) {
      // A number below 16 is raised to 16 without a warning, so "4" gives 16.
      r.values.max_atoms = std::max(*n, kMinAtoms);
    } else {
      r.values.max_atoms = kDefaultAtoms;
      r.warnings.push_back("VORN_LOGIC_SOLVER_MAX_ATOMS=" + *raw + " is not a number; using " +
                           std::to_string(kDefaultAtoms));
    }
  }
  if (auto raw = env("VORN_LOGIC_SOLVER_BUDGET")) {
    auto n = number::parse_unsigned(utf8::trim(*raw));
    // Zero is refused like a text that is no number, and the default takes its place.
    if (n && *n > 0) {
      r.values.budget = *n;
    } else {
      r.values.budget = kDefaultBudget;
      r.warnings.push_back("VORN_LOGIC_SOLVER_BUDGET=" + *raw + " is not a positive number; using " +
                           std::to_string(kDefaultBudget));
    }
  }
  return r;
}

core::DecisionRoute read_decision_route(const char* name, std::vector<std::string>& warnings,
                                        const EnvironmentLookup& env) {
  using Kind = core::DecisionRoute::Kind;
  auto raw = env(name);
  // Blank counts as unset and adds no warning.
  if (!raw || utf8::is_blank(*raw)) return {};
  const std::string v = utf8::ascii_lower(utf8::trim(*raw));
  if (v == "quib") return {};
  // The model name is kept in lower case, as it was tested.
  if (core::is_valid_ulvane_model_name(v)) return {Kind::Ulvane, v};
  if (v == "openai") return {Kind::Openai, {}};
  warnings.push_back(std::string(name) + "=" + *raw +
                     " is not quib, a Ulvane model or openai; quib answers");
  return {};
}

DecisionReading read_decision_settings(const EnvironmentLookup& env) {
  DecisionReading r;
  r.settings.router = read_decision_route("VORN_DECISION_ROUTER", r.warnings, env);
  r.settings.judge = read_decision_route("VORN_DECISION_JUDGE", r.warnings, env);
  if (auto raw = env("VORN_QUIB_DAILY_CAP_USD")) {
    const std::string_view v = utf8::trim(*raw);
    if (!v.empty()) {
      auto d = parse_decimal(v);
      // std::from_chars also reads "inf" and "nan", so the finite test is needed besides the sign.
      if (d && std::isfinite(*d) && *d > 0) {
        r.settings.daily_cap_usd = *d;
      } else {
        r.warnings.push_back("VORN_QUIB_DAILY_CAP_USD=" + std::string(v) +
                             " is not a positive USD amount; leaving uncapped");
      }
    }
  }
  return r;
}

}  // namespace kibo::runner

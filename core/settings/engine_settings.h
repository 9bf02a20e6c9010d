// Engine settings read from the environment once at start-up, kept in the program's services
// record and handed to what uses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kibo::core {

// Which model answers a decision question.
struct DecisionRoute {
  enum class Kind : uint8_t { Quib, Ulvane, Openai };
  Kind kind = Kind::Quib;
  std::string model;  // the Ulvane model name when kind is Ulvane
  bool operator==(const DecisionRoute&) const = default;
};

struct DecisionSettings {
  std::optional<double> daily_cap_usd;  // absent: uncapped
  DecisionRoute router;
  DecisionRoute judge;
};

struct LogicSolverSettingsValues {
  bool enabled = true;
  uint64_t max_atoms = 256;
  uint64_t budget = 20'000'000;
};

// A valid Ulvane model name: starts with "ulvane" and uses only a-z, 0-9, "-", "." and "_".
bool is_valid_ulvane_model_name(std::string_view name);

}  // namespace kibo::core

// A deterministic CDCL satisfiability solver (two watched literals, first-UIP learning,
// activity branching with decay, saved phases, geometric restarts) bounded by a step budget.
#pragma once

#include <cstdint>
#include <vector>

namespace kibo::core {

// Clauses over variables 1..variable_count; a literal is +v or -v, never 0. Variables
// 1..atom_count are the atoms of the formulas the form was built from, in their sorted order;
// the rest are auxiliary variables of the encoding.
struct ClauseForm {
  std::vector<std::vector<int32_t>> clauses;
  uint32_t atom_count = 0;
  uint32_t variable_count = 0;
};

struct SatOutcome {
  enum class Kind : uint8_t { Sat, Unsat, Unknown };
  Kind kind = Kind::Unknown;
  // Sat only: variable_count + 1 entries indexed by variable; entry 0 is false.
  std::vector<bool> model;
  // Work done: one step per watched clause visited, per literal scanned while learning and
  // per decision. Unknown means it went past the budget.
  uint64_t steps = 0;
};

// Decides the clause form within `budget` steps. The same form and budget always give the same
// kind, model and steps. Every literal must name a variable in 1..variable_count.
SatOutcome sat_solve(const ClauseForm& form, uint64_t budget);

}  // namespace kibo::core

// DIMACS CNF reading and writing for the solver benchmark.
#pragma once

#include <string>

#include "base/result.h"
#include "core/logic/sat.h"

namespace kibo::bench {

// Reads "p cnf V C" and its clauses; comment lines start with "c". Every variable is treated as
// an atom, so the solver first decides variable 1, then 2, ...
Result<core::ClauseForm> read_dimacs(const std::string& path);

Status write_dimacs(const std::string& path, const core::ClauseForm& form);

}  // namespace kibo::bench

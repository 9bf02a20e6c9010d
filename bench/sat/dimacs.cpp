/*
 * Moves ClauseForm values between memory and DIMACS text. Reading goes line by line: the problem
 * line has to come before the first clause, since its variable count bounds the literals after it,
 * and literals gather in one buffer that a 0 closes into a clause. Writing puts one clause on each
 * line.
 */
#include "bench/sat/dimacs.h"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace kibo::bench {

Result<core::ClauseForm> read_dimacs(const std::string& path) {
  std::ifstream in(path);
  if (!in) return err("cannot open " + path);
  core::ClauseForm form;
  long long declared_clauses = -1;
  // Kept across lines, because a clause ends at its 0 and not at the line end: "1 -2" followed by
  // "3 0" gives the one clause {1, -2, 3}.
  std::vector<int32_t> clause;
  std::string line;
  size_t line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    const auto where = [&] { return path + ":" + std::to_string(line_number) + ": "; };
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first == "c" || first[0] == 'c' || first == "%") continue;
    if (first == "p") {
      std::string format;
      long long vars = -1;
      if (!(words >> format >> vars >> declared_clauses) || format != "cnf" || vars < 0 ||
          vars > std::numeric_limits<int32_t>::max() || declared_clauses < 0) {
        return err(where() + "bad problem line");
      }
      form.variable_count = form.atom_count = uint32_t(vars);
      continue;
    }
    if (declared_clauses < 0) return err(where() + "clause before the problem line");
    // The word already taken is itself a literal, so parsing restarts from the whole line; clear()
    // drops the end-of-file state that a one-word line leaves.
    words.clear();
    words.str(line);
    long long lit;
    while (words >> lit) {
      if (lit == 0) {
        form.clauses.push_back(clause);
        clause.clear();
        continue;
      }
      if (std::llabs(lit) > form.variable_count) return err(where() + "literal outside the variables");
      clause.push_back(int32_t(lit));
    }
    if (!words.eof()) return err(where() + "not a literal");
  }
  if (declared_clauses < 0) return err(path + ": no problem line");
  if (!clause.empty()) form.clauses.push_back(clause);  // last clause without its 0
  return form;
}

Status write_dimacs(const std::string& path, const core::ClauseForm& form) {
  std::ofstream out(path);
  out << "p cnf " << form.variable_count << " " << form.clauses.size() << "\n";
  for (const auto& c : form.clauses) {
    for (int32_t l : c) out << l << " ";
    out << "0\n";
  }
  // Closing flushes the buffered text, so the check below also sees a write that fails only then.
  out.close();
  if (!out) return err("cannot write " + path);
  return {};
}

}  // namespace kibo::bench

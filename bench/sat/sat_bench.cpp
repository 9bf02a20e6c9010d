// bench_sat generate <folder>: writes the benchmark sets as DIMACS files: uniform random 3-SAT
//   at ratio 4.26 with 50, 100, 150 and 200 variables (seeds 1 to 50 each, "uf<n>-s<seed>.cnf")
//   and the pigeonhole formulas PHP(n+1, n) for n = 2 to 9 ("php-<n+1>-<n>.cnf").
// bench_sat solve <file.cnf> [budget]: solves one file with our CDCL solver and prints the answer,
//   the step count and the solve time; exits 10 (satisfiable), 20 (unsatisfiable) or 0 (budget
//   spent), as minisat and cadical do, so that the same harness times all three.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench/sat/dimacs.h"
#include "core/logic/sat.h"

namespace {

using kibo::core::ClauseForm;

ClauseForm random_3sat(uint32_t vars, uint32_t clauses, uint64_t seed) {
  std::mt19937_64 rng(seed);
  ClauseForm f;
  f.atom_count = f.variable_count = vars;
  std::uniform_int_distribution<int32_t> var(1, int32_t(vars));
  for (uint32_t i = 0; i < clauses; ++i) {
    std::vector<int32_t> c;
    while (c.size() < 3) {
      int32_t v = var(rng);
      bool fresh = true;
      for (int32_t l : c) fresh = fresh && std::abs(l) != v;
      if (fresh) c.push_back(rng() & 1 ? v : -v);
    }
    f.clauses.push_back(std::move(c));
  }
  return f;
}

ClauseForm pigeonhole(int pigeons, int holes) {
  ClauseForm f;
  f.atom_count = f.variable_count = uint32_t(pigeons * holes);
  auto var = [&](int p, int h) { return int32_t(p * holes + h + 1); };
  for (int p = 0; p < pigeons; ++p) {
    std::vector<int32_t> c;
    for (int h = 0; h < holes; ++h) c.push_back(var(p, h));
    f.clauses.push_back(std::move(c));
  }
  for (int h = 0; h < holes; ++h) {
    for (int p = 0; p < pigeons; ++p) {
      for (int q = p + 1; q < pigeons; ++q) f.clauses.push_back({-var(p, h), -var(q, h)});
    }
  }
  return f;
}

int generate(const std::string& folder) {
  struct Instance {
    std::string name;
    ClauseForm form;
  };
  std::vector<Instance> instances;
  // Uniform random 3-SAT at the threshold ratio 4.26, fifty fixed seeds per size.
  for (uint32_t vars : {50u, 100u, 150u, 200u}) {
    const auto clauses = uint32_t(vars * 4.26 + 0.5);
    for (uint64_t seed = 1; seed <= 50; ++seed) {
      instances.push_back({"uf" + std::to_string(vars) + "-s" + std::to_string(seed),
                           random_3sat(vars, clauses, seed)});
    }
  }
  // Pigeonhole PHP(n+1, n): unsatisfiable, and exponentially hard for resolution.
  for (int holes = 2; holes <= 9; ++holes) {
    instances.push_back({"php-" + std::to_string(holes + 1) + "-" + std::to_string(holes),
                         pigeonhole(holes + 1, holes)});
  }
  for (const Instance& i : instances) {
    const std::string path = folder + "/" + i.name + ".cnf";
    auto written = kibo::bench::write_dimacs(path, i.form);
    if (!written.ok()) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}

int solve(const std::string& path, uint64_t budget) {
  auto form = kibo::bench::read_dimacs(path);
  if (!form.ok()) {
    std::fprintf(stderr, "%s\n", form.error().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  kibo::core::SatOutcome out = kibo::core::sat_solve(*form, budget);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  using Kind = kibo::core::SatOutcome::Kind;
  if (out.kind == Kind::Sat) {
    for (const auto& c : form->clauses) {
      bool holds = false;
      for (int32_t l : c) holds = holds || out.model[std::abs(l)] == (l > 0);
      if (!holds) {
        std::fprintf(stderr, "model fails a clause\n");
        return 1;
      }
    }
  }
  const char* answer = out.kind == Kind::Sat ? "SATISFIABLE" : out.kind == Kind::Unsat ? "UNSATISFIABLE" : "UNKNOWN";
  std::printf("s %s\nc steps %llu\nc solve_ms %.3f\n", answer, (unsigned long long)out.steps, ms);
  return out.kind == Kind::Sat ? 10 : out.kind == Kind::Unsat ? 20 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: bench_sat generate <folder> | bench_sat solve <file.cnf> [budget]";
  if (argc == 3 && std::string(argv[1]) == "generate") return generate(argv[2]);
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "solve") {
    uint64_t budget = UINT64_MAX;
    if (argc == 4) {
      char* end = nullptr;
      budget = std::strtoull(argv[3], &end, 10);
      if (end == argv[3] || *end != '\0') {
        std::fprintf(stderr, "%s\n", usage.c_str());
        return 2;
      }
    }
    return solve(argv[2], budget);
  }
  std::fprintf(stderr, "%s\n", usage.c_str());
  return 2;
}

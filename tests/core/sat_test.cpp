#include "core/logic/sat.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kibo::core {
namespace {

using SatKind = SatOutcome::Kind;

// A plain transcription of the solver's rules (linear-scan branching, lists of clauses) that
// the tuned solver must match exactly: same kind, model and step count. It also records the
// restart limits it went through and how often activities were rescaled.
struct ReferenceOutcome {
  SatKind kind = SatKind::Unknown;
  std::vector<bool> model;
  uint64_t steps = 0;
  std::vector<uint64_t> restart_limits;
  int rescales = 0;
};

ReferenceOutcome reference_solve(const ClauseForm& form, uint64_t budget) {
  const uint32_t n = form.atom_count, V = form.variable_count;
  std::vector<std::vector<int32_t>> db;
  std::vector<std::vector<uint32_t>> watches(2 * (V + 1));
  std::vector<int8_t> value(V + 1, 0);
  std::vector<uint32_t> level(V + 1, 0);
  std::vector<std::optional<uint32_t>> reason(V + 1);
  std::vector<double> activity(V + 1, 0.0);
  std::vector<bool> phase(V + 1, false);
  std::vector<int32_t> trail;
  std::vector<size_t> level_starts;
  size_t head = 0;
  double increment = 1.0;
  ReferenceOutcome out;
  uint64_t restart_limit = 100, conflicts = 0;

  auto lit_value = [&](int32_t l) { return l > 0 ? value[l] : int8_t(-value[-l]); };
  auto watch_index = [](int32_t l) { return l < 0 ? 2 * size_t(-l) + 1 : 2 * size_t(l); };
  auto assign = [&](int32_t l, std::optional<uint32_t> why) {
    value[std::abs(l)] = l > 0 ? 1 : -1;
    level[std::abs(l)] = uint32_t(level_starts.size());
    reason[std::abs(l)] = why;
    trail.push_back(l);
  };
  auto add_clause = [&](std::vector<int32_t> c) {
    watches[watch_index(c[0])].push_back(uint32_t(db.size()));
    watches[watch_index(c[1])].push_back(uint32_t(db.size()));
    db.push_back(std::move(c));
  };
  auto backtrack = [&](size_t b) {
    if (b >= level_starts.size()) return;
    size_t t = level_starts[b];
    while (trail.size() > t) {
      int32_t l = trail.back();
      trail.pop_back();
      phase[std::abs(l)] = l > 0;
      value[std::abs(l)] = 0;
      reason[std::abs(l)].reset();
    }
    level_starts.resize(b);
    head = t;
  };
  auto finish = [&](SatKind kind) {
    out.kind = kind;
    if (kind == SatKind::Sat) {
      out.model.assign(V + 1, false);
      for (uint32_t k = 1; k <= V; ++k) out.model[k] = value[k] > 0;
    }
    return out;
  };

  for (uint32_t k = 1; k <= n; ++k) activity[k] = double(n - k + 1) * 0.000001;
  std::vector<int32_t> units;
  for (const auto& input : form.clauses) {
    std::vector<int32_t> c;
    bool tautology = false;
    for (int32_t l : input) {
      if (std::find(c.begin(), c.end(), -l) != c.end()) tautology = true;
      if (std::find(c.begin(), c.end(), l) == c.end()) c.push_back(l);
    }
    if (tautology) continue;
    if (c.empty()) return finish(SatKind::Unsat);
    if (c.size() == 1) {
      units.push_back(c[0]);
    } else {
      add_clause(c);
    }
  }
  for (int32_t u : units) {
    if (lit_value(u) > 0) continue;
    if (lit_value(u) < 0) return finish(SatKind::Unsat);
    assign(u, std::nullopt);
  }

  for (;;) {
    if (out.steps > budget) return finish(SatKind::Unknown);
    std::optional<uint32_t> conflict;
    while (!conflict && head < trail.size()) {
      int32_t F = -trail[head++];
      std::vector<uint32_t> list = std::move(watches[watch_index(F)]);
      watches[watch_index(F)].clear();
      std::vector<uint32_t> kept;
      size_t i = 0;
      for (; i < list.size(); ++i) {
        uint32_t ci = list[i];
        auto& C = db[ci];
        out.steps += 1;
        if (C[0] == F) std::swap(C[0], C[1]);
        if (lit_value(C[0]) > 0) {
          kept.push_back(ci);
          continue;
        }
        size_t k = 2;
        while (k < C.size() && lit_value(C[k]) < 0) ++k;
        if (k < C.size()) {
          std::swap(C[1], C[k]);
          watches[watch_index(C[1])].push_back(ci);
          continue;
        }
        kept.push_back(ci);
        if (lit_value(C[0]) < 0) {
          conflict = ci;
          ++i;
          break;
        }
        assign(C[0], ci);
      }
      for (; i < list.size(); ++i) kept.push_back(list[i]);
      watches[watch_index(F)] = std::move(kept);
    }
    if (conflict) {
      if (level_starts.empty()) return finish(SatKind::Unsat);
      const uint32_t current = uint32_t(level_starts.size());
      std::vector<bool> seen(V + 1, false);
      std::vector<int32_t> learnt{0};
      int counter = 0;
      size_t walk = trail.size();
      const std::vector<int32_t>* clause = &db[*conflict];
      size_t from = 0;
      for (;;) {
        for (size_t k = from; k < clause->size(); ++k) {
          int32_t q = (*clause)[k];
          out.steps += 1;
          uint32_t v = std::abs(q);
          if (seen[v] || level[v] == 0) continue;
          seen[v] = true;
          activity[v] += increment;
          if (activity[v] > 1e100) {
            for (auto& a : activity) a *= 1e-100;
            increment *= 1e-100;
            ++out.rescales;
          }
          if (level[v] == current) {
            ++counter;
          } else {
            learnt.push_back(q);
          }
        }
        int32_t p;
        do {
          p = trail[--walk];
        } while (!seen[std::abs(p)]);
        seen[std::abs(p)] = false;
        if (counter == 1) {
          learnt[0] = -p;
          break;
        }
        --counter;
        clause = &db[reason[std::abs(p)].value()];
        from = 1;
      }
      size_t backjump = 0;
      if (learnt.size() >= 2) {
        size_t best = 1;
        for (size_t k = 1; k < learnt.size(); ++k) {
          if (level[std::abs(learnt[k])] >= level[std::abs(learnt[best])]) best = k;
        }
        std::swap(learnt[1], learnt[best]);
        backjump = level[std::abs(learnt[1])];
      }
      increment = increment / 0.95;
      backtrack(backjump);
      if (learnt.size() >= 2) {
        add_clause(learnt);
        assign(learnt[0], uint32_t(db.size() - 1));
      } else {
        assign(learnt[0], std::nullopt);
      }
      conflicts += 1;
      continue;
    }
    if (conflicts >= restart_limit) {
      out.restart_limits.push_back(restart_limit);
      backtrack(0);
      restart_limit = restart_limit * 3 / 2;
      conflicts = 0;
      continue;
    }
    uint32_t best = 0;
    for (uint32_t v = 1; v <= V; ++v) {
      if (value[v] == 0 && (best == 0 || activity[v] > activity[best])) best = v;
    }
    if (best == 0) return finish(SatKind::Sat);
    out.steps += 1;
    level_starts.push_back(trail.size());
    assign(phase[best] ? int32_t(best) : -int32_t(best), std::nullopt);
  }
}

bool satisfies(const ClauseForm& form, const std::vector<bool>& model) {
  if (model.size() != size_t(form.variable_count) + 1 || model[0]) return false;
  for (const auto& c : form.clauses) {
    bool holds = false;
    for (int32_t l : c) holds = holds || (model[std::abs(l)] == (l > 0));
    if (!holds) return false;
  }
  return true;
}

ClauseForm random_ksat(std::mt19937_64& rng, uint32_t vars, uint32_t clauses, uint32_t width,
                       uint32_t atoms) {
  ClauseForm f;
  f.atom_count = atoms;
  f.variable_count = vars;
  std::uniform_int_distribution<int32_t> var(1, int32_t(vars));
  for (uint32_t i = 0; i < clauses; ++i) {
    std::vector<int32_t> c;
    while (c.size() < width) {
      int32_t v = var(rng);
      if (std::find(c.begin(), c.end(), v) != c.end() || std::find(c.begin(), c.end(), -v) != c.end()) continue;
      c.push_back(rng() & 1 ? v : -v);
    }
    f.clauses.push_back(std::move(c));
  }
  return f;
}

// Mixed clause lengths with repeated literals, tautologies and units, as encodings produce.
ClauseForm random_messy(std::mt19937_64& rng, uint32_t vars, uint32_t clauses) {
  ClauseForm f;
  f.atom_count = vars / 2;
  f.variable_count = vars;
  std::uniform_int_distribution<int32_t> var(1, int32_t(vars));
  std::uniform_int_distribution<int> width(1, 5);
  for (uint32_t i = 0; i < clauses; ++i) {
    std::vector<int32_t> c;
    int w = width(rng);
    for (int k = 0; k < w; ++k) {
      int32_t v = var(rng);
      c.push_back(rng() & 1 ? v : -v);
    }
    f.clauses.push_back(std::move(c));
  }
  return f;
}

void expect_same(const ClauseForm& form, uint64_t budget, const std::string& label) {
  SatOutcome fast = sat_solve(form, budget);
  ReferenceOutcome ref = reference_solve(form, budget);
  ASSERT_EQ(int(fast.kind), int(ref.kind)) << label;
  ASSERT_EQ(fast.steps, ref.steps) << label;
  ASSERT_EQ(fast.model, ref.model) << label;
  if (fast.kind == SatKind::Sat) {
    ASSERT_TRUE(satisfies(form, fast.model)) << label;
  }
}

ClauseForm form_of(uint32_t atoms, uint32_t vars, std::vector<std::vector<int32_t>> clauses) {
  ClauseForm f;
  f.atom_count = atoms;
  f.variable_count = vars;
  f.clauses = std::move(clauses);
  return f;
}

// Pigeonhole PHP(p, h): p pigeons into h holes, unsatisfiable when p > h.
ClauseForm pigeonhole(int pigeons, int holes) {
  ClauseForm f;
  f.variable_count = uint32_t(pigeons * holes);
  f.atom_count = f.variable_count;
  auto var = [&](int p, int h) { return int32_t(p * holes + h + 1); };
  for (int p = 0; p < pigeons; ++p) {
    std::vector<int32_t> c;
    for (int h = 0; h < holes; ++h) c.push_back(var(p, h));
    f.clauses.push_back(c);
  }
  for (int h = 0; h < holes; ++h) {
    for (int p = 0; p < pigeons; ++p) {
      for (int q = p + 1; q < pigeons; ++q) f.clauses.push_back({-var(p, h), -var(q, h)});
    }
  }
  return f;
}

TEST(SatSolve, EdgeCases) {
  struct Case {
    const char* name;
    ClauseForm form;
    uint64_t budget;
    SatKind kind;
    uint64_t steps;
    std::vector<bool> model;  // checked when not empty
  };
  const std::vector<Case> cases = {
      // No clauses: three decisions, each variable first tried false.
      {"no clauses", form_of(2, 3, {}), 100, SatKind::Sat, 3, {false, false, false, false}},
      {"no variables", form_of(0, 0, {}), 100, SatKind::Sat, 0, {false}},
      {"empty clause", form_of(2, 2, {{1, 2}, {}}), 100, SatKind::Unsat, 0, {}},
      {"units P and ~P", form_of(1, 1, {{1}, {-1}}), 100, SatKind::Unsat, 0, {}},
      // A dropped tautology is never watched: only the two decisions cost steps.
      {"[a, -a, b] dropped", form_of(2, 2, {{1, -1, 2}}), 100, SatKind::Sat, 2, {false, false, false}},
      // Loaded as [a, b]: deciding -a visits the clause once and implies b.
      {"[a, a, b] as [a, b]", form_of(2, 2, {{1, 1, 2}}), 100, SatKind::Sat, 2, {false, false, true}},
      // Decide -a (1), two visits ending in a conflict (2), three scanned literals (3), learnt
      // unit a at level 0, two visits ending in a level-0 conflict (2).
      {"level-0 conflict", form_of(2, 2, {{1, 2}, {1, -2}, {-1, 2}, {-1, -2}}), 100, SatKind::Unsat, 8, {}},
      // Budget 0: unit propagation alone still reaches a definite answer...
      {"budget 0, units decide", form_of(2, 2, {{1}, {-1, 2}, {-1, -2}}), 0, SatKind::Unsat, 2, {}},
      // ...while the first decision takes the count past the budget.
      {"budget 0, one decision", form_of(1, 1, {}), 0, SatKind::Unknown, 1, {}},
      {"budget 1, two decisions", form_of(2, 2, {}), 1, SatKind::Unknown, 2, {}},
  };
  for (const Case& c : cases) {
    SatOutcome out = sat_solve(c.form, c.budget);
    EXPECT_EQ(int(out.kind), int(c.kind)) << c.name;
    EXPECT_EQ(out.steps, c.steps) << c.name;
    if (!c.model.empty()) {
      EXPECT_EQ(out.model, c.model) << c.name;
    }
    ReferenceOutcome ref = reference_solve(c.form, c.budget);
    EXPECT_EQ(int(ref.kind), int(c.kind)) << c.name << " (reference)";
    EXPECT_EQ(ref.steps, c.steps) << c.name << " (reference)";
  }
}

// The first atom has the highest start score, so it is decided first; auxiliary variables last.
TEST(SatSolve, AtomsAreDecidedFirstInOrder) {
  // Clause [1, 3]: deciding -1 first implies the auxiliary 3; deciding -3 first would imply 1.
  ClauseForm f = form_of(2, 3, {{1, 3}});
  SatOutcome out = sat_solve(f, 100);
  ASSERT_EQ(int(out.kind), int(SatKind::Sat));
  // -1 decided (1), the clause visited and 3 implied (1), then 2 decided (1).
  EXPECT_EQ(out.steps, 3u);
  EXPECT_EQ(out.model, (std::vector<bool>{false, false, false, true}));
}

// Restarts after 100, 150, 225, 337, 505, 757 conflicts; the conflict count restarts at every
// restart. Shown on the reference, which the tuned solver matches step for step.
TEST(SatSolve, RestartSequenceAndRescaling) {
  // PHP(9, 8) needs more conflicts than the increment takes to pass 1e100; the run may end
  // either unsatisfiable or with the budget spent.
  ClauseForm php = pigeonhole(9, 8);
  ReferenceOutcome ref = reference_solve(php, 20'000'000);
  ASSERT_GE(ref.restart_limits.size(), 6u);
  EXPECT_EQ(std::vector<uint64_t>(ref.restart_limits.begin(), ref.restart_limits.begin() + 6),
            (std::vector<uint64_t>{100, 150, 225, 337, 505, 757}));
  // Past ~4,500 conflicts the increment exceeds 1e100 and every activity is rescaled.
  EXPECT_GE(ref.rescales, 1);
  SatOutcome fast = sat_solve(php, 20'000'000);
  EXPECT_EQ(int(fast.kind), int(ref.kind));
  EXPECT_EQ(fast.steps, ref.steps);
}

TEST(SatSolve, MatchesReferenceOnRandomInstances) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 120; ++i) {
    uint32_t vars = 20 + uint32_t(rng() % 60);
    uint32_t clauses = uint32_t(std::lround(vars * (3.8 + (rng() % 100) / 100.0)));
    uint32_t atoms = uint32_t(rng() % (vars + 1));
    ClauseForm f = random_ksat(rng, vars, clauses, 3, atoms);
    expect_same(f, 20'000'000, "3-SAT #" + std::to_string(i));
    // The same instance cut short must stop at the same step.
    expect_same(f, rng() % 2000, "3-SAT budgeted #" + std::to_string(i));
  }
  for (int i = 0; i < 200; ++i) {
    ClauseForm f = random_messy(rng, 4 + uint32_t(rng() % 40), 5 + uint32_t(rng() % 120));
    expect_same(f, 20'000'000, "mixed #" + std::to_string(i));
  }
}

// Tiny activities (deep rescaling) and many equal scores: ties go to the lowest number.
TEST(SatSolve, MatchesReferenceOnHardInstances) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 4; ++i) {
    ClauseForm f = random_ksat(rng, 150, 639, 3, 150);
    expect_same(f, 20'000'000, "150 vars #" + std::to_string(i));
  }
  expect_same(pigeonhole(7, 6), 20'000'000, "PHP(7,6)");
}

// --- Differential tests against independent solvers -------------------------------------------

void write_dimacs(const std::filesystem::path& file, const ClauseForm& f) {
  std::ofstream out(file);
  out << "p cnf " << f.variable_count << " " << f.clauses.size() << "\n";
  for (const auto& c : f.clauses) {
    for (int32_t l : c) out << l << " ";
    out << "0\n";
  }
}

// Exit status 10 means satisfiable and 20 unsatisfiable for all three tools.
std::optional<bool> oracle_says_sat(const std::string& tool, const std::filesystem::path& file) {
  std::string command = tool + " " + file.string() + " > /dev/null 2>&1";
  int status = std::system(command.c_str());
  if (!WIFEXITED(status)) return std::nullopt;
  if (WEXITSTATUS(status) == 10) return true;
  if (WEXITSTATUS(status) == 20) return false;
  return std::nullopt;
}

TEST(SatSolve, AgreesWithMinisatPicosatCadical) {
  // scripts/setup installs all three; a missing one is a failure, not a lighter test.
  const std::vector<std::string> tools = {"/usr/bin/minisat", "/usr/bin/picosat",
                                          "/usr/bin/cadical"};
  for (const std::string& tool : tools) {
    ASSERT_EQ(access(tool.c_str(), X_OK), 0) << tool << " is not installed (run scripts/setup)";
  }
  kibo::test::TempDir dir("kibo-sat");
  std::mt19937_64 rng(4260);
  int sat = 0, unsat = 0;
  for (int i = 0; i < 40; ++i) {
    uint32_t vars = 50 + uint32_t(rng() % 100);
    ClauseForm f = random_ksat(rng, vars, uint32_t(std::lround(vars * 4.26)), 3, vars);
    SatOutcome ours = sat_solve(f, 20'000'000);
    ASSERT_NE(int(ours.kind), int(SatKind::Unknown)) << "instance " << i;
    const bool ours_sat = ours.kind == SatKind::Sat;
    if (ours_sat) {
      ASSERT_TRUE(satisfies(f, ours.model)) << "instance " << i;
      ++sat;
    } else {
      ++unsat;
    }
    auto file = dir.path() / ("r" + std::to_string(i) + ".cnf");
    write_dimacs(file, f);
    for (const std::string& tool : tools) {
      std::optional<bool> theirs = oracle_says_sat(tool, file);
      ASSERT_TRUE(theirs.has_value()) << tool << " gave no answer on instance " << i;
      EXPECT_EQ(ours_sat, *theirs) << tool << " disagrees on instance " << i;
    }
  }
  // Near the threshold both answers must have been exercised.
  EXPECT_GT(sat, 0);
  EXPECT_GT(unsat, 0);
}

}  // namespace
}  // namespace kibo::core

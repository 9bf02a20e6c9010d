#include "core/logic/sat.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kibo::core {
namespace {

constexpr uint32_t kNoClause = UINT32_MAX;
constexpr double kRescaleAbove = 1e100;
constexpr double kRescaleFactor = 1e-100;
constexpr double kDecay = 0.95;
constexpr uint64_t kFirstRestartLimit = 100;

[[noreturn]] void broken_invariant(const char* text) {
  std::fprintf(stderr, "sat: %s\n", text);
  std::abort();
}

inline uint32_t var_of(int32_t lit) { return lit < 0 ? uint32_t(-int64_t(lit)) : uint32_t(lit); }
// Slot of a literal in the per-literal arrays: 2v for +v, 2v+1 for -v.
inline uint32_t slot_of(int32_t lit) { return lit < 0 ? 2 * uint32_t(-int64_t(lit)) + 1 : 2 * uint32_t(lit); }

// Max-heap of variables ordered by (activity descending, number ascending). Holds every
// unassigned variable and possibly some assigned ones, which the chooser skips; since the order
// is total, the top is exactly the variable a linear scan over the unassigned ones would pick.
class BranchingHeap {
 public:
  BranchingHeap(const std::vector<double>& activity, uint32_t variable_count)
      : activity_(activity), position_(variable_count + 1, kAbsent) {
    heap_.reserve(variable_count);
    for (uint32_t v = 1; v <= variable_count; ++v) {
      position_[v] = uint32_t(heap_.size());
      heap_.push_back(v);
    }
    rebuild();
  }

  bool empty() const { return heap_.empty(); }
  uint32_t top() const { return heap_[0]; }
  bool contains(uint32_t v) const { return position_[v] != kAbsent; }

  void pop() {
    position_[heap_[0]] = kAbsent;
    uint32_t last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      heap_[0] = last;
      position_[last] = 0;
      sift_down(0);
    }
  }

  void insert(uint32_t v) {
    if (contains(v)) return;
    position_[v] = uint32_t(heap_.size());
    heap_.push_back(v);
    sift_up(position_[v]);
  }

  // After the activity of v grew.
  void raised(uint32_t v) {
    if (contains(v)) sift_up(position_[v]);
  }

  // After every activity was scaled: scaling keeps the order but may turn tiny values equal,
  // where the number decides, so the heap is rebuilt.
  void rebuild() {
    for (size_t i = heap_.size() / 2; i-- > 0;) sift_down(uint32_t(i));
  }

 private:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  bool before(uint32_t a, uint32_t b) const {
    double x = activity_[a], y = activity_[b];
    return x > y || (x == y && a < b);
  }
  void sift_up(uint32_t i) {
    uint32_t v = heap_[i];
    while (i > 0) {
      uint32_t parent = (i - 1) / 2;
      if (!before(v, heap_[parent])) break;
      heap_[i] = heap_[parent];
      position_[heap_[i]] = i;
      i = parent;
    }
    heap_[i] = v;
    position_[v] = i;
  }
  void sift_down(uint32_t i) {
    uint32_t v = heap_[i];
    const uint32_t n = uint32_t(heap_.size());
    for (;;) {
      uint32_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], v)) break;
      heap_[i] = heap_[child];
      position_[heap_[i]] = i;
      i = child;
    }
    heap_[i] = v;
    position_[v] = i;
  }

  const std::vector<double>& activity_;
  std::vector<uint32_t> heap_;
  std::vector<uint32_t> position_;
};

// Inside the solver a literal is its slot, 2v for +v and 2v+1 for -v, so that its negation is
// one bit away and its value one array read; the input's literal order is kept.
inline uint32_t encode(int32_t lit) { return slot_of(lit); }

class Solver {
 public:
  Solver(const ClauseForm& form, uint64_t budget)
      : form_(form),
        budget_(budget),
        variables_(form.variable_count),
        value_(2 * (size_t(variables_) + 1), 0),
        level_(variables_ + 1, 0),
        reason_(variables_ + 1, kNoClause),
        activity_(initial_activity(form)),
        phase_(variables_ + 1, 0),
        seen_(variables_ + 1, 0),
        watches_(2 * (size_t(variables_) + 1)),
        heap_(activity_, variables_) {}

  SatOutcome run() {
    trail_.reserve(variables_);
    if (!load()) return finish(SatOutcome::Kind::Unsat);

    for (;;) {
      if (steps_ > budget_) return finish(SatOutcome::Kind::Unknown);
      uint32_t conflict = propagate();
      if (conflict != kNoClause) {
        if (decision_level() == 0) return finish(SatOutcome::Kind::Unsat);
        learn_from(conflict);
        ++conflicts_;
        continue;
      }
      if (conflicts_ >= restart_limit_) {
        backtrack(0);
        restart_limit_ = restart_limit_ * 3 / 2;
        conflicts_ = 0;
        continue;
      }
      uint32_t v = choose_branch();
      if (v == 0) return finish(SatOutcome::Kind::Sat);
      ++steps_;
      level_starts_.push_back(uint32_t(trail_.size()));
      assign(phase_[v] ? 2 * v : 2 * v + 1, kNoClause);
    }
  }

 private:
  // Atoms start slightly ahead of auxiliary variables, the first atom highest.
  static std::vector<double> initial_activity(const ClauseForm& form) {
    std::vector<double> activity(size_t(form.variable_count) + 1, 0.0);
    const uint32_t atoms = form.atom_count;
    for (uint32_t k = 1; k <= atoms && k <= form.variable_count; ++k) {
      activity[k] = double(atoms - k + 1) * 0.000001;
    }
    return activity;
  }

  uint32_t decision_level() const { return uint32_t(level_starts_.size()); }

  void assign(uint32_t lit, uint32_t reason) {
    value_[lit] = 1;
    value_[lit ^ 1] = -1;
    const uint32_t v = lit >> 1;
    level_[v] = decision_level();
    reason_[v] = reason;
    trail_.push_back(lit);
  }

  // A clause is its size followed by its literals in the arena; it is named by the offset of
  // its size, which never changes since nothing is removed.
  uint32_t add_clause(const uint32_t* lits, uint32_t size) {
    if (arena_.size() + size + 1 >= kNoClause) broken_invariant("clause store full");
    const uint32_t ref = uint32_t(arena_.size());
    watches_[lits[0]].push_back(ref);
    watches_[lits[1]].push_back(ref);
    arena_.push_back(size);
    arena_.insert(arena_.end(), lits, lits + size);
    return ref;
  }

  // Loads the clauses and assigns the units; false when the input is already contradictory.
  bool load() {
    std::vector<uint32_t> mark(2 * (size_t(variables_) + 1), 0);
    uint32_t stamp = 0;
    std::vector<uint32_t> clause;
    std::vector<uint32_t> units;
    for (const auto& input : form_.clauses) {
      ++stamp;
      clause.clear();
      bool tautology = false;
      for (int32_t lit : input) {
        if (lit == 0 || var_of(lit) > variables_) broken_invariant("literal outside the variables");
        const uint32_t l = encode(lit);
        if (mark[l] == stamp) continue;
        if (mark[l ^ 1] == stamp) {
          tautology = true;
          break;
        }
        mark[l] = stamp;
        clause.push_back(l);
      }
      if (tautology) continue;
      if (clause.empty()) return false;
      if (clause.size() == 1) {
        units.push_back(clause[0]);
      } else {
        add_clause(clause.data(), uint32_t(clause.size()));
      }
    }
    for (uint32_t unit : units) {
      int8_t v = value_[unit];
      if (v > 0) continue;
      if (v < 0) return false;
      assign(unit, kNoClause);
    }
    return true;
  }

  // Two-watched-literal propagation; returns the conflicting clause or kNoClause.
  uint32_t propagate() {
    // Counted in a local: the byte-sized value writes would otherwise force the member back to
    // memory on every visit.
    uint64_t steps = steps_;
    uint32_t conflict = kNoClause;
    int8_t* const value = value_.data();
    while (head_ < trail_.size()) {
      const uint32_t falsified = trail_[head_++] ^ 1;
      std::vector<uint32_t>& watching = watches_[falsified];
      uint32_t* const list = watching.data();
      const size_t count = watching.size();
      size_t read = 0, write = 0;
      while (read < count) {
        const uint32_t c = list[read++];
        ++steps;
        uint32_t* lits = arena_.data() + c + 1;
        if (lits[0] == falsified) {
          lits[0] = lits[1];
          lits[1] = falsified;
        }
        const uint32_t first = lits[0];
        if (value[first] > 0) {
          list[write++] = c;
          continue;
        }
        const uint32_t size = lits[-1];
        uint32_t k = 2;
        while (k < size && value[lits[k]] < 0) ++k;
        if (k < size) {
          lits[1] = lits[k];
          lits[k] = falsified;
          watches_[lits[1]].push_back(c);
          continue;
        }
        list[write++] = c;
        if (value[first] < 0) {
          while (read < count) list[write++] = list[read++];
          conflict = c;
          break;
        }
        assign(first, c);
      }
      watching.resize(write);
      if (conflict != kNoClause) break;
    }
    steps_ = steps;
    return conflict;
  }

  void bump(uint32_t v) {
    activity_[v] += increment_;
    if (activity_[v] > kRescaleAbove) {
      for (uint32_t k = 1; k <= variables_; ++k) activity_[k] *= kRescaleFactor;
      increment_ *= kRescaleFactor;
      heap_.rebuild();
    } else {
      heap_.raised(v);
    }
  }

  // First-UIP learning, backjump, and the learnt clause's first assignment.
  void learn_from(uint32_t conflict) {
    const uint32_t current = decision_level();
    learnt_.clear();
    learnt_.push_back(0);
    uint32_t at_current_level = 0;
    size_t walk = trail_.size();
    uint32_t clause = conflict;
    uint32_t first_scanned = 0;
    uint64_t steps = steps_;
    for (;;) {
      const uint32_t* lits = arena_.data() + clause + 1;
      const uint32_t size = lits[-1];
      steps += size - first_scanned;
      for (uint32_t k = first_scanned; k < size; ++k) {
        const uint32_t q = lits[k];
        const uint32_t v = q >> 1;
        if (seen_[v] || level_[v] == 0) continue;
        seen_[v] = 1;
        marked_.push_back(v);
        bump(v);
        if (level_[v] == current) {
          ++at_current_level;
        } else {
          learnt_.push_back(q);
        }
      }
      uint32_t p;
      do {
        p = trail_[--walk];
      } while (!seen_[p >> 1]);
      seen_[p >> 1] = 0;
      if (at_current_level == 1) {
        learnt_[0] = p ^ 1;
        break;
      }
      --at_current_level;
      clause = reason_[p >> 1];
      if (clause == kNoClause) broken_invariant("a non-decision literal at the conflict level has a reason");
      first_scanned = 1;
    }
    steps_ = steps;
    for (uint32_t v : marked_) seen_[v] = 0;
    marked_.clear();

    uint32_t backjump = 0;
    if (learnt_.size() >= 2) {
      size_t best = 1;
      for (size_t k = 2; k < learnt_.size(); ++k) {
        if (level_[learnt_[k] >> 1] >= level_[learnt_[best] >> 1]) best = k;
      }
      std::swap(learnt_[1], learnt_[best]);
      backjump = level_[learnt_[1] >> 1];
    }
    increment_ /= kDecay;
    backtrack(backjump);
    if (learnt_.size() >= 2) {
      const uint32_t ref = add_clause(learnt_.data(), uint32_t(learnt_.size()));
      assign(learnt_[0], ref);
    } else {
      assign(learnt_[0], kNoClause);
    }
  }

  void backtrack(uint32_t level) {
    if (level >= decision_level()) return;
    const uint32_t keep = level_starts_[level];
    for (size_t i = trail_.size(); i-- > keep;) {
      const uint32_t lit = trail_[i];
      const uint32_t v = lit >> 1;
      phase_[v] = (lit & 1) == 0;
      value_[lit] = 0;
      value_[lit ^ 1] = 0;
      reason_[v] = kNoClause;
      heap_.insert(v);
    }
    trail_.resize(keep);
    level_starts_.resize(level);
    head_ = keep;
  }

  // The unassigned variable with the highest activity (lowest number on ties), or 0.
  uint32_t choose_branch() {
    while (!heap_.empty()) {
      uint32_t v = heap_.top();
      heap_.pop();
      if (value_[2 * v] == 0) return v;
    }
    return 0;
  }

  SatOutcome finish(SatOutcome::Kind kind) {
    SatOutcome out;
    out.kind = kind;
    out.steps = steps_;
    if (kind == SatOutcome::Kind::Sat) {
      out.model.assign(size_t(variables_) + 1, false);
      for (uint32_t v = 1; v <= variables_; ++v) out.model[v] = value_[2 * v] > 0;
    }
    return out;
  }

  const ClauseForm& form_;
  const uint64_t budget_;
  const uint32_t variables_;

  // Clause database: each clause's size and literals back to back, in loading and learning order.
  std::vector<uint32_t> arena_;

  std::vector<int8_t> value_;  // per literal: +1 true, -1 false, 0 unassigned
  std::vector<uint32_t> level_;
  std::vector<uint32_t> reason_;
  std::vector<double> activity_;
  std::vector<uint8_t> phase_;
  std::vector<uint8_t> seen_;
  std::vector<uint32_t> marked_;
  std::vector<uint32_t> learnt_;
  std::vector<std::vector<uint32_t>> watches_;  // per literal: the clauses that watch it
  BranchingHeap heap_;

  std::vector<uint32_t> trail_;
  std::vector<uint32_t> level_starts_;
  size_t head_ = 0;
  double increment_ = 1.0;
  uint64_t steps_ = 0;
  uint64_t restart_limit_ = kFirstRestartLimit;
  uint64_t conflicts_ = 0;
};

}  // namespace

SatOutcome sat_solve(const ClauseForm& form, uint64_t budget) {
  return Solver(form, budget).run();
}

}  // namespace kibo::core

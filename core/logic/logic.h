// Propositional formulas in a small text syntax and entailment checks over them: an exhaustive
// truth table up to 16 atoms, above that the CDCL solver (core/sat.h) on a clause form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/logic/sat.h"
#include "core/settings/engine_settings.h"

namespace kibo::core {

// Checks with at most this many distinct atoms are decided by the truth table.
inline constexpr uint32_t kTruthTableAtomLimit = 16;
// Outside input is bounded: characters of one formula text, and its nesting depth (parentheses,
// negations, chained implications, connectives inside one another); a chain of one connective,
// `a & b & c ...`, counts as one level however long it is.
inline constexpr uint64_t kMaxFormulaLength = 100'000;
inline constexpr uint32_t kMaxFormulaDepth = 1000;

// A formula tree owned by its root.
struct Formula {
  enum class Kind : uint8_t { Atom, Not, And, Or, Imp, Iff };
  Kind kind = Kind::Atom;
  std::string name;                // Atom only
  std::unique_ptr<Formula> left;   // Not: the negated formula; Imp: the antecedent
  std::unique_ptr<Formula> right;  // And, Or, Imp, Iff; Imp: the consequent

  Formula() = default;
  Formula(Formula&&) = default;
  Formula& operator=(Formula&&) = default;
  // Frees the subtrees without recursion.
  ~Formula();
};

struct FormulaToken {
  enum class Kind : uint8_t { Atom, Not, And, Or, Imp, Iff, LParen, RParen };
  Kind kind = Kind::Atom;
  std::string atom;       // Atom only: the identifier
  uint64_t position = 0;  // index of the first character, counted in Unicode characters
};

// The token's name in error texts: Not, And, ..., RParen, or Atom("name").
std::string formula_token_debug(const FormulaToken& token);

struct LogicError {
  enum class Kind : uint8_t {
    // Parse errors.
    EmptyFormula,
    UnexpectedToken,
    UnbalancedParentheses,
    TrailingInput,
    FormulaTooLong,
    FormulaTooDeep,
    // Logic errors.
    TooManyAtoms,
    Undecided,
    ModelCheckFailed,
  };
  Kind kind = Kind::EmptyFormula;
  std::string token;      // UnexpectedToken
  uint64_t position = 0;  // UnexpectedToken
  std::string rest;       // TrailingInput: the debug form of the first unconsumed token
  uint64_t atoms = 0;     // TooManyAtoms
  uint64_t cap = 0;       // TooManyAtoms
  uint64_t budget = 0;    // Undecided: the configured step budget
  uint64_t length = 0;    // FormulaTooLong: characters of the text
  uint64_t limit = 0;     // FormulaTooLong, FormulaTooDeep

  bool is_parse_error() const { return kind < Kind::TooManyAtoms; }
  bool operator==(const LogicError&) const = default;
};

// The display text of an error, e.g. "unexpected token - at position 2".
std::string logic_error_fmt(const LogicError& error);

// Splits a formula text into tokens; white space is space, tab, line feed and carriage return.
Result<std::vector<FormulaToken>, LogicError> tokenize_formula(std::string_view text);
// Tokenizes and parses one formula.
Result<std::unique_ptr<Formula>, LogicError> parse_formula(std::string_view text);
// Parses one formula and drops the tree: whether, and why, that formula fails.
Result<void, LogicError> parse_single_formula(std::string_view text);

struct EntailmentVerdict {
  std::vector<std::string> premises;
  std::string conclusion;
  std::string statement;           // ((p1) & (p2)) -> (c), or (true) -> (c) without premises
  std::vector<std::string> atoms;  // distinct atom names, byte-wise ascending
  std::string verdict;             // "valid", "not_entailed" or "vacuous_contradiction"
  std::string method;              // "truth_table" or "sat_solver"
  std::optional<std::string> counterexample;  // "not_entailed" only: "P=F, Q=T"
  uint64_t rows = 0;               // 2^atoms with the truth table, 0 with the solver
  bool premises_satisfiable = false;
  bool entailed = false;
};

// Decides whether the premises entail the conclusion; beyond the truth table's atoms, with the
// solver as the program's settings allow.
Result<EntailmentVerdict, LogicError> check_entailment(std::span<const std::string> premises,
                                                       std::string_view conclusion,
                                                       const LogicSolverSettingsValues& solver);

// The clause form that asserts each of `asserted_true` and, when given, the negation of
// `asserted_false`. Variables 1..atoms.size() are `atoms` in order, which must hold every atom of
// the formulas; auxiliary variables follow.
ClauseForm build_clause_form(std::span<const std::string> atoms,
                             std::span<const Formula* const> asserted_true,
                             const Formula* asserted_false);

// The help that the logic tools append to parse errors (five lines, no final line feed).
extern const std::string_view kFormulaSyntaxHelp;

// The tool's text for an error: "parse error in formula ({which}): {error}" followed by an empty
// line and the syntax help, or "logic error in formula ({which}): {error}".
std::string logic_error_text(const LogicError& error, std::string_view which);

// Passes a success through; turns an error into the tool's text.
template <typename T>
Result<T, std::string> logic_error_text(Result<T, LogicError> outcome, std::string_view which) {
  if (outcome.ok()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(outcome).value();
    }
  }
  return err(logic_error_text(outcome.error(), which));
}

// "complete SAT solver (N atoms; past the 16-atom truth table)" or
// "exhaustive truth table (R rows)".
std::string logic_method_text(const EntailmentVerdict& verdict);

}  // namespace kibo::core

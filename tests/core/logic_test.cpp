/*
 * Tests a propositional logic checker from text to verdict. Formulas are tokenized and parsed into
 * a tree, then an entailment check decides whether the premises force the conclusion, by truth
 * table up to 16 atoms and by a SAT solver above that. The small helpers print a tree, evaluate it
 * independently and build long inputs, so that results can be compared with something other than
 * the checker itself. The fixture holds the solver settings handed to each check; a test changes
 * them before the call they should affect.
 */
#include "core/logic/logic.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/settings/engine_settings.h"

namespace kibo::core {
namespace {

// Every test starts with the default solver settings.
class Logic : public ::testing::Test {
 protected:
  // Replaces all three settings at once. The fixture object is built anew for each test, so a
  // lowered cap or budget does not leak into the next one.
  void set_settings(bool enabled, uint64_t max_atoms, uint64_t budget) {
    settings_ = LogicSolverSettingsValues{enabled, max_atoms, budget};
  }
  LogicSolverSettingsValues settings_;
};

// Prints the tree in prefix form with every operator in parentheses, which makes grouping visible:
// "a -> b -> c" becomes "(-> a (-> b c))". A negation keeps its operand in left, so right is read
// for the two-sided kinds alone. It recurses per level and is meant for short formulas.
std::string shape(const Formula& f) {
  switch (f.kind) {
    case Formula::Kind::Atom: return f.name;
    case Formula::Kind::Not: return "(~ " + shape(*f.left) + ")";
    case Formula::Kind::And: return "(& " + shape(*f.left) + " " + shape(*f.right) + ")";
    case Formula::Kind::Or: return "(| " + shape(*f.left) + " " + shape(*f.right) + ")";
    case Formula::Kind::Imp: return "(-> " + shape(*f.left) + " " + shape(*f.right) + ")";
    case Formula::Kind::Iff: return "(<-> " + shape(*f.left) + " " + shape(*f.right) + ")";
  }
  // Reached only when kind holds a value outside the listed ones. Leaving default out of the
  // switch lets the compiler warn when a new kind has no case.
  return "?";
}

// A direct reading of the connectives, used to judge the solver's counterexamples without relying
// on the solver. An atom that is reached but absent from values makes at() throw, so the map
// should name every atom of the formula.
bool eval(const Formula& f, const std::map<std::string, bool>& values) {
  switch (f.kind) {
    case Formula::Kind::Atom: return values.at(f.name);
    case Formula::Kind::Not: return !eval(*f.left, values);
    case Formula::Kind::And: return eval(*f.left, values) && eval(*f.right, values);
    case Formula::Kind::Or: return eval(*f.left, values) || eval(*f.right, values);
    case Formula::Kind::Imp: return !eval(*f.left, values) || eval(*f.right, values);
    case Formula::Kind::Iff: return eval(*f.left, values) == eval(*f.right, values);
  }
  return false;
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  // The final size is known beforehand, so strings of up to 100,000 pieces are built without
  // repeated reallocation.
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// "a1 <op> a2 <op> ... a<n>"
std::string chain(const std::string& op, int n) {
  // The first atom is written before the loop, so separators fall only between atoms: "&" with n =
  // 3 gives "a1 & a2 & a3". Any n below 2 gives just "a1".
  std::string text = "a1";
  for (int i = 2; i <= n; ++i) text += " " + op + " a" + std::to_string(i);
  return text;
}

TEST_F(Logic, ParsesWithPrecedenceAndGrouping) {
  // From tightest to loosest the order is ~, &, |, ->, <->. Implication groups to the right and
  // equivalence to the left, which is why "a -> b | c -> d" nests its second arrow under the
  // first. The doubled and single spellings of an operator give the same tree, and atom names keep
  // their case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a | b -> c | d", "(-> (| a b) (| c d))"},
      {"a -> b -> c", "(-> a (-> b c))"},
      {"a <-> b <-> c", "(<-> (<-> a b) c)"},
      {"a -> b <-> c", "(<-> (-> a b) c)"},
      {"a & b & c", "(& (& a b) c)"},
      {"a | b & c", "(| a (& b c))"},
      {"a -> b | c -> d", "(-> a (-> (| b c) d))"},
      {"~a & b", "(& (~ a) b)"},
      {"~~P", "(~ (~ P))"},
      {"!P", "(~ P)"},
      {"P && Q", "(& P Q)"},
      {"P & Q", "(& P Q)"},
      {"P&Q", "(& P Q)"},
      {"P || Q", "(| P Q)"},
      {"(a -> b) -> c", "(-> (-> a b) c)"},
      {"\t( P )\r\n", "P"},
      {"rain & Rain & _x1", "(& (& rain Rain) _x1)"},
      {"x\u00b2 & \u00e9t\u00e9 & \u5929", "(& (& x\u00b2 \u00e9t\u00e9) \u5929)"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_formula(text);
    // The result must be checked before it is dereferenced. One star takes the owning pointer out
    // of the result and the second reaches the formula.
    ASSERT_TRUE(parsed.ok()) << text << ": " << logic_error_fmt(parsed.error());
    EXPECT_EQ(shape(**parsed), expected) << text;
    EXPECT_TRUE(parse_single_formula(text).ok()) << text;
  }
}

TEST_F(Logic, RefusesMalformedTextWithItsReason) {
  // Positions start at 0 and point at the first character of the offending token. In "P &&& Q" the
  // pair at 2 and 3 forms one And, so the surplus one is reported at 4. A missing operand at the
  // end of the text reads as an empty formula, so "(" gives that reason while "(P" is unbalanced.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty formula"},
      {" \t\r\n ", "empty formula"},
      {"P &", "empty formula"},
      {"(", "empty formula"},
      {"~", "empty formula"},
      {"()", "unexpected token RParen at position 1"},
      {")", "unexpected token RParen at position 0"},
      {"P & | Q", "unexpected token Or at position 4"},
      {"P &&& Q", "unexpected token And at position 4"},
      {"-> Q", "unexpected token Imp at position 0"},
      {"P -> <-> Q", "unexpected token Iff at position 5"},
      {"(P", "unbalanced parentheses"},
      {"(P Q)", "unbalanced parentheses"},
      {"((P)", "unbalanced parentheses"},
      {"P)", "trailing input after a complete formula: RParen"},
      {"P Q", "trailing input after a complete formula: Atom(\"Q\")"},
      {"P (Q)", "trailing input after a complete formula: LParen"},
      {"P - Q", "unexpected token - at position 2"},
      {"P -", "unexpected token - at position 2"},
      {"P <= Q", "unexpected token < at position 2"},
      {"P <- Q", "unexpected token < at position 2"},
      {"P, Q", "unexpected token , at position 1"},
      {"2P", "unexpected token 2 at position 0"},
      {"P.", "unexpected token . at position 1"},
      // Positions count characters: the two-byte letter counts once.
      {"\u00e9 & 1", "unexpected token 1 at position 4"},
      // Only space, tab, line feed and carriage return are white space.
      {"P\u00a0Q", "unexpected token \u00a0 at position 1"},
      {"P\vQ", "unexpected token \v at position 1"},
      {"P \xff", "unexpected token \uFFFD at position 2"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_formula(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(logic_error_fmt(parsed.error()), expected) << text;
    EXPECT_TRUE(parsed.error().is_parse_error()) << text;
    auto single = parse_single_formula(text);
    ASSERT_FALSE(single.ok()) << text;
    // Both entry points must give an equal error, not merely the same text, so callers may use
    // either one.
    EXPECT_EQ(single.error(), parsed.error()) << text;
  }
}

TEST_F(Logic, TokensCarryCharacterPositions) {
  auto tokens = tokenize_formula("\u00e9 <-> ~(b && c)");
  ASSERT_TRUE(tokens.ok());
  std::vector<std::string> seen;
  for (const FormulaToken& t : *tokens) {
    seen.push_back(formula_token_debug(t) + "@" + std::to_string(t.position));
  }
  // The accented letter takes two bytes but one position, so Iff starts at 2. Two-character and
  // three-character operators still advance the count by their full length: And at 10 is followed
  // by a space at 12 and c at 13.
  EXPECT_EQ(seen, (std::vector<std::string>{"Atom(\"\u00e9\")@0", "Iff@2", "Not@6", "LParen@7",
                                             "Atom(\"b\")@8", "And@10", "Atom(\"c\")@13",
                                             "RParen@14"}));
}

// Outside input must not exhaust the stack: nesting and length are bounded with a clear refusal.
TEST_F(Logic, RefusesOverDeepAndOverLongFormulas) {
  const std::string too_deep = "formula nested too deeply; the limit is 1000 levels";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // empty: parses
  };
  // The length is checked before the depth: the text with 100,000 parentheses on each side breaks
  // both limits and reports its 200,001 characters. The letter rows use a two-byte letter, so
  // 100,000 of them take 200,000 bytes and still pass, which shows that the limit counts
  // characters.
  const std::vector<Case> cases = {
      {"999 parentheses", repeat("(", 999) + "P" + repeat(")", 999), ""},
      {"1001 parentheses", repeat("(", 1001) + "P" + repeat(")", 1001), too_deep},
      {"999 negations", repeat("~", 999) + "P", ""},
      {"1001 negations", repeat("~", 1001) + "P", too_deep},
      {"50,000 negations", repeat("~", 50'000) + "P", too_deep},
      {"50,000 open parentheses", repeat("(", 50'000) + "P", too_deep},
      {"1001 implications", repeat("P->", 1000) + "P", too_deep},
      {"100,000 nested parentheses", repeat("(", 100'000) + "P" + repeat(")", 100'000),
       "formula too long (200001 characters); the limit is 100000"},
      {"100,001 letters", repeat("\u00e9", 100'001),
       "formula too long (100001 characters); the limit is 100000"},
      {"100,000 letters", repeat("\u00e9", 100'000), ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_formula(c.text);
    if (c.expected.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.name << ": " << logic_error_fmt(parsed.error());
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(logic_error_fmt(parsed.error()), c.expected) << c.name;
    }
  }
  // Through the entailment check, as an MCP caller reaches it.
  const std::vector<std::string> premises = {"P", repeat("!", 99'990) + "P"};
  auto verdict = check_entailment(premises, "P", settings_);
  ASSERT_FALSE(verdict.ok());
  EXPECT_EQ(verdict.error().kind, LogicError::Kind::FormulaTooDeep);
  const std::string text = logic_error_text(verdict.error(), "premise 2");
  // Only the first line is compared, because the text for a parse error goes on with the syntax
  // help.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "parse error in formula (premise 2): formula nested too deeply; the limit is 1000 "
            "levels");
}

// Runs `work` on a thread with a small stack, as a worker with a modest stack would: a walk
// that recursed once per term of a long chain would overflow it.
void on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB is far below the usual default for a thread. The size is set before the thread is
  // created, because the attributes are read at creation.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the work itself travels through the void pointer.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The cast only lets a const object pass as void*; run turns it back into a const reference
  // before calling it. The thread borrows work, which stays alive because this function joins
  // before it returns.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// `terms` atoms joined by `op`, cycling through the 17 atoms a..q.
std::string cycled(std::string_view op, size_t terms) {
  std::string text;
  for (size_t i = 0; i < terms; ++i) {
    if (i > 0) text += op;
    // The remainder wraps after q, so term 17 is a again. Seventeen distinct atoms are the fewest
    // that go past the 16-atom truth table.
    text += char('a' + i % 17);
  }
  return text;
}

// Only parentheses, negations and the right side of `->` nest; a chain of `&`, `|` or `<->`
// is as long as the length bound allows.
TEST_F(Logic, FlatChainsAreNotNesting) {
  const std::string too_deep = "formula nested too deeply; the limit is 1000 levels";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // empty: parses
  };
  // Chains group to the left, so the tree of a long one is deep although the text holds no
  // nesting; the depth limit must count levels in the grammar and not the height of the tree. The
  // last row has 1 + 2 * 50,000 = 100,001 characters and fails on length alone.
  const std::vector<Case> cases = {
      {"1001 conjuncts", "P" + repeat("&P", 1000), ""},
      {"50,000 conjuncts", "P" + repeat("&P", 49'999), ""},
      {"50,000 disjuncts", "P" + repeat("|P", 49'999), ""},
      {"25,000 equivalences", "P" + repeat("<->P", 24'999), ""},
      {"a chain of both", "P" + repeat("&Q|R", 24'999), ""},
      {"a chain of groups", repeat("(P&~Q)|", 14'000) + "P", ""},
      {"a chain inside 1000 parentheses", repeat("(", 1000) + "P" + repeat("&P", 40'000) + repeat(")", 1000), ""},
      {"1001 parentheses after a chain", "P" + repeat("&P", 5000) + "&" + repeat("(", 1001) + "P" + repeat(")", 1001), too_deep},
      {"1001 negations inside a chain", "P|P|" + repeat("~", 1001) + "P|P", too_deep},
      {"1001 implications after a chain", "P" + repeat("&P", 5000) + repeat("->P", 1001), too_deep},
      {"a chain one character too long", "P" + repeat("&P", 50'000),
       "formula too long (100001 characters); the limit is 100000"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_formula(c.text);
    if (c.expected.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.name << ": " << logic_error_fmt(parsed.error());
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(logic_error_fmt(parsed.error()), c.expected) << c.name;
    }
  }

  // Long chains decided by the solver (17 atoms), on a small stack.
  struct Check {
    std::string name;
    std::vector<std::string> premises;
    std::string conclusion;
    std::string verdict;
  };
  // The sizes stay below the length limit: 49,000 letters and 48,999 operators make 97,999
  // characters, and 24,000 letters with 23,999 three-character operators make 95,997. The
  // equivalence chain is true when all atoms are true, so its premise can hold and the verdict is
  // valid, not vacuous.
  const std::vector<Check> checks = {
      {"a long conjunction entails a long disjunction", {cycled("&", 49'000)}, cycled("|", 49'000), "valid"},
      {"a long disjunction does not entail one atom", {cycled("|", 49'000)}, "a", "not_entailed"},
      {"a negated long conjunction", {"~(" + cycled("&", 49'000) + ")", "b & c"}, "~a | ~d", "not_entailed"},
      {"a long equivalence chain", {cycled("<->", 24'000)}, "a | ~a", "valid"},
  };
  for (const Check& c : checks) {
    // The assertions run inside the lambda, so a failed ASSERT leaves the lambda alone and the
    // loop goes on to the next check.
    on_small_stack([&] {
      auto verdict = check_entailment(c.premises, c.conclusion, settings_);
      ASSERT_TRUE(verdict.ok()) << c.name << ": " << logic_error_fmt(verdict.error());
      EXPECT_EQ(verdict->method, "sat_solver") << c.name;
      EXPECT_EQ(verdict->verdict, c.verdict) << c.name;
    });
  }
}

// One entailment check with every field of its expected verdict. The atoms are in byte order, and
// that order decides both the bit each atom takes in a row number and its place in the
// counterexample.
struct EntailmentCase {
  std::vector<std::string> premises;
  std::string conclusion;
  std::string verdict;
  std::string statement;
  std::vector<std::string> atoms;
  // Two to the power of the atom count, so 4 for two atoms and 8 for three.
  uint64_t rows;
  std::optional<std::string> counterexample;
  // False means that no row makes all premises true. The check then entails anything, so entailed
  // is true together with the verdict vacuous_contradiction.
  bool premises_satisfiable;
  bool entailed;
};

TEST_F(Logic, EntailmentVerdictsByTruthTable) {
  // In the statement each premise gets its own parentheses inside an outer pair, so one premise is
  // doubly wrapped, and an empty list is written as true. Contradictory premises win over an
  // impossible conclusion: with P and !P, even "R & ~R" is vacuous. For "x9 | x10", x10 is bit 0,
  // so row 1 is the first counterexample.
  const std::vector<EntailmentCase> cases = {
      {{"P -> Q", "P"}, "Q", "valid", "((P -> Q) & (P)) -> (Q)", {"P", "Q"}, 4, std::nullopt, true, true},
      // Row 2 is the first counterexample: P is bit 0, Q is bit 1.
      {{"P -> Q", "Q"}, "P", "not_entailed", "((P -> Q) & (Q)) -> (P)", {"P", "Q"}, 4, "P=F, Q=T", true, false},
      {{"P", "~P"}, "Q", "vacuous_contradiction", "((P) & (~P)) -> (Q)", {"P", "Q"}, 4, std::nullopt, false, true},
      {{"P", "!P"}, "R & ~R", "vacuous_contradiction", "((P) & (!P)) -> (R & ~R)", {"P", "R"}, 4, std::nullopt, false, true},
      {{}, "P | ~P", "valid", "(true) -> (P | ~P)", {"P"}, 2, std::nullopt, true, true},
      {{}, "P", "not_entailed", "(true) -> (P)", {"P"}, 2, "P=F", true, false},
      {{}, "~(P & ~P)", "valid", "(true) -> (~(P & ~P))", {"P"}, 2, std::nullopt, true, true},
      // Byte-wise order: upper case before lower case, x10 before x9.
      {{"x9 | x10"}, "x9 & x10", "not_entailed", "((x9 | x10)) -> (x9 & x10)", {"x10", "x9"}, 4, "x10=T, x9=F", true, false},
      {{"a"}, "B", "not_entailed", "((a)) -> (B)", {"B", "a"}, 4, "B=F, a=T", true, false},
      {{"a <-> b", "b <-> c"}, "a <-> c", "valid", "((a <-> b) & (b <-> c)) -> (a <-> c)", {"a", "b", "c"}, 8, std::nullopt, true, true},
      {{"rain -> wet", "~wet"}, "~rain", "valid", "((rain -> wet) & (~wet)) -> (~rain)", {"rain", "wet"}, 4, std::nullopt, true, true},
  };
  for (const EntailmentCase& c : cases) {
    auto v = check_entailment(c.premises, c.conclusion, settings_);
    ASSERT_TRUE(v.ok()) << c.statement << ": " << logic_error_fmt(v.error());
    EXPECT_EQ(v->premises, c.premises);
    EXPECT_EQ(v->conclusion, c.conclusion);
    EXPECT_EQ(v->statement, c.statement);
    EXPECT_EQ(v->atoms, c.atoms) << c.statement;
    EXPECT_EQ(v->verdict, c.verdict) << c.statement;
    EXPECT_EQ(v->method, "truth_table") << c.statement;
    EXPECT_EQ(v->rows, c.rows) << c.statement;
    EXPECT_EQ(v->counterexample, c.counterexample) << c.statement;
    EXPECT_EQ(v->premises_satisfiable, c.premises_satisfiable) << c.statement;
    EXPECT_EQ(v->entailed, c.entailed) << c.statement;
    EXPECT_EQ(logic_method_text(*v), "exhaustive truth table (" + std::to_string(c.rows) + " rows)");
  }
}

TEST_F(Logic, ParseErrorsComeFirstAndUnchanged) {
  // The second and third premises and the conclusion are all malformed. The error reported is that
  // of the second premise, so premises are taken in order and the conclusion last.
  const std::vector<std::string> premises = {"P", "P -", "(Q"};
  auto v = check_entailment(premises, "Q Q", settings_);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(logic_error_fmt(v.error()), "unexpected token - at position 2");
  const std::vector<std::string> fine = {"P"};
  auto c = check_entailment(fine, "Q Q", settings_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(logic_error_fmt(c.error()), "trailing input after a complete formula: Atom(\"Q\")");
}

TEST_F(Logic, AtomCountChoosesTheMethod) {
  // 16 atoms: every one of the 65,536 rows; the first counterexample is row 0.
  auto sixteen = check_entailment({}, chain("|", 16), settings_);
  ASSERT_TRUE(sixteen.ok());
  EXPECT_EQ(sixteen->method, "truth_table");
  EXPECT_EQ(sixteen->rows, 65'536u);
  EXPECT_EQ(sixteen->verdict, "not_entailed");
  // Byte order puts a10 to a16 between a1 and a2. The 22 characters cover three atoms and the
  // start of the fourth.
  EXPECT_EQ(sixteen->counterexample->substr(0, 22), "a1=F, a10=F, a11=F, a1");

  // 17 atoms: the solver.
  std::vector<std::string> premises = {"a1"};
  // Links a1 to a17 by sixteen implications. With a1 given, the conclusion a17 follows, and the
  // seventeen atoms are one too many for the table.
  for (int i = 1; i < 17; ++i) premises.push_back("a" + std::to_string(i) + " -> a" + std::to_string(i + 1));
  auto seventeen = check_entailment(premises, "a17", settings_);
  ASSERT_TRUE(seventeen.ok()) << logic_error_fmt(seventeen.error());
  EXPECT_EQ(seventeen->method, "sat_solver");
  EXPECT_EQ(seventeen->rows, 0u);
  EXPECT_EQ(seventeen->verdict, "valid");
  EXPECT_EQ(logic_method_text(*seventeen), "complete SAT solver (17 atoms; past the 16-atom truth table)");

  // With the solver switched off its own cap of 256 no longer counts, so the refusal names the
  // table's cap of 16.
  set_settings(false, 256, 20'000'000);
  auto off = check_entailment(premises, "a17", settings_);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(logic_error_fmt(off.error()), "too many distinct atoms (17); the cap is 16");
  EXPECT_EQ(logic_error_text(off.error(), "conclusion"),
            "logic error in formula (conclusion): too many distinct atoms (17); the cap is 16");
  // The switch does not touch checks within the truth table.
  EXPECT_TRUE(check_entailment({}, chain("|", 16), settings_).ok());

  // The configured cap is inclusive: 20 atoms are decided and 21 are refused before any verdict.
  set_settings(true, 20, 20'000'000);
  EXPECT_TRUE(check_entailment({}, chain("|", 20), settings_).ok());
  auto capped = check_entailment({}, chain("|", 21), settings_);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(logic_error_fmt(capped.error()), "too many distinct atoms (21); the cap is 20");
}

TEST_F(Logic, ExhaustedBudgetIsUndecided) {
  set_settings(true, 256, 1);
  // Needs decisions: the run is still going when it next compares its steps with the budget.
  auto v = check_entailment({}, chain("|", 17), settings_);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, LogicError::Kind::Undecided);
  EXPECT_EQ(logic_error_fmt(v.error()),
            "undecided: the SAT solver's step budget (1) ran out before a verdict");
  // Unit propagation alone still decides within the same budget.
  std::vector<std::string> premises = {"a1"};
  for (int i = 1; i < 17; ++i) premises.push_back("a" + std::to_string(i) + " -> a" + std::to_string(i + 1));
  // The given a1 forces a2, then a3, up to a17, which clashes with the denied conclusion. No guess
  // is needed, so a budget of one step is enough.
  auto by_units = check_entailment(premises, "a17", settings_);
  ASSERT_TRUE(by_units.ok());
  EXPECT_EQ(by_units->verdict, "valid");
}

TEST_F(Logic, SolverCounterexampleSatisfiesPremisesAndRefutesConclusion) {
  // Eighteen atoms send this to the solver. A counterexample must make a2 false, which forces a1
  // false through the implication; a18 is false by the third premise, so one of the others has to
  // satisfy the long disjunction.
  const std::vector<std::string> premises = {chain("|", 18), "a1 -> a2", "~a18"};
  auto v = check_entailment(premises, "a2", settings_);
  ASSERT_TRUE(v.ok()) << logic_error_fmt(v.error());
  EXPECT_EQ(v->verdict, "not_entailed");
  ASSERT_TRUE(v->counterexample.has_value());
  // rfind with start 0 can match only at the beginning, so it tests for a prefix. In byte order a1
  // comes first, and a18 comes before a2.
  EXPECT_EQ(v->counterexample->rfind("a1=F, ", 0), 0u) << *v->counterexample;
  EXPECT_NE(v->counterexample->find(", a18=F, "), std::string::npos) << *v->counterexample;
  EXPECT_NE(v->counterexample->find(", a2=F, "), std::string::npos) << *v->counterexample;
}

// Random formulas: the same check padded past 16 atoms with atoms of a valid premise goes
// through the solver and must reach the truth table's verdict, with a genuine counterexample.
TEST_F(Logic, SolverAgreesWithTruthTable) {
  // The fixed seed makes a failing formula come back when the same build runs again.
  std::mt19937_64 rng(101);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
  // A std::function is used because the lambda calls itself by name. Depth falls by one per call
  // and depth 0 yields an atom, so it ends. The default case leaves out parentheses on purpose for
  // precedence: a ~ placed before it binds to the left part only.
  std::function<std::string(int)> random_formula = [&](int depth) -> std::string {
    if (depth == 0 || rng() % 4 == 0) return names[rng() % names.size()];
    switch (rng() % 6) {
      case 0: return "~" + random_formula(depth - 1);
      case 1: return "(" + random_formula(depth - 1) + " & " + random_formula(depth - 1) + ")";
      case 2: return "(" + random_formula(depth - 1) + " | " + random_formula(depth - 1) + ")";
      case 3: return "(" + random_formula(depth - 1) + " -> " + random_formula(depth - 1) + ")";
      case 4: return "(" + random_formula(depth - 1) + " <-> " + random_formula(depth - 1) + ")";
      default: return random_formula(depth - 1) + " | " + random_formula(depth - 1);
    }
  };
  // Seventeen clauses of the form "z10 | ~z10" are true under any values, so adding them leaves
  // the verdict alone while the atom count passes 16.
  std::string padding;
  for (int i = 10; i < 27; ++i) {
    if (!padding.empty()) padding += " & ";
    padding += "(z" + std::to_string(i) + " | ~z" + std::to_string(i) + ")";
  }
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> premises;
    const int premise_count = int(rng() % 4);
    for (int k = 0; k < premise_count; ++k) premises.push_back(random_formula(4));
    const std::string conclusion = random_formula(4);
    // Six names give at most 64 rows, so this first check uses the truth table and serves as the
    // reference for the padded one.
    auto table = check_entailment(premises, conclusion, settings_);
    ASSERT_TRUE(table.ok());
    std::vector<std::string> padded = premises;
    padded.push_back(padding);
    auto solved = check_entailment(padded, conclusion, settings_);
    ASSERT_TRUE(solved.ok()) << logic_error_fmt(solved.error());
    ASSERT_EQ(solved->method, "sat_solver");
    EXPECT_EQ(solved->verdict, table->verdict) << conclusion;
    // Index 0 counts valid, 1 not_entailed and 2 vacuous verdicts. The checks after the loop need
    // all three to have occurred, otherwise the agreement would say nothing about the absent kind.
    counts[table->verdict == "valid" ? 0 : table->verdict == "not_entailed" ? 1 : 2]++;
    if (!solved->counterexample) continue;
    // "a=T, b=F, ..." back into values; premises true, conclusion false under them.
    std::map<std::string, bool> values;
    const std::string& text = *solved->counterexample;
    // For "a=T, b=F" the first eq is 1, the value sits at 2, and at moves to 3, the comma; two
    // more steps reach b at 5. After the last value at equals the size, so no separator is skipped
    // and the loop ends.
    for (size_t at = 0; at < text.size();) {
      size_t eq = text.find('=', at);
      values[text.substr(at, eq - at)] = text[eq + 1] == 'T';
      at = eq + 2;
      if (at < text.size()) at += 2;
    }
    // The padding premise is evaluated as well, so the counterexample has to list the z atoms too.
    // The parsed formula is a temporary that lives until the end of the statement, long enough for
    // eval.
    for (const std::string& p : padded) EXPECT_TRUE(eval(**parse_formula(p), values)) << p;
    EXPECT_FALSE(eval(**parse_formula(conclusion), values)) << conclusion;
  }
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
  EXPECT_GT(counts[2], 0);
}

TEST_F(Logic, ClauseForms) {
  const std::vector<std::string> atoms = {"a", "b", "c"};
  using Clauses = std::vector<std::vector<int32_t>>;
  struct Case {
    std::string text;
    bool asserted_true;
    Clauses clauses;
    uint32_t variables;
  };
  // Literal n means the nth atom and -n its negation; numbers from 4 on are helpers for inner
  // formulas. In "(a & b) | c", the first three clauses make 4 equal to a & b, the next three make
  // 5 equal to 4 or c, and {5} asserts it. A plain disjunction of literals needs no helper and
  // stays one clause.
  const std::vector<Case> cases = {
      {"a | ~b | c", true, {{1, -2, 3}}, 3},
      {"a | (b | c)", true, {{1, 2, 3}}, 3},
      {"a -> b -> c", true, {{-1, -2, 3}}, 3},
      {"~a -> b", true, {{1, 2}}, 3},
      {"~~a", true, {{1}}, 3},
      {"~a", true, {{-1}}, 3},
      {"a & (b | c)", true, {{1}, {2, 3}}, 3},
      {"(a & b) | c", true, {{-4, 1}, {-4, 2}, {4, -1, -2}, {5, -4}, {5, -3}, {-5, 4, 3}, {5}}, 5},
      {"a | (b & c)", true, {{-4, 2}, {-4, 3}, {4, -2, -3}, {5, -1}, {5, -4}, {-5, 1, 4}, {5}}, 5},
      {"(a -> b) -> c", true, {{4, 1}, {4, -2}, {-4, -1, 2}, {5, 4}, {5, -3}, {-5, -4, 3}, {5}}, 5},
      {"a <-> b", true, {{-4, -1, 2}, {-4, 1, -2}, {4, 1, 2}, {4, -1, -2}, {4}}, 4},
      {"~(a <-> b)", true, {{-4, -1, 2}, {-4, 1, -2}, {4, 1, 2}, {4, -1, -2}, {-4}}, 4},
      {"a", false, {{-1}}, 3},
      {"~a", false, {{1}}, 3},
      {"a | b", false, {{-1}, {-2}}, 3},
      {"a -> b", false, {{1}, {-2}}, 3},
      {"~(a | b)", false, {{1, 2}}, 3},
      {"a & b", false, {{-4, 1}, {-4, 2}, {4, -1, -2}, {-4}}, 4},
      {"~(a & b) & c", false, {{-4, 1}, {-4, 2}, {4, -1, -2}, {-5, -4}, {-5, 3}, {5, 4, -3}, {-5}}, 5},
  };
  for (const Case& c : cases) {
    auto f = parse_formula(c.text);
    ASSERT_TRUE(f.ok()) << c.text;
    // The array passes the formula as a list with one premise. The pointer is borrowed from f,
    // which must outlive the call. In the other branch the formula is given as the conclusion,
    // which is asserted false.
    const Formula* one[] = {f->get()};
    ClauseForm form = c.asserted_true ? build_clause_form(atoms, one, nullptr)
                                      : build_clause_form(atoms, {}, f->get());
    EXPECT_EQ(form.clauses, c.clauses) << c.text;
    EXPECT_EQ(form.atom_count, 3u) << c.text;
    // Atoms that the formula does not use still hold their numbers, so "a" reports 3, and each
    // helper adds one.
    EXPECT_EQ(form.variable_count, c.variables) << c.text;
  }
}

TEST_F(Logic, ToolTexts) {
  const std::string help =
      "t2/t3 check PROPOSITIONAL logic, not prose. Encode each premise and the conclusion as a formula over atoms and operators:\n"
      "- atoms: identifiers like P, Q, rain, key_lost (letters/digits/underscore; must start with a letter or _). A whole sentence, a number, or punctuation like '.' or ',' is NOT an atom.\n"
      "- operators: ~ (not)  & (and)  | (or)  -> (implies)  <-> (iff)\n"
      "- map the sentence to atoms first, e.g. \"if the key is lost then the moat is unverifiable\" becomes  key_lost -> moat_unverifiable\n"
      "- example: premises [\"P -> Q\", \"P\"], conclusion \"Q\"  =>  valid (modus ponens)";
  EXPECT_EQ(kFormulaSyntaxHelp, help);

  auto parse_failure = parse_single_formula("P -");
  // Wrapping a result keeps its value and turns its error into text. A parse error gets a blank
  // line and the syntax help after it.
  EXPECT_EQ(logic_error_text(parse_failure, "premise 2").error(),
            "parse error in formula (premise 2): unexpected token - at position 2\n\n" + help);
  auto parsed_ok = logic_error_text(parse_formula("P & Q"), "conclusion");
  ASSERT_TRUE(parsed_ok.ok());
  EXPECT_EQ(shape(**parsed_ok), "(& P Q)");

  // This error kind is built by hand. Its text has the logic error prefix and no syntax help,
  // since the formula's spelling is not the problem.
  LogicError model_check;
  model_check.kind = LogicError::Kind::ModelCheckFailed;
  EXPECT_EQ(logic_error_text(model_check, "premises"),
            "logic error in formula (premises): internal: the SAT solver's model failed the check "
            "against the formulas; no verdict");
  auto verdict = logic_error_text(check_entailment({}, "P", settings_), "conclusion");
  ASSERT_TRUE(verdict.ok());
  EXPECT_EQ(verdict->verdict, "not_entailed");
}

}  // namespace
}  // namespace kibo::core

// Engine settings from the environment: values, defaults and warning texts, in-process for the
// readers and through the real binary for what reaches the log.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/settings/engine_settings.h"
#include "program_run.h"
#include "runner/engine_settings_reading.h"

// The file's own namespace keeps its using-directives from the other test files of its
// folder, which are compiled together with it.
namespace engine_settings_test {

using namespace kibo;
using namespace kibo::runner;
using namespace kibo::runner::testing;
using RouteKind = core::DecisionRoute::Kind;

namespace {

// Feeds tables of environment variables to the settings readers through a map-backed lookup and
// compares the parsed values and the complete warning lists, then starts the program with such
// variables and looks at its stderr or at a tool's answer. The lookup owns its map, so it stays
// valid after the table row's copy is gone. It keeps an unset variable (nullopt) apart from one
// set to the empty string, and the tables depend on that: VORN_LOGIC_SOLVER set to "" gives a
// warning, while a missing one gives none. Each program run gets its own temporary home.
EnvironmentLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

// The switch is trimmed and lower-cased before it is judged, and its warning quotes that form: "
// Enabled " is reported as "enabled". The two number warnings quote the raw text instead, so "
// many " keeps its spaces. Changing either habit breaks the expected strings.
TEST(LogicSolverSettingsFromEnvironment, ValuesAndWarnings) {
  struct Case {
    std::map<std::string, std::string> env;
    bool enabled;
    uint64_t max_atoms;
    uint64_t budget;
    std::vector<std::string> warnings;
  };
  // A small atom cap is raised to 16 without a warning (3 and 0 both give 16), but a budget of 0
  // is refused and falls back to the default. The budget may use the full uint64_t range:
  // 18446744073709551615 is kept, and one more overflows and counts as no number.
  const std::vector<Case> cases = {
      {{}, true, 256, 20'000'000, {}},
      {{{"VORN_LOGIC_SOLVER", " Off "}}, false, 256, 20'000'000, {}},
      {{{"VORN_LOGIC_SOLVER", "0"}}, false, 256, 20'000'000, {}},
      {{{"VORN_LOGIC_SOLVER", "FALSE"}}, false, 256, 20'000'000, {}},
      {{{"VORN_LOGIC_SOLVER", "TRUE"}}, true, 256, 20'000'000, {}},
      {{{"VORN_LOGIC_SOLVER", " Enabled "}},
       true, 256, 20'000'000,
       {"VORN_LOGIC_SOLVER=enabled is not on/off; the solver stays on"}},
      {{{"VORN_LOGIC_SOLVER", ""}}, true, 256, 20'000'000,
       {"VORN_LOGIC_SOLVER= is not on/off; the solver stays on"}},
      {{{"VORN_LOGIC_SOLVER_MAX_ATOMS", "3"}}, true, 16, 20'000'000, {}},
      {{{"VORN_LOGIC_SOLVER_MAX_ATOMS", "0"}}, true, 16, 20'000'000, {}},
      {{{"VORN_LOGIC_SOLVER_MAX_ATOMS", " 1000 "}}, true, 1000, 20'000'000, {}},
      {{{"VORN_LOGIC_SOLVER_MAX_ATOMS", " many "}}, true, 256, 20'000'000,
       {"VORN_LOGIC_SOLVER_MAX_ATOMS= many  is not a number; using 256"}},
      {{{"VORN_LOGIC_SOLVER_MAX_ATOMS", "-5"}}, true, 256, 20'000'000,
       {"VORN_LOGIC_SOLVER_MAX_ATOMS=-5 is not a number; using 256"}},
      {{{"VORN_LOGIC_SOLVER_BUDGET", "0"}}, true, 256, 20'000'000,
       {"VORN_LOGIC_SOLVER_BUDGET=0 is not a positive number; using 20000000"}},
      {{{"VORN_LOGIC_SOLVER_BUDGET", "lots"}}, true, 256, 20'000'000,
       {"VORN_LOGIC_SOLVER_BUDGET=lots is not a positive number; using 20000000"}},
      {{{"VORN_LOGIC_SOLVER_BUDGET", "18446744073709551616"}}, true, 256, 20'000'000,
       {"VORN_LOGIC_SOLVER_BUDGET=18446744073709551616 is not a positive number; using 20000000"}},
      {{{"VORN_LOGIC_SOLVER_BUDGET", "18446744073709551615"}}, true, 256, 18446744073709551615ull, {}},
      {{{"VORN_LOGIC_SOLVER_BUDGET", "1"}}, true, 256, 1, {}},
      // Warnings keep reading order.
      {{{"VORN_LOGIC_SOLVER", "maybe"},
        {"VORN_LOGIC_SOLVER_MAX_ATOMS", "x"},
        {"VORN_LOGIC_SOLVER_BUDGET", "0"}},
       true, 256, 20'000'000,
       {"VORN_LOGIC_SOLVER=maybe is not on/off; the solver stays on",
        "VORN_LOGIC_SOLVER_MAX_ATOMS=x is not a number; using 256",
        "VORN_LOGIC_SOLVER_BUDGET=0 is not a positive number; using 20000000"}},
  };
  for (const Case& c : cases) {
    LogicSolverReading r = read_logic_solver_settings(env_of(c.env));
    // The label shows just the first variable in the map's sorted order, so the row with three bad
    // values is reported as VORN_LOGIC_SOLVER=maybe.
    std::string label = c.env.empty() ? "(none)" : c.env.begin()->first + "=" + c.env.begin()->second;
    EXPECT_EQ(r.values.enabled, c.enabled) << label;
    EXPECT_EQ(r.values.max_atoms, c.max_atoms) << label;
    EXPECT_EQ(r.values.budget, c.budget) << label;
    // The whole list is compared, so an extra warning or a changed order fails too. In the
    // three-variable row the map sorts BUDGET before MAX_ATOMS, yet MAX_ATOMS is expected first:
    // the order comes from the reader, not from the map.
    EXPECT_EQ(r.warnings, c.warnings) << label;
  }
}

// Blank values count as unset here, without a warning. Route names are trimmed and lower-cased, so
// " Ulvane-2.1_mini " becomes model "ulvane-2.1_mini", but a refused route is quoted raw. A
// refused cap is quoted trimmed with its case kept: " -3 " becomes "-3" and "NaN" stays "NaN".
// Exponents are read (" 1e1 " is 10.0), while hexadecimal, infinity and NaN are refused.
TEST(DecisionSettingsFromEnvironment, ValuesAndWarnings) {
  struct Case {
    std::map<std::string, std::string> env;
    core::DecisionRoute router;
    core::DecisionRoute judge;
    // No value means no daily cap; a refused amount ends up here as well, told apart from an unset
    // one by its warning.
    std::optional<double> cap;
    std::vector<std::string> warnings;
  };
  // A default-constructed route is the quib route, expected both for unset variables and for names
  // that are refused.
  const core::DecisionRoute quib;
  const std::vector<Case> cases = {
      {{}, quib, quib, std::nullopt, {}},
      {{{"VORN_DECISION_ROUTER", "OpenAI"}}, {RouteKind::Openai, ""}, quib, std::nullopt, {}},
      {{{"VORN_DECISION_JUDGE", "  QUIB "}}, quib, quib, std::nullopt, {}},
      {{{"VORN_DECISION_ROUTER", "   "}}, quib, quib, std::nullopt, {}},
      {{{"VORN_DECISION_ROUTER", " Ulvane-2.1_mini "}}, {RouteKind::Ulvane, "ulvane-2.1_mini"}, quib,
       std::nullopt, {}},
      {{{"VORN_DECISION_JUDGE", "ulvane"}}, quib, {RouteKind::Ulvane, "ulvane"}, std::nullopt, {}},
      {{{"VORN_DECISION_ROUTER", "gpt-4o"}}, quib, quib, std::nullopt,
       {"VORN_DECISION_ROUTER=gpt-4o is not quib, a Ulvane model or openai; quib answers"}},
      {{{"VORN_DECISION_JUDGE", " ulvane/x "}}, quib, quib, std::nullopt,
       {"VORN_DECISION_JUDGE= ulvane/x  is not quib, a Ulvane model or openai; quib answers"}},
      {{{"VORN_QUIB_DAILY_CAP_USD", "2.5"}}, quib, quib, 2.5, {}},
      {{{"VORN_QUIB_DAILY_CAP_USD", " 1e1 "}}, quib, quib, 10.0, {}},
      {{{"VORN_QUIB_DAILY_CAP_USD", "   "}}, quib, quib, std::nullopt, {}},
      {{{"VORN_QUIB_DAILY_CAP_USD", "0"}}, quib, quib, std::nullopt,
       {"VORN_QUIB_DAILY_CAP_USD=0 is not a positive USD amount; leaving uncapped"}},
      {{{"VORN_QUIB_DAILY_CAP_USD", " -3 "}}, quib, quib, std::nullopt,
       {"VORN_QUIB_DAILY_CAP_USD=-3 is not a positive USD amount; leaving uncapped"}},
      {{{"VORN_QUIB_DAILY_CAP_USD", "inf"}}, quib, quib, std::nullopt,
       {"VORN_QUIB_DAILY_CAP_USD=inf is not a positive USD amount; leaving uncapped"}},
      {{{"VORN_QUIB_DAILY_CAP_USD", "NaN"}}, quib, quib, std::nullopt,
       {"VORN_QUIB_DAILY_CAP_USD=NaN is not a positive USD amount; leaving uncapped"}},
      {{{"VORN_QUIB_DAILY_CAP_USD", "ten"}}, quib, quib, std::nullopt,
       {"VORN_QUIB_DAILY_CAP_USD=ten is not a positive USD amount; leaving uncapped"}},
      {{{"VORN_QUIB_DAILY_CAP_USD", "0x10"}}, quib, quib, std::nullopt,
       {"VORN_QUIB_DAILY_CAP_USD=0x10 is not a positive USD amount; leaving uncapped"}},
      // Router before judge before cap.
      {{{"VORN_DECISION_ROUTER", "a"}, {"VORN_DECISION_JUDGE", "b"}, {"VORN_QUIB_DAILY_CAP_USD", "c"}},
       quib, quib, std::nullopt,
       {"VORN_DECISION_ROUTER=a is not quib, a Ulvane model or openai; quib answers",
        "VORN_DECISION_JUDGE=b is not quib, a Ulvane model or openai; quib answers",
        "VORN_QUIB_DAILY_CAP_USD=c is not a positive USD amount; leaving uncapped"}},
  };
  for (const Case& c : cases) {
    DecisionReading r = read_decision_settings(env_of(c.env));
    // Sorted order puts JUDGE before ROUTER, so the row with three bad values is labelled
    // VORN_DECISION_JUDGE=b although its first warning is about the router.
    std::string label = c.env.empty() ? "(none)" : c.env.begin()->first + "=" + c.env.begin()->second;
    EXPECT_TRUE(r.settings.router == c.router) << label;
    EXPECT_TRUE(r.settings.judge == c.judge) << label;
    EXPECT_EQ(r.settings.daily_cap_usd, c.cap) << label;
    EXPECT_EQ(r.warnings, c.warnings) << label;
  }
}

// The check itself neither trims nor folds case: "Ulvane" fails here, while the settings reader
// accepts such a spelling because it normalises the text first. The name has to start with
// "ulvane", and a space, slash, at sign or non-ASCII byte after that makes it invalid.
TEST(UlvaneModelName, Rules) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ulvane", true},          {"ulvane-1", true},       {"ulvane.2_x-y", true},
      {"Ulvane", false},         {"ulvan", false},         {"", false},
      {"ulvane 1", false},       {"ulvane/1", false},      {"ulvane@1", false},
      {"xulvane", false},        {"ulvane\xc3\xa9", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(core::is_valid_ulvane_model_name(name), valid) << name;
}

// The empty mission path makes the run end by itself right after start-up. The judge is set to a
// usable value among the bad ones, so no line for it is expected between the router's and the
// cap's.
TEST(EngineSettingsAtStartUp, WarningsReachTheLogInReadingOrder) {
  TempDir home;
  ProgramRun r = run_program({"run", ""}, home.path(),
                             {{"KIBO_MCP_LOG", "warn"},
                              {"VORN_LOGIC_SOLVER", " Enabled "},
                              {"VORN_LOGIC_SOLVER_MAX_ATOMS", "words"},
                              {"VORN_LOGIC_SOLVER_BUDGET", "0"},
                              {"VORN_DECISION_ROUTER", "gpt"},
                              {"VORN_DECISION_JUDGE", "OpenAI"},
                              {"VORN_QUIB_DAILY_CAP_USD", " -1 "}});
  // The status comes from the mission that can't be read, not from the bad settings: the run with
  // usable values below ends with 1 as well.
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> expected = {
      "VORN_LOGIC_SOLVER=enabled is not on/off; the solver stays on",
      "VORN_LOGIC_SOLVER_MAX_ATOMS=words is not a number; using 256",
      "VORN_LOGIC_SOLVER_BUDGET=0 is not a positive number; using 20000000",
      "VORN_DECISION_ROUTER=gpt is not quib, a Ulvane model or openai; quib answers",
      "VORN_QUIB_DAILY_CAP_USD=-1 is not a positive USD amount; leaving uncapped",
      "error: could not read mission : No such file or directory",
  };
  // Each search starts where the previous match ended, so the texts must appear in this order,
  // while log prefixes and other output may stand between them.
  size_t at = 0;
  for (const std::string& text : expected) {
    size_t found = r.err.find(text, at);
    // This has to stop the test: adding the text's length to npos would wrap around, and the
    // following searches would start at a meaningless position.
    ASSERT_NE(found, std::string::npos) << text << "\n--- stderr:\n" << r.err;
    at = found + text.size();
  }
  EXPECT_NE(r.err.find("WARN"), std::string::npos) << r.err;
}

// Compares stderr as a whole, so one stray log line fails it. The values include two that are
// adjusted silently: an atom cap of 3, which is raised to 16, and a blank daily cap, which counts
// as unset.
TEST(EngineSettingsAtStartUp, UsableValuesLogNothing) {
  TempDir home;
  ProgramRun r = run_program({"run", ""}, home.path(),
                             {{"VORN_LOGIC_SOLVER", " Off "},
                              {"VORN_LOGIC_SOLVER_MAX_ATOMS", "3"},
                              {"VORN_DECISION_ROUTER", "ulvane-1"},
                              {"VORN_QUIB_DAILY_CAP_USD", "   "}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: could not read mission : No such file or directory\n");
}

// The solver settings start-up reads are the ones the logic tools of `serve` check with: 17
// atoms are beyond the truth table, so the solver decides, unless it is off.
TEST(EngineSettingsAtStartUp, TheSolverSettingsReachTheLogicTools) {
  std::string premises = "[";
  // Builds ["A0","A1",...,"A16"], which is 17 distinct atoms, one more than the cap of 16 that
  // applies without the solver. Fewer atoms would make both rounds succeed and prove nothing.
  for (int i = 0; i <= 16; ++i) premises += (i ? ",\"A" : "\"A") + std::to_string(i) + "\"";
  premises += "]";
  // The conclusion is itself one of the premises, so the logic is trivial and the atom count alone
  // decides between an answer and a refusal.
  const std::string calls =
      R"([["t3", {"premises": )" + premises + R"(, "conclusion": "A0"}]])";
  for (const bool solver_on : {true, false}) {
    SCOPED_TRACE(solver_on ? "solver on" : "solver off");
    TempDir home;
    process::Command c = program_command(
        {}, home.path(), {{"VORN_LOGIC_SOLVER", solver_on ? "on" : "off"}});
    // Only the program and its arguments are replaced; the home and the solver variable set by
    // program_command stay on the command. The Node peer receives the binary's path, its arguments
    // and the calls as JSON text.
    c.program = "node";
    c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_calls.mjs", KIBO_MCP_BINARY,
              "[\"serve\"]", calls};
    const ProgramRun run = finish_run(c);
    auto out = json::parse(run.out);
    ASSERT_TRUE(out.ok()) << run.out << run.err;
    const json::Value* result = out->find("calls")->as_array().at(0).find("result");
    ASSERT_NE(result, nullptr) << run.out;
    const json::Value* is_error = result->find("isError");
    const std::string text =
        result->find("content")->as_array().at(0).find("text")->as_string();
    // A missing isError counts as no error, so the solver-on round passes with the field absent or
    // false.
    EXPECT_EQ(is_error != nullptr && is_error->as_bool(), !solver_on) << text;
    // The texts show which path answered: with the solver on it names itself and the 17 atoms,
    // with it off the refusal names the count and the cap.
    const std::string expected = solver_on ? "complete SAT solver (17 atoms"
                                           : "too many distinct atoms (17); the cap is 16";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
}

}  // namespace engine_settings_test

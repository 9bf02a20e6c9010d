// The gate command policy: each rule in its order, with the edge cases of upper case, paths to
// programs, rm flags, force pushes and the sanctioned table itself.
#include <gtest/gtest.h>

#include "runner/missions/exec_oracle.h"


namespace kibo::runner {
namespace {

using K = core::GateKind;

// Checks which commands gate_command_policy lets through and which reason it gives for the others.
// A command that passes yields no value; a refused one yields a failed gate result whose detail is
// "GATE-BLOCKED: " followed by the reason, and the field here holds the part after that prefix.
// The sanctioned table is consulted before the other rules, so a test that aims at a later rule
// has to put its own command into the table first.
struct PolicyCase {
  std::string name;
  std::vector<std::string> argv;
  std::optional<std::string> reason;  // none: the command passes
};

// Since the reasons differ, each refused row also shows which rule caught the command, not merely
// that one did.
TEST(GateCommandPolicy, RulesInOrder) {
  const std::string shell = "shell metacharacters/redirection are not allowed";
  const std::string inline_payload =
      "inline interpreter payloads (bash -c / python -c) are not allowed";
  const std::string env_dump = "environment-dumping commands are not allowed";
  const std::string rm = "destructive recursive delete (rm -r/-f)";
  const std::string find = "destructive find -delete";
  const std::string push = "force push (git push --force / -f / +refspec)";
  const std::string sensitive = "targets sensitive system path";
  const std::string sudo = "privilege escalation (sudo/doas) is not allowed";
  const std::string chmod = "world-writable permissions (chmod 777)";
  // Programs are not matched alike: a full path to sh or env is still recognised, one to rm is
  // not. The rm rule needs both a recursive and a force flag, joined or apart, so "-r" alone
  // passes while "-fr" and "-r -f" are refused. A plus sign counts as a force push only with a
  // name after it.
  const PolicyCase cases[] = {
      {"the unittest gate passes", {"python3", "-m", "unittest", "discover"}, std::nullopt},
      {"the cargo gate passes", {"cargo", "test", "--locked"}, std::nullopt},
      {"xcodebuild with a simulator id passes",
       {"xcodebuild", "test-without-building", "-project", "App.xcodeproj", "-scheme", "App",
        "-destination", "id=ABC-123"},
       std::nullopt},
      {"2>&1 is shell syntax before anything else", {"cargo", "test", "2>&1"}, shell},
      {"a pipe", {"npm", "test", "|", "tee"}, shell},
      {"command substitution", {"echo", "$(id)"}, shell},
      {"python3 -c", {"python3", "-c", "print(1)"}, inline_payload},
      {"upper-case BASH -C", {"BASH", "-C", "true"}, inline_payload},
      {"a full path to sh with -e", {"/bin/sh", "-e", "x"}, inline_payload},
      {"a full path ending in /env", {"/usr/local/env"}, env_dump},
      {"printenv", {"printenv"}, env_dump},
      {"rm -r alone is not refused", {"rm", "-r", "build"}, std::nullopt},
      {"rm -fr", {"rm", "-fr", "build"}, rm},
      {"rm -r -f", {"rm", "-r", "-f", "build"}, rm},
      {"rm -Rf", {"rm", "-Rf", "build"}, rm},
      {"rm --recursive --force", {"rm", "--recursive", "--force", "x"}, rm},
      {"a full path to rm is not the token rm", {"/usr/local/rm", "-rf", "x"}, std::nullopt},
      {"find -delete", {"find", ".", "-name", "x", "-delete"}, find},
      {"find without -delete", {"find", ".", "-name", "x"}, std::nullopt},
      {"git push --force", {"git", "push", "--force", "origin"}, push},
      {"git push -f", {"git", "push", "-f"}, push},
      {"git push --force-with-lease=main", {"git", "push", "--force-with-lease=main"}, push},
      {"git push +main", {"git", "push", "origin", "+main"}, push},
      {"git push main", {"git", "push", "origin", "main"}, std::nullopt},
      {"a lone + is not a refspec", {"git", "push", "origin", "+"}, std::nullopt},
      {"~/.ssh", {"cat", "/home/u/.ssh/id"}, sensitive},
      {"/ETC/ in upper case", {"ls", "/ETC/passwd"}, sensitive},
      {"sudo", {"sudo", "make"}, sudo},
      {"doas", {"doas", "make"}, sudo},
      {"chmod 0777", {"chmod", "0777", "x"}, chmod},
      {"chmod 755", {"chmod", "755", "x"}, std::nullopt},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The table holds exactly this row's command, which satisfies the first rule and leaves the
    // verdict to the later ones.
    const std::vector<GateCommand> table = {GateCommand{c.argv, std::nullopt, K::Test}};
    const auto got = gate_command_policy(c.argv, K::Test, table);
    if (!c.reason) {
      EXPECT_FALSE(got.has_value()) << (got ? got->detail.value_or("") : "");
      continue;
    }
    // Stops the whole test, not just this row, because the checks below dereference the result.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->detail, "GATE-BLOCKED: " + *c.reason);
    EXPECT_EQ(got->label, "GATE-FAILED");
    EXPECT_EQ(got->kind, K::Test);
    EXPECT_FALSE(got->passed);
    // A refusal carries neither the arguments nor an exit code; the detail is what tells the
    // reader why.
    EXPECT_TRUE(got->argv.empty());
    EXPECT_FALSE(got->exit_code.has_value());
  }
}

// Matching is exact and comes before any lower-casing: "Test" does not match the sanctioned
// "test", although later rules ignore case.
TEST(GateCommandPolicy, OnlyTheSanctionedTableRuns) {
  const std::vector<GateCommand> table = {
      GateCommand{{"cargo", "test", "--locked"}, std::nullopt, K::Test}};
  // One argument differing in case only is another command.
  auto got = gate_command_policy({"cargo", "Test", "--locked"}, K::Build, table);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->detail, "GATE-BLOCKED: command is not in the sanctioned table");
  // The kind is the one the caller passed in, Build, and not the Test of the table's entry.
  EXPECT_EQ(got->kind, K::Build);
  // Rule 1 comes first even for a command that breaks later rules too.
  got = gate_command_policy({"sudo", "rm", "-rf", "/"}, K::Test, table);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->detail, "GATE-BLOCKED: command is not in the sanctioned table");
  EXPECT_FALSE(gate_command_policy({"cargo", "test", "--locked"}, K::Test, table).has_value());
}

// The empty command equals the table's empty entry and so gets past the first rule. The rules in
// between must cope with zero arguments before the last one refuses it.
TEST(GateCommandPolicy, AnEmptyCommandInTheTableIsRefusedLast) {
  const std::vector<GateCommand> table = {GateCommand{{}, std::nullopt, K::Build}};
  auto got = gate_command_policy({}, K::Build, table);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->detail, "GATE-BLOCKED: empty command");
}

TEST(GateCommandPolicy, LowerCasingIsFullUnicode) {
  EXPECT_EQ(lower_case_unicode("CARGO Test"), "cargo test");
  // Sigma is mapped without regard to its place in the word: the last letter becomes σ, not the
  // word-final ς.
  EXPECT_EQ(lower_case_unicode("ÄÖÜ ΣΑΣ"), "äöü σασ");
  // One letter may become several: İ turns into "i" plus a combining dot (bytes CC 87), and below
  // ß becomes "SS". The result can therefore differ in length from the input.
  EXPECT_EQ(lower_case_unicode("İ"), "i\xCC\x87");
  EXPECT_EQ(upper_case_unicode("straße ıſ"), "STRASSE IS");
  // The literal is split because a hex escape takes in every hex digit that follows, and "\xFFB"
  // would be read as a single escape.
  EXPECT_EQ(lower_case_unicode("a\xFF" "B"), "a\xFF" "b") << "invalid bytes stay as they are";
  // An upper-case non-ASCII spelling of a sensitive path is caught after lower-casing.
  const std::vector<std::string> argv = {"cat", "/ÉTC/../ETC/x"};
  const auto got = gate_command_policy(argv, K::Test, {GateCommand{argv, std::nullopt, K::Test}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->detail, "GATE-BLOCKED: targets sensitive system path");
}

}  // namespace
}  // namespace kibo::runner

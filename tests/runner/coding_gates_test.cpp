// The coding gates: command detection and Xcode discovery over temporary folders (with a
// stand-in xcrun), receipts and verdicts, output tails, the cargo build folder, and real gate
// runs that show the scrubbed environment and the time limit that kills the process group.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/utf8.h"
#include "runner/missions/coding_gates.h"
#include "runner/missions/exec_oracle.h"
#include "tests/runner/coding_gates_support.h"
#include "tests/runner/coding_support.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using testing::pair_material;
using testing::tool_variables;
using testing::write_program;
using Gate = core::GateKind;

// A generic destination names no device, so the build command stays the same whether or not a
// simulator is found. That is why the detection cases without a usable simulator still expect a
// build gate.
const std::string kXcodeBuild = "generic/platform=iOS Simulator";

// Whatever map the caller passes becomes the environment in the settings, so a test that runs real
// tools must put PATH and the like into it. The time limit keeps its default here; the one test
// about the limit sets it afterwards.
GateSettings settings_with(std::map<std::string, std::string> env, const fs::path& temp) {
  GateSettings s;
  s.processes = &test::process_runner();
  s.environment = test::environment_of(std::move(env));
  s.temp_dir = temp;
  return s;
}

// ---------------------------------------------------------------- detection

struct DetectCase {
  // Shown by SCOPED_TRACE, so a failing comparison inside the loop says which layout it came from.
  std::string name;
  std::vector<std::string> files;    // relative paths (a trailing '/' makes a folder)
  std::optional<std::string> simctl; // the JSON the stand-in xcrun prints; none: xcrun fails
  // The full expected list in order; an empty list means the folder offers no gate.
  std::vector<GateCommand> want;
};

// Each case lays out a repository, puts a fake xcrun first on PATH and compares the whole detected
// list. An extra command, a missing one or a changed order therefore fails the case.
TEST(GateDetection, EntriesXcodeProjectsAndSimulators) {
  // Two traps sit in this list. The booted iOS device FFFF-0009 comes after AAAA-0001 in both
  // listing and sort order, so taking the first id would be wrong. The watchOS device is booted
  // and has the lowest id, so it would win if the runtime were not checked first.
  const std::string two_sims = R"({"devices": {
      "com.apple.CoreSimulator.SimRuntime.iOS-17-0": [
        {"udid": "AAAA-0001", "isAvailable": true, "state": "Shutdown"},
        {"udid": "FFFF-0009", "isAvailable": true, "state": "Booted"}],
      "com.apple.CoreSimulator.SimRuntime.watchOS-10-0": [
        {"udid": "0000-0000", "isAvailable": true, "state": "Booted"}]}})";
  // With no usable booted device the lowest id wins: AAAA-0003 is expected although BBBB-0002 is
  // listed first. The last two entries are booted but one is unavailable and the other has a
  // malformed id, so both must be dropped before booted devices are preferred. The runtime key
  // also has a shorter form than in the list above.
  const std::string none_booted = R"({"devices": {"iOS 17": [
        {"udid": "BBBB-0002", "isAvailable": true, "state": "Shutdown"},
        {"udid": "AAAA-0003", "isAvailable": true, "state": "Shutdown"},
        {"udid": "0000-0001", "isAvailable": false, "state": "Booted"},
        {"udid": "-bad", "isAvailable": true, "state": "Booted"}]}})";
  // The device is available and booted, so its runtime is the one reason left to pass it over.
  const std::string no_ios = R"({"devices": {"tvOS 17": [
        {"udid": "AAAA-0001", "isAvailable": true, "state": "Booted"}]}})";
  // The project is a bare name and its folder travels separately as the place to run in. For
  // ios/Shop.xcodeproj the command says Shop.xcodeproj and the folder says ios; a root project has
  // no folder.
  auto xbuild = [&](std::string project, std::string scheme, std::optional<std::string> folder) {
    return GateCommand{{"xcodebuild", "build-for-testing", "-project", project, "-scheme", scheme,
                        "-destination", kXcodeBuild},
                       folder, Gate::Build};
  };
  // Running tests needs a concrete device, hence the id= destination. Without one this command is
  // left out while the build command stays.
  auto xtest = [&](std::string project, std::string scheme, std::optional<std::string> folder,
                   std::string id) {
    return GateCommand{{"xcodebuild", "test-without-building", "-project", project, "-scheme",
                        scheme, "-destination", "id=" + id},
                       folder, Gate::Test};
  };
  // With --locked cargo refuses to create or update Cargo.lock, so a gate cannot alter the
  // dependency set it checks. The price is that a crate without a lock file fails, which is why
  // the real cargo runs below generate one first.
  const GateCommand cargo_build{{"cargo", "build", "--locked"}, std::nullopt, Gate::Build};
  const GateCommand cargo_test{{"cargo", "test", "--locked"}, std::nullopt, Gate::Test};
  // npm and Python repositories yield a test command and no build command, which later shows up as
  // an unavailable build receipt.
  const GateCommand npm{{"npm", "test", "--silent"}, std::nullopt, Gate::Test};
  const GateCommand unittest{{"python3", "-m", "unittest", "discover"}, std::nullopt, Gate::Test};
  // The Xcode cases also pin the choice among several names: App.xcodeproj is taken over
  // B.xcodeproj, and scheme Main over Zed although Zed is created first. The last three cases
  // supply a working simulator list, so their empty results must come from the project layout or
  // name and not from a failed device lookup.
  const DetectCase cases[] = {
      {"nothing recognised", {"README.md"}, std::nullopt, {}},
      {"a crate and a Swift package: both listed in order",
       {"Cargo.toml", "Package.swift"},
       std::nullopt,
       {cargo_build, cargo_test, GateCommand{{"swift", "build"}, std::nullopt, Gate::Build},
        GateCommand{{"swift", "test"}, std::nullopt, Gate::Test}}},
      {"package.json only", {"package.json"}, std::nullopt, {npm}},
      {"a tests folder alone", {"tests/"}, std::nullopt, {unittest}},
      {"setup.py", {"setup.py"}, std::nullopt, {unittest}},
      {"Xcode at the root, booted simulator first though it sorts later",
       {"App.xcodeproj/xcshareddata/xcschemes/Zed.xcscheme",
        "App.xcodeproj/xcshareddata/xcschemes/Main.xcscheme", "B.xcodeproj/"},
       two_sims,
       {xbuild("App.xcodeproj", "Main", std::nullopt),
        xtest("App.xcodeproj", "Main", std::nullopt, "FFFF-0009")}},
      {"Xcode one folder down; the scheme folder missing gives the project's name",
       {"ios/Shop.xcodeproj/", "Cargo.toml"},
       none_booted,
       {cargo_build, cargo_test, xbuild("Shop.xcodeproj", "Shop", "ios"),
        xtest("Shop.xcodeproj", "Shop", "ios", "AAAA-0003")}},
      {"no available iOS simulator: only the build gate",
       {"App.xcodeproj/"},
       no_ios,
       {xbuild("App.xcodeproj", "App", std::nullopt)}},
      {"xcrun failing: only the build gate",
       {"App.xcodeproj/"},
       std::nullopt,
       {xbuild("App.xcodeproj", "App", std::nullopt)}},
      {"a project name with a space is no Xcode command", {"My App.xcodeproj/"}, two_sims, {}},
      {"project.yml without a project finds nothing", {"project.yml"}, two_sims, {}},
      {"a hidden folder is not a candidate", {".hidden/App.xcodeproj/"}, two_sims, {}},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps one case's marker files from being detected in the next. The
    // repository and the fake programs sit side by side, so the programs are not part of the
    // scanned root.
    test::TempDir dir("kibo-detect");
    const fs::path root = dir.path() / "repo";
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(root);
    fs::create_directories(bin);
    for (const auto& f : c.files) {
      // For example, "App.xcodeproj/" becomes an empty folder and "Cargo.toml" a one-letter file.
      // The text "x" is no valid manifest, so the commands expected for these files must follow
      // from their names and places. An entry must not be empty, since back() needs a character.
      if (f.back() == '/') {
        fs::create_directories(root / f);
      } else {
        test::write_file(root / f, "x");
      }
    }
    if (c.simctl) {
      test::write_file(dir.path() / "simctl.json", *c.simctl);
      // Any other argument list exits with 3, so a changed simctl call looks like a failing xcrun
      // and the test gate disappears from the result. The JSON is read from a file because its
      // quotes would otherwise need escaping inside the script.
      write_program(bin, "xcrun",
                    "[ \"$*\" = \"simctl list devices available -j\" ] || exit 3\ncat '" +
                        (dir.path() / "simctl.json").string() + "'\n");
    } else {
      // A failing program is written instead of leaving xcrun out, because the search would
      // otherwise go on to /usr/bin and could find a real one.
      write_program(bin, "xcrun", "echo no simulators >&2\nexit 1\n");
    }
    // The fake folder must come first to win the lookup. The system folders stay because the fake
    // xcrun itself calls cat.
    const GateSettings s = settings_with({{"PATH", bin.string() + ":/usr/bin:/bin"}}, dir.path());
    EXPECT_EQ(detect_gate_commands(s, root), c.want);
  }
}

// These names end up as arguments of xcodebuild, where a leading dash would read as an option and
// ".." as a step out of the folder.
TEST(GateDetection, ValidNamesAndDeviceIds) {
  EXPECT_TRUE(is_valid_xcode_name("App_1.xcodeproj"));
  // The length limit is inclusive: 128 characters pass and 129 do not.
  EXPECT_TRUE(is_valid_xcode_name(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_xcode_name(std::string(129, 'a')));
  EXPECT_FALSE(is_valid_xcode_name(""));
  EXPECT_FALSE(is_valid_xcode_name("-x"));
  EXPECT_FALSE(is_valid_xcode_name(".."));
  EXPECT_FALSE(is_valid_xcode_name("a b"));
  EXPECT_FALSE(is_valid_xcode_name("é"));
  // Device ids take hex digits in either case and dashes, but no dash at the front. "xyz" fails
  // because its letters lie beyond f, and 65 characters are too many even though each one is a hex
  // digit.
  EXPECT_TRUE(is_valid_device_id("abcDEF-0123"));
  EXPECT_FALSE(is_valid_device_id("-abc"));
  EXPECT_FALSE(is_valid_device_id("xyz"));
  EXPECT_FALSE(is_valid_device_id(std::string(65, 'a')));
}

// ---------------------------------------------------------------- receipts

TEST(GateReceipts, RewritingLabelsIsIdempotent) {
  core::GateReceipt claimed;  // a failed gate that claims to be verified
  // The claim is found in mixed case and inside a longer label, so an exact comparison with
  // VERIFIED would not be enough.
  claimed.label = "model-Verified";
  claimed.detail = "it works";
  const core::GateReceipt once = rewrite_verified_labels(claimed);
  EXPECT_EQ(once.label, "GATE-FAILED");
  EXPECT_EQ(once.detail, "verified label rewritten: gate did not pass (it works)");
  // The second pass changes nothing because the trigger is the label, which now reads GATE-FAILED.
  // The word "verified" in the new detail must not set it off again, or the explanation would be
  // wrapped once more on each pass.
  EXPECT_EQ(rewrite_verified_labels(once), once);
  // Without an old detail the explanation stands alone, with no empty parentheses after it.
  claimed.detail.reset();
  EXPECT_EQ(rewrite_verified_labels(claimed).detail, "verified label rewritten: gate did not pass");
  // Letters that only upper-case into VERIFIED count too.
  claimed.label = "ver\u0131f\u0131ed";
  // The label is spelled with U+0131, the dotless i, whose upper case is a plain I. A check that
  // folds ASCII letters alone would miss it. The escape takes exactly four hex digits, so the f
  // that follows is a letter of its own.
  EXPECT_EQ(rewrite_verified_labels(claimed).label, "GATE-FAILED");

  core::GateReceipt passed;
  // For a passed gate the label follows from the flag: "ok" is replaced by VERIFIED, whatever the
  // receipt said before.
  passed.passed = true;
  passed.label = "ok";
  EXPECT_EQ(rewrite_verified_labels(passed).label, "VERIFIED");
  // An unavailable receipt neither passed nor claims to be verified, so it must come through with
  // every field unchanged.
  const core::GateReceipt unavailable = gate_unavailable_receipt(Gate::Test, "none");
  EXPECT_EQ(rewrite_verified_labels(unavailable), unavailable);
}

// The receipts are built by hand, so verdict, summary and knowability are checked without running
// a program.
TEST(GateReceipts, VerdictsSummariesAndKnowability) {
  core::GateReceipt pass;
  pass.kind = Gate::Build;
  pass.passed = true;
  // A deliberately meaningless label: the claim checked below reads "the VERIFIED gate passes",
  // which shows that labels are rewritten before the knowability entries are made.
  pass.label = "whatever";
  pass.argv = {"cargo", "build", "--locked"};
  pass.detail = "cargo build --locked exited Some(0): ok";
  pass.exit_code = 0;
  // Copying keeps the argv, which a receipt needs to get a knowability entry. The detail is then
  // cleared to exercise the fallback text.
  core::GateReceipt fail = pass;
  fail.kind = Gate::Test;
  fail.passed = false;
  fail.label = "GATE-FAILED";
  fail.detail.reset();
  fail.exit_code = 101;

  // The second argument decides how bad a failure is: the same failing receipts give Error with
  // true and Degraded with false. It makes no difference when the gates pass.
  auto green = coding_gates_from_receipts({pass}, true);
  EXPECT_EQ(green.verdict, core::CodingVerdict::ModelOk);
  EXPECT_EQ(green.summary, "coding gates passed");
  ASSERT_EQ(green.knowability.settled.size(), 1u);
  EXPECT_EQ(green.knowability.settled[0].claim, "the VERIFIED gate passes");
  EXPECT_EQ(green.knowability.settled[0].verdict, *pass.detail);
  EXPECT_EQ(green.knowability.settled[0].referent, "gate: VERIFIED");
  EXPECT_EQ(green.knowability.settled[0].probe, core::ProbeKind::Execution);
  EXPECT_TRUE(green.warnings.empty());

  auto mixed = coding_gates_from_receipts({pass, fail}, false);
  EXPECT_EQ(mixed.verdict, core::CodingVerdict::Degraded);
  EXPECT_EQ(mixed.summary, "coding gates failed");
  // A failed gate's verdict wraps its detail as FAILED (...), with FAIL standing in when there is
  // none. A passed gate's verdict is its detail word for word.
  EXPECT_EQ(mixed.knowability.settled.at(1).verdict, "FAILED (FAIL)");
  EXPECT_EQ(coding_gates_from_receipts({pass, fail}, true).verdict, core::CodingVerdict::Error);

  // With no receipts the flag matters most: true turns the absence of proof into an error with a
  // failed summary, while false lets it count as fine.
  EXPECT_EQ(coding_gates_from_receipts({}, true).verdict, core::CodingVerdict::Error);
  EXPECT_EQ(coding_gates_from_receipts({}, true).summary, "coding gates failed");
  EXPECT_EQ(coding_gates_from_receipts({}, false).verdict, core::CodingVerdict::ModelOk);

  // Unavailable receipts carry no argv, so no knowability entry.
  auto unavailable = coding_gates_from_receipts(unavailable_gate_receipts("why"), false);
  EXPECT_EQ(unavailable.verdict, core::CodingVerdict::Degraded);
  EXPECT_TRUE(unavailable.knowability.settled.empty());
  ASSERT_EQ(unavailable.gate_receipts.size(), 2u);
  // The build receipt comes before the test receipt. The run tests below rely on that order when
  // they index the list with 0 and 1.
  EXPECT_EQ(unavailable.gate_receipts[0].kind, Gate::Build);
  EXPECT_EQ(unavailable.gate_receipts[1].label, "GATE-UNAVAILABLE");
}

TEST(GateReceipts, OutputTailsAreTrimmedRedactedAndCutByCharacters) {
  // The two streams are joined by a newline and only the outer ends are trimmed. Of the three
  // newlines in the middle, one ends the output, one is the joint and one starts the error text.
  EXPECT_EQ(command_output_tail("  out \n", "\n err  "), "out \n\n\n err");
  EXPECT_EQ(command_output_tail("", ""), "");
  // One character over the limit brings the ellipsis and the last 400 characters; exactly 400 come
  // back without a mark.
  EXPECT_EQ(command_output_tail(std::string(401, 'a'), ""), "…" + std::string(400, 'a'));
  EXPECT_EQ(command_output_tail(std::string(400, 'a'), ""), std::string(400, 'a'));
  // 500 two-byte characters: the tail is 400 whole characters.
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "é";
  // The text is 1000 bytes long. A cut by bytes would keep 200 characters and might split one,
  // whereas a cut by characters keeps 400, and the ellipsis makes 401.
  const std::string tail = command_output_tail(wide, "");
  EXPECT_TRUE(utf8::is_valid(tail));
  EXPECT_EQ(utf8::count_scalars(tail), 401u);
  // A key a test prints never reaches the receipt.
  const std::string secret = "OPENAI_API_KEY=sk-proj-abcdefghijklmnopqrstuvwxyz0123456789";
  // The whole text is far below 400 characters, so the key can be missing only through redaction,
  // not through the cut. Finding "building" shows that the rest of the output survives.
  const std::string redacted = command_output_tail("building\n" + secret, "");
  EXPECT_EQ(redacted.find("sk-proj"), std::string::npos) << redacted;
  EXPECT_NE(redacted.find("building"), std::string::npos);
}

// This is the spelling used in receipt details, such as "exited Some(0)", so a change here also
// changes the texts the run tests expect.
TEST(GateReceipts, OptionalCodes) {
  EXPECT_EQ(optional_code_text(1), "Some(1)");
  EXPECT_EQ(optional_code_text(std::nullopt), "None");
}

// The summaries of the Swift runners, which this machine cannot run: XCTest's and Swift
// Testing's closing lines as `swift test` and `xcodebuild` print them.
TEST(GateReceipts, TheSwiftRunnersSummariesCountTestsThatRan) {
  // The command line selects which runner's summary is looked for. The output is passed in as
  // text, so no Swift tool is needed here.
  const std::vector<std::string> swift = {"swift", "test"};
  const std::vector<std::string> xcodebuild = {"xcodebuild", "test-without-building"};
  // The inner suite claims 9 tests while the closing "All tests" line carries the number under
  // test. With one test passed in, the right answer is 1; taking the first line gives 9 and adding
  // both gives 10.
  auto xctest = [](const std::string& executed) {
    return "Test Suite 'All tests' started at 2025-05-01 10:00:00.000\n"
           "Test Suite 'DemoTests' started at 2025-05-01 10:00:00.000\n"
           "Test Case 'DemoTests.testAdds' started at 2025-05-01 10:00:00.000\n"
           "Test Case 'DemoTests.testAdds' passed (0.001 seconds)\n"
           "Test Suite 'DemoTests' passed at 2025-05-01 10:00:00.001\n"
           "\t Executed 9 tests, with 0 failures (0 unexpected) in 0.001 (0.001) seconds\n"
           "Test Suite 'All tests' passed at 2025-05-01 10:00:00.001\n"
           "\t Executed " + executed + " in 0.001 (0.001) seconds\n";
  };
  // A finished XCTest run that counted nothing. Beside it the Swift Testing count must still be
  // used, so the two runners' numbers are combined: 0 + 1 gives 1.
  const std::string xctest_none =
      "Test Suite 'All tests' started at 2025-05-01 10:00:00.000\n"
      "Test Suite 'All tests' passed at 2025-05-01 10:00:00.000\n"
      "\t Executed 0 tests, with 0 failures (0 unexpected) in 0.000 (0.000) seconds\n";
  // The closing line includes skipped tests, so skips must be taken off: 2 tests minus 1 skipped
  // leaves 1 that ran.
  const std::string swift_testing_two =
      "\u25c7 Test run started.\n\u21b3 Testing Library Version: 6.0\n"
      "\u25c7 Test adds() started.\n\u2714 Test adds() passed after 0.001 seconds.\n"
      "\u2794 Test later() skipped: \"not yet\"\n"
      "\u2714 Test run with 2 tests passed after 0.001 seconds.\n";
  // Here the same sum gives 1 - 1 = 0, although the closing line says that the run passed.
  const std::string swift_testing_skipped =
      "\u25c7 Test run started.\n\u2794 Test later() skipped.\n"
      "\u2714 Test run with 1 test passed after 0.001 seconds.\n";
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string out, err;
    // Zero and no value mean different things: zero is a readable summary in which no test ran, no
    // value means no complete summary was found.
    std::optional<uint64_t> ran;
  };
  // XCTest skips are subtracted too: 3 tests with 1 skipped give 2, and 2 with 2 skipped give 0. A
  // run that started but did not close yields no value even if another suite or runner did report
  // numbers, so a crash halfway is not hidden by an earlier count. The make case shows that a
  // familiar summary is ignored when the command is not a known runner.
  const Case cases[] = {
      {"XCTest, one test", swift, xctest("1 test, with 0 failures (0 unexpected)"), "", 1},
      {"XCTest, one of three skipped", xcodebuild,
       xctest("3 tests, with 1 test skipped and 0 failures (0 unexpected)"), "", 2},
      {"XCTest, every test skipped", swift,
       xctest("2 tests, with 2 tests skipped and 0 failures (0 unexpected)"), "", 0},
      {"XCTest, ended before 'All tests' closed", xcodebuild,
       "Test Suite 'All tests' started at 2025-05-01 10:00:00.000\n"
       "Test Suite 'DemoTests' passed at 2025-05-01 10:00:00.001\n"
       "\t Executed 4 tests, with 0 failures (0 unexpected) in 0.001 (0.001) seconds\n",
       "", std::nullopt},
      {"no XCTest test, Swift Testing ran one of two", swift, xctest_none, swift_testing_two, 1},
      {"Swift Testing alone, its only test skipped", swift, "", swift_testing_skipped, 0},
      {"XCTest closed, Swift Testing ended before its run did", swift,
       xctest("1 test, with 0 failures (0 unexpected)"),
       "\u25c7 Test run started.\n\u25c7 Test adds() started.\n", std::nullopt},
      {"a build that printed no runner's summary", swift, "Build complete!\n", "", std::nullopt},
      {"a program whose summary is not read", {"make", "check"}, "Ran 3 tests in 0.1s\n\nOK\n",
       "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto counted = tests_run_by_summary(c.argv, c.out, c.err);
    // Comparing optionals keeps zero apart from no value. The check after it holds by its fallback
    // when nothing was counted.
    EXPECT_EQ(counted ? std::optional<uint64_t>(counted->ran) : std::nullopt, c.ran);
    EXPECT_EQ(counted ? counted->uncounted : 0u, 0u);
  }
}

// ---------------------------------------------------------------- the cargo build folder

TEST(CargoTargetDir, PrivatePerRepositoryAndRefusedWhenNotOurs) {
  test::TempDir temp("kibo-targets");
  test::TempDir repo("kibo-targets-repo");
  // The folder is derived from the repository path and placed under one shared parent in the temp
  // folder. The name is 16 lowercase hex digits, so nothing of the path itself shows in it.
  auto a = cargo_target_dir(temp.path(), repo.path().string());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->parent_path(), temp.path() / "vorn-gate-targets");
  const std::string name = a->filename().string();
  EXPECT_EQ(name.size(), 16u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both levels must be closed to other users: an open parent would let someone else swap the
  // private folder inside it.
  EXPECT_EQ(test::mode_of(temp.path() / "vorn-gate-targets"), 0700u);
  EXPECT_EQ(test::mode_of(*a), 0700u);
  // The same repository by another spelling reaches the same folder; another one does not.
  auto again = cargo_target_dir(temp.path(), repo.path().string() + "/./");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *a);
  // The temp folder itself serves as a second repository, since any other existing path will do.
  auto other = cargo_target_dir(temp.path(), temp.path().string());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *a);

  // A shared folder someone else made (or a link in its place) is refused.
  test::TempDir hostile("kibo-targets-hostile");
  fs::create_directories(hostile.path() / "elsewhere");
  // The link points to a folder that exists, so a check that follows links would accept it. The
  // refusal shows that the link itself is examined.
  fs::create_directory_symlink(hostile.path() / "elsewhere", hostile.path() / "vorn-gate-targets");
  auto linked = cargo_target_dir(hostile.path(), repo.path().string());
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().find("is not a real folder"), std::string::npos) << linked.error();
  // Removing a symlink with fs::remove takes away the link and leaves its target, which clears the
  // name for a real folder.
  fs::remove(hostile.path() / "vorn-gate-targets");
  fs::create_directories(hostile.path() / "vorn-gate-targets");
  // Giving a folder to another user needs root, so this part is skipped for ordinary users.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((hostile.path() / "vorn-gate-targets").c_str(), 65534, 65534), 0);
    auto foreign = cargo_target_dir(hostile.path(), repo.path().string());
    ASSERT_FALSE(foreign.ok());
    EXPECT_NE(foreign.error().find("belongs to another user"), std::string::npos);
  }
}

// ---------------------------------------------------------------- real gate runs

// A python repository whose one test runs `body` (indented 8 spaces).
fs::path python_repo(const test::TempDir& dir, const std::string& body) {
  const fs::path root = dir.path() / "repo";
  // The empty __init__.py makes tests a package. Discovery from the repository root descends only
  // into packages, so without it the test would not be found.
  test::write_file(root / "tests/__init__.py", "");
  // The body is pasted straight into the method, so its lines must carry their own indentation.
  // The imports on top are there for the bodies to use.
  test::write_file(root / "tests/test_gate.py",
                   "import os, subprocess, sys, time, unittest\n\n"
                   "class Gate(unittest.TestCase):\n    def test_it(self):\n" +
                       body + "\n");
  return root;
}

TEST(GateRuns, AGateSeesOnlyTheScrubbedEnvironment) {
  test::TempDir dir("kibo-gate-env");
  // The body writes to a relative path, so env.txt lands in the folder the gate runs in, which
  // must be the repository root for the read below to work. It records names without values.
  const fs::path root = python_repo(
      dir,
      "        with open('env.txt', 'w') as f:\n"
      "            for k in sorted(os.environ):\n"
      "                f.write(k + '\\n')\n");
  // PATH, CARGO_HOME and RUSTUP_HOME are not set below, yet the gate is expected to see them, so
  // they must come from this base map.
  auto env = tool_variables();
  env["HOME"] = dir.path().string();
  env["LC_ALL"] = "C.UTF-8";
  env["TZ"] = "UTC";
  // From here on the entries must not reach the gate: the program's own settings, provider keys
  // and a repository token. HOME, LC_ALL and TZ above must get through.
  env["KIBO_MCP_CONFIG_DIR"] = "/x";
  env["KIBO_SARNOVEL_TOKEN"] = "route-token";
  env["VORN_REPO_TOOL_SANDBOX"] = "1";
  env["OPENAI_API_KEY"] = "sk-x";
  env["ANTHROPIC_API_KEY"] = "sk-y";
  env["KIBO_OPENAI_API_KEY"] = "sk-z";
  env["GITHUB_TOKEN"] = "ghp";
  const GateSettings s = settings_with(env, dir.path());
  // The same settings serve detection and the run. run_gate_kind then picks the detected command
  // of the requested kind.
  OracleContext oracle{root.string(), detect_gate_commands(s, root)};
  const core::GateReceipt r = run_gate_kind(s, oracle, Gate::Test);
  ASSERT_TRUE(r.passed) << r.detail.value_or("");
  EXPECT_EQ(r.label, "VERIFIED");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.argv, (std::vector<std::string>{"python3", "-m", "unittest", "discover"}));
  // rfind with position 0 can match only at the start, so comparing with 0 is a prefix test. The
  // runner's output that follows contains a duration and cannot be compared exactly.
  EXPECT_EQ(r.detail->rfind("python3 -m unittest discover exited Some(0): ", 0), 0u) << *r.detail;
  const std::string seen = test::read_file(root / "env.txt");
  for (const char* name : {"PATH", "HOME", "LC_ALL", "TZ", "CARGO_HOME", "RUSTUP_HOME"}) {
    EXPECT_NE(seen.find(std::string(name) + "\n"), std::string::npos) << name;
  }
  // These are fragments, so one entry covers several variables: KIBO_ stands for three of those
  // set above, and API_KEY catches a key under any provider's prefix.
  for (const char* gone : {"KIBO_", "VORN_", "OPENAI", "ANTHROPIC", "GITHUB_TOKEN", "API_KEY"}) {
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << " in:\n" << seen;
  }
}

// A test that unittest's discovery never finds (no tests/__init__.py): not verified.
TEST(GateRuns, AUnittestGateThatFindsNoTestIsUnavailable) {
  test::TempDir dir("kibo-gate-none");
  const fs::path root = dir.path() / "repo";
  // add subtracts on purpose, so the test in the repository would fail if it were found. The
  // expected label is therefore neither a pass nor GATE-FAILED but the one for a run without
  // tests.
  test::write_file(root / "calc.py", "def add(a, b):\n    return a - b\n");
  test::write_file(root / "tests/test_calc.py",
                   "import unittest\nimport calc\n\nclass T(unittest.TestCase):\n"
                   "    def test_add(self):\n        self.assertEqual(calc.add(2, 3), 5)\n");
  auto env = tool_variables();
  env["HOME"] = dir.path().string();
  const GateSettings s = settings_with(env, dir.path());
  const core::PairKeyMaterial both =
      pair_material({core::Capability::MissionRun, core::Capability::T10, core::Capability::T11});
  const auto result = run_coding_gates(s, both, {"test_run"}, root.string(), false);
  ASSERT_EQ(result.gate_receipts.size(), 2u);
  const core::GateReceipt& t = result.gate_receipts[1];
  EXPECT_FALSE(t.passed);
  EXPECT_EQ(t.label, "GATE-UNAVAILABLE");
  // The prefix stops before the exit code because Python versions differ in the status they give
  // when no test is found.
  EXPECT_EQ(t.detail.value_or("").rfind("no tests ran: python3 -m unittest discover exited ", 0), 0u)
      << t.detail.value_or("");
  EXPECT_NE(result.verdict, core::CodingVerdict::ModelOk);
  EXPECT_EQ(result.summary, "coding gates failed");
}

// Real suites that exit 0: only a runner's summary that shows a test that ran and was not
// skipped verifies; a summary that counts none is unavailable, a run without one failed.
TEST(GateRuns, ATestGateVerifiesOnlyTestsItsRunnersSummaryCounts) {
  // The head leaves the class open, so each case must go on with an indented method.
  const std::string py_head = "import os, sys, unittest\n\nclass T(unittest.TestCase):\n";
  const std::string cargo_toml =
      "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
  // The one test here is the example in the doc comment, which cargo runs as a doc-test. The crate
  // has no unit test.
  const std::string add_rs = "/// Adds.\n///\n/// ```\n/// assert_eq!(demo::add(2, 3), 5);\n/// ```\n"
                             "pub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n";
  const std::string node_test = "const test = require('node:test');\nconst assert = require('assert');\n";
  // The script is pasted into JSON without escaping, so it must contain no quotes or backslashes.
  auto npm_script = [](const std::string& script) {
    return R"({"name": "demo", "version": "1.0.0", "scripts": {"test": ")" + script + R"("}})";
  };
  const std::string verified = "VERIFIED", none = "GATE-UNAVAILABLE", failed = "GATE-FAILED";
  // The three prefixes share exit status 0, so wherever they are used the outcome must be decided
  // by the runner's summary and not by the status.
  const std::string unittest = "python3 -m unittest discover exited Some(0): ";
  const std::string cargo = "cargo test --locked exited Some(0): ";
  const std::string npm = "npm test --silent exited Some(0): ";
  const std::string cargo_uncounted =
      "no tests counted: cargo test targets with harness = false report only an exit status, "
      "not tests that ran: " + cargo;
  // With harness = false cargo runs the target's own main and prints no libtest summary for it.
  // The target name leads cargo to tests/plain.rs by convention.
  const std::string plain_target = "\n[[test]]\nname = \"plain\"\nharness = false\n";
  const std::string plain_rs = "fn main() {\n    println!(\"plain ran\");\n}\n";
  const std::string unit_test_rs =
      "pub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n\n#[cfg(test)]\nmod tests {\n"
      "    #[test]\n    fn adds() {\n        assert_eq!(super::add(2, 3), 5);\n    }\n}\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string label;
    std::string detail_start;
    // The default fits all cases but the failing npm one, which expects 1.
    int exit_code = 0;
  };
  // Text printed by the tests must not fool the count: a printed "Ran 0 tests" does not spoil a
  // real pass, and a printed "Ran 5 tests" does not cover a run of skips. One cargo test binary
  // that exits without a summary fails the gate even though others printed theirs. A harness =
  // false target does no harm beside a counted test but verifies nothing alone.
  const Case cases[] = {
      {"unittest: one test passes, one is skipped",
       {{"tests/__init__.py", ""},
        {"tests/test_a.py", py_head + "    def test_ok(self):\n        pass\n"
                                      "    @unittest.skip('later')\n    def test_later(self):\n        pass\n"}},
       verified, unittest},
      {"unittest: every test skipped",
       {{"tests/__init__.py", ""},
        {"tests/test_a.py", py_head + "    @unittest.skip('later')\n    def test_a(self):\n        pass\n"
                                      "    def test_b(self):\n        self.skipTest('not here')\n"}},
       none, "no tests ran: " + unittest},
      {"unittest: a test ends the process with status 0 mid-suite",
       {{"tests/__init__.py", ""},
        {"tests/test_a.py", py_head + "    def test_a(self):\n        pass\n"
                                      "    def test_b(self):\n        os._exit(0)\n"
                                      "    def test_c(self):\n        pass\n"}},
       failed, "no test summary: " + unittest},
      {"unittest: a passing test prints \"Ran 0 tests\" itself",
       {{"tests/__init__.py", ""},
        {"tests/test_a.py",
         py_head + "    def test_a(self):\n"
                   "        for stream in (sys.stdout, sys.stderr):\n"
                   "            stream.write('Ran 0 tests in 0.000s\\n\\nNO TESTS RAN\\n')\n"
                   "            stream.flush()\n"}},
       verified, unittest},
      {"unittest: a summary printed at import, then every test skipped",
       {{"tests/__init__.py", ""},
        {"tests/test_a.py", "import sys\nsys.stderr.write('Ran 5 tests in 0.001s\\n\\nOK\\n')\n" + py_head +
                                "    @unittest.skip('later')\n    def test_a(self):\n        pass\n"}},
       none, "no tests ran: " + unittest},
      {"cargo: a unit test passes",
       {{"Cargo.toml", cargo_toml}, {"src/lib.rs", unit_test_rs}},
       verified, cargo},
      {"cargo: only doc-tests", {{"Cargo.toml", cargo_toml}, {"src/lib.rs", add_rs}}, verified, cargo},
      {"cargo: only ignored tests",
       {{"Cargo.toml", cargo_toml},
        {"src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n\n#[cfg(test)]\nmod tests {\n"
                       "    #[test]\n    #[ignore]\n    fn adds() {\n        assert_eq!(super::add(2, 3), 5);\n"
                       "    }\n}\n"}},
       none, "no tests ran: " + cargo},
      {"cargo: a passing test binary, then one whose test exits the process with status 0",
       {{"Cargo.toml", cargo_toml},
        {"src/lib.rs", add_rs},
        {"tests/exits.rs", "#[test]\nfn first() {}\n\n#[test]\nfn leaves() {\n    std::process::exit(0);\n}\n"}},
       failed, "no test summary: " + cargo},
      {"cargo: a passing harness = false target beside a unit test",
       {{"Cargo.toml", cargo_toml + plain_target},
        {"tests/plain.rs", plain_rs},
        {"src/lib.rs", unit_test_rs}},
       verified, cargo},
      {"cargo: a passing harness = false target and no libtest target",
       {{"Cargo.toml", cargo_toml + "\n[lib]\ntest = false\ndoctest = false\n" + plain_target},
        {"tests/plain.rs", plain_rs},
        {"src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n"}},
       none, cargo_uncounted},
      {"npm: node's test runner, one test passes, one is skipped",
       {{"package.json", npm_script("node --test")},
        {"add.test.js", node_test + "test('adds', () => assert.strictEqual(2 + 3, 5));\n"
                                    "test('later', { skip: true }, () => {});\n"}},
       verified, npm},
      {"npm: node's test runner, every test skipped or to do",
       {{"package.json", npm_script("node --test")},
        {"add.test.js", node_test + "test('later', { skip: true }, () => {});\n"
                                    "test('someday', { todo: true }, () => {});\n"}},
       none, "no tests ran: " + npm},
      {"npm: node's test runner, one test fails",
       {{"package.json", npm_script("node --test")},
        {"add.test.js", node_test + "test('adds', () => assert.strictEqual(2 + 3, 6));\n"}},
       failed, "npm test --silent exited Some(1): ", 1},
      // node reports such a file as one passing test of its own, named by its path.
      {"npm: node's test runner, a file that defines no test",
       {{"package.json", npm_script("node --test")},
        {"add.test.js", "require('assert').strictEqual(2 + 3, 5);\n"}},
       none, "no tests ran: " + npm},
      {"npm: node's test runner, the first test ends the process with status 0",
       {{"package.json", npm_script("node --test")},
        {"add.test.js", node_test + "test('leaves', () => process.exit(0));\n"
                                    "test('fails', () => assert.strictEqual(2 + 3, 6));\n"}},
       none, "no tests ran: " + npm},
      {"npm: the human-readable reporter, a file with no test beside an empty suite",
       {{"package.json", npm_script("node --test --test-reporter=spec")},
        {"add.test.js", "require('assert').strictEqual(2 + 3, 5);\n"},
        {"suite.test.js", "require('node:test').describe('nothing yet', () => {});\n"}},
       none, "no tests ran: " + npm},
      {"npm: the human-readable reporter, a file with no test beside a passing test",
       {{"package.json", npm_script("node --test --test-reporter=spec")},
        {"add.test.js", node_test + "test('adds', () => assert.strictEqual(2 + 3, 5));\n"},
        {"empty.test.js", "require('assert').strictEqual(2 + 3, 5);\n"}},
       verified, npm},
      {"npm: a script that runs no test runner",
       {{"package.json", npm_script("node check.js")},
        {"check.js", "require('assert').strictEqual(2 + 3, 5);\n"}},
       none, "no test summary: " + npm},
  };
  // The cases share one temp folder and one set of settings, so each gets its own numbered
  // repository: repo0, repo1 and so on.
  test::TempDir dir("kibo-gate-summaries");
  auto env = tool_variables();
  env["HOME"] = dir.path().string();
  const GateSettings s = settings_with(env, dir.path());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / ("repo" + std::to_string(n++));
    for (const auto& [path, text] : c.files) test::write_file(root / path, text);
    // The lock file must exist before the gate runs, or --locked would make cargo stop and the
    // case would test that error instead. The demo crates have no dependencies, so --offline is
    // enough.
    if (fs::exists(root / "Cargo.toml")) {
      process::Command lock;  // --locked needs the lock file
      lock.program = "cargo";
      lock.args = {"generate-lockfile", "--offline"};
      lock.working_dir = root.string();
      auto made = test::process_runner().run(lock);
      // The error output is read only if the command could be started, since there is no result to
      // look into otherwise. A failed ASSERT leaves the whole test, not just this case.
      ASSERT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->err.bytes : "");
    }
    OracleContext oracle{root.string(), detect_gate_commands(s, root)};
    // The rewrite is laid over the result, so a receipt that failed but called itself VERIFIED
    // would turn up as GATE-FAILED and miss its expected label.
    const core::GateReceipt r = rewrite_verified_labels(run_gate_kind(s, oracle, Gate::Test));
    EXPECT_EQ(r.label, c.label) << r.detail.value_or("");
    EXPECT_EQ(r.passed, c.label == verified);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.detail.value_or("").rfind(c.detail_start, 0), 0u) << r.detail.value_or("");
    // A gate that ran and counted no test still keeps its command line. That sets it apart from
    // the gates that were not started at all, whose argv is empty in the last test.
    EXPECT_FALSE(r.argv.empty());
  }
}

// True once the process is gone or only a zombie waiting for its parent.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses, so
  // the last ')' is the reliable mark. In "42 (sleep) Z 1" it sits at index 9, and the state
  // letter two places on at index 11.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(GateRuns, AGatePastItsLimitIsKilledWithItsChildren) {
  // A stand-in `swift` (a shell starts at once, whatever the load) that leaves a child behind
  // and then waits far past the limit.
  test::TempDir dir("kibo-gate-limit");
  const fs::path bin = dir.path() / "bin";
  const fs::path root = dir.path() / "repo";
  fs::create_directories(bin);
  test::write_file(root / "Package.swift", "// swift-tools-version:5.9\n");
  // The background sleep stays in the script's process group, because a non-interactive shell has
  // no job control. Its pid goes to child.pid in the gate's working folder, and "waiting" gives
  // the receipt some output from before the kill.
  write_program(bin, "swift",
                "sleep 300 &\necho $! > child.pid\necho waiting\nsleep 300\n");
  auto env = tool_variables();
  // The fake swift must be found before an installed one, while the rest of PATH still supplies
  // sleep.
  env["PATH"] = bin.string() + ":" + env["PATH"];
  env["HOME"] = dir.path().string();
  GateSettings s = settings_with(env, dir.path());
  // Five seconds leave the script ample time to write its pid, and the 300-second sleeps cannot
  // end by themselves within the limit.
  s.time_limit = std::chrono::milliseconds(5000);
  OracleContext oracle{root.string(), detect_gate_commands(s, root)};
  const core::GateReceipt r = run_gate_kind(s, oracle, Gate::Build);
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.label, "GATE-FAILED");
  // A process killed at the limit did not exit, so there is no code. The detail names the limit in
  // seconds, 5000 ms as "5 s", followed by the output so far.
  EXPECT_FALSE(r.exit_code.has_value());
  EXPECT_EQ(r.argv, (std::vector<std::string>{"swift", "build"}));
  EXPECT_EQ(r.detail, "swift build timed out after 5 s: waiting");
  const std::string pid_text = test::read_file(root / "child.pid");
  ASSERT_FALSE(pid_text.empty()) << "the gate never started its child";
  // stol stops at the newline that echo wrote after the number.
  const pid_t child = static_cast<pid_t>(std::stol(pid_text));
  // The group was killed; the orphaned child may take a moment to be reaped by init.
  bool ended = false;
  // Up to 100 polls of 50 ms give about 5 seconds. With the limit before it that is some 10
  // seconds, far short of the child's 300, so an ended child was killed and did not simply finish.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = process_ended(child);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended) << "child " << child << " outlived the gate";
}

TEST(GateRuns, StandInSwiftAndXcodeGatesRunInTheirFolders) {
  test::TempDir dir("kibo-gate-fakes");
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // Each stand-in notes where it ran and with what; `swift test` and xcodebuild's test fail.
  const std::string note = "echo \"$(pwd) $*\" >> '" + (dir.path() / "ran.txt").string() + "'\n";
  // The build answers on standard output and the test on standard error, so the two details
  // checked below show that both streams reach a receipt.
  write_program(bin, "swift", note + "[ \"$1\" = build ] && { echo built; exit 0; }\necho 'tests failed' >&2\nexit 1\n");
  write_program(bin, "xcodebuild", note + "[ \"$1\" = build-for-testing ] && exit 0\nexit 65\n");
  test::write_file(dir.path() / "simctl.json",
                   R"({"devices": {"iOS 18": [{"udid": "ABCD-1", "isAvailable": true, "state": "Booted"}]}})");
  // This xcrun answers whatever it is asked; the exact simctl arguments are checked in the
  // detection test.
  write_program(bin, "xcrun", "cat '" + (dir.path() / "simctl.json").string() + "'\n");
  auto env = tool_variables();
  env["PATH"] = bin.string() + ":" + env["PATH"];
  env["HOME"] = dir.path().string();
  const GateSettings s = settings_with(env, dir.path());
  // T10 is left out on purpose: the gates run without it. The last test shows the reverse, a pair
  // with T10 but without T11 being refused.
  const core::PairKeyMaterial pair =
      pair_material({core::Capability::MissionRun, core::Capability::T11});

  const fs::path swift_root = dir.path() / "swift";
  test::write_file(swift_root / "Package.swift", "// swift-tools-version:5.9\n");
  // The last argument acts like the flag of coding_gates_from_receipts: with false the failing
  // test gives Degraded here, and with true the Xcode run below gives Error.
  auto swift = run_coding_gates(s, pair, {"test_run"}, swift_root.string(), false);
  ASSERT_EQ(swift.gate_receipts.size(), 2u);
  EXPECT_EQ(swift.gate_receipts[0].label, "VERIFIED");
  EXPECT_EQ(swift.gate_receipts[0].detail, "swift build exited Some(0): built");
  EXPECT_EQ(swift.gate_receipts[1].label, "GATE-FAILED");
  EXPECT_EQ(swift.gate_receipts[1].exit_code, 1);
  EXPECT_EQ(swift.gate_receipts[1].detail, "swift test exited Some(1): tests failed");
  EXPECT_EQ(swift.verdict, core::CodingVerdict::Degraded);
  ASSERT_EQ(swift.knowability.settled.size(), 2u);
  EXPECT_EQ(swift.knowability.settled[1].verdict,
            "FAILED (swift test exited Some(1): tests failed)");

  const fs::path app_root = dir.path() / "app";
  // The project lies one folder down and has no scheme folder, so the commands must run in ios and
  // use App as the scheme.
  fs::create_directories(app_root / "ios/App.xcodeproj");
  auto xcode = run_coding_gates(s, pair, {"test_run"}, app_root.string(), true);
  ASSERT_EQ(xcode.gate_receipts.size(), 2u);
  EXPECT_EQ(xcode.gate_receipts[0].label, "VERIFIED") << xcode.gate_receipts[0].detail.value_or("");
  EXPECT_EQ(xcode.gate_receipts[1].exit_code, 65);
  EXPECT_EQ(xcode.verdict, core::CodingVerdict::Error);
  // The gates run in the resolved path, which differs from the one passed in when the temp folder
  // is reached through a link.
  const std::string canonical_app = fs::canonical(app_root).string();
  // Comparing the whole file shows that four commands ran, once each, with the build before the
  // test. "$*" joins arguments with spaces, so the destination with a space in it appears without
  // quotes.
  EXPECT_EQ(test::read_file(dir.path() / "ran.txt"),
            fs::canonical(swift_root).string() + " build\n" + fs::canonical(swift_root).string() +
                " test\n" + canonical_app +
                "/ios build-for-testing -project App.xcodeproj -scheme App -destination "
                "generic/platform=iOS Simulator\n" +
                canonical_app +
                "/ios test-without-building -project App.xcodeproj -scheme App -destination "
                "id=ABCD-1\n");
}

TEST(GateRuns, TheGateStepGrantConsentRootAndUnavailableBuilds) {
  test::TempDir dir("kibo-gate-step");
  auto env = tool_variables();
  env["HOME"] = dir.path().string();
  const GateSettings s = settings_with(env, dir.path());
  const fs::path npm_root = dir.path() / "npm";
  // The folder is created so that the refusal checked below is about a root that exists.
  fs::create_directories(dir.path() / ".ssh");
  test::write_file(npm_root / "package.json",
                   R"({"name": "gate-demo", "version": "1.0.0", "scripts": {"test": "node --test"}})");
  // node's runner finds a file named test.js by its default patterns, so the script needs no path.
  test::write_file(npm_root / "test.js",
                   "const assert = require('assert');\n"
                   "require('node:test')('adds', () => assert.strictEqual(2 + 3, 5));\n");
  const core::PairKeyMaterial both =
      pair_material({core::Capability::MissionRun, core::Capability::T10, core::Capability::T11});
  const std::vector<std::string> consent = {"diff_apply", "test_run"};

  // package.json alone: the build is unavailable, the npm test passes; not green.
  auto npm = run_coding_gates(s, both, consent, npm_root.string(), false);
  ASSERT_EQ(npm.gate_receipts.size(), 2u);
  EXPECT_EQ(npm.gate_receipts[0].label, "GATE-UNAVAILABLE");
  EXPECT_EQ(npm.gate_receipts[0].detail, "gate not executable by this host's oracle");
  EXPECT_TRUE(npm.gate_receipts[1].passed) << npm.gate_receipts[1].detail.value_or("");
  EXPECT_EQ(npm.verdict, core::CodingVerdict::Degraded);
  EXPECT_EQ(run_coding_gates(s, both, consent, npm_root.string(), true).verdict,
            core::CodingVerdict::Error);

  struct Case {
    std::string name;
    core::PairKeyMaterial pair;
    std::vector<std::string> consent;
    std::string root;
    std::string detail;
  };
  // Each case breaks one condition and keeps the others met, so the detail shows which check
  // refused. "Test_run" differs from the required word in one capital, which means that consent is
  // compared with case.
  const Case cases[] = {
      {"no test_run grant", pair_material({core::Capability::MissionRun, core::Capability::T10}),
       consent, npm_root.string(), no_test_run_grant_text()},
      {"no consent", both, {"diff_apply", "Test_run"}, npm_root.string(),
       "mission did not pre-consent to unattended test_run (add \"test_run\" to spec.consent)"},
      {"a root the policy refuses", both, consent, (dir.path() / ".ssh").string(),
       "repository root is sensitive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_coding_gates(s, c.pair, c.consent, c.root, false);
    ASSERT_EQ(result.gate_receipts.size(), 2u);
    // A refusal applies to build and test alike and comes before any command is chosen, hence the
    // same detail twice and an empty argv.
    for (const auto& r : result.gate_receipts) {
      EXPECT_EQ(r.label, "GATE-UNAVAILABLE");
      EXPECT_EQ(r.detail, c.detail);
      EXPECT_TRUE(r.argv.empty());
    }
    EXPECT_EQ(result.verdict, core::CodingVerdict::Degraded);
  }
  EXPECT_NE(npm.gate_receipts[1].detail->find("npm test --silent exited Some(0): "),
            std::string::npos);
}

}  // namespace
}  // namespace kibo::runner

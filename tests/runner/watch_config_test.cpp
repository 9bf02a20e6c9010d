// watch.json: its JSON form, the loud and quiet readers, and configure-watch in-process and
// through the built program.
#include "core/settings/watch_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "program_run.h"
#include "pty_session.h"
#include "runner/cli/configure_watch.h"
#include "core/settings/settings.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace fs = std::filesystem;

namespace kibo::runner {
namespace {

using testing::TempDir;

using core::load_watch_config;
using core::parse_watch_config;
using core::read_watch_settings;
using core::serialize_watch_config;
using core::WatchConfig;

// What the process wrote to standard error while `body` ran.
template <typename F>
std::string standard_error_of(F body) {
  // The capture object has to exist before `body` runs, and its text is read while it is still in
  // scope.
  kibo::test::StderrCapture capture;
  body();
  return capture.text();
}

// The context's configuration folder is `root`.
class WatchFile : public ::testing::Test {
 protected:
  // `root` is initialised from `context`, so `context` has to stay declared first. Each test gets
  // its own fixture object, and so its own pair.
  test::TestContext context{"kibo-watch-file"};
  fs::path root = context.config_dir();
};

// An empty config becomes exactly "{}", with no null members. The full one is compared byte for
// byte, which pins the member order, the two-space indent and the missing final newline.
TEST(WatchConfigJson, MembersInOrderAbsentOnesLeftOut) {
  EXPECT_EQ(serialize_watch_config({}), "{}");
  WatchConfig full{"/m", 5, "Ym9vaw==", "/r", "repo-1"};
  EXPECT_EQ(serialize_watch_config(full),
            "{\n  \"dir\": \"/m\",\n  \"interval_secs\": 5,\n  \"bookmark\": \"Ym9vaw==\",\n"
            "  \"coding_repo_root\": \"/r\",\n  \"repository_identity\": \"repo-1\"\n}");
  auto back = parse_watch_config(serialize_watch_config(full));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, full);
}

TEST(WatchConfigJson, WrongTypesBreakTheWholeFile) {
  // An unknown member is skipped without an error, and the known interval of 10 beside it is still
  // read.
  auto unknown = parse_watch_config(R"({"interval_secs":10,"colour":"red"})");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, (WatchConfig{std::nullopt, 10, std::nullopt, std::nullopt, std::nullopt}));
  // In turn: a fractional interval, a negative one, a number where a string belongs, text after
  // the closing brace, a repeated member, an array at the top level and an empty text. A valid
  // "dir" beside a bad interval does not rescue the file.
  for (const char* text :
       {R"({"dir":"/m","interval_secs":10.5})", R"({"dir":"/m","interval_secs":-1})",
        R"({"dir":5})", R"({"dir":"/m"} x)", R"({"dir":"/a","dir":"/b"})", "[]", ""}) {
    EXPECT_FALSE(parse_watch_config(text).ok()) << text;
  }
}

TEST_F(WatchFile, TheLoudReaderWarnsOnlyAboutABrokenFile) {
  // Starting from values that differ from the defaults lets the comparison show that the reader's
  // result replaced them.
  WatchConfig got{"unset", 1, {}, {}, {}};
  // No watch.json has been written yet: a missing file means defaults and no warning.
  std::string said = standard_error_of([&] { got = load_watch_config(context); });
  EXPECT_EQ(got, WatchConfig{});
  EXPECT_EQ(said, "");

  // An empty file, unlike a missing one, counts as corrupt.
  test::write_file(root / "watch.json", "");
  said = standard_error_of([&] { got = load_watch_config(context); });
  EXPECT_EQ(got, WatchConfig{});
  // The message is checked in two pieces, so the reason between the parentheses can change its
  // wording without breaking the test.
  EXPECT_NE(said.find("watch config " + (root / "watch.json").string() + " is corrupt ("),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("); falling back to defaults — re-save the lane from the runner utility"),
            std::string::npos)
      << said;

  test::write_file(root / "watch.json", R"({"interval_secs":10,"note":"kept by hand"})");
  said = standard_error_of([&] { got = load_watch_config(context); });
  EXPECT_EQ(got.interval_secs, std::optional<uint64_t>(10));
  EXPECT_EQ(said, "");

  // `got` still holds the interval 10 from the step above, so equality with the defaults shows
  // that the bad file gave nothing.
  test::write_file(root / "watch.json", R"({"interval_secs":10.5})");
  said = standard_error_of([&] { got = read_watch_settings(root); });
  EXPECT_EQ(got, WatchConfig{});
  EXPECT_EQ(said, "");  // the settings' reader is silent
}

TEST_F(WatchFile, ConfigureWatchReplacesTheLaneAndKeepsTheRepositoryPair) {
  test::write_file(
      root / "watch.json",
      R"({"dir":"/old","interval_secs":9,"bookmark":"Ym0=","coding_repo_root":"/r","repository_identity":"id-1"})");
  // Only `dir` is given, so the old interval 9 and the bookmark disappear, while the stored "/r"
  // and "id-1" carry over.
  commands::ConfigureWatch only_dir;
  only_dir.dir = "/Users/me/Lane \"A\"";
  auto line = configure_watch(context, root, only_dir);
  ASSERT_TRUE(line.ok()) << line.error();
  // The folder is printed quoted, with its inner quotes escaped. The bookmark and the repository
  // pair appear only as present or not, never by value.
  EXPECT_EQ(*line,
            "configured watch: dir=Some(\"/Users/me/Lane \\\"A\\\"\") interval=None bookmark=no "
            "coding_repo_root=set repository_identity=set");
  EXPECT_EQ(test::read_file(root / "watch.json"),
            "{\n  \"dir\": \"/Users/me/Lane \\\"A\\\"\",\n  \"coding_repo_root\": \"/r\",\n"
            "  \"repository_identity\": \"id-1\"\n}");

  // One half of the pair is refused even though the file already stores both halves, and the
  // refusal leaves the file's bytes as they were.
  commands::ConfigureWatch half;
  half.dir = "/x";
  half.coding_repo_root = "/other";
  const std::string before = test::read_file(root / "watch.json");
  auto refused = configure_watch(context, root, half);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "--coding-repo-root and --repository-identity must be supplied together");
  EXPECT_EQ(test::read_file(root / "watch.json"), before);

  commands::ConfigureWatch full{"/x", 30, "Ym0=", "/repo", "id-2"};
  line = configure_watch(context, root, full);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line,
            "configured watch: dir=Some(\"/x\") interval=Some(30) bookmark=yes "
            "coding_repo_root=set repository_identity=set");
  EXPECT_EQ(read_watch_settings(root), (WatchConfig{"/x", 30, "Ym0=", "/repo", "id-2"}));
}

TEST_F(WatchFile, ConfigureWatchKeepsABrokenFileAside) {
  // The text ends after a comma with no closing brace, so it cannot be parsed, although its
  // repository pair is readable by eye.
  const std::string broken =
      R"({"dir":"/old","coding_repo_root":"/r","repository_identity":"id-1",)";
  test::write_file(root / "watch.json", broken);
  commands::ConfigureWatch options;
  options.dir = "/new";
  // The first call sets the broken file aside and writes a valid one. The second finds that valid
  // file, so it must not make another copy.
  ASSERT_TRUE(configure_watch(context, root, options).ok());
  ASSERT_TRUE(configure_watch(context, root, options).ok());
  int kept = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    // `rfind` with position 0 can match only at the start, which makes this a prefix test;
    // whatever follows the prefix is left open.
    if (e.path().filename().string().rfind("watch.json.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(test::read_file(e.path()), broken);
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST(ConfigureWatchProgram, PrintsTheLineAndWritesTheFile) {
  TempDir home;
  auto r = kibo::runner::testing::run_without_terminal(
      {"configure-watch", "--dir", "/Users/me/Missions", "--interval", "12"}, home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The program ends the line with a newline, which the string returned by `configure_watch`
  // lacks. With no earlier file and no options for the pair, both halves read "missing".
  EXPECT_EQ(r.out,
            "configured watch: dir=Some(\"/Users/me/Missions\") interval=Some(12) bookmark=no "
            "coding_repo_root=missing repository_identity=missing\n");
  EXPECT_EQ(test::read_file(home.path() / "config" / "watch.json"),
            "{\n  \"dir\": \"/Users/me/Missions\",\n  \"interval_secs\": 12\n}");
}

}  // namespace
}  // namespace kibo::runner

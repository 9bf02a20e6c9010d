/*
 * Exercises reading files that a cloud provider may have evicted, and the sorting of read errors
 * into placeholder and plain failures. The read tests use real files in a temporary folder and let
 * a child process do the reading, so its exit and error text pass through the same classification
 * that the table test feeds by hand. The remaining tests cover asking for a file to be fetched,
 * where the context holds the state between calls, and choosing folders from arguments and
 * environment.
 */
#include "platform/icloud.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "base/time.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::platform {
namespace {

namespace fs = std::filesystem;

using kibo::test::TempDir;
using kibo::test::write_file;

// Folder names must not contain any of the placeholder words ("icloud"...): cat prints them.
constexpr std::string_view kFolderPrefix = "kibo-bounded-read";

TEST(BoundedRead, ReturnsAFileWholeEvenBeyondAPipeBuffer) {
  test::TestContext context;
  TempDir dir(kFolderPrefix);
  std::string content;
  // Grows to about 300 KB, several times what a pipe usually holds. The child would block on a
  // full pipe if the reader waited for its exit before draining the output.
  for (int i = 0; content.size() < 300'000; ++i) content += "line " + std::to_string(i) + "\n";
  // The explicit length of 2 matters: built from the bare literal, the string would end at the NUL
  // and add nothing. The two bytes show that the content comes back as raw bytes, neither cut at a
  // NUL nor checked as UTF-8.
  content += std::string("\0\xff", 2);
  write_file(dir.path() / "big.capsule.json", content);
  auto read = bounded_read(context, dir.path() / "big.capsule.json");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, content);

  // An empty file is a successful read of nothing, not a failure.
  write_file(dir.path() / "empty", "");
  auto empty = bounded_read(context, dir.path() / "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(BoundedRead, RefusesAFileOverTheLimit) {
  test::TestContext context;
  TempDir dir(kFolderPrefix);
  // The limit is inclusive: 4194304 bytes are returned whole, one more is refused instead of being
  // cut short.
  write_file(dir.path() / "exact", std::string(kBoundedReadMaxBytes, 'x'));
  write_file(dir.path() / "over", std::string(kBoundedReadMaxBytes + 1, 'x'));
  auto exact = bounded_read(context, dir.path() / "exact");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), kBoundedReadMaxBytes);
  auto over = bounded_read(context, dir.path() / "over");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, IoError::Kind::InvalidData);
  EXPECT_EQ(over.error().to_string(), "bounded file read exceeded 4194304 bytes");
  // Too large must stay distinct from not downloaded, since fetching the file again would not make
  // it fit.
  EXPECT_FALSE(is_dataless_placeholder_error(over.error()));
}

// A FIFO without a writer blocks `cat` in open(), as a dataless placeholder blocks a read.
TEST(BoundedRead, APlaceholderThatNeverArrivesTimesOutAsDeadlock) {
  test::TestContext context;
  TempDir dir(kFolderPrefix);
  const fs::path fifo = dir.path() / "evicted.capsule.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = bounded_read(context, fifo);
  ASSERT_FALSE(read.ok());
  // The time-out is reported as EDEADLK, so a caller handles a read that hangs just like one that
  // the system refuses with that error.
  EXPECT_TRUE(read.error().is_os(EDEADLK)) << read.error().to_string();
  EXPECT_TRUE(is_dataless_placeholder_error(read.error()));
}

TEST(BoundedRead, FailuresOfTheChildAreClassified) {
  test::TestContext context;
  TempDir dir(kFolderPrefix);
  // A path that does not exist counts as a placeholder too, with `missing` set to tell it apart
  // from a file that is there but has no data.
  auto missing = bounded_read(context, dir.path() / "gone.capsule.json");
  ASSERT_FALSE(missing.ok());
  ASSERT_TRUE(missing.error().read_failure.has_value());
  EXPECT_EQ(missing.error().read_failure->failure_class, "icloud-placeholder");
  EXPECT_TRUE(missing.error().read_failure->missing);
  EXPECT_TRUE(is_dataless_placeholder_error(missing.error()));
  EXPECT_EQ(missing.error().to_string(), "bounded file read failed: icloud-placeholder");

  // The child starts but cannot read a folder, and its message has none of the placeholder words,
  // so the failure stays a plain child error.
  auto directory = bounded_read(context, dir.path());
  ASSERT_FALSE(directory.ok());
  ASSERT_TRUE(directory.error().read_failure.has_value());
  EXPECT_EQ(directory.error().read_failure->debug(),
            "BoundedFileReadFailure { class: \"child-error\", dataless: false, missing: false }");
  EXPECT_FALSE(is_dataless_placeholder_error(directory.error()));
}

TEST(ClassifyReadFailure, WordsCaseAndTheFirstKilobyte) {
  struct Row {
    std::string text;
    std::string failure_class;
    bool missing;
  };
  // Matching ignores case and looks at the first 1024 bytes only. With 1016 spaces the 8 letters
  // of "dataless" end exactly at byte 1024 and are found; with 1024 spaces the word starts past
  // the end and is ignored. Bytes that are not UTF-8 do not stop the search, and empty text is a
  // child error.
  const std::vector<Row> rows = {
      {"cat: x: Resource deadlock avoided\n", "icloud-placeholder", false},
      {"cat: x: No Such File Or Directory", "icloud-placeholder", true},
      {"cat: x: Operation not permitted", "icloud-placeholder", false},
      {"FileProvider said no", "icloud-placeholder", false},
      {"the item is NOT DOWNLOADED", "icloud-placeholder", false},
      {"cat: x: Permission denied", "child-error", false},
      {"", "child-error", false},
      {std::string(1024, ' ') + "dataless", "child-error", false},
      {std::string(1016, ' ') + "dataless", "icloud-placeholder", false},
      {"\xff\xfe iCloud", "icloud-placeholder", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 40));
    IoError e = classify_read_failure(row.text);
    EXPECT_EQ(e.kind, IoError::Kind::Other);
    ASSERT_TRUE(e.read_failure.has_value());
    EXPECT_EQ(e.read_failure->failure_class, row.failure_class);
    // `dataless` follows the class in each row, while `missing` is set only by the text about a
    // missing file.
    EXPECT_EQ(e.read_failure->dataless, row.failure_class == "icloud-placeholder");
    EXPECT_EQ(e.read_failure->missing, row.missing);
  }
}

TEST(FileProviderError, OnlyDeadlockAndMissingBecomePlaceholders) {
  // Here both codes set `missing`, unlike the text classification above, where the deadlock
  // message leaves it false.
  for (int e : {EDEADLK, ENOENT}) {
    IoError mapped = file_provider_error(IoError::from_errno(e));
    ASSERT_TRUE(mapped.read_failure.has_value());
    EXPECT_TRUE(mapped.read_failure->dataless);
    EXPECT_TRUE(mapped.read_failure->missing);
  }
  IoError permission = file_provider_error(IoError::from_errno(EACCES));
  EXPECT_TRUE(permission.is_os(EACCES));
  EXPECT_FALSE(permission.read_failure.has_value());
  // A bare ENOENT is not a placeholder error; it becomes one only through the mapping, which
  // attaches the read failure.
  EXPECT_FALSE(is_dataless_placeholder_error(IoError::from_errno(ENOENT)));
}

// The context remembers the requests, so the whole story runs on one context.
TEST(RequestMaterialization, ThrottlesRepeatsAndKeepsABudget) {
  test::TestContext context;
  // Time moves only through `advance`, so the 299 s and 300 s edges below are exact.
  time::ManualClock& clock = context.use_manual_clock();
  using O = MaterializationOutcome;
  EXPECT_EQ(request_materialization(context, "/icloud/a.capsule.json"), O::Requested);
  EXPECT_EQ(request_materialization(context, "/icloud//a.capsule.json"), O::Throttled)
      << "the same path, compared component by component";
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(request_materialization(context, "/icloud/a.capsule.json"), O::Throttled);
  // Alternating paths are requested every time until the budget of 16 is spent
  // (2 used so far in this window: the first request and this one).
  EXPECT_EQ(request_materialization(context, "/icloud/b.capsule.json"), O::Requested);
  int requested = 2;
  // With 2 requests used, turns 0 to 13 bring the count to 16 and the last 6 are refused. The
  // throttled calls above cost nothing, or the count would end lower.
  for (int i = 0; i < 20; ++i) {
    const char* p = i % 2 == 0 ? "/icloud/a.capsule.json" : "/icloud/b.capsule.json";
    if (request_materialization(context, p) == O::Requested) ++requested;
  }
  EXPECT_EQ(requested, 16);
  // The window started with the first request; one second later a new one opens.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(request_materialization(context, "/icloud/c.capsule.json"), O::Requested);
}

TEST(ICloudFolders, UseHomeAlone) {
  test::TestContext context;
  context.set_env("HOME", "/Users/a");
  const std::string docs = "/Users/a/Library/Mobile Documents/iCloud~net~zentrak~vornp0/Documents";
  EXPECT_EQ(icloud_documents_dir(context).value(), fs::path(docs));
  EXPECT_EQ(icloud_mission_dir(context).value(), fs::path(docs + "/VornMissions"));
  EXPECT_EQ(icloud_devices_dir(context).value(), fs::path(docs + "/VornDevices"));
  // Without HOME there is no iCloud folder, even though the password database has a home.
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // An unset HOME and an empty one give the same result: no folder, rather than a path starting
    // at the root.
    context.set_env("HOME", home);
    EXPECT_FALSE(icloud_documents_dir(context));
    EXPECT_FALSE(icloud_mission_dir(context));
    EXPECT_FALSE(icloud_devices_dir(context));
  }
}

TEST(MissionsDir, FirstThatApplies) {
  test::TestContext context;
  context.set_env("KIBO_MCP_CONFIG_DIR", "/tmp/kibo-cfg");
  context.set_env("HOME", "/Users/a");
  const fs::path icloud =
      "/Users/a/Library/Mobile Documents/iCloud~net~zentrak~vornp0/Documents/VornMissions";
  // The order is first argument, second argument, iCloud folder, then the configuration folder.
  // KIBO_MCP_CONFIG_DIR is set from the start, yet wins only once HOME is gone.
  EXPECT_EQ(missions_dir(context, fs::path("/x"), fs::path("/y")).value(), fs::path("/x"));
  EXPECT_EQ(missions_dir(context, std::nullopt, fs::path("/y")).value(), fs::path("/y"));
  EXPECT_EQ(missions_dir(context, std::nullopt, std::nullopt).value(), icloud);
  context.set_env("HOME", std::nullopt);
  EXPECT_EQ(missions_dir(context, std::nullopt, std::nullopt).value(),
            fs::path("/tmp/kibo-cfg/missions"));
}

TEST(UrlBoolProperty, PlainFoldersCarryNone) {
  // No value is not the same as false: the property could not be read for this URL.
  EXPECT_FALSE(url_bool_property("file:///tmp/x", "NSURLIsUbiquitousItemKey").has_value());
}

}  // namespace
}  // namespace kibo::platform

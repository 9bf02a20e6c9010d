// The single-instance lock of a watch runner: its key, its file in the context's configuration
// folder, the refusal while another holder has it, and --once beside a live holder.
#include "runner/watch/watch_lock.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace fs = std::filesystem;

namespace kibo::runner {
namespace {

std::string lock_pid_line() { return std::to_string(::getpid()) + "\n"; }

TEST(WatchLockKey, Table) {
  struct Case {
    std::string kind, target, key;
  };
  const Case cases[] = {
      {"folder", "/a b", "folder-_a_b"},
      {"folder", "/a_b", "folder-_a_b"},
      {"folder", "/Users/a/Missions-1.x", "folder-_Users_a_Missions-1.x"},
      {"imap", "owner@example.com:993", "imap-owner_example.com_993"},
      {"folder", "/caf\xc3\xa9/\xf0\x9f\x98\x80", "folder-_caf___"},  // one '_' per character
      {"github", "", "github-"},
  };
  for (const Case& c : cases) EXPECT_EQ(watch_lock_key(c.kind, c.target), c.key) << c.target;

  std::string long_target(300, 'x');
  std::string key = watch_lock_key("folder", long_target);
  EXPECT_EQ(key.size(), 180u);
  EXPECT_EQ(key, "folder-" + std::string(173, 'x'));
}

TEST(WatchInstanceLock, OnePerTargetAndNoneForOnce) {
  test::TestContext context("kibo-watch-lock");
  const std::string target = "/Users/a/My Missions";
  const fs::path expected = context.config_dir() / "watch-folder-_Users_a_My_Missions.lock";

  auto skipped = watch_instance_lock(context, true, "folder", target);
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(skipped->has_value());
  EXPECT_FALSE(fs::exists(context.config_dir())) << "--once must touch nothing";

  auto first = watch_instance_lock(context, false, "folder", target);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->path(), expected);
  // The holder's process id, then the target, which the file's name keeps only as a key.
  EXPECT_EQ(test::read_file(expected), lock_pid_line() + target + "\n");
  EXPECT_EQ(watch_lock_target(expected), std::optional<std::string>(target));

  // A folder whose path sanitises alike shares the lock.
  auto second = watch_instance_lock(context, false, "folder", "/Users/a/My_Missions");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(
      second.error(),
      "another kibo-mcp watch daemon already polls this folder target (/Users/a/My_Missions) — "
      "refusing to start a second instance (#472). Stop the other daemon (or the background "
      "service: `kibo-mcp stop`) first; `watch --once` stays allowed beside a live daemon.");

  auto once_beside = watch_instance_lock(context, true, "folder", target);
  EXPECT_TRUE(once_beside.ok());

  (*first)->release();
  auto third = watch_instance_lock(context, false, "folder", target);
  EXPECT_TRUE(third.ok() && third->has_value());
}

}  // namespace
}  // namespace kibo::runner

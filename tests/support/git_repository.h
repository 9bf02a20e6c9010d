// A real git repository in a temporary folder, for tests of the repository tools: files
// written, added and committed with the system's git.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <utility>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::test {

// Runs git in the folder with a fixed identity; a failure fails the test.
inline void run_git(const std::filesystem::path& folder, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = {"-c", "user.name=Kibo Test", "-c", "user.email=test@example.invalid",
              "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.working_dir = folder.string();
  auto done = process_runner().run(cmd);
  ASSERT_TRUE(done.ok()) << done.error().message;
  ASSERT_EQ(done->status.code, 0) << done->err.bytes;
}

// A repository folder "repo" inside a fresh temporary folder, holding `files` (relative path
// to bytes) in one commit.
class GitRepository {
 public:
  GitRepository() : GitRepository(std::initializer_list<std::pair<std::string, std::string>>{}) {}
  explicit GitRepository(std::initializer_list<std::pair<std::string, std::string>> files)
      : dir_("kibo-repo"), root_(dir_.path() / "repo") {
    std::filesystem::create_directories(root_);
    run_git(root_, {"init", "-q"});
    for (const auto& [path, bytes] : files) write_file(root_ / path, bytes);
    run_git(root_, {"add", "-A"});
    run_git(root_, {"commit", "-q", "--allow-empty", "-m", "start"});
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace kibo::test

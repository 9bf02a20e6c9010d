// A command whose answer cannot be written to standard output must not end as a success: the
// built program runs with standard output on /dev/full.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "pty_session.h"

namespace kibo::runner {
namespace {

using testing::PtySession;
using testing::run_program;
using testing::run_program_into;
using testing::TempDir;

struct Case {
  std::vector<std::string> args;
};

TEST(AnswerOutput, UnwritableStandardOutputEndsWithStatusOne) {
  const std::vector<Case> cases = {
      {{"--version"}},
      {{"--help"}},
      {{"config", "list"}},
      {{"config", "get", "serve_http.port"}},
      {{"key", "list"}},
      {{"configure-watch", "--dir", "/Users/me/Missions"}},
      {{"probe-provider", "0123456789abcdef0123456789abcdef", "openai"}},
  };
  for (const Case& c : cases) {
    TempDir home;
    const std::vector<std::pair<std::string, std::string>> env = {
        {"KIBO_MCP_SECRET_STORE_DIR", (home.path() / "secrets").string()}};
    // The same command answers with status 0 where its output can be written.
    const auto written = run_program(c.args, home.path(), env);
    EXPECT_EQ(written.status, 0) << c.args[0] << ": " << written.err;
    EXPECT_FALSE(written.out.empty()) << c.args[0];

    const auto full = run_program_into("/dev/full", c.args, home.path(), env);
    EXPECT_EQ(full.status, 1) << c.args[0];
    EXPECT_EQ(full.err, "error: cannot write the output: No space left on device\n") << c.args[0];
  }
}

// A command that asks at the terminal first: the question and the error reach the terminal,
// the answer (the new token) cannot be written, and the command fails.
TEST(AnswerOutput, ConfirmedCommandWithUnwritableAnswerFails) {
  TempDir home;
  PtySession s([program = PtySession::program({"token", "create"}, home.path())] {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) return 126;
    return program();
  });
  ASSERT_TRUE(s.wait_for(" Type yes to apply: ")) << s.screen();
  s.type("yes\n");
  EXPECT_EQ(s.finish(), 1) << s.screen();
  EXPECT_NE(s.screen().find("error: cannot write the output: No space left on device\r\n"),
            std::string::npos)
      << s.screen();
}

}  // namespace
}  // namespace kibo::runner

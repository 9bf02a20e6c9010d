// Terminal confirmation and the hidden line reader, driven through a real pseudo-terminal; and
// the refusal when the process has no controlling terminal.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runner/cli/terminal.h"

namespace kibo::runner {
namespace {

constexpr int kYes = 10;
constexpr int kNo = 11;
constexpr int kError = 12;

// Reads what the terminal shows until `marker` appears or the child side closes.
std::string read_screen_until(int master, const std::string& marker, std::string seen = {}) {
  char buf[1024];
  while (marker.empty() || seen.find(marker) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child's side is closed
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

struct PtyEnd {
  int status = -1;
  std::string screen;  // everything the terminal showed
};

// Runs `child` on a new pseudo-terminal (its controlling terminal); once `prompt` shows and
// `ready` holds for the terminal settings, types `typed`.
PtyEnd on_pty(const std::function<int()>& child, const std::string& prompt, const std::string& typed,
              const std::function<bool(const termios&)>& ready = nullptr) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) ::_exit(child());
  PtyEnd end;
  end.screen = read_screen_until(master, prompt);
  if (ready) {
    termios t{};
    // The child switches settings right after its prompt; wait until it has.
    for (int i = 0; i < 100000 && ::tcgetattr(master, &t) == 0 && !ready(t); ++i) ::usleep(100);
  }
  (void)!::write(master, typed.data(), typed.size());
  end.screen = read_screen_until(master, "", end.screen);
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return end;
}

int confirm_child() {
  auto answer = confirm_on_terminal("Apply this change?");
  if (!answer) return kError;
  return *answer ? kYes : kNo;
}

TEST(ConfirmOnTerminal, AnswersTypedOnTheTerminal) {
  const std::string prompt = "Apply this change? Type yes to apply: ";
  const std::vector<std::pair<std::string, int>> cases = {
      {"yes\n", kYes},
      {"YES\n", kYes},
      {"  yEs \t\n", kYes},
      {"yes\x04\x04", kYes},  // end of input after the text
      {"y\n", kNo},
      {"yes please\n", kNo},
      {"yesterday\n", kNo},
      {"no\n", kNo},
      {"\n", kNo},
      {"\x04", kNo},  // end of input at once
  };
  for (const auto& [typed, expected] : cases) {
    PtyEnd end = on_pty(confirm_child, prompt, typed);
    EXPECT_EQ(end.status, expected) << "typed: " << typed;
    EXPECT_EQ(end.screen.rfind(prompt, 0), 0u) << end.screen;
  }
}

TEST(ConfirmOnTerminal, StandardInputIsNeverRead) {
  // A "yes" waiting on standard input must not answer; the terminal's "no" does.
  PtyEnd end = on_pty(
      [] {
        int fds[2];
        if (::pipe(fds) != 0) return 99;
        (void)!::write(fds[1], "yes\n", 4);
        ::close(fds[1]);
        ::dup2(fds[0], STDIN_FILENO);
        return confirm_child();
      },
      "Type yes to apply: ", "no\n");
  EXPECT_EQ(end.status, kNo);
}

TEST(ConfirmOnTerminal, RefusesWithoutATerminal) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // a new session has no controlling terminal
    auto answer = confirm_on_terminal("Apply this change?");
    if (answer.ok()) ::_exit(1);
    ::_exit(answer.error() == "This needs your confirmation: run it yourself in a Terminal window."
                ? 0
                : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ReadLineWithoutEcho, TypedKeyIsNotShownAndSettingsComeBack) {
  PtyEnd end = on_pty(
      [] {
        (void)!::write(STDOUT_FILENO, "Key: ", 5);
        auto line = read_line_without_echo(STDIN_FILENO);
        termios after{};
        ::tcgetattr(STDIN_FILENO, &after);
        if (!line) return 2;
        if (!(after.c_lflag & ECHO)) return 3;
        return *line == "sk-s3cret\n" ? 0 : 4;
      },
      "Key: ", "sk-s3cret\n", [](const termios& t) { return !(t.c_lflag & ECHO); });
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.screen.find("s3cret"), std::string::npos) << end.screen;
}

TEST(ReadLineWithoutEcho, NotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto line = read_line_without_echo(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error(), "could not read terminal settings");
}

}  // namespace
}  // namespace kibo::runner

// Drives a child on a real pseudo-terminal (its controlling terminal): the built kibo-mcp
// with a private home, configuration, log and secret-store folder, or an in-process function.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kibo::runner::testing {

class PtySession {
 public:
  // Runs `child` in a forked process whose controlling terminal is a new pseudo-terminal;
  // its return value is the exit status.
  explicit PtySession(const std::function<int()>& child) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) ::_exit(child());
  }

  // Runs kibo-mcp with `args`, HOME = home, configuration in home/config, logs in home/logs,
  // secrets in home/secrets, plus `env`. A `launcher` (a program with its arguments, setpriv
  // say) starts kibo-mcp instead when given.
  static std::function<int()> program(std::vector<std::string> args, std::filesystem::path home,
                                      std::vector<std::pair<std::string, std::string>> env = {},
                                      std::vector<std::string> launcher = {}) {
    return [args = std::move(args), home = std::move(home), env = std::move(env),
            launcher = std::move(launcher)]() -> int {
      // The child's environment: this test's, without the logging switches, with the private
      // folders, NO_COLOR and `env`.
      std::vector<std::pair<std::string, std::string>> set = {
          {"HOME", home.string()},
          {"KIBO_MCP_CONFIG_DIR", (home / "config").string()},
          {"KIBO_MCP_LOG_DIR", (home / "logs").string()},
          {"KIBO_MCP_SECRET_STORE_DIR", (home / "secrets").string()},
          {"NO_COLOR", "1"}};
      for (const auto& [k, v] : env) {
        bool found = false;
        for (auto& [name, value] : set) {
          if (name == k) {
            value = v;
            found = true;
          }
        }
        if (!found) set.emplace_back(k, v);
      }
      std::vector<std::string> entries;
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = name == "KIBO_MCP_LOG" || name == "KIBO_MCP_LOG_JSON";
        for (const auto& [k, v] : set) replaced = replaced || k == name;
        if (!replaced) entries.push_back(entry);
      }
      for (const auto& [k, v] : set) entries.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (std::string& entry : entries) envp.push_back(entry.data());
      envp.push_back(nullptr);
      std::vector<std::string> words = launcher;
      words.push_back(KIBO_MCP_BINARY);
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execve(words[0].c_str(), argv.data(), envp.data());
      return 127;
    };
  }

  ~PtySession() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Reads what the terminal shows until `text` has appeared (true) or the child's side closes.
  bool wait_for(const std::string& text) {
    while (screen_.find(text) == std::string::npos) {
      if (!read_some()) return screen_.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits until the terminal settings satisfy `ready` (the child switches them itself).
  bool wait_for_settings(const std::function<bool(const termios&)>& ready) {
    for (int i = 0; i < 300000; ++i) {
      termios t{};
      if (::tcgetattr(master_, &t) != 0) return false;
      if (ready(t)) return true;
      ::usleep(100);
    }
    return false;
  }

  void type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

  // Reads everything until the child's side closes, then its exit status (-1 for a signal).
  int finish() {
    while (read_some()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& screen() const { return screen_; }
  pid_t pid() const { return pid_; }

 private:
  bool read_some() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child's side is closed
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string screen_;
};

}  // namespace kibo::runner::testing

#include "base/process.h"
#include "tests/support/test_context.h"

namespace kibo::runner::testing {

struct DetachedRun {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs kibo-mcp in a new session, so that it has no controlling terminal at all, with the
// same private folders as PtySession::program and `input` on standard input.
inline DetachedRun run_without_terminal(const std::vector<std::string>& args,
                                        const std::filesystem::path& home,
                                        const std::string& input = {}) {
  process::Command c;
  c.program = "/usr/bin/setsid";
  c.args = {"-w", KIBO_MCP_BINARY};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env_remove = {"KIBO_MCP_LOG", "KIBO_MCP_LOG_JSON"};
  c.env_set = {{"HOME", home.string()},
               {"KIBO_MCP_CONFIG_DIR", (home / "config").string()},
               {"KIBO_MCP_LOG_DIR", (home / "logs").string()},
               {"KIBO_MCP_SECRET_STORE_DIR", (home / "secrets").string()},
               {"NO_COLOR", "1"}};
  c.stdin_mode = process::Input::Bytes;
  c.stdin_bytes = input;
  c.timeout = std::chrono::seconds(60);
  DetachedRun r;
  auto finished = test::process_runner().run(c);
  if (!finished) return r;
  r.out = finished->out.bytes;
  r.err = finished->err.bytes;
  r.status = finished->status.signal == 0 ? finished->status.code : -1;
  return r;
}

}  // namespace kibo::runner::testing

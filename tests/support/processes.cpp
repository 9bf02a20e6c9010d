/*
 * Forks children and runs shell tools for tests that need other processes, installed programs or a
 * group of their own. Commands whose text is needed go through command_output, which drops the
 * exit status, so callers judge success by what was printed; paths and group names are put through
 * shell_quoted first. A TestInstall picks its folder and group name when built, has the group made
 * by the install script, and removes both at its end. Failed setup of pipes, forks or the folder
 * aborts, while a refused installation is returned to the caller.
 */
#include "tests/support/processes.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/files.h"

namespace kibo::test {

std::vector<ChildOutcome> run_in_processes(
    int count, const std::function<int(int index, std::string& output)>& body) {
  // A starting gate: nothing is ever written to it. A child's read returns only when no process
  // holds the write end any more, which needs the parent's close after the last fork and each
  // child's close of its inherited copy.
  int start[2];
  if (::pipe(start) != 0) {
    std::perror("pipe");
    std::abort();
  }
  std::vector<int> outputs;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    int out[2];
    if (::pipe(out) != 0) {
      std::perror("pipe");
      std::abort();
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      std::abort();
    }
    if (pid == 0) {
      ::close(start[1]);
      ::close(out[0]);
      char go;
      (void)!::read(start[0], &go, 1);  // every child starts when the pipe closes
      std::string text;
      const int code = body(i, text);
      (void)files::write_all(out[1], text);
      // Leaves without running exit handlers or flushing stdio buffers copied from the parent,
      // which could otherwise print twice. Only the low eight bits of the code reach the parent,
      // so 256 would arrive as 0.
      std::_Exit(code);
    }
    ::close(out[1]);
    // The parent's write end is closed before the next fork, so no later child inherits it and the
    // read below can end once this child exits.
    outputs.push_back(out[0]);
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  std::vector<ChildOutcome> outcomes(children.size());
  // Each pipe is drained before its child is waited for. The other way round, a child with more
  // output than the pipe holds would block in its write while the parent blocked in waitpid.
  for (size_t i = 0; i < children.size(); ++i) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(outputs[i], buf, sizeof buf)) > 0) {
      outcomes[i].output.append(buf, static_cast<size_t>(n));
    }
    ::close(outputs[i]);
    int status = 0;
    if (::waitpid(children[i], &status, 0) == children[i] && WIFEXITED(status)) {
      outcomes[i].exit_code = WEXITSTATUS(status);
    }
  }
  return outcomes;
}

std::string command_output(const std::string& command_line) {
  std::string out;
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

namespace {

// Single quotes keep the shell from expanding anything inside. A quote in the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string read_qr_code(const std::filesystem::path& image) {
  const std::string quoted = shell_quoted(image.string());
  // Binary mode hands the bytes back as they are, with no line break after them.
  return command_output("zbarimg --raw -q -Sdisable -Sqrcode.enable -Sbinary " + quoted +
                        " 2>/dev/null");
}

TestInstall::TestInstall(bool open_to_others) {
  const std::filesystem::path base = std::filesystem::path(KIBO_BINARY_DIR) / "test-installs";
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  ::chmod(base.c_str(), 0755);
  // mkdtemp writes the chosen name over the six X in place, so the pattern must be a writable
  // string, and it holds the real folder afterwards.
  std::string pattern = (base / "install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();  // no install test can run without its folder
  }
  folder_ = pattern;
  ::chmod(folder_.c_str(), open_to_others ? 0755 : 0700);
  // A name no other test and no earlier run has: the process and the folder's random part.
  char random[8];
  // The mask leaves at most six hex digits and the format pads to six, so with the ending zero
  // seven of the eight bytes are used: 0xab12 becomes "00ab12".
  std::snprintf(random, sizeof random, "%06x", std::random_device()() & 0xffffffu);
  group_ = "kibo-t" + std::to_string(::getpid()) + "-" + random;
}

TestInstall::~TestInstall() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  // groupdel waits for no lock: another test may be adding or removing its group meanwhile.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // "gone" is printed when the group does not exist, as when nothing was installed, or when
    // groupdel has just removed it. Otherwise the loop tries again after 100 ms.
    const std::string out = command_output("getent group " + shell_quoted(group_) +
                                           " >/dev/null || echo gone; groupdel " +
                                           shell_quoted(group_) + " 2>/dev/null && echo gone");
    if (out.find("gone") != std::string::npos) return;
    ::usleep(100'000);
  }
  std::fprintf(stderr, "the test group %s could not be removed\n", group_.c_str());
}

std::optional<uint32_t> TestInstall::install_as_controls(const std::filesystem::path& program,
                                                         std::string* refusal,
                                                         const std::string& name) const {
  const std::filesystem::path destination = folder_ / name;
  std::error_code ec;
  // copy_file without options refuses an existing destination, so an earlier copy goes first. Its
  // error code is overwritten by the copy's, which is the one checked.
  std::filesystem::remove(destination, ec);
  std::filesystem::copy_file(program, destination, ec);
  if (ec) {
    if (refusal != nullptr) *refusal = "copy: " + ec.message();
    return std::nullopt;
  }
  const std::string output = command_output(
      "sh " +
      shell_quoted(std::string(KIBO_SOURCE_DIR) + "/packaging/linux/install_controls_identity.sh") +
      " " + shell_quoted(destination.string()) + " " + shell_quoted(group_) +
      " 2>&1 && stat -c 'GID %g' " + shell_quoted(destination.string()));
  // The GID line is printed only if the script succeeded, since stat follows "&&". The last match
  // is taken because the script's own messages come before it: "GID 1001" gives 1001.
  const size_t at = output.rfind("GID ");
  if (at == std::string::npos) {
    if (refusal != nullptr) *refusal = output;
    return std::nullopt;
  }
  return static_cast<uint32_t>(std::stoul(output.substr(at + 4)));
}

bool TestInstall::act_as_installed_controls(std::string* refusal) const {
  std::error_code ec;
  const auto group =
      install_as_controls(std::filesystem::read_symlink("/proc/self/exe", ec), refusal);
  if (!group) return false;
  // -1 leaves the real and effective group as they are; only the saved group changes.
  if (::setresgid(static_cast<gid_t>(-1), static_cast<gid_t>(-1), *group) != 0) {
    if (refusal != nullptr) *refusal = std::string("setresgid: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Twenty polls make a second, so 60 seconds are 1200 polls; time spent inside `done` comes on top.
bool wait_until(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    ::usleep(50'000);
  }
  return done();
}

std::optional<EndedProcess> ended_process() {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // The identity has to be read while the child still lives, which is why it pauses until it is
  // killed.
  const std::optional<std::string> started = process::start_identity(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!started) return std::nullopt;
  return EndedProcess{child, *started};
}

void stop_started_child(std::optional<process::StartedChild>& child) {
  if (!child) return;
  ::kill(child->pid(), SIGTERM);
  // An error from has_exited also ends the wait, so a child that cannot be asked goes straight to
  // the group kill.
  wait_until([&] {
    auto ended = child->has_exited();
    return !ended || *ended;
  }, 20);
  // Sent even when the program ended by itself, for processes left in its group, and before the
  // reap, because the kernel gives an unreaped child's id to no other process.
  child->kill_group();
  child->reap();
  child.reset();
}

}  // namespace kibo::test

// The program's one way to run another program: an argument vector (never a shell), an
// optional working folder and environment, standard input bytes, capped capture of standard
// output and error, and a deadline that ends the child's whole process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kibo::process {

enum class Input : uint8_t {
  Null,     // /dev/null
  Bytes,    // Command::stdin_bytes, then end of file
  Inherit,  // this process's standard input
};

enum class Output : uint8_t {
  Capture,  // read into the result, up to the stream's limit
  Null,     // /dev/null
  Inherit,  // this process's stream
};

struct Command {
  // An absolute path, or a bare name looked up in PATH (the child's PATH when the command
  // sets one, else the runner's environment's).
  std::string program;
  std::vector<std::string> args;  // the arguments after the program name
  std::optional<std::string> working_dir;

  bool clear_environment = false;  // start from an empty environment instead of the runner's
  std::vector<std::string> env_remove;                         // applied first
  std::vector<std::pair<std::string, std::string>> env_set;    // then these, added or replaced

  Input stdin_mode = Input::Null;
  std::string stdin_bytes;  // written when stdin_mode is Bytes
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;
  size_t stdout_limit = size_t{16} << 20;  // bytes kept; the rest is read, counted, discarded
  size_t stderr_limit = size_t{16} << 20;

  // After this long the process group gets SIGTERM, and SIGKILL once `kill_grace` has passed.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds kill_grace{2000};
  // The child leads a new process group (so a deadline reaches its children too). Turn off
  // for children that must share the terminal's foreground group (sudo asking a password).
  bool new_process_group = true;
  // The child leads a new session (and so a new group): a program left running on its own,
  // outside the caller's terminal and signals.
  bool new_session = false;
  // A descriptor of the caller the child gets as its descriptor 3 (a program that reads a
  // descriptor named on its command line, as bubblewrap reads its system-call filter); -1: none.
  int descriptor_3 = -1;
};

// How the child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // -1 when ended by a signal
  int signal = 0;  // 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string to_string() const;
};

struct Captured {
  std::string bytes;         // at most the stream's limit
  uint64_t total_bytes = 0;  // everything the child wrote
  bool truncated() const { return total_bytes > bytes.size(); }
};

// A child that ran (whatever its exit status).
struct Finished {
  pid_t pid = 0;
  ExitStatus status;
  bool timed_out = false;  // the deadline passed and the group was signalled
  Captured out;
  Captured err;
};

// The child could not be started; distinct from a child that exited non-zero.
struct SpawnError {
  int error_number = 0;  // errno, 0 for a refused command
  // "No such file or directory (os error 2)", "working folder /x: ...", or the refusal.
  std::string message;
};

// A child started and left running: the caller reads its captured output, looks without
// blocking whether it ended, and may kill its whole process group. An unreaped child is killed
// (with its group) and reaped when the handle goes.
class StartedChild {
 public:
  StartedChild() = default;
  StartedChild(pid_t pid, bool leads_group, int stdout_fd, int stderr_fd);
  StartedChild(StartedChild&& other) noexcept;
  StartedChild& operator=(StartedChild&& other) noexcept;
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
  ~StartedChild();

  pid_t pid() const { return pid_; }
  bool leads_group() const { return leads_group_; }
  // The read end of the captured standard output (error), handed over once: the caller owns
  // and closes it; -1 when not captured or already taken.
  int take_stdout() { return std::exchange(stdout_fd_, -1); }
  int take_stderr() { return std::exchange(stderr_fd_, -1); }
  // Without blocking: whether the child ended. It stays unreaped (its process and group ids
  // cannot be reused) until reap().
  Result<bool, SpawnError> has_exited() const;
  // SIGKILL to the child's whole process group (to the child alone when it leads none).
  void kill_group() const;
  // Waits for the child to end and collects how it ended; later calls return the same.
  ExitStatus reap();

 private:
  void release();
  pid_t pid_ = 0;
  bool leads_group_ = false;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
};

// The way the program starts other programs; code that runs one takes the runner from the
// program's context, so that tests can put a fake in its place.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the command and waits for it to end and for its captured output to close (a
  // descendant that keeps the output open holds the call until it closes it or the deadline).
  virtual Result<Finished, SpawnError> run(const Command& command) const = 0;
  // Starts the command and returns at once; standard input may not be Bytes.
  virtual Result<StartedChild, SpawnError> start(const Command& command) const = 0;
};

// The operating system's runner. Children start from `environment` ("NAME=value" entries, the
// program's environment read at start-up) unless the command clears it.
class SystemProcessRunner final : public ProcessRunner {
 public:
  explicit SystemProcessRunner(std::vector<std::string> environment);
  Result<Finished, SpawnError> run(const Command& command) const override;
  Result<StartedChild, SpawnError> start(const Command& command) const override;

 private:
  std::vector<std::string> environment_;
};

// True when a process with this id exists (an unreaped child counts as alive).
bool is_alive(pid_t pid);

// What tells this process apart from a later one given the same id: its start time since
// boot with the boot's id; none when no such process runs (a zombie counts as ended).
std::optional<std::string> start_identity(pid_t pid);

// The id the kernel gave this boot of the machine; none when the system does not tell.
std::optional<std::string> boot_identity();
// This machine's id (the same across boots); none when the system does not tell.
std::optional<std::string> machine_identity();

}  // namespace kibo::process

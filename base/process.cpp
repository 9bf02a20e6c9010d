/*
 * Starts children through posix_spawn and either sees them through to their end or hands them back
 * running. Both ways share spawn_command, which checks the command, builds the environment, finds
 * the program and connects the descriptors; run then drives one poll loop over pipes, child and
 * deadline, while start wraps the pid and read ends in a StartedChild. Signals to a child have to
 * come before it is reaped, because until then its pid and group id cannot pass to another
 * process. The identity functions at the end read small system files, so that a remembered pid can
 * be told from a reused one.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace kibo::process {
namespace {

using SteadyClock = std::chrono::steady_clock;

using Fd = UniqueFd;

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

SpawnError spawn_error(int e, std::string_view context = {}) {
  if (context.empty()) return {e, os_error(e)};
  return {e, fmt::format("{}: {}", context, os_error(e))};
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  // Close-on-exec so that children spawned by other threads never hold our ends open.
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  read_end = Fd(p[0]);
  write_end = Fd(p[1]);
  return true;
}

// The poll loop relies on this: drain reads until EAGAIN, and a write may be larger than the room
// in the pipe. On a blocking descriptor either could stall the loop, and the deadline with it. The
// flag touches our end of the pipe, so the child's end still blocks as programs expect.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Removals come before settings, so a name in both lists ends up set: parent A=1, B=2 with A
// removed and A set to 3 gives B=2, A=3. A name still present is replaced in place, and of two
// settings for one name the later wins.
std::vector<std::string> build_environment(const Command& c,
                                           const std::vector<std::string>& parent) {
  std::vector<std::string> env;
  if (!c.clear_environment) env = parent;
  auto name_of = [](const std::string& entry) {
    return std::string_view(entry).substr(0, entry.find('='));
  };
  for (const std::string& name : c.env_remove) {
    std::erase_if(env, [&](const std::string& e) { return name_of(e) == name; });
  }
  for (const auto& [name, value] : c.env_set) {
    std::string entry = name + "=" + value;
    bool replaced = false;
    for (std::string& e : env) {
      if (name_of(e) == name) {
        e = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  return env;
}

// An entry is split at its first '=': the name "A=B" with value "c" would reach the child as A
// holding "B=c". A NUL would cut the entry short.
bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::string> path_entry(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    // rfind from position 0 is a prefix test, and 5 is the length of "PATH=". A PATH that is set
    // but empty gives an empty string, not none, so search_path does not go on to the parent's.
    if (e.rfind("PATH=", 0) == 0) return e.substr(5);
  }
  return std::nullopt;
}

// The PATH a bare program name is looked up in: the child's when the command sets one, else
// the parent environment's.
std::string search_path(const std::vector<std::string>& env,
                        const std::vector<std::string>& parent) {
  if (auto p = path_entry(env)) return *p;
  if (auto p = path_entry(parent)) return *p;
  return "/usr/local/bin:/usr/bin:/bin";
}

// Does the PATH search itself, since posix_spawn expects a path. A name with a slash is returned
// unchecked, and a bad one then fails in posix_spawn. A regular file that may not be executed does
// not end the search, but it turns the final error from ENOENT into EACCES.
Result<std::string, SpawnError> resolve_program(const std::string& program,
                                                const std::vector<std::string>& env,
                                                const std::vector<std::string>& parent) {
  if (program.find('/') != std::string::npos) return program;
  const std::string path = search_path(env, parent);
  int last_error = ENOENT;
  size_t start = 0;
  // The comparison includes the end so that an empty last entry counts as the current folder:
  // "/bin:" tries "/bin", then start is 5, equal to the size, and "." is tried. An empty PATH
  // gives "." as well.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string candidate = colon == start ? std::string(".") : path.substr(start, colon - start);
    start = colon + 1;
    candidate += '/';
    candidate += program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    last_error = EACCES;
  }
  return err(spawn_error(last_error));
}

// A negative pid addresses the process group with that id, which is right only for a child that
// leads its group; otherwise group must be false.
void signal_child(pid_t pid, bool group, int sig) { ::kill(group ? -pid : pid, sig); }

// Reads what is available; false once the stream reached its end (or failed).
bool drain(int fd, Captured& into, size_t limit) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.total_bytes += static_cast<uint64_t>(n);
      // Reading goes on past the limit, or the child would block on a full pipe. With a limit of
      // 10 and 8 bytes kept, a read of 5 adds 2 bytes and brings total_bytes to 13, which is how
      // truncated() can tell.
      if (into.bytes.size() < limit) {
        into.bytes.append(buf, std::min(static_cast<size_t>(n), limit - into.bytes.size()));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

bool child_has_exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT keeps the child a zombie, so its pid (and process group id) cannot be reused
  // while we may still signal the group.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // With no such child left to wait for, waiting longer would never end, so ECHILD counts as
    // exited. Other errors count as still running, and the caller looks again.
    return errno == ECHILD;
  }
  // When nothing has ended, WNOHANG still returns 0; si_pid then stays 0 and differs from pid.
  return info.si_pid == pid;
}

// Blocks SIGPIPE in this thread while we feed the child's standard input, and swallows the
// signal a closed pipe raises, so that a child that stops reading cannot end us.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    // Remembers a SIGPIPE that was already waiting before the guard, so the destructor does not
    // swallow one that is not ours.
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      const timespec zero{};
      // The zero timeout collects what is pending without waiting. This has to come before the old
      // mask returns, as unblocking would deliver the signal.
      while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_{}, old_{};
  bool was_pending_ = false;
};

// A child just started, with our ends of its pipes.
struct Spawned {
  pid_t pid = 0;
  Fd in_write, out_read, err_read;
};

// Checks the command and starts it: the one place children are made.
Result<Spawned, SpawnError> spawn_command(const Command& c,
                                          const std::vector<std::string>& environment_) {
  if (c.program.empty()) return err(SpawnError{EINVAL, "empty program name"});
  // A std::string may hold NUL bytes, but the program receives C strings, which would end silently
  // at the first one. The arguments and environment values below are refused for the same reason.
  if (c.program.find('\0') != std::string::npos) {
    return err(SpawnError{EINVAL, "program name contains a NUL byte"});
  }
  for (const std::string& a : c.args) {
    if (a.find('\0') != std::string::npos) {
      return err(SpawnError{EINVAL, "argument contains a NUL byte"});
    }
  }
  for (const auto& [name, value] : c.env_set) {
    if (!valid_env_name(name) || value.find('\0') != std::string::npos) {
      return err(SpawnError{EINVAL, "invalid environment variable name " + name});
    }
  }
  // Checked ahead so that the error names the folder: from posix_spawn a missing folder would give
  // the same bare ENOENT as a missing program.
  if (c.working_dir) {
    struct stat st {};
    if (::stat(c.working_dir->c_str(), &st) != 0) {
      return err(spawn_error(errno, "working folder " + *c.working_dir));
    }
    if (!S_ISDIR(st.st_mode)) return err(spawn_error(ENOTDIR, "working folder " + *c.working_dir));
  }

  const std::vector<std::string> env = build_environment(c, environment_);
  auto resolved = resolve_program(c.program, env, environment_);
  if (!resolved.ok()) return err(std::move(resolved).error());

  // argv and envp point into c and env, which must stay alive and unchanged until posix_spawn
  // returns. The child sees the program name as the caller wrote it, not the path that was
  // resolved.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(c.program.c_str()));
  for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (c.stdin_mode == Input::Bytes && !make_pipe(in_read, in_write)) {
    return err(spawn_error(errno, "pipe"));
  }
  if (c.stdout_mode == Output::Capture && !make_pipe(out_read, out_write)) {
    return err(spawn_error(errno, "pipe"));
  }
  if (c.stderr_mode == Output::Capture && !make_pipe(err_read, err_write)) {
    return err(spawn_error(errno, "pipe"));
  }

  // The child performs these actions in the order they are added. Closing the remaining
  // descriptors therefore comes last; any earlier it would close the pipe ends and descriptor_3
  // before they are duplicated.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A captured or fed stream gets its pipe end, a Null one /dev/null, and an inherited one no
  // action, which leaves ours in place. dup2 yields a copy without close-on-exec, so the copy
  // survives into the program while the original does not.
  auto wire = [&](Fd& child_end, int target, bool null_device, int null_flags) {
    if (child_end.open()) {
      posix_spawn_file_actions_adddup2(&actions, child_end.get(), target);
    } else if (null_device) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
    }
  };
  wire(in_read, STDIN_FILENO, c.stdin_mode == Input::Null, O_RDONLY);
  wire(out_write, STDOUT_FILENO, c.stdout_mode == Output::Null, O_WRONLY);
  wire(err_write, STDERR_FILENO, c.stderr_mode == Output::Null, O_WRONLY);
  if (c.working_dir) posix_spawn_file_actions_addchdir_np(&actions, c.working_dir->c_str());
  if (c.descriptor_3 >= 0) {
    // dup2 onto itself clears close-on-exec; the one descriptor handed over stays open.
    posix_spawn_file_actions_adddup2(&actions, c.descriptor_3, 3);
  }
  // Descriptors opened elsewhere without close-on-exec must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, c.descriptor_3 >= 0 ? 4 : 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  // Blocked and ignored signals are inherited across exec. Without this reset a child could start
  // with SIGTERM blocked or ignored and sit through the deadline's first signal.
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (c.new_session) {
    // A session of its own also makes the child its group's leader; setpgid would then fail.
    flags |= POSIX_SPAWN_SETSID;
  } else if (c.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which is what signal_child counts
    // on.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  const int spawn_rc = posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copies of the child's ends must go now. While we held out_write or err_write, the read
  // ends would never report end of file, and run would wait on after the child had closed its
  // output.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  // posix_spawn returns the error number instead of setting errno.
  if (spawn_rc != 0) return err(spawn_error(spawn_rc));
  Spawned spawned;
  spawned.pid = pid;
  spawned.in_write = std::move(in_write);
  spawned.out_read = std::move(out_read);
  spawned.err_read = std::move(err_read);
  return spawned;
}

// Expects a status from a child that has ended: exit(3) gives code 3 and signal 0, death by
// SIGKILL gives code -1 and signal 9.
ExitStatus exit_status_of(int status) {
  ExitStatus out;
  if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
    out.code = -1;
  } else {
    out.code = WEXITSTATUS(status);
  }
  return out;
}

ExitStatus wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_status_of(status);
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (signal == 0) return fmt::format("exit status: {}", code);
  // The abbreviation comes without its prefix, as in "KILL", and is null for a number that has
  // none.
  const char* abbrev = sigabbrev_np(signal);
  if (abbrev) return fmt::format("signal: {} (SIG{})", signal, abbrev);
  return fmt::format("signal: {}", signal);
}

SystemProcessRunner::SystemProcessRunner(std::vector<std::string> environment)
    : environment_(std::move(environment)) {}

// Each pass of the loop notes whether the child ended, applies the deadline, then polls and serves
// the pipes. With a timeout of 1000 ms and a grace of 2000 ms, SIGTERM goes out at about 1000 and
// SIGKILL at about 3000. Normally it finishes when the child has ended and both captured streams
// are closed; after SIGKILL the child's end suffices.
Result<Finished, SpawnError> SystemProcessRunner::run(const Command& c) const {
  auto spawned = spawn_command(c, environment_);
  if (!spawned) return err(std::move(spawned).error());
  const pid_t pid = spawned->pid;
  Fd in_write = std::move(spawned->in_write);
  Fd out_read = std::move(spawned->out_read);
  Fd err_read = std::move(spawned->err_read);

  Finished result;
  result.pid = pid;
  SigpipeGuard sigpipe_guard;

  // A pidfd becomes readable when the child ends, so one poll can wait for that and the pipes
  // together. Where the call fails, the loop falls back to looking every 20 ms.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (in_write.open()) set_nonblocking(in_write.get());
  if (out_read.open()) set_nonblocking(out_read.get());
  if (err_read.open()) set_nonblocking(err_read.get());
  // With nothing to send, the child should see end of file at once. Left open, the pipe would get
  // writes of 0 bytes, which reach neither closing branch below.
  if (in_write.open() && c.stdin_bytes.empty()) in_write.reset();

  const auto start = SteadyClock::now();
  const bool has_deadline = c.timeout.has_value();
  // Without a timeout this equals start, so the deadline means something only together with
  // has_deadline.
  const SteadyClock::time_point deadline = start + c.timeout.value_or(std::chrono::milliseconds(0));
  SteadyClock::time_point kill_at{};
  bool exited = false, killed = false;
  size_t written = 0;

  for (;;) {
    if (!exited) exited = child_has_exited(pid);
    // The child's end alone is not enough: its last output may still be in the pipes, or a
    // descendant may still be writing.
    if (exited && !out_read.open() && !err_read.open()) break;
    if (exited && killed) {
      // A killed group can leave a descendant outside it holding our pipes; take what is
      // there and stop.
      if (out_read.open()) drain(out_read.get(), result.out, c.stdout_limit);
      if (err_read.open()) drain(err_read.get(), result.err, c.stderr_limit);
      break;
    }

    const auto now = SteadyClock::now();
    // This can also happen after the child itself has ended, when a descendant keeps the output
    // open. The unreaped child still holds the group id, so the signal reaches that descendant.
    if (has_deadline && !result.timed_out && now >= deadline) {
      result.timed_out = true;
      signal_child(pid, c.new_process_group || c.new_session, SIGTERM);
      kill_at = now + c.kill_grace;
      in_write.reset();
    }
    // Uses the same now as the step above, so a kill_grace of zero sends both signals in one pass.
    if (result.timed_out && !killed && now >= kill_at) {
      signal_child(pid, c.new_process_group || c.new_session, SIGKILL);
      killed = true;
    }

    // Built anew each pass because streams close along the way; an index of -1 marks one that was
    // not polled, and its results are not looked at.
    std::vector<pollfd> fds;
    int in_idx = -1, out_idx = -1, err_idx = -1, pid_idx = -1;
    if (in_write.open()) {
      in_idx = static_cast<int>(fds.size());
      fds.push_back({in_write.get(), POLLOUT, 0});
    }
    if (out_read.open()) {
      out_idx = static_cast<int>(fds.size());
      fds.push_back({out_read.get(), POLLIN, 0});
    }
    if (err_read.open()) {
      err_idx = static_cast<int>(fds.size());
      fds.push_back({err_read.get(), POLLIN, 0});
    }
    if (pidfd.open() && !exited) {
      pid_idx = static_cast<int>(fds.size());
      fds.push_back({pidfd.get(), POLLIN, 0});
    }

    // -1 lets poll wait without limit, and until() keeps the nearest of the times given. Rounding
    // up matters: 0.4 ms left becomes 1, where 0 would make the loop spin until the moment came.
    // The cap of 60000 just causes an early look, after which the wait is worked out again.
    int wait_ms = -1;
    auto until = [&](SteadyClock::time_point t) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      const int v = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
      wait_ms = wait_ms < 0 ? v : std::min(wait_ms, v);
    };
    if (has_deadline && !result.timed_out) until(deadline);
    if (result.timed_out && !killed) until(kill_at);
    // Without a pidfd the child's end is noticed by looking again now and then.
    if (!pidfd.open() && !exited) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);

    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; fall through to reaping
    }
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      if (fds[in_idx].revents & (POLLERR | POLLHUP)) {
        in_write.reset();
      } else {
        // One write per pass, so that output is drained in between: a child that echoes its input
        // stops reading once its output pipe is full. For 100000 bytes the first write offers
        // 65536, and if all are taken the next offers 34464.
        const size_t chunk = std::min<size_t>(c.stdin_bytes.size() - written, 65536);
        const ssize_t n = ::write(in_write.get(), c.stdin_bytes.data() + written, chunk);
        if (n > 0) {
          written += static_cast<size_t>(n);
          if (written == c.stdin_bytes.size()) in_write.reset();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          in_write.reset();  // the child closed its input (EPIPE): the rest is not wanted
        }
      }
    }
    // Any event leads to a read, a hang-up included, because bytes can still be waiting in the
    // pipe when the other side has closed.
    if (out_idx >= 0 && fds[out_idx].revents != 0 &&
        !drain(out_read.get(), result.out, c.stdout_limit)) {
      out_read.reset();
    }
    if (err_idx >= 0 && fds[err_idx].revents != 0 &&
        !drain(err_read.get(), result.err, c.stderr_limit)) {
      err_read.reset();
    }
    if (pid_idx >= 0 && fds[pid_idx].revents != 0) exited = child_has_exited(pid);
  }

  // After a deadline nothing of the group may outlive the call: stragglers that survived
  // SIGTERM get SIGKILL now, while the unreaped child still holds the group id.
  if (result.timed_out && !killed) signal_child(pid, c.new_process_group || c.new_session, SIGKILL);

  result.status = wait_for(pid);
  return result;
}

// Does not look at timeout, kill_grace or the output limits: with no loop running here, those are
// up to the caller. The read ends are handed over in blocking mode, unlike in run.
Result<StartedChild, SpawnError> SystemProcessRunner::start(const Command& c) const {
  if (c.stdin_mode == Input::Bytes) {
    return err(SpawnError{EINVAL, "standard input bytes need a waited run"});
  }
  auto spawned = spawn_command(c, environment_);
  if (!spawned) return err(std::move(spawned).error());
  return StartedChild(spawned->pid, c.new_process_group || c.new_session, spawned->out_read.release(),
                      spawned->err_read.release());
}

StartedChild::StartedChild(pid_t pid, bool leads_group, int stdout_fd, int stderr_fd)
    : pid_(pid), leads_group_(leads_group), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}

// The member defaults have already made this an empty handle, so the release() inside the
// assignment finds nothing to close or kill.
StartedChild::StartedChild(StartedChild&& other) noexcept { *this = std::move(other); }

// Assigning over a handle whose child is unreaped kills and reaps that child first. The source is
// left with pid 0 and descriptors -1, so its destructor does nothing.
StartedChild& StartedChild::operator=(StartedChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, 0);
    leads_group_ = other.leads_group_;
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
  }
  return *this;
}

StartedChild::~StartedChild() { release(); }

// The kill comes before the wait, as reap() blocks until the child ends. Descriptors already taken
// by the caller are -1 here and stay open.
void StartedChild::release() {
  if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
  if (stderr_fd_ >= 0) ::close(std::exchange(stderr_fd_, -1));
  if (pid_ > 0 && !reaped_) {
    kill_group();
    reap();
  }
  pid_ = 0;
}

Result<bool, SpawnError> StartedChild::has_exited() const {
  if (reaped_) return true;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // An interrupted call is reported as not ended yet, and the caller simply asks again. Unlike
    // child_has_exited, ECHILD is returned as an error here.
    if (errno == EINTR) return false;
    return err(spawn_error(errno, "wait"));
  }
  return info.si_pid == pid_;
}

void StartedChild::kill_group() const {
  // Both conditions matter: after reaping, the number may belong to another process, and a pid of
  // 0 would send SIGKILL to our own group.
  if (pid_ > 0 && !reaped_) signal_child(pid_, leads_group_, SIGKILL);
}

ExitStatus StartedChild::reap() {
  if (pid_ > 0 && !reaped_) {
    status_ = wait_for(pid_);
    reaped_ = true;
  }
  return status_;
}

bool is_alive(pid_t pid) {
  // kill gives 0 and negative numbers a meaning of their own, the caller's group or many
  // processes, so they are refused first.
  if (pid <= 0) return false;
  // Signal 0 sends nothing and just checks. EPERM means that the process exists but we may not
  // signal it.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// Makes a single read of at most 4096 bytes, so longer content is cut there. An empty file gives
// none, the same as one that cannot be opened.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

std::optional<std::string> start_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold spaces; the fields after its last ')' are
  // state (3rd field) ... starttime (22nd).
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  size_t pos = close + 1;
  // With the pid and name skipped, field n of the file lands at index n - 3: the state is
  // fields[0] and starttime, the 22nd, is fields[19]. A text that runs out before 20 fields gives
  // none.
  while (fields.size() < 20) {
    while (pos < stat->size() && (*stat)[pos] == ' ') ++pos;
    if (pos >= stat->size()) return std::nullopt;
    const size_t end = std::min(stat->find(' ', pos), stat->size());
    fields.push_back(stat->substr(pos, end - pos));
    pos = end;
  }
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;
  // The start time counts from boot, so the same number can come up again after a restart; the
  // boot id behind the '@' keeps the two apart.
  return fields[19] + "@" + boot_identity().value_or("");
}

namespace {

// Strips the closing newline so that it does not become part of an id. A file with nothing else in
// it gives none, which lets machine_identity go on to its second path.
std::optional<std::string> trimmed_small_file(const std::string& path) {
  std::optional<std::string> text = read_small_file(path);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> boot_identity() {
  return trimmed_small_file("/proc/sys/kernel/random/boot_id");
}

std::optional<std::string> machine_identity() {
  if (auto id = trimmed_small_file("/etc/machine-id")) return id;
  return trimmed_small_file("/var/lib/dbus/machine-id");
}

}  // namespace kibo::process

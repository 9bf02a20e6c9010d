/*
 * Turns fatal failures into one kind of report: a log line, a record in the daemon error file when
 * the process is long-running, and exit status 101, except that panic() off the main thread ends
 * just that thread. install_panic_hook fills the file-level globals and then registers both
 * handlers. Uncaught exceptions and panic() pass through run_panic_hook, which may allocate and
 * use the logger. SIGABRT goes to on_abort, which writes a similar report from buffers filled at
 * install time, because a signal handler may not allocate.
 */
#include "runner/panic.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/version.h"
#include "runner/daemon_log.h"
#include "runner/log_setup.h"

namespace kibo::runner {

namespace {

// On Linux the first thread's id equals the process id, so this needs no state saved at start-up.
bool is_main_thread() { return ::gettid() == ::getpid(); }

bool g_long_running = false;
// The context the hook records with (log folder, clock); set when the hook is installed.
std::optional<platform::Context> g_panic_context;
// Set at install time for the abort path, which may only use async-signal-safe calls.
char g_abort_log_file[4096] = {0};
char g_abort_log_previous[4096] = {0};

// The path below the project folder, so that locations read "runner/watch.cpp:12".
std::string_view location_file(std::string_view file) {
  // The root is whatever stands before kSelf in this file's own __FILE__: "/src/runner/panic.cpp"
  // gives "/src/", so "/src/runner/watch.cpp" becomes "runner/watch.cpp". A path outside that root
  // comes back whole.
  std::string_view self = __FILE__;
  constexpr std::string_view kSelf = "runner/panic.cpp";
  if (self.size() >= kSelf.size() && self.substr(self.size() - kSelf.size()) == kSelf) {
    std::string_view root = self.substr(0, self.size() - kSelf.size());
    if (!root.empty() && file.substr(0, root.size()) == root) return file.substr(root.size());
  }
  return file;
}

void run_panic_hook(std::string_view location, std::string_view message) {
  log::error(kMainTarget, "kibo-mcp panicked: " + std::string(message),
             {{"location", json::Value(std::string(location))}});
  if (g_long_running && g_panic_context) {
    if (auto dir = log_dir(*g_panic_context)) {
      (void)append_daemon_error(*g_panic_context->clock, *dir,
                                "panicked at " + std::string(location) + ": " +
                                    std::string(message));
    }
  }
}

[[noreturn]] void end_process_after_panic() {
  // _exit() flushes no stdio buffers and runs no exit handlers, so pending output has to be
  // flushed here.
  std::fflush(nullptr);
  ::_exit(101);
}

void on_terminate() {
  // Stays when terminate was called without an active exception or the payload has a type not
  // caught below.
  std::string message = "<non-string panic payload>";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s;
    } catch (...) {
    }
  }
  run_panic_hook("<unknown>", message);
  end_process_after_panic();
}

// Writes "2026-01-31T08:15:02Z" for a Unix time; plain arithmetic, safe in a signal handler.
size_t format_utc_seconds(int64_t t, char* out) {
  int64_t days = t / 86400;
  int64_t rem = t % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: t = -1 gives rem 86399 and
  // day -1, which prints as 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  days += 719468;
  // Years start in March here, which puts the leap day last. For 1769847302, days is 739952, era
  // 5, doe 9467, yoe 25, doy 336 and mp 10, hence day 31 of month 1; January belongs to the next
  // civil year, so y goes from 2025 to 2026.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y += 1;
  const int64_t parts[] = {y, m, d, rem / 3600, rem / 60 % 60, rem % 60};
  const int widths[] = {4, 2, 2, 2, 2, 2};
  const char seps[] = {'-', '-', 'T', ':', ':', 'Z'};
  size_t n = 0;
  for (int i = 0; i < 6; ++i) {
    int64_t v = parts[i];
    // Digits are filled from the right, so short values get leading zeros: 8 in width 2 becomes
    // "08".
    for (int w = widths[i] - 1; w >= 0; --w) {
      out[n + w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    n += widths[i];
    out[n++] = seps[i];
  }
  return n;
}

// Text beyond cap is cut and no terminator is written; the returned length is what callers must
// use.
size_t append_cstr(char* buf, size_t n, size_t cap, const char* s) {
  while (*s && n < cap) buf[n++] = *s++;
  return n;
}

// abort(): a broken invariant somewhere below us. Only async-signal-safe calls from here on.
void on_abort(int) {
  static const char kMessage[] = "aborted (SIGABRT)";
  char line[512];
  size_t n = append_cstr(line, 0, sizeof line, "ERROR ");
  n = append_cstr(line, n, sizeof line, "runner::main: kibo-mcp panicked: ");
  n = append_cstr(line, n, sizeof line, kMessage);
  n = append_cstr(line, n, sizeof line, " location=<unknown>\n");
  (void)files::write_all(STDERR_FILENO, std::string_view(line, n));
  if (g_abort_log_file[0] != '\0') {
    struct stat st;
    if (::stat(g_abort_log_file, &st) == 0 && st.st_size > static_cast<off_t>(kDaemonErrorsRotateAbove)) {
      (void)::rename(g_abort_log_file, g_abort_log_previous);
    }
    const int fd = ::open(g_abort_log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct timespec ts;
      ::clock_gettime(CLOCK_REALTIME, &ts);
      n = format_utc_seconds(ts.tv_sec, line);
      n = append_cstr(line, n, sizeof line, " pid=");
      char digits[24];
      size_t k = 0;
      // Digits come out lowest first (407 gives 7, 0, 4) and the next loop writes them back in
      // reverse.
      for (long pid = ::getpid(); pid > 0 || k == 0; pid /= 10) digits[k++] = static_cast<char>('0' + pid % 10);
      while (k > 0 && n < sizeof line) line[n++] = digits[--k];
      n = append_cstr(line, n, sizeof line, " ");
      n = append_cstr(line, n, sizeof line, kProgramVersionTag);
      n = append_cstr(line, n, sizeof line, " panicked at <unknown>: ");
      n = append_cstr(line, n, sizeof line, kMessage);
      n = append_cstr(line, n, sizeof line, "\n");
      (void)files::write_all(fd, std::string_view(line, n));
      ::close(fd);
    }
  }
  ::_exit(101);
}

}  // namespace

void install_panic_hook(const platform::Context& context, bool long_running) {
  g_long_running = long_running;
  g_panic_context = context;
  // An empty path limits on_abort to standard error. It stays empty for a short-lived command,
  // without a log folder, or when the path does not fit its buffer.
  g_abort_log_file[0] = '\0';
  if (long_running) {
    if (auto dir = log_dir(context)) {
      const std::string file = (*dir / kDaemonErrorsFile).string();
      const std::string previous = (*dir / kDaemonErrorsPrevious).string();
      if (previous.size() < sizeof g_abort_log_previous) {
        std::memcpy(g_abort_log_file, file.c_str(), file.size() + 1);
        std::memcpy(g_abort_log_previous, previous.c_str(), previous.size() + 1);
      }
    }
  }
  // on_terminate leaves through _exit() rather than abort(), so an uncaught exception is not
  // reported again by on_abort.
  std::set_terminate(on_terminate);
  struct sigaction action {};
  action.sa_handler = on_abort;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
}

void panic(std::string_view message, std::source_location where) {
  const std::string location =
      std::string(location_file(where.file_name())) + ":" + std::to_string(where.line());
  run_panic_hook(location, message);
  if (is_main_thread()) end_process_after_panic();
  ::pthread_exit(nullptr);
}

}  // namespace kibo::runner

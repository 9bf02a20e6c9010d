#include "runner/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/utf8.h"
#include "base/version.h"
#include "platform/environment.h"
#include "platform/http_client.h"
#include "platform/secret_store.h"
#include "platform/tool_paths.h"
#include "runner/dispatch.h"

namespace kibo::runner {

namespace {

bool is_main_thread() { return ::gettid() == ::getpid(); }

void write_stderr(std::string_view text) { write_best_effort(STDERR_FILENO, text); }

}  // namespace

bool is_long_running(const Command& command) {
  return std::holds_alternative<commands::ServeApi>(command) ||
         std::holds_alternative<commands::Watch>(command) ||
         std::holds_alternative<commands::News>(command);
}

void prepare_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one.
      int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

platform::Context program_context() {
  platform::Context context;
  context.environment = platform::process_variable;
  context.clock = std::make_shared<time::SystemClock>();
  context.http = std::make_shared<platform::CurlHttpSender>(context.environment);
  context.secret_store = platform::open_secret_store(context.environment);
  context.tools = platform::tool_paths_from(context.environment);
  context.processes =
      std::make_shared<process::SystemProcessRunner>(platform::process_environment_entries());
  context.google_oauth = platform::read_google_oauth_variables(context.environment);
  return context;
}

void set_up_logging(const platform::Context& context, bool long_running) {
  log::Config config;
  if (long_running) {
    config.default_level = log::Level::Info;
    config.json_lines = context.text_variable("KIBO_MCP_LOG_JSON").has_value();
  } else {
    config.default_level = log::Level::Warn;
    config.json_lines = false;
  }
  config.clock = context.clock;
  config.environment = context.environment;
  log::init(config);
}

Result<std::filesystem::path> log_dir(const platform::Context& context) {
  if (auto dir = context.variable("KIBO_MCP_LOG_DIR")) return std::filesystem::path(*dir);
  auto config = context.config_dir();
  if (!config) return err(std::move(config).error());
  return *config / "logs";
}

// ---------------------------------------------------------------- daemon-errors.log

std::string daemon_error_line(time::Timestamp now, long pid, std::string_view message) {
  std::string text(message);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  text = utf8::truncate_scalars(utf8::to_valid_lossy(text), kDaemonErrorsMaxScalars, "\xE2\x80\xA6");
  return time::format_rfc3339(time::Timestamp::from_unix_seconds(now.seconds)) +
         " pid=" + std::to_string(pid) + " " + std::string(kProgramVersionTag) + " " + text;
}

Result<void> append_daemon_error(const time::Clock& clock, const std::filesystem::path& folder,
                                 std::string_view message) {
  namespace fs = std::filesystem;
  const fs::path file = folder / kDaemonErrorsFile;
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (!ec && size > kDaemonErrorsRotateAbove) fs::rename(file, folder / kDaemonErrorsPrevious, ec);
  if (!folder.empty()) fs::create_directories(folder, ec);

  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::string(std::strerror(errno)));
  (void)::fchmod(fd, 0600);
  const std::string line =
      daemon_error_line(clock.now(), static_cast<long>(::getpid()), message) + "\n";
  // One write as a rule (O_APPEND), so that concurrent appends stay whole lines.
  (void)files::write_all(fd, line);
  ::close(fd);
  return {};
}

void daemon_error_sink(const time::Clock& clock, const std::filesystem::path& folder,
                       std::string_view message) {
  (void)append_daemon_error(clock, folder, message);
}

// ---------------------------------------------------------------- panics

namespace {

bool g_long_running = false;
// The context the hook records with (log folder, clock); set when the hook is installed.
std::optional<platform::Context> g_panic_context;
// Set at install time for the abort path, which may only use async-signal-safe calls.
char g_abort_log_file[4096] = {0};
char g_abort_log_previous[4096] = {0};

// The path below the project folder, so that locations read "runner/watch.cpp:12".
std::string_view location_file(std::string_view file) {
  std::string_view self = __FILE__;
  constexpr std::string_view kSelf = "runner/startup.cpp";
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
  std::fflush(nullptr);
  ::_exit(101);
}

void on_terminate() {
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
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  days += 719468;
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
    for (int w = widths[i] - 1; w >= 0; --w) {
      out[n + w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    n += widths[i];
    out[n++] = seps[i];
  }
  return n;
}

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

// ---------------------------------------------------------------- engine settings

namespace {

// An unsigned whole number as Rust's integer parser reads it (an optional leading "+").
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A decimal floating-point number (no hexadecimal form, no surrounding blanks).
std::optional<double> parse_decimal(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d,
                                   std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

}  // namespace

LogicSolverReading read_logic_solver_settings(const EnvironmentLookup& env) {
  LogicSolverReading r;
  constexpr uint64_t kDefaultAtoms = 256;
  constexpr uint64_t kMinAtoms = 16;
  constexpr uint64_t kDefaultBudget = 20'000'000;

  if (auto raw = env("VORN_LOGIC_SOLVER")) {
    const std::string v = utf8::ascii_lower(utf8::trim(*raw));
    if (v == "on" || v == "1" || v == "true") {
      r.values.enabled = true;
    } else if (v == "off" || v == "0" || v == "false") {
      r.values.enabled = false;
    } else {
      r.values.enabled = true;
      r.warnings.push_back("VORN_LOGIC_SOLVER=" + v + " is not on/off; the solver stays on");
    }
  }
  if (auto raw = env("VORN_LOGIC_SOLVER_MAX_ATOMS")) {
    if (auto n = parse_unsigned(utf8::trim(*raw))) {
      r.values.max_atoms = std::max(*n, kMinAtoms);
    } else {
      r.values.max_atoms = kDefaultAtoms;
      r.warnings.push_back("VORN_LOGIC_SOLVER_MAX_ATOMS=" + *raw + " is not a number; using " +
                           std::to_string(kDefaultAtoms));
    }
  }
  if (auto raw = env("VORN_LOGIC_SOLVER_BUDGET")) {
    auto n = parse_unsigned(utf8::trim(*raw));
    if (n && *n > 0) {
      r.values.budget = *n;
    } else {
      r.values.budget = kDefaultBudget;
      r.warnings.push_back("VORN_LOGIC_SOLVER_BUDGET=" + *raw + " is not a positive number; using " +
                           std::to_string(kDefaultBudget));
    }
  }
  return r;
}

core::DecisionRoute read_decision_route(const char* name, std::vector<std::string>& warnings,
                                        const EnvironmentLookup& env) {
  using Kind = core::DecisionRoute::Kind;
  auto raw = env(name);
  if (!raw || utf8::is_blank(*raw)) return {};
  const std::string v = utf8::ascii_lower(utf8::trim(*raw));
  if (v == "quib") return {};
  if (core::is_valid_ulvane_model_name(v)) return {Kind::Ulvane, v};
  if (v == "openai") return {Kind::Openai, {}};
  warnings.push_back(std::string(name) + "=" + *raw +
                     " is not quib, a Ulvane model or openai; quib answers");
  return {};
}

DecisionReading read_decision_settings(const EnvironmentLookup& env) {
  DecisionReading r;
  r.settings.router = read_decision_route("VORN_DECISION_ROUTER", r.warnings, env);
  r.settings.judge = read_decision_route("VORN_DECISION_JUDGE", r.warnings, env);
  if (auto raw = env("VORN_QUIB_DAILY_CAP_USD")) {
    const std::string_view v = utf8::trim(*raw);
    if (!v.empty()) {
      auto d = parse_decimal(v);
      if (d && std::isfinite(*d) && *d > 0) {
        r.settings.daily_cap_usd = *d;
      } else {
        r.warnings.push_back("VORN_QUIB_DAILY_CAP_USD=" + std::string(v) +
                             " is not a positive USD amount; leaving uncapped");
      }
    }
  }
  return r;
}

// ---------------------------------------------------------------- the entry

int run_command(const Command& command) {
  const platform::Context context = program_context();
  const bool long_running = is_long_running(command);
  set_up_logging(context, long_running);

  if (long_running) {
    auto dir = log_dir(context);
    if (!dir) {
      write_stderr("warning: could not find the log directory: " + dir.error() + "\n");
    } else if (!dir->empty()) {
      std::error_code ec;
      std::filesystem::create_directories(*dir, ec);
      if (ec) {
        write_stderr("warning: could not create log directory " + dir->string() + ": " +
                     ec.message() + "\n");
      }
    }
  }

  install_panic_hook(context, long_running);

  LogicSolverReading solver = read_logic_solver_settings(context.text_environment());
  for (const std::string& w : solver.warnings) log::warn(kMainTarget, w);

  DecisionReading decision = read_decision_settings(context.text_environment());
  for (const std::string& w : decision.warnings) log::warn(kMainTarget, w);

  // The one record of the program's services, handed to whichever entry point runs.
  const ProgramServices services =
      program_services(context, solver.values, std::move(decision.settings));
  Result<void> outcome = dispatch(context, services, command);
  if (outcome) return 0;

  // Failures carry outside text (a provider's or a server's words): no control character of
  // it reaches the terminal.
  write_stderr("error: " + utf8::terminal_safe(outcome.error()) + "\n");
  if (long_running) {
    if (auto dir = log_dir(context)) {
      (void)append_daemon_error(*context.clock, *dir, "exit 1: " + outcome.error());
    }
  }
  return 1;
}

}  // namespace kibo::runner

#include "runner/cli/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/files.h"
#include "base/utf8.h"

namespace kibo::runner {

namespace {

constexpr size_t kReadPiece = 8192;

// Reads pieces until one holds a line feed or input ends; the line up to and including the
// first line feed.
Result<std::string> read_line(int fd) {
  std::string line;
  char piece[kReadPiece];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    std::string_view got(piece, static_cast<size_t>(n));
    const size_t eol = got.find('\n');
    if (eol != std::string_view::npos) {
      line.append(got.substr(0, eol + 1));
      break;
    }
    line.append(got);
  }
  if (!utf8::is_valid(line)) return err("stream did not contain valid UTF-8");
  return line;
}

// Closes the descriptor on every way out.
struct ClosedOnExit {
  int fd;
  ~ClosedOnExit() { ::close(fd); }
};

// While echo is off, a signal that ends the program must not leave the owner's terminal
// silent: the handler puts the saved settings back, then the signal goes on as it would have.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
int g_hidden_fd = -1;
struct termios g_saved_settings {};
struct sigaction g_previous[std::size(kEndingSignals)];
bool g_replaced[std::size(kEndingSignals)];

void restore_then_resignal(int signal) {
  const int saved_errno = errno;
  ::tcsetattr(g_hidden_fd, TCSANOW, &g_saved_settings);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == signal) ::sigaction(signal, &g_previous[i], nullptr);
  }
  // Blocked until this handler returns; then delivered with the default action.
  ::raise(signal);
  errno = saved_errno;
}

// Installs the restoring handler for the ending signals left at their default action, for as
// long as the value lives.
class TerminalRestoredOnSignal {
 public:
  TerminalRestoredOnSignal(int fd, const struct termios& saved) {
    g_hidden_fd = fd;
    g_saved_settings = saved;
    struct sigaction action {};
    action.sa_handler = restore_then_resignal;
    ::sigemptyset(&action.sa_mask);
    for (int signal : kEndingSignals) ::sigaddset(&action.sa_mask, signal);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      g_replaced[i] = false;
      if (::sigaction(kEndingSignals[i], nullptr, &g_previous[i]) != 0) continue;
      // Only the default action ends the program; an ignored or handled signal is left alone.
      const bool by_default = (g_previous[i].sa_flags & SA_SIGINFO) == 0 &&
                              g_previous[i].sa_handler == SIG_DFL;
      if (!by_default) continue;
      g_replaced[i] = ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
    }
  }
  ~TerminalRestoredOnSignal() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (g_replaced[i]) ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
    }
  }
  TerminalRestoredOnSignal(const TerminalRestoredOnSignal&) = delete;
  TerminalRestoredOnSignal& operator=(const TerminalRestoredOnSignal&) = delete;
};

}  // namespace

Result<void> write_to_terminal(int fd, std::string_view text) {
  if (auto written = files::write_all(fd, text); !written) return err(written.error().message());
  return {};
}

Result<bool> confirm_on_terminal(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return err(std::string(kNoTerminalForConfirmation));
  ClosedOnExit closer{fd};
  if (auto written = write_to_terminal(fd, std::string(prompt) + " Type yes to apply: ");
      !written) {
    return err(std::move(written).error());
  }
  auto line = read_line(fd);
  if (!line) return err(std::move(line).error());
  return utf8::ascii_iequals(utf8::trim(*line), "yes");
}

Result<std::string> read_line_without_echo(int fd) {
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) return err("could not read terminal settings");
  struct termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden.c_lflag |= ECHONL;
  Result<std::string> line = std::string();
  {
    const TerminalRestoredOnSignal guard(fd, saved);
    if (::tcsetattr(fd, TCSANOW, &hidden) != 0) return err("could not hide terminal input");
    line = read_line(fd);
    ::tcsetattr(fd, TCSANOW, &saved);
  }
  return line;
}

}  // namespace kibo::runner

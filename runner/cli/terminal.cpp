#include "runner/cli/terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  if (::tcsetattr(fd, TCSANOW, &hidden) != 0) return err("could not hide terminal input");
  auto line = read_line(fd);
  ::tcsetattr(fd, TCSANOW, &saved);
  return line;
}

}  // namespace kibo::runner

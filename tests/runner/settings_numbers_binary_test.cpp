// The same number reaching `kibo-mcp serve-api` two ways, through the built program: as an
// option and as its environment variable. Both read it with the one unsigned reader, so a value
// one way accepts the other accepts, and a refused one names the same reason: after
// "invalid value" in the usual usage error for the option, inside the warning for the
// variable. Every run ends at the bind: the ports it may use are held here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"

namespace settings_numbers_test {

using namespace kibo::runner::testing;

// A loopback listener held for the case; none when the port is taken by someone else (who
// then holds it the same way).
class HeldPort {
 public:
  explicit HeldPort(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// What one run told about the value.
struct Reading {
  bool accepted = false;
  std::string reason;                 // the reader's refusal text
  std::optional<std::string> listen;  // the port the refused bind names
};

std::optional<std::string> first_match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
  return m[1].str();
}

std::string escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// `serve-api --<option>=<value>`: a refusal is the usage error (status 2) with the reason.
Reading through_option(const TempDir& home, const std::vector<std::string>& extra,
                       const std::string& option, const std::string& placeholder,
                       const std::string& value) {
  std::vector<std::string> args = {"serve-api"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("--" + option + "=" + value);
  const ProgramRun run = run_program(args, home.path());
  Reading r;
  const auto reason = first_match(run.err, "error: invalid value '" + escaped(value) + "' for '--" +
                                               escaped(option) + " <" + placeholder + ">': (.*)\n");
  if (reason) {
    EXPECT_EQ(run.status, 2) << run.err;
    r.reason = *reason;
    return r;
  }
  // Accepted: the start went on to the bind, which the held port refuses.
  EXPECT_EQ(run.status, 1) << run.err;
  r.accepted = true;
  r.listen = first_match(run.err, "error: port ([0-9]+) is in use by another program");
  return r;
}

// The same value in the variable: a refusal is the warning with the reason, then the default.
Reading through_variable(const TempDir& home, const std::vector<std::string>& extra,
                         const std::string& variable, const std::string& value) {
  std::vector<std::string> args = {"serve-api"};
  args.insert(args.end(), extra.begin(), extra.end());
  const ProgramRun run = run_program(args, home.path(), {{variable, value}});
  EXPECT_EQ(run.status, 1) << run.err;
  Reading r;
  r.listen = first_match(run.err, "error: port ([0-9]+) is in use by another program");
  const auto reason = first_match(
      run.err, "WARN [^ ]+: " + escaped(variable) + "=" + escaped(value) + " is not a valid [^(]*\\((.*)\\); using default");
  if (reason) {
    r.reason = *reason;
  } else {
    r.accepted = true;
  }
  return r;
}

constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";
constexpr const char* kEmpty = "cannot parse integer from empty string";

struct Row {
  std::string value;
  std::optional<std::string> listen;  // the port it reads as; none for a time limit
  std::string reason;                 // empty: accepted
};

void expect_alike(const Row& row, const Reading& option, const Reading& variable) {
  SCOPED_TRACE("value '" + row.value + "'");
  EXPECT_EQ(option.accepted, row.reason.empty());
  EXPECT_EQ(variable.accepted, row.reason.empty());
  EXPECT_EQ(option.reason, row.reason);
  EXPECT_EQ(variable.reason, row.reason);
  if (row.listen) {
    EXPECT_EQ(option.listen, row.listen);
    EXPECT_EQ(variable.listen, row.listen);
  }
}

TEST(SettingsNumbers, ThePortAsOptionAndAsVariable) {
  TempDir home("kibo-numbers-port");
  const HeldPort held(0);
  ASSERT_NE(held.port(), 0);
  const HeldPort fallback(4141);  // a refused variable falls back to it
  const std::string p = std::to_string(held.port());
  const std::vector<Row> rows = {
      {p, p, ""},
      {"+" + p, p, ""},
      {"0" + p, p, ""},
      {"+00" + p, p, ""},
      {"", std::nullopt, kEmpty},
      {"+", std::nullopt, kDigit},
      {"-" + p, std::nullopt, kDigit},
      {"++" + p, std::nullopt, kDigit},
      {p + "x", std::nullopt, kDigit},
      {"1e3", std::nullopt, kDigit},
      {"65536", std::nullopt, kLarge},
      {"99999", std::nullopt, kLarge},
      {"18446744073709551616", std::nullopt, kLarge},
  };
  for (const Row& row : rows) {
    expect_alike(row, through_option(home, {}, "port", "PORT", row.value),
                 through_variable(home, {}, "KIBO_SERVE_API_PORT", row.value));
  }
}

TEST(SettingsNumbers, ATimeLimitAsOptionAndAsVariable) {
  TempDir home("kibo-numbers-secs");
  const HeldPort held(0);
  ASSERT_NE(held.port(), 0);
  const std::vector<std::string> port = {"--port", std::to_string(held.port())};
  const std::vector<Row> rows = {
      {"5", std::nullopt, ""},
      {"+5", std::nullopt, ""},
      {"005", std::nullopt, ""},
      {"0", std::nullopt, ""},
      {"18446744073709551615", std::nullopt, ""},
      {"", std::nullopt, kEmpty},
      {"+", std::nullopt, kDigit},
      {"-5", std::nullopt, kDigit},
      {"5s", std::nullopt, kDigit},
      {"1.5", std::nullopt, kDigit},
      {"18446744073709551616", std::nullopt, kLarge},
      {"99999999999999999999x", std::nullopt, kLarge},
  };
  for (const Row& row : rows) {
    expect_alike(row,
                 through_option(home, port, "upstream-request-timeout-secs",
                                "UPSTREAM_REQUEST_TIMEOUT_SECS", row.value),
                 through_variable(home, port, "KIBO_SERVE_API_UPSTREAM_REQUEST_TIMEOUT_SECS", row.value));
  }
}

}  // namespace settings_numbers_test

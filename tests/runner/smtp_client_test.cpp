// The SMTP reply sender against aiosmtpd over implicit TLS with a throw-away authority; what
// arrives is decoded with Python's email package.
#include "runner/couriers/smtp_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "tests/support/files.h"
#include "tests/support/script_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

// 2026-12-16 14:00:00 UTC.
const auto kSmtpNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797429600));

// Fixture for the tests that talk to a server. SetUp prepares certificates and the records folder
// but starts no server, so a test must call start() before config(), which reads the running
// peer's port.
class SmtpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::make_test_certificates(dir.path(), "127.0.0.1", "IP:127.0.0.1"), "");
    fs::create_directories(records);
  }

  // The auth text names the mechanisms the server offers, with "none" for neither. The password
  // holds a quote and a backslash, so a login succeeds only if both characters reach the server
  // unchanged.
  void start(const std::string& auth) {
    peer = std::make_unique<test::ScriptPeer>(
        "/usr/bin/python3", std::vector<std::string>{std::string(KIBO_SOURCE_DIR) + "/tests/runner/smtp_relay.py",
                                            records.string(), (dir.path() / "host.crt").string(),
                                            (dir.path() / "host.key").string(), auth, "runner@example.com",
                                            "pa\"ss\\word"});
    ASSERT_NE(peer->port(), 0);
  }

  // Builds a fresh, working configuration on each call, so a test can spoil one field and get a
  // good one back by calling again. User and password must stay equal to those start() gives the
  // server.
  SmtpConfig config() const {
    SmtpConfig c;
    c.host = "127.0.0.1";
    c.port = static_cast<std::uint16_t>(peer->port());
    c.user = "runner@example.com";
    c.password = "pa\"ss\\word";
    c.from = "Kibo Runner <runner@example.com>";
    c.ca_file = (dir.path() / "root.crt").string();
    return c;
  }

  // The one message the server recorded.
  json::Value recorded() const {
    // Expecting message-0 and no message-1 proves that exactly one message arrived, provided the
    // folder was empty before the send.
    const auto path = records / "message-0.json";
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(records / "message-1.json"));
    auto v = json::parse(test::read_file(path));
    return v.ok() ? *v : json::Value();
  }

  // A missing or non-string field becomes "<absent>", so a comparison fails with readable output
  // instead of dereferencing null.
  static std::string text(const json::Value& v, const char* key) {
    const auto* f = v.find(key);
    return f != nullptr && f->is_string() ? f->as_string() : std::string("<absent>");
  }

  // Declaration order matters: records is initialised from dir, and members are destroyed in
  // reverse, so peer goes while dir still exists.
  test::TempDir dir;
  fs::path records = dir.path() / "records";
  std::unique_ptr<test::ScriptPeer> peer;
};

// Each case pairs an offer of mechanisms with a body that needs a different transfer encoding. The
// first case also fixes the preference: when both are offered, PLAIN is used.
TEST_F(SmtpClientTest, PlainOrLoginAsOfferedDeliversTheBodyIntact) {
  struct Case {
    std::string offered;
    std::string used;
    std::string body;
    std::string encoding;
  };
  // Pure ASCII, so it stays 7bit. A lone dot on a line ends SMTP data, so the leading dots and the
  // last line arrive intact only if the sender doubles them and the server undoes it.
  const std::string dotted = "{\"result\":1}\n\n.signed line\n..two dots\n.";
  // Two non-ASCII bytes among mostly ASCII text select quoted-printable; the last line again
  // starts with a dot.
  const std::string accented = "R\xC3\xA9sultat: the mission finished and wrote its report.\n.start";
  // Every byte is non-ASCII, which selects base64.
  const std::string binaryish = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE7\xB5\x90\xE6\x9E\x9C";
  for (const Case& c : {Case{"PLAIN LOGIN", "PLAIN", dotted, "7bit"},
                        Case{"LOGIN", "LOGIN", accented, "quoted-printable"},
                        Case{"PLAIN", "PLAIN", binaryish, "base64"}}) {
    // Without this, the previous case's message-0.json could satisfy recorded().
    fs::remove_all(records);
    fs::create_directories(records);
    // Destroys the old server first; the assignment in start() alone would build the new one while
    // the old still existed.
    peer.reset();
    start(c.offered);
    auto sent = send_smtp_reply(config(), "Bob <bob@example.com>", "Vorn mission result: m-1", c.body, kSmtpNow);
    ASSERT_TRUE(sent.ok()) << c.offered << ": " << sent.error().message();
    const auto m = recorded();
    EXPECT_EQ(text(m, "auth"), c.used);
    EXPECT_EQ(text(m, "ehlo"), ehlo_name());
    // The configured sender and the receiver both carry display names, but the server must be
    // given bare addresses; the names survive only in the headers checked below.
    EXPECT_EQ(text(m, "from"), "runner@example.com");
    ASSERT_EQ(m.find("to")->as_array().size(), 1u);
    EXPECT_EQ(m.find("to")->as_array().at(0).as_string(), "bob@example.com");
    EXPECT_TRUE(m.find("defects")->as_array().empty()) << text(m, "data");
    // The email package decodes the transfer encoding; line ends are compared as LF, and a
    // 7bit or quoted-printable body gains the final line end SMTP data must have.
    std::string received;
    for (char ch : text(m, "body"))
      if (ch != '\r') received += ch;
    EXPECT_EQ(received, c.body + (c.encoding == "base64" ? "" : "\n")) << c.offered;
    const auto& headers = m.find("headers")->as_array();
    // Mended: without MIME-Version and Content-Type a mail client read a non-ASCII result as
    // 7-bit text and garbled it.
    ASSERT_EQ(headers.size(), 7u);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"From", "Kibo Runner <runner@example.com>"},
        {"To", "Bob <bob@example.com>"},
        {"Subject", "Vorn mission result: m-1"},
        {"Date", "Wed, 16 Dec 2026 14:00:00 +0000"},
        {"MIME-Version", "1.0"},
        {"Content-Type", "text/plain; charset=\"utf-8\""},  // as the email package reads it
        {"Content-Transfer-Encoding", c.encoding}};
    // Comparing by index fixes the order of the headers as well as their values.
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(headers[i].as_array().at(0).as_string(), want[i].first);
      EXPECT_EQ(headers[i].as_array().at(1).as_string(), want[i].second);
    }
    // The parsed headers show the charset quoted, so the raw data is searched for the unquoted
    // form. The leading line break shows that MIME-Version starts a line.
    EXPECT_NE(text(m, "data").find("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"),
              std::string::npos)
        << text(m, "data");
  }
}

TEST_F(SmtpClientTest, ServerOfferingNeitherMechanismFailsTheSend) {
  start("none");
  auto sent = send_smtp_reply(config(), "bob@example.com", "Vorn mission result: m-1", "{}", kSmtpNow);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "smtp send: the server offers neither PLAIN nor LOGIN authentication");
  EXPECT_TRUE(sent.error().may_send_later());
  EXPECT_FALSE(fs::exists(records / "message-0.json"));
}

TEST_F(SmtpClientTest, RefusedPasswordAndUnknownRootFailAsSend) {
  start("PLAIN LOGIN");
  auto c = config();
  c.password = "wrong";
  auto sent = send_smtp_reply(c, "bob@example.com", "s", "{}", kSmtpNow);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "smtp send: AUTH PLAIN: 535 5.7.8 Authentication credentials invalid");

  // A second, unrelated authority: its root did not sign the running server's certificate. Calling
  // config() again restores the right password, leaving the root as the only difference.
  test::TempDir other;
  ASSERT_EQ(test::make_test_certificates(other.path(), "x", "DNS:other.example"), "");
  c = config();
  c.ca_file = (other.path() / "root.crt").string();
  sent = send_smtp_reply(c, "bob@example.com", "s", "{}", kSmtpNow);
  ASSERT_FALSE(sent.ok());
  // rfind with position 0 is a starts-with test, so the detail after the prefix is left open.
  EXPECT_EQ(sent.error().message().rfind("smtp send: certificate verify failed", 0), 0u)
      << sent.error().message();
  EXPECT_EQ(sent.error().kind(), SmtpFailure::Send);
  EXPECT_FALSE(fs::exists(records / "message-0.json"));
}

// The cases cover a missing domain, an empty domain, an empty receiver, a space in the domain and
// two receivers where one is allowed. The server runs so that config() has a port and an empty
// records folder means something.
TEST_F(SmtpClientTest, UnparseableAddressesFailBeforeConnecting) {
  start("PLAIN");
  struct Case {
    std::string from;
    std::string to;
    std::string prefix;
  };
  for (const Case& c : {Case{"runner", "bob@example.com", "from addr: "},
                        Case{"Runner <runner@>", "bob@example.com", "from addr: "},
                        Case{"runner@example.com", "", "to addr: "},
                        Case{"runner@example.com", "Bob <bob@exa mple.com>", "to addr: "},
                        Case{"runner@example.com", "bob@example.com, eve@example.com", "to addr: "}}) {
    auto cfg = config();
    cfg.from = c.from;
    auto sent = send_smtp_reply(cfg, c.to, "s", "{}", kSmtpNow);
    ASSERT_FALSE(sent.ok()) << c.from << " / " << c.to;
    EXPECT_EQ(sent.error().message().rfind(c.prefix, 0), 0u) << sent.error().message();
    // Unlike the server and connection failures in the other tests, a bad address is not worth a
    // later attempt.
    EXPECT_FALSE(sent.error().may_send_later()) << sent.error().message();
  }
  EXPECT_FALSE(fs::exists(records / "message-0.json"));
}

// The space makes the host unusable as a TLS server name. This is reported as Relay, whereas a
// failed certificate check is reported as Send.
TEST_F(SmtpClientTest, HostThatCannotNameATlsServerFailsAsRelay) {
  start("PLAIN");
  auto c = config();
  c.host = "smtp example.com";
  auto sent = send_smtp_reply(c, "bob@example.com", "s", "{}", kSmtpNow);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "smtp relay: invalid server name smtp example.com");
  EXPECT_EQ(sent.error().kind(), SmtpFailure::Relay);
  EXPECT_TRUE(sent.error().may_send_later());
}

TEST(SmtpMessage, EhloNameIsTheHostNameOrTheLoopbackLiteral) {
  // Passing one byte less than the zeroed buffer keeps a terminator even if the name is cut short.
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(ehlo_name(), buf[0] != 0 ? std::string(buf) : "[127.0.0.1]");
}

TEST(SmtpMessage, ControlCharactersInTheReceiverCannotAddHeaders) {
  // The receiver comes from an untrusted mail; its line breaks are dropped before parsing.
  auto to = parse_mailbox("bob@example.com\r\nBcc: eve@example.com");
  EXPECT_FALSE(to.ok());
  // Both mailboxes are valid here, so the line break in the subject is what makes the build fail:
  // it is refused, not stripped.
  auto built = build_reply_message({"", "a@example.com"}, {"", "b@example.com"}, "x\r\nBcc: e@example.com", "{}", kSmtpNow);
  ASSERT_FALSE(built.ok());
}

}  // namespace
}  // namespace kibo::runner

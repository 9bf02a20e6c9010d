// The IMAP client against Debian's Dovecot over TLS with a throw-away certificate authority.
#include "runner/couriers/imap_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/dovecot_server.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_front.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

// Both texts end their lines with CRLF and are compared byte for byte, so an edit changes the
// sizes the tests expect. This one is 52 bytes: 29 for From, 14 for Subject, 2 for the blank line
// and 7 for the body.
const std::string kMessage1 = "From: Ann <ann@example.com>\r\nSubject: one\r\n\r\nhello\r\n";
const std::string kMessage4 = "From: bob@example.com\r\n\r\n{\"mission\":4}\r\n";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ImapClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::make_test_certificates(dir.path(), "127.0.0.1", "IP:127.0.0.1"), "");
  }

  // Starts dovecot with the account ann/password and four messages: UIDs 1 and 4 unseen, 2 and 3
  // already seen.
  void start(const std::string& password = "secret") {
    // The counter gives each start its own directory, so a test that starts twice gets dovecot-1
    // and then dovecot-2 and never reuses the first server's state.
    server = std::make_unique<test::DovecotServer>(dir.path() / ("dovecot-" + std::to_string(++starts)), "ann",
                                                    password, dir.path() / "host.crt", dir.path() / "host.key");
    ASSERT_EQ(server->error(), "");
    // Delivery order fixes the UIDs, since a new mailbox numbers its messages upwards from 1.
    // Adding or reordering a message shifts the UIDs that the tests name literally.
    for (const std::string& m : {kMessage1, std::string("Subject: two\r\n\r\n2\r\n"),
                                 std::string("Subject: three\r\n\r\n3\r\n"), kMessage4})
      ASSERT_EQ(server->deliver(m), "");
    auto flagged = server->doveadm({"flags", "add", "-u", "ann", "\\Seen", "mailbox", "INBOX", "uid", "2:3"});
    ASSERT_TRUE(flagged.ok()) << flagged.error();
    ASSERT_FALSE(server->seen(1));
    ASSERT_TRUE(server->seen(2));
  }

  // The default password matches that of start(), and the trusted root is the one SetUp() made. A
  // test that starts no server gets port 9 and has to set its own port before connecting.
  ImapConfig config(const std::string& password = "secret") const {
    ImapConfig c;
    c.host = "127.0.0.1";
    c.port = server ? server->port() : 9;
    c.user = "ann";
    c.password = password;
    c.mailbox = "INBOX";
    c.ca_file = (dir.path() / "root.crt").string();
    return c;
  }

  // Waits for the logged-in sessions' commands to hold `line` (Dovecot writes them as it reads).
  bool commands_show(const std::string& line) const {
    // At most 200 tries 50 ms apart, so about ten seconds before giving up. The match is a plain
    // substring search; callers end the text with a line feed to pin the end of the command.
    for (int i = 0; i < 200; ++i) {
      if (server->session_commands().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Members are destroyed in reverse order, so the server goes before the directory that holds its
  // files and certificates. Keep this one declared first.
  test::TempDir dir;
  int starts = 0;
  std::unique_ptr<test::DovecotServer> server;
};

TEST_F(ImapClientTest, ListsAndPeeksWithoutMarkingThenMarksSeenOnItsOwnConnection) {
  start();
  auto session = imap_connect(config());
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_TRUE((*session)->select("INBOX").ok());
  auto uids = (*session)->uid_search("UNSEEN");
  ASSERT_TRUE(uids.ok()) << uids.error();
  EXPECT_EQ(*uids, (std::vector<std::uint32_t>{1, 4}));
  // BODY.PEEK[] returns the whole message without setting \Seen, which a plain BODY[] fetch would
  // do. The last argument caps the literal, here at 1 MiB.
  auto fetched = (*session)->uid_fetch(4, "(RFC822.SIZE BODY.PEEK[])", 1 << 20);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0].uid, 4u);
  EXPECT_EQ((*fetched)[0].size, kMessage4.size());
  EXPECT_EQ((*fetched)[0].bytes, kMessage4);
  EXPECT_FALSE(server->seen(4)) << server->flags(4);

  // The mark opens a second connection while the first is still logged in.
  auto marked = mark_imap_seen(config(), "4");
  ASSERT_TRUE(marked.ok()) << marked.error();
  EXPECT_TRUE(server->seen(4)) << server->flags(4);
  EXPECT_FALSE(server->seen(1));
  EXPECT_EQ(server->sessions(), 2u);
  EXPECT_TRUE(imap_logout(**session).ok());
  EXPECT_TRUE(commands_show("UID STORE 4 +FLAGS (\\Seen)\n")) << server->session_commands();
}

TEST_F(ImapClientTest, PasswordWithQuoteAndBackslashIsEscaped) {
  // Dovecot's own parser must read the quoted string back to the stored password.
  const std::string password = "p\"a\\ss";
  // The C++ literal stands for the six characters p"a\ss. Inside an IMAP quoted string both the
  // quote and the backslash need a backslash before them, giving "p\"a\\ss" on the wire.
  start(password);
  auto session = imap_connect(config(password));
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_TRUE(imap_logout(**session).ok());
  EXPECT_TRUE(server->log_shows("Login: user=<ann>, method=PLAIN")) << server->log();
}

TEST_F(ImapClientTest, WrongPasswordCarriesTheAnswerAndSendsNoLogout) {
  start();
  auto session = imap_connect(config("wrong"));
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "imap login: NO [AUTHENTICATIONFAILED] Authentication failed.");
  // Dovecot names a LOGOUT before login "Aborted login by logging out".
  ASSERT_TRUE(server->log_shows("(auth failed, 1 attempts")) << server->log();
  // Finding nothing proves something only because the line above has already seen the end of this
  // connection in the log.
  EXPECT_EQ(server->log().find("Aborted login by logging out"), std::string::npos) << server->log();
}

TEST_F(ImapClientTest, LineBreaksAndNulInLoginValuesAreRefusedBeforeConnecting) {
  start();
  // The explicit length 3 keeps the NUL; built from the bare literal, the string would stop at "a"
  // and be an ordinary password.
  for (const std::string& bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto c = config(bad);
    auto session = imap_connect(c);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().rfind("imap login: ", 0), 0u) << session.error();
    // Starting again from a good configuration leaves the user name as the only bad value, so each
    // field is checked by itself.
    c = config();
    c.user = bad;
    session = imap_connect(c);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().rfind("imap login: ", 0), 0u) << session.error();
  }
  // One good session afterwards: its login is the only connection the server saw.
  auto session = imap_connect(config());
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_TRUE(imap_logout(**session).ok());
  ASSERT_TRUE(server->log_shows("Logged out")) << server->log();
  // Three bad values in two fields make six refused attempts. Had each of them connected, the log
  // would hold seven such lines instead of one.
  EXPECT_EQ(count(server->log(), "imap-login:"), 1u) << server->log();
}

TEST_F(ImapClientTest, SilentServerFailsAtTheGreeting) {
  // TLS is accepted, then nothing is ever said.
  test::LoopbackListener silent;
  test::TlsFront front(0, (dir.path() / "host.crt").string(), (dir.path() / "host.key").string(), silent.port());
  auto c = config();
  c.port = front.port();
  // A short timeout keeps the test quick, as the full wait always elapses here.
  c.timeout = std::chrono::milliseconds(300);
  auto session = imap_connect(c);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "imap greeting: read timed out");
}

TEST_F(ImapClientTest, CertificateForAnotherNameOrFromAnUnknownRootIsRefused) {
  // A second authority whose server certificate names another host.
  test::TempDir other;
  ASSERT_EQ(test::make_test_certificates(other.path(), "other.example", "DNS:other.example"), "");
  start();
  auto unknown_root = config();
  unknown_root.ca_file = (other.path() / "root.crt").string();
  auto session = imap_connect(unknown_root);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().rfind("imap tls init: certificate verify failed", 0), 0u) << session.error();

  // All three files are replaced together, so the chain now verifies against the trusted root and
  // the name is the only thing left to fail.
  fs::copy_file(other.path() / "host.crt", dir.path() / "host.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(other.path() / "host.key", dir.path() / "host.key", fs::copy_options::overwrite_existing);
  fs::copy_file(other.path() / "root.crt", dir.path() / "root.crt", fs::copy_options::overwrite_existing);
  // The running server was started with the old certificate, so it is ended and a new one started
  // on the replaced files.
  server.reset();
  start();
  session = imap_connect(config());
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "imap tls init: certificate verify failed: IP address mismatch") << session.error();
  ASSERT_TRUE(server->log_shows("imap-login:")) << server->log();
  // The search is case-sensitive, so the "imap-login:" lines required just above do not match
  // "Login:".
  EXPECT_EQ(server->log().find("Login:"), std::string::npos) << server->log();
  EXPECT_EQ(server->sessions(), 0u);
}

TEST_F(ImapClientTest, LiteralOverTheCallersBoundIsRefused) {
  start();
  auto session = imap_connect(config());
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_TRUE((*session)->select("INBOX").ok());
  // The limit is one byte short of the message: a literal of 52 bytes against 51.
  auto fetched = (*session)->uid_fetch(1, "(BODY.PEEK[])", kMessage1.size() - 1);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error(), "literal of " + std::to_string(kMessage1.size()) +
                                 " bytes exceeds the limit of " + std::to_string(kMessage1.size() - 1) + " bytes");
  // A refused literal ends the usefulness of the session: the next command on it has to fail as
  // well, so a caller must connect anew.
  EXPECT_FALSE((*session)->uid_search("UNSEEN").ok());
}

TEST_F(ImapClientTest, OnlyPlainUidsReachTheStoreCommand) {
  start();
  struct Case {
    std::string uid;
    bool valid;
  };
  // UIDs are nonzero 32-bit numbers, so 4294967295 is the largest and one more overflows. No
  // message has that UID, yet marking it succeeds, because IMAP ignores unknown UIDs in a UID
  // STORE without an error.
  for (const Case& c : {Case{"1", true}, Case{"4294967295", true}, Case{"0", false},
                        Case{"4294967296", false}, Case{"1 UID STORE 2", false}, Case{"", false},
                        Case{"12345678901", false}, Case{"+1", false}}) {
    // Taken before the call, so that a refused UID can be shown to have opened no session at all.
    const auto before = server->sessions();
    auto marked = mark_imap_seen(config(), c.uid);
    if (c.valid) {
      EXPECT_TRUE(marked.ok()) << c.uid << ": " << marked.error();
      EXPECT_TRUE(commands_show("UID STORE " + c.uid + " +FLAGS (\\Seen)\n")) << server->session_commands();
    } else {
      ASSERT_FALSE(marked.ok()) << c.uid;
      EXPECT_EQ(marked.error(), "store seen " + c.uid + ": invalid UID");
      EXPECT_EQ(server->sessions(), before) << c.uid;
    }
  }
  // A last good mark: the two valid cases and it are the only connections the server saw.
  ASSERT_TRUE(mark_imap_seen(config(), "1").ok());
  ASSERT_TRUE(server->log_shows("Login:"));
  EXPECT_EQ(count(server->log(), "imap-login:"), 3u) << server->log();
  EXPECT_EQ(count(server->session_commands(), "UID STORE"), 3u) << server->session_commands();
  EXPECT_TRUE(server->seen(1));
  EXPECT_FALSE(server->seen(4));
}

TEST_F(ImapClientTest, StepFailuresCarryTheirPrefixes) {
  start();
  auto c = config();
  c.mailbox = "Archive";
  auto marked = mark_imap_seen(c, "1");
  ASSERT_FALSE(marked.ok());
  // Dovecot appends its timing to the answer: "(0.001 + 0.000 secs)."
  EXPECT_EQ(marked.error().rfind("select Archive: NO Mailbox doesn't exist: Archive", 0), 0u) << marked.error();
  ASSERT_TRUE(server->log_shows("imap(ann)")) << server->log();
  // A failed select closes the connection without a LOGOUT; both the server's log and the recorded
  // commands are checked for it.
  EXPECT_EQ(server->log().find("Logged out"), std::string::npos) << server->log();
  EXPECT_EQ(server->session_commands().find("LOGOUT"), std::string::npos) << server->session_commands();

  c = config();
  // The .invalid top-level domain is reserved and never resolves, so this fails at name lookup on
  // any network.
  c.host = "no-such-host.invalid";
  auto session = imap_connect(c);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().rfind("imap resolve: ", 0), 0u) << session.error();

  // The configuration is built while the server still runs, because its port is read from the
  // server.
  c = config();
  server->stop();  // nothing listens on the port any more
  session = imap_connect(c);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "imap connect: Connection refused");
}

TEST_F(ImapClientTest, ConsumingAMissionMarksTheKeysUid) {
  start();
  // The UID to mark comes out of the source key, which joins it with the sender. Message 1 staying
  // unseen shows that only the key's message was touched.
  auto consumed = consume_imap_mission(config(), "m-1", mail_source_key("4", "bob@example.com"), "disk full");
  ASSERT_TRUE(consumed.ok()) << consumed.error();
  EXPECT_TRUE(server->seen(4));
  EXPECT_FALSE(server->seen(1));
}

TEST(MailSourceKey, SplitsAtTheFirstLineFeed) {
  // Only the first line feed separates; later ones stay in the second part. Without a line feed
  // the whole text becomes the first part and the second is empty, with no error reported.
  EXPECT_EQ(split_mail_source_key("7\nbob\nx"), (std::pair<std::string, std::string>{"7", "bob\nx"}));
  EXPECT_EQ(split_mail_source_key("7"), (std::pair<std::string, std::string>{"7", ""}));
  EXPECT_EQ(split_mail_source_key(""), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace kibo::runner

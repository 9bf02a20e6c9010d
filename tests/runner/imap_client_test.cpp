// The IMAP client against a loopback IMAP server over TLS with a throw-away certificate authority.
#include "runner/couriers/imap_client.h"

#include <gtest/gtest.h>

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

const std::string kMessage1 = "From: Ann <ann@example.com>\r\nSubject: one\r\n\r\nhello\r\n";
const std::string kMessage4 = "From: bob@example.com\r\n\r\n{\"mission\":4}\r\n";

class ImapClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::make_test_certificates(dir.path(), "127.0.0.1", "IP:127.0.0.1"), "");
    state = dir.path() / "state.json";
  }

  // Starts the fake with the account user/password and the two messages, both unseen.
  void start(const std::string& password = "secret", const std::string& mode = "normal") {
    const std::string json = std::string("{\"user\":\"ann\",\"password\":") + quote(password) +
                             ",\"mailbox\":\"INBOX\",\"messages\":{\"1\":{\"bytes\":" + quote(kMessage1) +
                             ",\"seen\":false},\"4\":{\"bytes\":" + quote(kMessage4) + ",\"seen\":false}}}";
    test::write_file(state, json);
    peer = std::make_unique<test::ScriptPeer>(
        "python3", std::vector<std::string>{KIBO_SOURCE_DIR "/tests/runner/fakes/imap_server.py", state.string(),
                                            (dir.path() / "host.crt").string(),
                                            (dir.path() / "host.key").string(), mode});
    ASSERT_NE(peer->port(), 0);
  }

  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\r') { out += "\\r"; continue; }
      if (c == '\n') { out += "\\n"; continue; }
      out += c;
    }
    return out + "\"";
  }

  ImapConfig config(const std::string& password = "secret") const {
    ImapConfig c;
    c.host = "127.0.0.1";
    c.port = static_cast<std::uint16_t>(peer ? peer->port() : 9);
    c.user = "ann";
    c.password = password;
    c.mailbox = "INBOX";
    c.ca_file = (dir.path() / "root.crt").string();
    return c;
  }

  // Every line the server received, in order.
  std::string transcript() const {
    const auto log = fs::path(state.string() + ".log");
    return fs::exists(log) ? test::read_file(log) : std::string();
  }

  bool seen(const std::string& uid) const {
    auto parsed = json::parse(test::read_file(state));
    return parsed.ok() && parsed->find("messages")->find(uid)->find("seen")->as_bool();
  }

  test::TempDir dir;
  fs::path state;
  std::unique_ptr<test::ScriptPeer> peer;
};

TEST_F(ImapClientTest, ListsAndPeeksWithoutMarkingThenMarksSeenOnItsOwnConnection) {
  start();
  auto session = imap_connect(config());
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_TRUE((*session)->select("INBOX").ok());
  auto uids = (*session)->uid_search("UNSEEN");
  ASSERT_TRUE(uids.ok()) << uids.error();
  EXPECT_EQ(*uids, (std::vector<std::uint32_t>{1, 4}));
  auto fetched = (*session)->uid_fetch(4, "(RFC822.SIZE BODY.PEEK[])", 1 << 20);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0].uid, 4u);
  EXPECT_EQ((*fetched)[0].size, kMessage4.size());
  EXPECT_EQ((*fetched)[0].bytes, kMessage4);
  EXPECT_FALSE(seen("4"));

  // The mark opens a second connection while the first is still logged in.
  auto marked = mark_imap_seen(config(), "4");
  ASSERT_TRUE(marked.ok()) << marked.error();
  EXPECT_TRUE(seen("4"));
  EXPECT_FALSE(seen("1"));
  EXPECT_TRUE(imap_logout(**session).ok());
  const std::string log = transcript();
  EXPECT_NE(log.find("UID STORE 4 +FLAGS (\\Seen)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("LOGIN \"ann\" \"secret\"\n"), std::string::npos) << log;
}

TEST_F(ImapClientTest, PasswordWithQuoteAndBackslashIsEscaped) {
  const std::string password = "p\"a\\ss";
  start(password);
  auto session = imap_connect(config(password));
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_NE(transcript().find("LOGIN \"ann\" \"p\\\"a\\\\ss\"\n"), std::string::npos) << transcript();
}

TEST_F(ImapClientTest, WrongPasswordCarriesTheAnswerAndSendsNoLogout) {
  start();
  auto session = imap_connect(config("wrong"));
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "imap login: NO [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(transcript().find("LOGOUT"), std::string::npos) << transcript();
}

TEST_F(ImapClientTest, LineBreaksAndNulInLoginValuesAreRefusedBeforeConnecting) {
  start();
  for (const std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto c = config(bad);
    auto session = imap_connect(c);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().rfind("imap login: ", 0), 0u) << session.error();
    c = config();
    c.user = bad;
    session = imap_connect(c);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().rfind("imap login: ", 0), 0u) << session.error();
  }
  EXPECT_EQ(transcript(), "");
}

TEST_F(ImapClientTest, SilentServerFailsAtTheGreeting) {
  start("secret", "silent");
  auto c = config();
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

  fs::copy_file(other.path() / "host.crt", dir.path() / "host.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(other.path() / "host.key", dir.path() / "host.key", fs::copy_options::overwrite_existing);
  fs::copy_file(other.path() / "root.crt", dir.path() / "root.crt", fs::copy_options::overwrite_existing);
  peer.reset();
  start();
  session = imap_connect(config());
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "imap tls init: certificate verify failed: IP address mismatch") << session.error();
  EXPECT_EQ(transcript(), "");
}

TEST_F(ImapClientTest, LiteralOverTheCallersBoundIsRefused) {
  start();
  auto session = imap_connect(config());
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_TRUE((*session)->select("INBOX").ok());
  auto fetched = (*session)->uid_fetch(1, "(BODY.PEEK[])", kMessage1.size() - 1);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error(), "literal of " + std::to_string(kMessage1.size()) +
                                 " bytes exceeds the limit of " + std::to_string(kMessage1.size() - 1) + " bytes");
  EXPECT_FALSE((*session)->uid_search("UNSEEN").ok());
}

TEST_F(ImapClientTest, OnlyPlainUidsReachTheStoreCommand) {
  start();
  struct Case {
    std::string uid;
    bool valid;
  };
  for (const Case& c : {Case{"1", true}, Case{"4294967295", true}, Case{"0", false},
                        Case{"4294967296", false}, Case{"1 UID STORE 2", false}, Case{"", false},
                        Case{"12345678901", false}, Case{"+1", false}}) {
    const auto before = transcript();
    auto marked = mark_imap_seen(config(), c.uid);
    if (c.valid) {
      EXPECT_TRUE(marked.ok()) << c.uid << ": " << marked.error();
      EXPECT_NE(transcript().find("UID STORE " + c.uid + " +FLAGS (\\Seen)\n"), std::string::npos);
    } else {
      ASSERT_FALSE(marked.ok()) << c.uid;
      EXPECT_EQ(marked.error(), "store seen " + c.uid + ": invalid UID");
      EXPECT_EQ(transcript(), before) << c.uid;
    }
  }
  EXPECT_TRUE(seen("1"));
  EXPECT_FALSE(seen("4"));
}

TEST_F(ImapClientTest, StepFailuresCarryTheirPrefixes) {
  start();
  auto c = config();
  c.mailbox = "Archive";
  auto marked = mark_imap_seen(c, "1");
  ASSERT_FALSE(marked.ok());
  EXPECT_EQ(marked.error(), "select Archive: NO Mailbox doesn't exist: Archive");
  EXPECT_EQ(transcript().find("LOGOUT"), std::string::npos);

  c = config();
  c.host = "no-such-host.invalid";
  auto session = imap_connect(c);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().rfind("imap resolve: ", 0), 0u) << session.error();

  c = config();
  peer.reset();  // nothing listens on the port any more
  session = imap_connect(c);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "imap connect: Connection refused");
}

TEST_F(ImapClientTest, ConsumingAMissionMarksTheKeysUid) {
  start();
  auto consumed = consume_imap_mission(config(), "m-1", mail_source_key("4", "bob@example.com"), "disk full");
  ASSERT_TRUE(consumed.ok()) << consumed.error();
  EXPECT_TRUE(seen("4"));
  EXPECT_FALSE(seen("1"));
}

TEST(MailSourceKey, SplitsAtTheFirstLineFeed) {
  EXPECT_EQ(split_mail_source_key("7\nbob\nx"), (std::pair<std::string, std::string>{"7", "bob\nx"}));
  EXPECT_EQ(split_mail_source_key("7"), (std::pair<std::string, std::string>{"7", ""}));
  EXPECT_EQ(split_mail_source_key(""), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace kibo::runner

// The mail couriers end to end: `watch --imap` and `watch --mail` of the program's start-up and
// watch handler on a Mac linked to one phone (tests/runner/paired_watch.cpp), with missions
// signed by the Node signer, against Dovecot with aiosmtpd and against the Gmail fake. Runs are
// counted by the outcome records the mission runner appends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "core/engine/outcome_derivation.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "program_run.h"
#include "tests/runner/coding_support.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/script_peer.h"
#include "tests/support/test_certificates.h"
#include "tests/support/processes.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
using MailEnv = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kOwner = "owner@example.com";

using kibo::test::wait_until;

// A mission mail body: the phone's signed envelope addressed to pair-1, its return address
// `address` (none when empty).
std::string signed_mail_mission(const std::string& id, const std::string& address = kOwner,
                           const std::string& key_hex = rt::kPairKeyHex) {
  core::MissionEnvelope m = rt::research_mission(id);
  m.origin_device = rt::kPhoneId;
  m.target_pairing_id = rt::kPairId;
  if (!address.empty()) m.return_channel = core::ReturnChannel{"email", address};
  return core::serialize_mission_envelope(rt::signed_by_node(m, key_hex));
}

// A mission with a return address and no pair it is addressed to.
std::string unaddressed_mission(const std::string& id) {
  core::MissionEnvelope m = rt::research_mission(id);
  m.return_channel = core::ReturnChannel{"email", kOwner};
  return core::serialize_mission_envelope(m);
}

// A mail whose alternative parts put the HTML one first and the mission in the plain one.
std::string html_first_mail(const std::string& body) {
  return "From: a@example.com\r\nTo: runner@example.com\r\nSubject: vorn\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n"
         "<p>mission</p>\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         body + "\r\n--b--\r\n";
}

std::string mail(const std::string& from, const std::string& body) {
  return "From: " + from + "\r\nTo: runner@example.com\r\nSubject: vorn\r\n\r\n" + body + "\r\n";
}

// One linked Mac's home with Dovecot, aiosmtpd and the Gmail fake.
struct MailHome {
  rt::TempDir home{"kibo-mail-bin"};
  fs::path config = home.path() / "config";
  fs::path records = home.path() / "records";
  fs::path gmail_state = home.path() / "gmail";
  std::unique_ptr<test::DovecotServer> dovecot;
  std::unique_ptr<test::ScriptPeer> relay;
  std::unique_ptr<test::ScriptPeer> gmail;

  MailHome() {
    fs::create_directories(records);
    fs::create_directories(gmail_state);
    EXPECT_EQ(test::make_test_certificates(home.path(), "127.0.0.1", "IP:127.0.0.1"), "");
  }

  void start_mail() {
    dovecot = std::make_unique<test::DovecotServer>(home.path() / "dovecot", "ann", "secret",
                                                     home.path() / "host.crt", home.path() / "host.key");
    ASSERT_EQ(dovecot->error(), "");
    relay = std::make_unique<test::ScriptPeer>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(KIBO_SOURCE_DIR) + "/tests/runner/smtp_relay.py", records.string(),
                                 (home.path() / "host.crt").string(), (home.path() / "host.key").string(),
                                 "PLAIN LOGIN", "ann", "secret"});
    ASSERT_NE(relay->port(), 0);
  }

  void start_gmail(const std::vector<std::pair<std::string, std::string>>& messages) {
    json::Array list;
    for (const auto& [id, rfc822] : messages) {
      list.push_back(json::Value(json::Object{{"id", json::Value(id)},
                                              {"labelIds", json::Value(json::Array{json::Value("INBOX"),
                                                                                   json::Value("UNREAD")})},
                                              {"rfc822", json::Value(rfc822)}}));
    }
    rt::write_file(gmail_state / "mailbox.json",
                   json::write(json::Value(json::Object{{"access_tokens", json::Value(json::Array{json::Value("tok")})},
                                                        {"messages", json::Value(std::move(list))}})));
    gmail = std::make_unique<test::ScriptPeer>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(KIBO_SOURCE_DIR) + "/tests/peers/gmail_fake.py", gmail_state.string()});
    ASSERT_NE(gmail->port(), 0);
  }

  MailEnv env() const {
    MailEnv e = {{"KIBO_RUNNER_RECEIPT_KEY_STORE", "file"},
             {"KIBO_MCP_SECRET_STORE_DIR", (home.path() / "secrets").string()},
             {"KIBO_MCP_TEST_CA_FILE", (home.path() / "root.crt").string()}};
    if (dovecot) {
      for (auto kv : MailEnv{{"KIBO_IMAP_HOST", "127.0.0.1"},
                         {"KIBO_IMAP_PORT", std::to_string(dovecot->port())},
                         {"KIBO_SMTP_HOST", "127.0.0.1"},
                         {"KIBO_MCP_TEST_SMTP_PORT", std::to_string(relay->port())},
                         {"KIBO_MAIL_USER", "ann"},
                         {"KIBO_MAIL_PASS", "secret"},
                         {"KIBO_MAIL_FROM", "Vorn Runner <runner@example.com>"}}) {
        e.push_back(kv);
      }
    }
    if (gmail) {
      e.push_back({"KIBO_GMAIL_TOKEN", "tok"});
      e.push_back({"KIBO_MCP_TEST_GMAIL_BASE",
                   "http://127.0.0.1:" + std::to_string(gmail->port()) + "/gmail/v1/users/me"});
    }
    return e;
  }

  process::Command command(const std::vector<std::string>& args) const {
    process::Command c = rt::program_command(args, home.path(), env());
    c.program = KIBO_PAIRED_WATCH;
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY", "KIBO_GMAIL_REFRESH_TOKEN",
                          "KIBO_SARNOVEL_BACKEND_URL", "KIBO_SARNOVEL_TOKEN"}) {
      c.env_remove.push_back(v);
    }
    c.timeout = std::chrono::seconds(120);
    return c;
  }
  rt::ProgramRun run(const std::vector<std::string>& args) const { return rt::finish_run(command(args)); }

  // The replies aiosmtpd accepted.
  std::vector<json::Value> replies() const {
    std::vector<json::Value> out;
    for (int n = 0;; ++n) {
      const fs::path p = records / ("message-" + std::to_string(n) + ".json");
      if (!fs::exists(p)) break;
      out.push_back(*json::parse(rt::read_file(p)));
    }
    return out;
  }
  // The replies the Gmail fake accepted, as their raw bytes' headers and body.
  std::vector<json::Value> gmail_sent() const {
    std::vector<json::Value> out;
    for (int n = 0;; ++n) {
      const fs::path p = gmail_state / ("sent-" + std::to_string(n) + ".json");
      if (!fs::exists(p)) break;
      out.push_back(*json::parse(rt::read_file(p)));
    }
    return out;
  }
  // The runs of a mission: its lines in outcomes.jsonl.
  int runs(const std::string& id) const {
    const fs::path p = config / "outcomes.jsonl";
    if (!fs::exists(p)) return 0;
    const std::string text = rt::read_file(p);
    const std::string needle = "{\"trace_id\":\"" + id + "\"";
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  bool gmail_unread(const std::string& id) const {
    auto state = json::parse(rt::read_file(gmail_state / "mailbox.json"));
    for (const auto& m : state->find("messages")->as_array()) {
      if (m.find("id")->as_string() != id) continue;
      for (const auto& l : m.find("labelIds")->as_array())
        if (l.as_string() == "UNREAD") return true;
    }
    return false;
  }
};

std::string header(const json::Value& sent, const std::string& name) {
  for (const auto& h : sent.find("headers")->as_array())
    if (h.as_array()[0].as_string() == name) return h.as_array()[1].as_string();
  return "<none>";
}

// The result in a reply body: the JSON before the signed-receipt line.
core::ResultEnvelope reply_result(std::string body) {
  // SMTP carries the lines with CRLF.
  for (auto at = body.find("\r\n"); at != std::string::npos; at = body.find("\r\n", at)) body.erase(at, 1);
  const auto cut = body.find("\n\n--- FL-1 SIGNED RECEIPT");
  EXPECT_NE(cut, std::string::npos) << body;
  auto parsed = core::parse_result_envelope(body.substr(0, cut));
  EXPECT_TRUE(parsed.ok()) << body;
  return parsed.ok() ? *parsed : core::ResultEnvelope{};
}

TEST(MailCourierBinary, ASignedImapMissionRunsOnceAndIsAnsweredAtItsReturnAddress) {
  MailHome h;
  h.start_mail();
  ASSERT_EQ(h.dovecot->deliver(mail("Mallory <mallory@evil.example>", signed_mail_mission("m-imap"))), "");
  ASSERT_EQ(h.dovecot->deliver(mail("bob@example.com", "no mission here")), "");
  const rt::ProgramRun r = h.run({"watch", "--imap", "INBOX", "--once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.runs("m-imap"), 1) << r.err;
  const auto replies = h.replies();
  ASSERT_EQ(replies.size(), 1u) << r.err;
  EXPECT_EQ(json::write(*replies[0].find("to")), "[\"owner@example.com\"]");
  const core::ResultEnvelope result = reply_result(replies[0].find("body")->as_string());
  EXPECT_EQ(result.mission_id, "m-imap");
  EXPECT_EQ(result.status, core::ResultStatus::Ok) << replies[0].find("body")->as_string();
  EXPECT_EQ(header(replies[0], "MIME-Version"), "1.0");
  EXPECT_EQ(header(replies[0], "Content-Type"), "text/plain; charset=\"utf-8\"");
  EXPECT_TRUE(h.dovecot->seen(1));
  EXPECT_TRUE(h.dovecot->seen(2));
  EXPECT_NE(r.err.find("mission processed mission_id=\"m-imap\" status=\"ok\""), std::string::npos) << r.err;

  // Unseen again (a lost mark): answered already, so neither run nor answered a second time.
  ASSERT_TRUE(h.dovecot->doveadm({"flags", "remove", "-u", "ann", "\\Seen", "mailbox", "INBOX", "uid", "1"}).ok());
  const rt::ProgramRun again = h.run({"watch", "--imap", "INBOX", "--once"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(h.runs("m-imap"), 1);
  EXPECT_EQ(h.replies().size(), 1u);
  EXPECT_TRUE(h.dovecot->seen(1));
}

TEST(MailCourierBinary, ASignedGmailMissionRunsOnceAndIsAnsweredAtItsReturnAddress) {
  MailHome h;
  h.start_gmail({{"g1", mail("Mallory <mallory@evil.example>", signed_mail_mission("m-gmail"))},
                 {"g2", mail("a@example.com", signed_mail_mission("m-wrong-key", kOwner, rt::kOtherKeyHex))},
                 {"g3", mail("a@example.com", unaddressed_mission("m-plain"))},
                 {"g4", html_first_mail(signed_mail_mission("m-html"))},
                 {"g5", mail("a@example.com", signed_mail_mission("m-noreply", ""))}});
  const rt::ProgramRun r = h.run({"watch", "--mail", "label:Vorn is:unread", "--once"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto sent = h.gmail_sent();
  ASSERT_EQ(sent.size(), 2u) << r.err;
  EXPECT_EQ(header(sent[0], "To"), kOwner);
  EXPECT_EQ(header(sent[0], "Subject"), "Vorn mission result: m-gmail");
  EXPECT_EQ(reply_result(sent[0].find("body")->as_string()).status, core::ResultStatus::Ok);
  // Mended: the HTML part before the plain one was read as the mission and the mail discarded.
  EXPECT_EQ(header(sent[1], "Subject"), "Vorn mission result: m-html");
  EXPECT_EQ(h.runs("m-html"), 1);
  for (const char* id : {"g1", "g2", "g3", "g4", "g5"}) EXPECT_FALSE(h.gmail_unread(id)) << id;
  // Mended: a mission without a usable return address ran in full before its reply was
  // refused; it is refused before running, logged and counted.
  EXPECT_EQ(h.runs("m-noreply"), 0);
  EXPECT_NE(r.err.find("mail courier: not running mission m-noreply of message g5: refusing to reply: "
                       "invalid To address  for mission m-noreply"),
            std::string::npos)
      << r.err;
  const std::string health = rt::read_file(h.config / "courier-health.json");
  EXPECT_NE(health.find("m-noreply: refusing to reply: invalid To address  for mission m-noreply"),
            std::string::npos)
      << health;
  // The wrongly signed and the unaddressed missions were refused, counted and never answered.
  EXPECT_NE(r.err.find("dropping unauthorized mission m-wrong-key without reply: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dropping unauthorized mission m-plain without reply: mission has no target_pairing_id"),
            std::string::npos)
      << r.err;
}

TEST(MailCourierBinary, AKillAfterTheRunLeavesTheMailUnseenAndARestartAnswersItOnce) {
  MailHome h;
  h.start_mail();
  ASSERT_EQ(h.dovecot->deliver(mail("a@example.com", signed_mail_mission("m-killed"))), "");
  // Replies go to a port that accepts and never speaks: the runner waits there after the run.
  test::LoopbackListener silent;
  process::Command c = h.command({"watch", "--imap", "INBOX", "--interval", "1"});
  for (auto& [k, v] : c.env_set) {
    if (k == "KIBO_MCP_TEST_SMTP_PORT") v = std::to_string(silent.port());
  }
  c.stdout_mode = process::Output::Null;
  c.stderr_mode = process::Output::Null;
  c.timeout.reset();
  auto started = test::process_runner().start(c);
  ASSERT_TRUE(started.ok());
  const fs::path journal = h.config / "mission-execution-journal.json";
  ASSERT_TRUE(wait_until([&] {
    return fs::exists(journal) && rt::read_file(journal).find("\"completed\"") != std::string::npos;
  }));
  ::usleep(300'000);
  ::kill(started->pid(), SIGKILL);
  started->reap();
  EXPECT_EQ(h.runs("m-killed"), 1);
  EXPECT_FALSE(h.dovecot->seen(1));
  EXPECT_TRUE(h.replies().empty());

  // The restart delivers the spooled result: answered once, not run again, then seen.
  const rt::ProgramRun r = h.run({"watch", "--imap", "INBOX", "--once"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto replies = h.replies();
  ASSERT_EQ(replies.size(), 1u) << r.err;
  EXPECT_EQ(reply_result(replies[0].find("body")->as_string()).mission_id, "m-killed");
  EXPECT_EQ(h.runs("m-killed"), 1);
  EXPECT_TRUE(h.dovecot->seen(1));
  const rt::ProgramRun again = h.run({"watch", "--imap", "INBOX", "--once"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(h.replies().size(), 1u);
}

}  // namespace
}  // namespace kibo::runner

// The mail couriers: the shared steps as tables, the Gmail cycle against the loopback Gmail fake
// (tests/peers/gmail_fake.py), and the IMAP cycle against Debian's Dovecot with replies to
// aiosmtpd, both over TLS with a throw-away authority.
#include "runner/couriers/mail_courier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/ident.h"
#include "core/engine/outcome_derivation.h"
#include "platform/http_client.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/missions/mission_keys.h"
#include "runner/watch/durable_execution.h"
#include "tests/runner/coding_support.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/script_peer.h"
#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using MailKind = CourierHandling::Kind;

// Runs single passes of the Gmail and IMAP couriers against local peers and checks the mail's
// flags, the replies, the ledger of answered ids and the number of mission runs. The steps both
// couriers share are tested first as tables. MailCycle holds the common state: its hooks decide
// how a mission ends and record what the courier reports. The two derived fixtures start the
// peers, then fill the config with their ports. A test sets up mail and hooks, calls cycle() and
// reads the peers' records; a further cycle() shows what was kept for later.
constexpr const char* kMailOwner = "owner@example.com";

// A mission whose signed return address is `address` (none when empty).
std::string mail_mission_text(const std::string& id, const std::string& address = kMailOwner) {
  // The mission names no target pair and has no signature. The fixture's default handler does not
  // look at either, but the journaled handler passes missions through check_signed_mission_gate,
  // so tests with that one use signed_text instead.
  core::MissionEnvelope m = testing::research_mission(id);
  if (!address.empty()) m.return_channel = core::ReturnChannel{"email", address};
  return core::serialize_mission_envelope(m);
}

std::string ledger_text(const fs::path& path) { return fs::exists(path) ? test::read_file(path) : "<none>"; }

// ---------------------------------------------------------------- shared steps

TEST(MailCourierSteps, GmailQueryEncoding) {
  // Letters, digits, "-", "_", ".", "~" and also ":" stay as they are, so Gmail's "label:"
  // operators remain readable. Other bytes are encoded one at a time: "é" is the two UTF-8 bytes
  // C3 A9 and becomes "%C3%A9". "&", "#" and "%" must be encoded, or they would end or corrupt the
  // query parameter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"label:Vorn is:unread", "label:Vorn%20is:unread"},
      {"in:inbox/x+y", "in:inbox%2Fx%2By"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"a&q=b#c%", "a%26q%3Db%23c%25"},
  };
  for (const auto& [query, encoded] : cases) EXPECT_EQ(encode_gmail_query(query), encoded) << query;
}

TEST(MailCourierSteps, ImapHeaderSplit) {
  struct Case {
    std::string bytes;
    std::string sender;
    std::string body;
  };
  // The rules in these rows: the header name matches in any case, the first "From" wins, "X-From"
  // does not count, and a folded continuation line is not joined, which leaves the sender empty.
  // The body is trimmed at both ends, and without a blank line there is no body.
  const std::vector<Case> cases = {
      {"From: a@b.example\r\nSubject: s\r\n\r\n  {\"x\":1}\r\n\r\n", "a@b.example", "{\"x\":1}"},
      {"Subject: s\nFROM:  Ann <ann@example.com> \n\n{\"x\":2}\n", "Ann <ann@example.com>", "{\"x\":2}"},
      {"From: a@b.example\r\nSubject: no blank line\r\n", "a@b.example", ""},
      {"From:\r\n  folded@example.com\r\n\r\nbody", "", "body"},
      {"X-From: not@this.example\r\nfrom: second@example.com\r\nFrom: third@example.com\r\n\r\nb",
       "second@example.com", "b"},
      // The CRLF separator is looked for first, wherever it is.
      {"From: a@b\n\nfirst\r\n\r\nsecond", "a@b", "second"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const MailText t = split_imap_message(c.bytes);
    EXPECT_EQ(t.sender, c.sender) << c.bytes;
    EXPECT_EQ(t.body, c.body) << c.bytes;
  }
}

TEST(MailCourierSteps, LedgerKeepsTheLastThousandWithoutAFinalNewline) {
  test::TempDir dir;
  struct Case {
    std::size_t before;
    std::size_t after;
    std::string first;
  };
  // The new id counts towards the thousand. 999 old lines plus one fit, so id-0 stays; 1000 plus
  // one is one too many and id-0 goes; 1001 plus one drops id-0 and id-1, leaving id-2 first.
  for (const Case& c : {Case{0, 1, "new"}, Case{999, 1000, "id-0"}, Case{1000, 1000, "id-1"},
                        Case{1001, 1000, "id-2"}}) {
    // For the row with no earlier lines the folder is not created here, so the append has to make
    // both the folder and the file.
    const fs::path path = dir.path() / ("sub-" + std::to_string(c.before)) / "replied-mail-ids.log";
    if (c.before > 0) {
      std::string text;
      // The newline goes before each id but the first, which gives the same form the ledger itself
      // uses: no newline after the last id.
      for (std::size_t i = 0; i < c.before; ++i) text += (i ? "\n" : "") + ("id-" + std::to_string(i));
      fs::create_directories(path.parent_path());
      test::write_file(path, text);
      ::chmod(path.c_str(), 0640);
    }
    ASSERT_TRUE(append_replied_ledger(path, "new").ok());
    const std::string text = test::read_file(path);
    EXPECT_NE(text.back(), '\n');
    const auto lines = read_replied_ledger(path);
    ASSERT_EQ(lines.size(), c.after) << c.before;
    EXPECT_EQ(lines.front(), c.first);
    EXPECT_EQ(lines.back(), "new");
    if (c.before > 0) {
      // Appending must keep the mode of a ledger that was there before, here 0640, even when old
      // lines are dropped. The row that starts without a file has no earlier mode to compare.
      EXPECT_EQ(test::mode_of(path) & 0777, 0640u);
    }
  }
  // The usual line rule: "\r\n" lines and a final newline written by someone else.
  const fs::path crlf = dir.path() / "crlf.log";
  test::write_file(crlf, "a\r\nb\n");
  EXPECT_EQ(read_replied_ledger(crlf), (std::vector<std::string>{"a", "b"}));
  // A missing ledger reads as empty, so a first cycle needs no preparation.
  EXPECT_TRUE(read_replied_ledger(dir.path() / "missing.log").empty());
}

TEST(MailCourierSteps, ReplyGoesOnlyToTheSignedReturnAddress) {
  struct Case {
    std::optional<std::string> address;  // none: no `return`
    std::string receiver;                // empty: refused
  };
  const std::vector<Case> cases = {
      {kMailOwner, kMailOwner},
      {"Owner Name <owner@example.com>", "Owner Name <owner@example.com>"},
      {"own\r\ner@example.com", "owner@example.com"},
      {std::nullopt, ""},
      {"", ""},
      {"   ", ""},
      {"nobody", ""},
      {"a@example.com, b@example.com", ""},
      {"a@example.com\r\nBcc: b@example.com", ""},
  };
  for (const auto& c : cases) {
    // The literal is split because a hex escape takes in as many hex digits as follow: "\x011"
    // would be read as one character. The id is "m-", a control character and "1", and shows as
    // "m-1" in the error.
    core::MissionEnvelope m = testing::research_mission("m-\x01" "1");
    if (c.address) m.return_channel = core::ReturnChannel{"email", *c.address};
    auto r = reply_receiver(m);
    if (c.receiver.empty()) {
      ASSERT_FALSE(r.ok()) << c.address.value_or("<none>");
      // The error quotes the address with its control characters removed, so it stays one line in
      // the log. With no address there is nothing between "address" and "for" but two spaces.
      EXPECT_EQ(r.error(), "refusing to reply: invalid To address " +
                               ident::strip_control_chars(c.address.value_or("")) + " for mission m-1");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.receiver);
    }
  }
}

TEST(MailCourierSteps, ReplyTextsAndTheRawGmailMessage) {
  // The mission id comes from the mail, so a line break in it must not reach the Subject header,
  // where it would begin a new header line.
  EXPECT_EQ(reply_subject("m-\n1"), "Vorn mission result: m-1");
  // Without a signed twin the result is passed on unchanged, with no newline added; with one, the
  // text ends in a newline after the twin.
  EXPECT_EQ(reply_body_text("{\n  \"a\": 1\n}", std::nullopt), "{\n  \"a\": 1\n}");
  EXPECT_EQ(reply_body_text("{}", std::string("TWIN")),
            "{}\n\n--- FL-1 SIGNED RECEIPT (Ed25519 over RFC 8785 JCS) ---\nTWIN\n");
  const std::string raw = gmail_raw_reply("Own\rer <o@example.com>", "S\nub", "line1\nline2\n");
  // Line breaks are removed from the address and the subject but kept in the body: the header
  // lines end in CRLF, and the body follows the blank line as given.
  EXPECT_EQ(raw,
            "To: Owner <o@example.com>\r\nSubject: Sub\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
            "line1\nline2\n");
  const std::string encoded = gmail_raw_reply_encoded("o@example.com", "s", "\xff\xfe?>");
  // The encoded form must use the URL alphabet without padding, which is what Gmail's "raw" field
  // takes. Decoding it again must give the unencoded message byte for byte, including bytes that
  // are not valid UTF-8.
  EXPECT_EQ(encoded.find('='), std::string::npos);
  EXPECT_EQ(encoded.find('+'), std::string::npos);
  EXPECT_EQ(encoded.find('/'), std::string::npos);
  auto back = base64::decode_url(encoded);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::string(back->begin(), back->end()), gmail_raw_reply("o@example.com", "s", "\xff\xfe?>"));
}

// A clock whose monotonic time moves a second at every reading: a lock wait runs out at once.
class RushingClock final : public time::Clock {
 public:
  // The wall clock stays real, so timestamps in results and journals are normal; only the
  // monotonic clock runs fast.
  time::Timestamp now() const override { return system_.now(); }
  // fetch_add returns the value before the addition, so readings give 0 s, 1 s, 2 s and so on. A
  // ten-second limit is thus used up after about ten readings, whatever real time has passed. The
  // atomic keeps this right when several threads read it.
  int64_t monotonic_nanos() const override { return ticks_.fetch_add(1'000'000'000); }

 private:
  time::SystemClock system_;
  mutable std::atomic<int64_t> ticks_{0};
};

// A mission signed by the phone for pair-1, answered at the owner's address.
std::string signed_text(const std::string& id) {
  // Pair, origin device and return address are set before signing, so the signature is made over
  // the envelope that holds them. Changing one of them afterwards would leave the signature made
  // for another envelope.
  core::MissionEnvelope m = testing::research_mission(id);
  m.origin_device = testing::kPhoneId;
  m.target_pairing_id = testing::kPairId;
  m.return_channel = core::ReturnChannel{"email", kMailOwner};
  return core::serialize_mission_envelope(testing::signed_by_node(m, testing::kPairKeyHex));
}

// ---------------------------------------------------------------- the cycles' common fixture

class MailCycle : public ::testing::Test {
 protected:
  MailCycle() {
    // The ledger, the journal and the receipt key are all placed under this folder.
    fs::create_directories(ctx.config_dir());
    ctx.set_env(kReceiptKeyStoreVariable, "file");
    // Passes the context's HTTP requests on to a real curl sender, so the Gmail cycle talks over
    // loopback to the fake's port.
    ctx.http().forward_to(std::make_shared<platform::CurlHttpSender>(ctx.context().text_environment()));
    // The order of the steps matters to the tests: the id is recorded first, so handled also lists
    // refused and deferred missions. on_handle then runs while the mail is still unanswered, and
    // refuse is looked at before defer_left, so a refused mission does not use up a deferral.
    hooks.handle = [this](const core::MissionEnvelope& m) -> CourierHandling {
      handled.push_back(m.mission_id);
      if (on_handle) on_handle(m);
      if (refuse.count(m.mission_id) != 0) return {MailKind::Refused, std::nullopt, "signature does not verify"};
      if (defer_left > 0) {
        // Each deferral uses up one count. With defer_left at 1 the first mission to get here is
        // put off, and the same mission runs when the next cycle brings it again.
        --defer_left;
        return {MailKind::Deferred, std::nullopt, "execution journal locked"};
      }
      return {MailKind::Result,
              core::build_result_envelope(*ctx.context().clock, m.mission_id, "stub",
                                          json::Value(json::Object{{"topic", json::Value(m.spec.topic)}}),
                                          std::nullopt),
              ""};
    };
    hooks.beat_once = [this] { ++beats; };
    hooks.record_drop = [this](std::string_view id, std::string_view reason) {
      drops.push_back(std::string(id) + ": " + std::string(reason));
    };
    hooks.record_deferral = [this](std::string_view id, std::string_view reason) {
      deferrals.push_back(std::string(id) + ": " + std::string(reason));
    };
    // Waits between retries return at once, so a test with repeated failures costs no time.
    hooks.sleep = [](std::chrono::milliseconds) {};
  }

  fs::path ledger() const { return replied_ledger_path(ctx.config_dir()); }

  // The couriers' journaled handler over a stand-in run of pair-1, counted in `runs`; lock
  // waits run out at once.
  void use_journaled_handler() {
    // Replaces the default handler, so handled, refuse, defer_left and on_handle have no effect
    // from here on; tests count runs instead. The fast clock is what ends the wait for a locked
    // journal.
    ctx.use_clock(std::make_shared<RushingClock>());
    hooks.handle = [this](const core::MissionEnvelope& mission) {
      DurableOutcome outcome =
          run_journaled_courier_mission(ctx.context(), stand_in_run, mission, store, ctx.config_dir());
      CourierHandling h;
      // An outcome that delivers is answered, which includes a result the journal kept from an
      // earlier cycle. Otherwise a temporary failure leaves the mail for a later cycle, and a
      // lasting one refuses the mission, which consumes the mail without a reply.
      if (outcome.delivers()) {
        h.kind = MailKind::Result;
        h.result = std::move(outcome.result);
      } else {
        h.kind = outcome.temporary ? MailKind::Deferred : MailKind::Refused;
        h.reason = outcome.failure;
      }
      return h;
    };
  }

  // Another process holds the journal's lock (flock(1), as an owner's script would).
  std::optional<process::StartedChild> hold_journal_lock(const fs::path& scratch) {
    // The lock path is derived from the journal's path by the same function the journal code
    // offers, so the outside holder and the courier meet on one file.
    const fs::path lock = core::journal_lock_path(ctx.config_dir() / core::kJournalFileName);
    const fs::path held = scratch / "held";
    process::Command c;
    c.program = "/usr/bin/flock";
    // flock starts the command after it has taken the lock, so the file "held" appears only once
    // the lock is really held. The long sleep then keeps it until the test ends the process group.
    c.args = {lock.string(), "-c", "touch " + held.string() + " && sleep 600"};
    c.timeout.reset();
    auto holder = test::process_runner().start(c);
    EXPECT_TRUE(holder.ok());
    if (!holder) return std::nullopt;
    // Waits up to 200 times 50 ms, ten seconds in total, for the lock to be taken. Starting a
    // cycle earlier could let the courier win the lock and run the mission.
    for (int i = 0; i < 200 && !fs::exists(held); ++i) ::usleep(50'000);
    EXPECT_TRUE(fs::exists(held));
    return std::move(*holder);
  }

  static std::vector<std::string> statuses(const std::vector<ProcessedMission>& out) {
    std::vector<std::string> s;
    for (const auto& m : out) s.push_back(m.status);
    return s;
  }

  test::TestContext ctx;
  MailCycleHooks hooks;
  std::vector<std::string> handled;
  std::set<std::string> refuse;
  int defer_left = 0;
  int beats = 0;
  std::vector<std::string> drops;
  std::vector<std::string> deferrals;
  std::function<void(const core::MissionEnvelope&)> on_handle;
  // Holds the key of the one pair that signed_text signs for, so a mission signed with that key
  // and addressed to it can pass the gate.
  const DeviceLinkKeyStore store = testing::linked_store({testing::pair_material()});
  int runs = 0;
  const SignedMissionRun stand_in_run = [this](const core::MissionEnvelope& mission,
                                               const core::PairKeyMaterial& pair,
                                               const std::optional<fs::path>&, const DeviceLinkKeyStore&,
                                               const fs::path&, DurableRunContext*, const std::atomic<bool>&)
      -> Result<core::ResultEnvelope, core::MissionAuthorizationError> {
    // The gate comes before the count, so runs tells how many missions were carried out and not
    // how many were offered.
    if (auto gate = check_signed_mission_gate(pair, mission); !gate) return Err(gate.error());
    ++runs;
    return core::build_result_envelope(*ctx.context().clock, mission.mission_id, "stub", json::Value(json::Object{}),
                                       std::nullopt);
  };
};

// ---------------------------------------------------------------- Gmail

class GmailCourierTest : public MailCycle {
 protected:
  void start(const std::vector<std::pair<std::string, std::string>>& messages) {
    // Builds the mailbox the fake starts from. Each message begins in the inbox and unread, in the
    // order given, and the tests expect missions to be handled in that order.
    json::Array list;
    for (const auto& [id, rfc822] : messages) {
      list.push_back(json::Value(json::Object{{"id", json::Value(id)},
                                              {"labelIds", json::Value(json::Array{json::Value("INBOX"),
                                                                                   json::Value("UNREAD")})},
                                              {"rfc822", json::Value(rfc822)}}));
    }
    test::write_file(dir.path() / "mailbox.json",
                     json::write(json::Value(json::Object{
                         {"access_tokens", json::Value(json::Array{json::Value("tok")})},
                         {"messages", json::Value(std::move(list))}})));
    // The mailbox has to be written before the peer starts, and the base address below has to wait
    // for it, because the port is known only then.
    peer = std::make_unique<test::ScriptPeer>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(KIBO_SOURCE_DIR) + "/tests/peers/gmail_fake.py", dir.path().string()});
    ASSERT_NE(peer->port(), 0);
    config.query = "label:Vorn is:unread";
    // The same token the mailbox lists under access_tokens; the fake is given no other.
    config.auth = GmailAuth::fixed("tok");
    config.base = "http://127.0.0.1:" + std::to_string(peer->port()) + "/gmail/v1/users/me";
    config.replied_ledger = ledger();
    config.receipt_key_file = receipt_key_file_in(ctx.config_dir());
  }

  Result<std::vector<ProcessedMission>> cycle() { return run_gmail_courier(ctx.context(), config, hooks); }

  // Scripted answers are used up one per request and take the place of the mailbox. Once they run
  // out, the fake answers from the mailbox again, so a test may script the first requests of a
  // cycle and leave the rest to normal service.
  void script(const std::string& answers) { test::write_file(dir.path() / "script.json", answers); }

  // Reads the mailbox as the fake last saved it, so it shows what the courier's requests changed.
  // An id that is not in the mailbox gives false, the same as a message that was read.
  bool unread(const std::string& id) const {
    auto state = json::parse(test::read_file(dir.path() / "mailbox.json"));
    for (const auto& m : state->find("messages")->as_array()) {
      if (m.find("id")->as_string() != id) continue;
      for (const auto& l : m.find("labelIds")->as_array())
        if (l.as_string() == "UNREAD") return true;
    }
    return false;
  }

  // The requests the fake received, as "METHOD target".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    const auto log = dir.path() / "requests.jsonl";
    // No log means that the fake has received no request yet, so the list is empty.
    if (!fs::exists(log)) return out;
    std::istringstream in(test::read_file(log));
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      out.push_back(v->find("method")->as_string() + " " + v->find("target")->as_string());
    }
    return out;
  }
  int count(const std::string& request) const {
    int n = 0;
    for (const auto& r : requests()) n += r == request;
    return n;
  }
  // The raw bytes of the n-th send request.
  std::string sent_raw(int n) const {
    // Looks at requests and counts from zero, so a send that the fake refused counts here too,
    // whereas sends() counts the accepted ones. The two numberings agree only while no send has
    // failed.
    std::istringstream in(test::read_file(dir.path() / "requests.jsonl"));
    int seen = 0;
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (v->find("target")->as_string() != "/gmail/v1/users/me/messages/send") continue;
      if (seen++ != n) continue;
      auto body = json::parse(v->find("body")->as_string());
      auto bytes = base64::decode_url(body->find("raw")->as_string());
      // The "raw" field is decoded from URL base64, so tests compare the mail as it was composed
      // and not its encoded form.
      return std::string(bytes->begin(), bytes->end());
    }
    return "<none>";
  }
  int sends() const {
    // Accepted mails are numbered from 0 without gaps, so the first missing file gives their
    // count.
    int n = 0;
    while (fs::exists(dir.path() / ("sent-" + std::to_string(n) + ".json"))) ++n;
    return n;
  }
  std::string sent_to(int n) const {
    auto v = json::parse(test::read_file(dir.path() / ("sent-" + std::to_string(n) + ".json")));
    for (const auto& h : v->find("headers")->as_array())
      if (h.as_array()[0].as_string() == "To") return h.as_array()[1].as_string();
    return "<none>";
  }

  test::TempDir dir;
  std::unique_ptr<test::ScriptPeer> peer;
  GmailCourierConfig config;
};

// A users.messages.get answer (format=full) of a one-part message.
std::string gmail_message_answer(const std::string& id, const std::string& from, const std::string& body) {
  // The header name is written "FROM", so the courier finds the sender only if it ignores case.
  // The body is in URL base64, as in Gmail's own answers. The size estimate is the body's length
  // plus 100.
  return json::write(json::Value(json::Object{
      {"id", json::Value(id)},
      {"sizeEstimate", json::Value(uint64_t{body.size() + 100})},
      {"payload",
       json::Value(json::Object{
           {"mimeType", json::Value("text/plain")},
           {"headers", json::Value(json::Array{json::Value(
                           json::Object{{"name", json::Value("FROM")}, {"value", json::Value(from)}})})},
           {"body", json::Value(json::Object{{"data", json::Value(base64::encode_url(body))}})}})}}));
}

// The fake's script: one answer per request, in order.
std::string scripted_answers(const std::vector<std::pair<int, std::string>>& answers) {
  // The bodies go in as JSON strings, so an answer may itself be JSON, plain text such as "down",
  // or very long, without quoting by hand.
  json::Array out;
  for (const auto& [status, body] : answers) {
    out.push_back(json::Value(
        json::Object{{"status", json::Value(int64_t{status})}, {"body", json::Value(body)}}));
  }
  return json::write(json::Value(std::move(out)));
}

std::string plain_mail(const std::string& from, const std::string& body) {
  // The From line is free text that anyone can set. The tests put other addresses here than in the
  // mission to see that the reply does not follow it.
  return "From: " + from + "\r\nTo: runner@example.com\r\nSubject: vorn\r\n\r\n" + body + "\r\n";
}

TEST_F(GmailCourierTest, AForgedFromMissionIsAnsweredAtItsSignedAddressAndMarkedAfterTheReply) {
  start({{"m1", plain_mail("Mallory <mallory@evil.example>", mail_mission_text("m-1"))},
         {"n1", plain_mail("bob@example.com", "hello, not a mission")}});
  // Runs inside the handler, so it looks at the mailbox between the fetch and the reply. A courier
  // that marked the mail early would lose the mission if it stopped during the run.
  on_handle = [this](const core::MissionEnvelope&) { EXPECT_TRUE(unread("m1")) << "marked before the run"; };
  test::StderrCapture logs;
  auto out = cycle();
  // The captured text is taken right after the cycle, before the checks, so it holds the courier's
  // lines and not the test's own failure output.
  const std::string logged = logs.text();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(handled, std::vector<std::string>{"m-1"});
  EXPECT_EQ(beats, 1);
  ASSERT_EQ(out->size(), 1u);
  // The path joins the message id and the sender with a newline. The sender is the forged one: it
  // is reported, but the reply goes elsewhere.
  EXPECT_EQ((*out)[0].path, "m1\nMallory <mallory@evil.example>");
  EXPECT_EQ((*out)[0].status, "ok");
  EXPECT_TRUE((*out)[0].status_ok);
  ASSERT_EQ(sends(), 1);
  EXPECT_EQ(sent_to(0), kMailOwner);
  EXPECT_FALSE(unread("m1"));
  EXPECT_FALSE(unread("n1"));
  // The ledger gets the answered message alone. The discarded n1 is marked read but had no reply
  // that could be repeated.
  EXPECT_EQ(ledger_text(ledger()), "m1");
  EXPECT_NE(logged.find("mail courier: discarding non-mission message n1: "), std::string::npos) << logged;
  // The exact raw message: the result, the receipt line and the signed twin.
  const std::string raw = sent_raw(0);
  const std::string head =
      "To: owner@example.com\r\nSubject: Vorn mission result: m-1\r\nContent-Type: text/plain; "
      "charset=UTF-8\r\n\r\n{\n  \"schema\":";
  EXPECT_EQ(raw.rfind(head, 0), 0u) << raw;
  // The pattern spans the end of the result, the receipt line and the start of the twin, so it
  // fails if one of the three is missing or if the blank line between them changes.
  const auto receipt = raw.find("}\n\n--- FL-1 SIGNED RECEIPT (Ed25519 over RFC 8785 JCS) ---\n{");
  ASSERT_NE(receipt, std::string::npos) << raw;
  EXPECT_EQ(raw.back(), '\n');
  // receipt points at the result's closing brace. Adding 3 steps over the brace and two newlines
  // to the receipt line, and the next newline ends that line, so the twin starts one character
  // later.
  auto twin = json::parse(raw.substr(raw.find('\n', receipt + 3) + 1));
  EXPECT_TRUE(twin.ok()) << raw;

  // Nothing runs twice; the listing now finds nothing unread.
  auto again = cycle();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(handled.size(), 1u);
}

TEST_F(GmailCourierTest, AnAnsweredIdIsMarkedWithoutAFetchAndWithoutASecondReply) {
  start({{"m1", plain_mail("a@example.com", mail_mission_text("m-1"))}});
  // The state after a reply went out but the mark did not: the id is in the ledger while the mail
  // is still unread. "zz" is there so that the id is found on a later line as well.
  test::write_file(ledger(), "zz\nm1");
  auto out = cycle();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(handled.empty());
  // The id from the listing is enough to recognise an answered mail, so its content is not asked
  // for; the one request for it is the mark.
  EXPECT_EQ(count("GET /gmail/v1/users/me/messages/m1?format=full"), 0);
  EXPECT_EQ(count("POST /gmail/v1/users/me/messages/m1/modify"), 1);
  EXPECT_FALSE(unread("m1"));
  EXPECT_EQ(sends(), 0);
}

TEST_F(GmailCourierTest, RefusedDeferredAndUnaddressedMissions) {
  start({{"r1", plain_mail("a@example.com", mail_mission_text("m-refused"))},
         {"d1", plain_mail("a@example.com", mail_mission_text("m-deferred"))},
         {"u1", plain_mail("a@example.com", mail_mission_text("m-unaddressed", ""))}});
  // r1 is refused before the deferral count is looked at, so the single deferral falls to d1. u1
  // does not reach the handler, because it has no address to answer.
  refuse.insert("m-refused");
  defer_left = 1;
  auto out = cycle();
  ASSERT_TRUE(out.ok()) << out.error();
  // The three endings differ in what happens to the mail: a refusal and a missing address consume
  // it, a deferral does not. Each is still reported as one processed mission, in listing order.
  EXPECT_EQ(statuses(*out),
            (std::vector<std::string>{
                "unauthorized: signature does not verify (dropped, no reply)",
                "deferred: execution journal locked (retried next cycle)",
                "refused: refusing to reply: invalid To address  for mission m-unaddressed "
                "(not run, no reply)"}));
  EXPECT_EQ(sends(), 0);
  // Mended: a mission without a usable return address ran in full before its reply was refused.
  EXPECT_EQ(handled, (std::vector<std::string>{"m-refused", "m-deferred"})) << "m-unaddressed not run";
  EXPECT_FALSE(unread("r1"));
  EXPECT_TRUE(unread("d1")) << "a temporary failure leaves the mail unread";
  EXPECT_FALSE(unread("u1"));
  EXPECT_EQ(
      drops,
      (std::vector<std::string>{
          "m-refused: signature does not verify",
          "m-unaddressed: refusing to reply: invalid To address  for mission m-unaddressed"}));
  // A deferral is no drop: counted on its own.
  EXPECT_EQ(deferrals, std::vector<std::string>{
                           "m-deferred: mail-courier/deferred: execution journal locked"});
  // The ledger stands for replies sent, and there were none, even though two of the mails were
  // marked read.
  EXPECT_EQ(ledger_text(ledger()), "<none>");

  // Once the journal is free the deferred one runs and is answered.
  auto next = cycle();
  ASSERT_TRUE(next.ok()) << next.error();
  // Only d1 was left unread, so it is the one entry of this cycle; the other two are not reported
  // or counted again.
  EXPECT_EQ(statuses(*next), std::vector<std::string>{"ok"});
  EXPECT_FALSE(unread("d1"));
  EXPECT_EQ(sends(), 1);
  EXPECT_EQ(ledger_text(ledger()), "d1");
}

TEST_F(GmailCourierTest, BadInputIsDiscardedAndMarkedWhileTheNextMissionRuns) {
  // Its HTML part comes first and holds no mission, so the courier has to choose the part by its
  // type and not by its position.
  const std::string alternative_html_first =
      "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b\r\nContent-Type: text/plain\r\n\r\n" +
      mail_mission_text("m-html") + "\r\n--b--\r\n";
  // Once decoded, the body holds the Latin-1 byte E9 and has the word in front of the mission, so
  // it is not a mission as a whole.
  const std::string latin1 =
      "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      base64::encode(std::string("caf\xe9 ") + mail_mission_text("m-latin")) + "\r\n";
  // "sig" has a mail signature after the mission and "big" is larger than the size limit. A body
  // must be a mission from start to end; one that merely contains a mission is discarded.
  start({{"sig", plain_mail("a@example.com", mail_mission_text("m-sig") + "\r\n-- \r\nBob")},
         {"html", alternative_html_first},
         {"latin", latin1},
         {"big", plain_mail("a@example.com", std::string(kMaxMailBytes + 10, 'x'))},
         {"ok1", plain_mail("a@example.com", mail_mission_text("m-ok"))}});
  test::StderrCapture logs;
  auto out = cycle();
  const std::string logged = logs.text();
  ASSERT_TRUE(out.ok()) << out.error();
  // Mended: the HTML part that comes first in an alternative mail was read as the mission and
  // the mail discarded; its plain part is the mission.
  EXPECT_EQ(handled, (std::vector<std::string>{"m-html", "m-ok"}));
  // Discarded mails are marked too. Left unread, they would be listed, fetched and discarded again
  // in every later cycle.
  for (const char* id : {"sig", "html", "latin", "big", "ok1"}) EXPECT_FALSE(unread(id)) << id;
  for (const char* id : {"sig", "latin", "big"}) {
    EXPECT_NE(logged.find(std::string("mail courier: discarding non-mission message ") + id + ": "),
              std::string::npos)
        << id << logged;
  }
  EXPECT_EQ(logged.find("mail courier: discarding non-mission message html"), std::string::npos) << logged;
  // Two missions ran, so two replies went out; the three discarded mails get no answer.
  EXPECT_EQ(sends(), 2);
}

// A listed message that cannot be fetched cycle after cycle is told at WARN once, at DEBUG on
// the later cycles and at INFO once when it is fetched; the mission then runs.
TEST_F(GmailCourierTest, AnUnfetchableMessageIsToldOnceUntilItIsFetched) {
  start({{"m1", plain_mail("a@example.com", mail_mission_text("m-1"))}});
  // The later failures are logged at DEBUG, so the level has to be opened up before they can be
  // counted.
  test::log_everything_as_json();
  test::StderrCapture logs;
  // Four failing cycles must give one WARN and three DEBUG lines. The script is written anew each
  // time, because a cycle uses up both of its answers.
  for (int failing = 0; failing < 4; ++failing) {
    // The listing as usual, then the message's fetch refused.
    script(R"([{"status": 200, "body": "{\"messages\": [{\"id\": \"m1\"}]}"},
               {"status": 404, "body": "{\"error\": {\"code\": 404}}"}])");
    auto out = cycle();
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out->empty());
  }
  EXPECT_TRUE(handled.empty());
  // Nothing is scripted now, so the fake serves m1 from its mailbox. The message stayed unread
  // through the failures, so it is listed, fetched and run.
  auto fetched = cycle();
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(handled, std::vector<std::string>{"m-1"});
  std::map<std::string, int> told;
  for (const auto& line : test::log_lines(logs.text())) {
    if (line.message.starts_with("mail courier: skipping message m1: ") ||
        line.message.starts_with("mail courier: message m1 ")) {
      // Cuts the line before the HTTP error, so repeated failures fall under one key together with
      // their level. The INFO line has no ": gmail"; find then gives npos and substr keeps the
      // whole text.
      ++told[line.level + " " + line.message.substr(0, line.message.find(": gmail"))];
    }
  }
  EXPECT_EQ(told, (std::map<std::string, int>{
                      {"WARN mail courier: skipping message m1", 1},
                      {"DEBUG mail courier: skipping message m1", 3},
                      {"INFO mail courier: message m1 fetched after earlier failures", 1},
                  }))
      << logs.text();
}

TEST_F(GmailCourierTest, AnUnfetchableMessageIsPassedOverAndLeftUnread) {
  // The scripted listing names four ids and is followed by a single fetch answer, the 404 for
  // "gone". The id ".." would change the request path and 7 is not a string, so neither is
  // fetched. ok1 is then served from the mailbox.
  start({{"ok1", plain_mail("a@example.com", mail_mission_text("m-ok"))}});
  script(R"([{"status": 200, "body": "{\"messages\": [{\"id\": \"gone\"}, {\"id\": \"..\"}, {\"id\": 7}, {\"id\": \"ok1\"}]}"},
             {"status": 404, "body": "{\"error\": {\"code\": 404}}"}])");
  test::StderrCapture logs;
  auto out = cycle();
  const std::string logged = logs.text();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(handled, std::vector<std::string>{"m-ok"});
  EXPECT_NE(logged.find("mail courier: skipping message gone: gmail GET failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("mail courier: skipping message ..: not a usable message id"), std::string::npos);
  // A message that could not be fetched is not marked, so a later cycle can try it again.
  EXPECT_EQ(count("POST /gmail/v1/users/me/messages/gone/modify"), 0);
  EXPECT_FALSE(unread("ok1"));
}

// Mended: a failed send consumed the mail and its result was lost; the mail stays unread for a
// later cycle, which sends the result the journal kept without running the mission again.
TEST_F(GmailCourierTest, AFailedSendKeepsTheMailForALaterCycleAndAFailedListingChangesNothing) {
  start({{"m1", plain_mail("a@example.com", signed_text("m-1"))}});
  use_journaled_handler();
  // The listing fails: the cycle's error, nothing fetched.
  script(R"([{"status": 400, "body": "bad"}])");
  auto failed = cycle();
  ASSERT_FALSE(failed.ok());
  // A failed listing is an error of the whole cycle, unlike a failed fetch, which passes over one
  // message. Nothing was run or marked, so the next cycle starts from the same mailbox.
  EXPECT_NE(failed.error().find("gmail GET failed"), std::string::npos) << failed.error();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(unread("m1"));

  // The send fails after the run: the mail stays unread, no ledger line.
  script(scripted_answers({{200, "{\"messages\":[{\"id\":\"m1\"}]}"},
                           {200, gmail_message_answer("m1", "x@example.com", signed_text("m-1"))},
                           {400, "refused"}}));
  test::StderrCapture logs;
  auto out = cycle();
  const std::string logged = logs.text();
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].path, "m1\nx@example.com");
  EXPECT_EQ((*out)[0].status.rfind("reply not sent: gmail POST failed", 0), 0u) << (*out)[0].status;
  EXPECT_NE(logged.find("mail courier: reply for mission m-1 not sent (gmail POST failed"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("the result is kept and sent on a later cycle"), std::string::npos) << logged;
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(unread("m1"));
  // The ledger line is written for a reply that went out. Written here, it would make the next
  // cycle mark the mail and drop the kept result.
  EXPECT_EQ(ledger_text(ledger()), "<none>");
  EXPECT_EQ(sends(), 0);

  // The next cycle sends the kept result.
  auto next = cycle();
  ASSERT_TRUE(next.ok()) << next.error();
  // The mail is fetched and handed to the handler again. The journal finds the mission completed
  // and returns its stored result, so runs stays at 1 while the reply goes out for the first time.
  EXPECT_EQ(statuses(*next), std::vector<std::string>{"ok"});
  EXPECT_EQ(runs, 1) << "not run again";
  EXPECT_EQ(sends(), 1);
  EXPECT_FALSE(unread("m1"));
  EXPECT_EQ(ledger_text(ledger()), "m1");
}

TEST_F(GmailCourierTest, AFailedConsumeEndsTheCycleAndAnOversizedAnswerIsDiscarded) {
  start({});
  refuse.insert("m-refused");
  // Order of the answers: the listing, the fetch of r1, then three failures in a row for the mark
  // that follows the refusal, so that repeated tries meet the same answer.
  script(scripted_answers({{200, "{\"messages\":[{\"id\":\"r1\"}]}"},
                           {200, gmail_message_answer("r1", "x@example.com", mail_mission_text("m-refused"))},
                           {500, "down"}, {500, "down"}, {500, "down"}}));
  auto failed = cycle();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("gmail POST failed"), std::string::npos) << failed.error();
  // The drop had been recorded by the time the mark failed, so the refusal is counted even though
  // the cycle ended with an error.
  EXPECT_EQ(drops.size(), 1u);

  // An answer longer than its bound is never read whole: discarded like a non-mission.
  script(scripted_answers({{200, "{\"messages\":[{\"id\":\"huge\"}]}"},
                           {200, "{\"id\": \"huge\", \"pad\": \"" + std::string(2 * kMaxMailBytes, 'x') + "\"}"}}));
  test::StderrCapture logs;
  auto out = cycle();
  const std::string logged = logs.text();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->empty());
  EXPECT_NE(logged.find("mail courier: discarding non-mission message huge: answer exceeds the "), std::string::npos)
      << logged;
  // The oversized message is marked read once, so it does not come back in each cycle to be cut
  // off again.
  EXPECT_EQ(count("POST /gmail/v1/users/me/messages/huge/modify"), 1);
}

TEST_F(GmailCourierTest, WithoutSigningTheReplyIsTheResultAlone) {
  start({{"m1", plain_mail("a@example.com", mail_mission_text("m-1"))}});
  test::write_file(dir.path() / "a-file", "x");
  // The key's parent is a regular file, so the key can be neither read nor created there, and
  // signing is not possible.
  config.receipt_key_file = dir.path() / "a-file" / "receipt.key";
  auto out = cycle();
  ASSERT_TRUE(out.ok()) << out.error();
  const std::string raw = sent_raw(0);
  EXPECT_EQ(raw.find("SIGNED RECEIPT"), std::string::npos) << raw;
  // The headers end at the first blank line; adding 4 steps over its "\r\n\r\n", so body begins
  // with the result itself.
  const std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
  auto result = core::parse_result_envelope(body);
  ASSERT_TRUE(result.ok()) << body;
  EXPECT_EQ(result->mission_id, "m-1");
  // The newline at the end belongs to the receipt part, so its absence also shows that nothing was
  // appended after the result.
  EXPECT_NE(body.back(), '\n');
}

TEST_F(GmailCourierTest, ALedgerThatCannotBeWrittenIsWarnedAndTheReplyStands) {
  start({{"m1", plain_mail("a@example.com", mail_mission_text("m-1"))}});
  config.replied_ledger = dir.path() / "ledger-is-a-folder";
  // A folder stands where the ledger file belongs, so it cannot be written as a file. The reply
  // has gone out by then and cannot be taken back.
  fs::create_directories(config.replied_ledger);
  test::StderrCapture logs;
  auto out = cycle();
  const std::string logged = logs.text();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(statuses(*out), std::vector<std::string>{"ok"});
  EXPECT_NE(logged.find("replied-ledger write failed ("), std::string::npos) << logged;
  EXPECT_NE(logged.find("); duplicate-reply guard degraded"), std::string::npos) << logged;
  // The mail is still marked read. With the ledger lost, this mark is what keeps the next cycle
  // from answering a second time.
  EXPECT_FALSE(unread("m1"));
  EXPECT_EQ(sends(), 1);
}

// A damaged journal is this Mac's failure, not the mission's: it is set aside and begun afresh,
// and the mission is answered at once instead of being marked read without a reply.
TEST_F(GmailCourierTest, ADamagedJournalIsRepairedAndTheMissionIsAnswered) {
  start({{"a1", plain_mail("a@example.com", signed_text("m-first"))},
         {"b1", plain_mail("a@example.com", signed_text("m-second"))}});
  use_journaled_handler();
  const fs::path journal = ctx.config_dir() / core::kJournalFileName;
  // Puts a folder with something in it where the journal file belongs, so it can be neither read
  // as a journal nor replaced by simply writing a file over it.
  fs::create_directories(journal / "in-the-way");
  auto out = cycle();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(statuses(*out), (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(drops.empty());
  EXPECT_TRUE(deferrals.empty());
  EXPECT_EQ(sends(), 2);
  // A regular file at the path shows that the journal was begun again, and not that the courier
  // went on without one.
  EXPECT_TRUE(fs::is_regular_file(journal));
  EXPECT_FALSE(unread("a1"));
  EXPECT_FALSE(unread("b1"));
}

TEST_F(GmailCourierTest, WithTheJournalLockedTheMailStaysUnreadAndRunsOnceTheLockIsFree) {
  start({{"l1", plain_mail("a@example.com", signed_text("m-locked"))}});
  use_journaled_handler();
  // Needs the config folder, which the fixture's constructor has created, because flock creates
  // the lock file in it.
  auto holder = hold_journal_lock(dir.path());
  ASSERT_TRUE(holder);

  auto locked = cycle();
  // The cycle itself succeeds: a locked journal puts off one mission and is not an error of the
  // courier. It counts as a deferral, not as a drop.
  ASSERT_TRUE(locked.ok()) << locked.error();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(unread("l1"));
  EXPECT_TRUE(drops.empty());
  ASSERT_EQ(deferrals.size(), 1u);
  EXPECT_EQ(deferrals[0].rfind("m-locked: mail-courier/deferred: ", 0), 0u) << deferrals[0];
  EXPECT_EQ(sends(), 0);

  // The whole group has to go. The sleep started by flock inherits the open lock file, so ending
  // flock alone would leave the lock held.
  holder->kill_group();
  holder->reap();
  auto freed = cycle();
  ASSERT_TRUE(freed.ok()) << freed.error();
  EXPECT_EQ(statuses(*freed), std::vector<std::string>{"ok"});
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(unread("l1"));
  EXPECT_EQ(sends(), 1);

  // Unread again and out of the ledger: the journal still keeps the mission from a second run.
  fs::remove(ledger());
  // Sends directly to the fake, outside the courier, to put the UNREAD label back. With the ledger
  // removed as well, both marks of an answered mail are gone and the journal is the last guard.
  platform::CurlHttpSender sender(ctx.context().text_environment());
  platform::HttpRequest unread_again;
  unread_again.method = platform::HttpMethod::Post;
  unread_again.url = config.base + "/messages/l1/modify";
  unread_again.headers.set("Authorization", "Bearer tok");
  unread_again.headers.set("Content-Type", "application/json");
  unread_again.body = "{\"addLabelIds\": [\"UNREAD\"]}";
  ASSERT_TRUE(sender.send(unread_again).ok());
  ASSERT_TRUE(unread("l1"));
  auto repeated = cycle();
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  // Its spooled result is delivered again; the mission is not run again.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(statuses(*repeated), std::vector<std::string>{"ok"});
  // The second send is the price of losing both marks: the owner may get the same result twice,
  // but the mission is carried out once.
  EXPECT_EQ(sends(), 2);
}

// ---------------------------------------------------------------- IMAP and SMTP

class ImapCourierTest : public MailCycle {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::make_test_certificates(dir.path(), "127.0.0.1", "IP:127.0.0.1"), "");
    server = std::make_unique<test::DovecotServer>(dir.path() / "dovecot", "ann", "secret",
                                                    dir.path() / "host.crt", dir.path() / "host.key");
    ASSERT_EQ(server->error(), "");
    // The relay writes its records into this folder, so the folder must exist before the relay
    // accepts mail.
    fs::create_directories(records);
    relay = std::make_unique<test::ScriptPeer>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(KIBO_SOURCE_DIR) + "/tests/runner/smtp_relay.py", records.string(),
                                 (dir.path() / "host.crt").string(), (dir.path() / "host.key").string(),
                                 "PLAIN LOGIN", "ann", "secret"});
    ASSERT_NE(relay->port(), 0);
    config.imap.host = "127.0.0.1";
    config.imap.port = server->port();
    config.imap.user = "ann";
    config.imap.password = "secret";
    config.imap.mailbox = "INBOX";
    // The courier is given the test authority's root here and for SMTP below, so both TLS
    // connections can be checked against a certificate no public authority signed.
    config.imap.ca_file = (dir.path() / "root.crt").string();
    config.smtp.host = "127.0.0.1";
    config.smtp.port = static_cast<std::uint16_t>(relay->port());
    config.smtp.user = "ann";
    config.smtp.password = "secret";
    config.smtp.from = "Vorn Runner <runner@example.com>";
    config.smtp.ca_file = config.imap.ca_file;
    config.replied_ledger = ledger();
    config.receipt_key_file = receipt_key_file_in(ctx.config_dir());
  }

  Result<std::vector<ProcessedMission>> cycle() { return run_imap_courier(ctx.context(), config, hooks); }

  void deliver(const std::string& bytes, const std::string& mailbox = "INBOX") {
    ASSERT_EQ(server->deliver(bytes, mailbox), "");
  }
  bool seen(std::uint32_t uid, const std::string& mailbox = "INBOX") const {
    // Asks the server for the flags of one UID. UIDs count up from 1 in the order of delivery in a
    // new mailbox, which is how the tests know their numbers.
    return server->flags(uid, mailbox).find("\\Seen") != std::string::npos;
  }
  std::uint32_t uid_validity(const std::string& mailbox) const {
    auto out = server->doveadm({"-f", "flow", "mailbox", "status", "-u", "ann", "uidvalidity", mailbox});
    EXPECT_TRUE(out.ok()) << out.error();
    const auto at = out.ok() ? out->find("uidvalidity=") : std::string::npos;
    // The value begins 12 characters after the match, the length of "uidvalidity=", and stoul
    // stops at the first character that is not a digit. 0 means that the status could not be read;
    // IMAP does not use it as a valid value.
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(out->substr(at + 12)));
  }
  // The replies aiosmtpd accepted, as their JSON records.
  std::vector<json::Value> replies() const {
    std::vector<json::Value> out;
    // The relay numbers accepted mails from 0, so the loop ends at the first missing number.
    for (int n = 0; fs::exists(records / ("message-" + std::to_string(n) + ".json")); ++n) {
      out.push_back(*json::parse(test::read_file(records / ("message-" + std::to_string(n) + ".json"))));
    }
    return out;
  }

  test::TempDir dir;
  fs::path records = dir.path() / "records";
  std::unique_ptr<test::DovecotServer> server;
  std::unique_ptr<test::ScriptPeer> relay;
  ImapCourierConfig config;
};

TEST_F(ImapCourierTest, AForgedFromMissionRunsOnceUnseenAndIsAnsweredAtItsSignedAddress) {
  deliver(plain_mail("Mallory <mallory@evil.example>", mail_mission_text("m-1")));
  deliver(plain_mail("bob@example.com", "just saying hello"));
  // Runs while the mission is being handled. It checks that the mail is still unseen, so a stop
  // during the run loses nothing, and that as many LOGOUT commands as sessions have been recorded,
  // so a long run does not hold an idle IMAP connection.
  on_handle = [this](const core::MissionEnvelope&) {
    EXPECT_FALSE(seen(1)) << "seen before the run";
    // No connection of the courier is open while a mission runs: every session said goodbye.
    const std::string commands = server->session_commands();
    std::size_t goodbyes = 0;
    for (auto at = commands.find(" LOGOUT"); at != std::string::npos; at = commands.find(" LOGOUT", at + 1)) ++goodbyes;
    EXPECT_EQ(goodbyes, server->sessions()) << commands;
  };
  test::StderrCapture logs;
  auto out = cycle();
  const std::string logged = logs.text();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(handled, std::vector<std::string>{"m-1"});
  EXPECT_EQ(beats, 1);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].path, "1\nMallory <mallory@evil.example>");
  EXPECT_TRUE((*out)[0].status_ok);
  EXPECT_TRUE(seen(1));
  EXPECT_TRUE(seen(2));
  const auto sent = replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::write(*sent[0].find("to")), "[\"owner@example.com\"]");
  EXPECT_EQ(sent[0].find("from")->as_string(), "runner@example.com");
  const std::string body = sent[0].find("body")->as_string();
  EXPECT_NE(body.find("--- FL-1 SIGNED RECEIPT (Ed25519 over RFC 8785 JCS) ---"), std::string::npos) << body;
  EXPECT_NE(logged.find("mail courier: discarding non-mission message 2: "), std::string::npos) << logged;
  // An IMAP ledger line is the mailbox's UIDVALIDITY, a colon and the UID, because a UID alone is
  // not unique once a mailbox has been deleted and created again.
  EXPECT_EQ(ledger_text(ledger()), std::to_string(uid_validity("INBOX")) + ":1");
  // Peeking fetches only, every mark after its message was handled.
  const std::string commands = server->session_commands();
  // BODY.PEEK[] fetches without setting the \Seen flag. A plain RFC822 fetch sets it as a side
  // effect, which would mark the mail before its mission has run.
  EXPECT_NE(commands.find("UID FETCH 1 (BODY.PEEK[])"), std::string::npos) << commands;
  EXPECT_EQ(commands.find("RFC822)"), std::string::npos) << commands;

  auto again = cycle();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(replies().size(), 1u);
}

TEST_F(ImapCourierTest, OversizedAndVanishedMessagesArePassedOverWhileTheNextMissionRuns) {
  deliver(plain_mail("a@example.com", mail_mission_text("m-first")));
  deliver(plain_mail("a@example.com", mail_mission_text("m-vanishing")));
  // The body alone is exactly as long as the limit, so the headers push the whole message over it.
  deliver(plain_mail("a@example.com", std::string(kMaxMailBytes, 'x')));
  deliver(plain_mail("a@example.com", mail_mission_text("m-last", "")));
  // Removes message 2 while the first mission runs. The courier has listed its UIDs by then, so it
  // asks for a message that no longer exists and must pass over it without ending the cycle.
  on_handle = [this](const core::MissionEnvelope& m) {
    if (m.mission_id != "m-first") return;
    auto expunged = server->doveadm({"expunge", "-u", "ann", "mailbox", "INBOX", "uid", "2"});
    EXPECT_TRUE(expunged.ok()) << expunged.error();
  };
  test::StderrCapture logs;
  auto out = cycle();
  const std::string logged = logs.text();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(handled, (std::vector<std::string>{"m-first"}));
  EXPECT_NE(logged.find("mail courier: skipping message 2: fetch 2: no such message"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("mail courier: discarding non-mission message 3: message of "), std::string::npos)
      << logged;
  // The oversized message is marked seen, so the next search does not return it.
  EXPECT_TRUE(seen(3));
  // Mended: the mission without a return address ran before its reply was refused; it is
  // refused unrun, logged, counted and marked.
  EXPECT_EQ(statuses(*out).back(),
            "refused: refusing to reply: invalid To address  for mission m-last (not run, no reply)");
  EXPECT_NE(logged.find("mail courier: not running mission m-last of message 4: refusing to reply: "
                        "invalid To address  for mission m-last"),
            std::string::npos)
      << logged;
  EXPECT_EQ(drops, std::vector<std::string>{"m-last: refusing to reply: invalid To address  for mission m-last"});
  EXPECT_TRUE(seen(4));
  EXPECT_EQ(replies().size(), 1u);
  // Message 3 was judged by its size alone; its content was not fetched, so its length costs
  // neither transfer nor memory.
  EXPECT_EQ(server->session_commands().find("UID FETCH 3 (BODY.PEEK[])"), std::string::npos);
}

TEST_F(ImapCourierTest, ADeferredMissionStaysUnseenAndARefusedOneIsMarkedWithoutReply) {
  deliver(plain_mail("a@example.com", mail_mission_text("m-deferred")));
  deliver(plain_mail("a@example.com", mail_mission_text("m-refused")));
  // The deferral falls to the first mission, since UID 1 comes first. The second is refused
  // regardless of the count.
  defer_left = 1;
  refuse.insert("m-refused");
  auto out = cycle();
  ASSERT_TRUE(out.ok()) << out.error();
  // The unseen flag is the only thing that brings the deferred mission back; the refused one is
  // marked seen without a reply and does not return.
  EXPECT_FALSE(seen(1));
  EXPECT_TRUE(seen(2));
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(drops.size(), 1u);
  EXPECT_EQ(deferrals.size(), 1u);
  auto next = cycle();
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(statuses(*next), std::vector<std::string>{"ok"});
  EXPECT_TRUE(seen(1));
  EXPECT_EQ(replies().size(), 1u);
}

TEST_F(ImapCourierTest, ARecreatedMailboxDoesNotHideANewMissionUnderAnAnsweredUid) {
  ASSERT_TRUE(server->doveadm({"mailbox", "create", "-u", "ann", "Vorn"}).ok());
  config.imap.mailbox = "Vorn";
  deliver(plain_mail("a@example.com", mail_mission_text("m-old")), "Vorn");
  auto first = cycle();
  ASSERT_TRUE(first.ok()) << first.error();
  const std::uint32_t old_validity = uid_validity("Vorn");
  EXPECT_EQ(ledger_text(ledger()), std::to_string(old_validity) + ":1");

  ASSERT_TRUE(server->doveadm({"mailbox", "delete", "-u", "ann", "Vorn"}).ok());
  ASSERT_TRUE(server->doveadm({"mailbox", "create", "-u", "ann", "Vorn"}).ok());
  deliver(plain_mail("a@example.com", mail_mission_text("m-new")), "Vorn");
  // The test depends on this: the new mailbox starts again at UID 1, so the UIDVALIDITY is the
  // only difference between the answered m-old and the new m-new.
  ASSERT_NE(uid_validity("Vorn"), old_validity);
  auto second = cycle();
  ASSERT_TRUE(second.ok()) << second.error();
  // With the UID alone as key, m-new would be taken for the answered message 1, marked seen and
  // not run.
  EXPECT_EQ(handled, (std::vector<std::string>{"m-old", "m-new"}));
  EXPECT_TRUE(seen(1, "Vorn"));
  EXPECT_EQ(replies().size(), 2u);

  // A bare UID line written before the ledger carried the UIDVALIDITY still counts.
  deliver(plain_mail("a@example.com", mail_mission_text("m-bare")), "Vorn");
  // The third mail has UID 2, and the line "2" has no UIDVALIDITY in front. It must match whatever
  // the mailbox's value is, so the mail is marked without a run.
  test::write_file(ledger(), "2");
  auto third = cycle();
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(handled.size(), 2u);
  EXPECT_TRUE(seen(2, "Vorn"));
}

TEST_F(ImapCourierTest, UndecodedBodiesAreDiscardedAndARelayWithoutAuthKeepsTheReplyForLater) {
  const std::string mission = mail_mission_text("m-x");
  std::string qp;  // quoted-printable: every "=" written as "=3D"
  for (char ch : mission) qp += ch == '=' ? std::string("=3D") : std::string(1, ch);
  // The IMAP courier takes the body as it arrives and decodes nothing. Quoted-printable, base64
  // and multipart bodies therefore do not parse, even though a mission is inside; the fourth body
  // is not valid UTF-8, and the fifth mail has no body.
  const std::vector<std::string> bad = {
      "From: a@example.com\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + qp + "=\r\n\r\n",
      "From: a@example.com\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64::encode(mission) + "\r\n",
      "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\n" + mission + "\r\n--b--\r\n",
      "From: a@example.com\r\n\r\n{\"schema\": \"caf\xe9\"}\r\n",
      "From: a@example.com\r\nSubject: " + mail_mission_text("m-in-headers").substr(0, 10) + "\r\n",
  };
  for (const auto& m : bad) deliver(m);
  deliver(plain_mail("a@example.com", mail_mission_text("m-good")));
  // A relay that offers no authentication: the reply cannot go out.
  relay = std::make_unique<test::ScriptPeer>(
      "/usr/bin/python3",
      std::vector<std::string>{std::string(KIBO_SOURCE_DIR) + "/tests/runner/smtp_relay.py", records.string(),
                               (dir.path() / "host.crt").string(), (dir.path() / "host.key").string(), "none",
                               "ann", "secret"});
  ASSERT_NE(relay->port(), 0);
  config.smtp.port = static_cast<std::uint16_t>(relay->port());
  test::StderrCapture logs;
  auto out = cycle();
  const std::string logged = logs.text();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(handled, std::vector<std::string>{"m-good"});
  // The bad mails were delivered first and hold UIDs 1 to 5; the good mission is UID 6, which is
  // bad.size() + 1.
  for (std::uint32_t uid = 1; uid <= bad.size(); ++uid) {
    EXPECT_NE(logged.find("mail courier: discarding non-mission message " + std::to_string(uid) + ": "),
              std::string::npos)
        << uid << logged;
    EXPECT_TRUE(seen(uid)) << uid;
  }
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].status.rfind("reply not sent: smtp send: ", 0), 0u) << (*out)[0].status;
  // The mission ran but its reply did not go out, so the mail stays unseen and the ledger is not
  // written. That is what brings the message back in a later cycle.
  EXPECT_FALSE(seen(static_cast<std::uint32_t>(bad.size() + 1))) << "kept for a later cycle";
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(ledger_text(ledger()), "<none>");
}

// The messages logged at `level`.
std::vector<std::string> logged_at(const std::string& text, std::string_view level) {
  std::vector<std::string> out;
  for (const auto& line : test::log_lines(text)) {
    if (line.level == level) out.push_back(line.message);
  }
  return out;
}

// Mended: with the SMTP server down the mission ran, its result was "quarantined" with the
// mail marked seen, and no later cycle sent it. The mail now stays unseen and the next cycle
// with the server back sends the kept result; the mission runs once.
TEST_F(ImapCourierTest, AnSmtpOutageKeepsTheResultAndALaterCycleSendsIt) {
  deliver(plain_mail("a@example.com", signed_text("m-outage")));
  use_journaled_handler();
  // Keeps the working relay's port, since the config is pointed at a refusing port during the
  // outage and must be set back afterwards.
  const std::uint16_t up = config.smtp.port;
  test::log_everything_as_json();
  std::string outage_log;
  {
    // Lives as long as the enclosing block, so connections are refused for the three cycles.
    test::RefusingLoopbackPort down;
    config.smtp.port = down.port();
    test::StderrCapture logs;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto out = cycle();
      ASSERT_TRUE(out.ok()) << out.error();
      // The mail stays unseen, so each cycle finds the same mission again and tries to send its
      // reply again.
      ASSERT_EQ(out->size(), 1u);
      EXPECT_EQ((*out)[0].status.rfind("reply not sent: smtp send: ", 0), 0u) << (*out)[0].status;
      // Told by the courier itself; the watch loop does not warn about it again.
      EXPECT_TRUE((*out)[0].reported);
      EXPECT_FALSE(seen(1));
    }
    outage_log = logs.text();
  }
  // Three cycles of outage: one warning, when it started.
  const auto warned = logged_at(outage_log, "WARN");
  // The first failure is the news; the two later cycles repeat it and must not warn again, or a
  // long outage would fill the log.
  ASSERT_EQ(warned.size(), 1u) << outage_log;
  EXPECT_EQ(warned[0].rfind("mail courier: reply for mission m-outage not sent (", 0), 0u) << outage_log;
  EXPECT_EQ(runs, 1) << "the second cycle sent the kept result again, without a run";
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(ledger_text(ledger()), "<none>");

  config.smtp.port = up;
  test::StderrCapture back_logs;
  auto back = cycle();
  const std::string back_log = back_logs.text();
  ASSERT_TRUE(back.ok()) << back.error();
  const auto told = logged_at(back_log, "INFO");
  // The end of the outage is told once at INFO, to match the one warning at its start. The message
  // calls the reply kept, because the result came from the journal and not from a new run.
  EXPECT_EQ(std::count(told.begin(), told.end(), "mail courier: kept reply for mission m-outage sent"), 1)
      << back_log;
  EXPECT_TRUE(logged_at(back_log, "WARN").empty()) << back_log;
  EXPECT_EQ(statuses(*back), std::vector<std::string>{"ok"});
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(seen(1));
  const auto sent = replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::write(*sent[0].find("to")), "[\"owner@example.com\"]");
  EXPECT_NE(sent[0].find("body")->as_string().find("\"mission_id\": \"m-outage\""), std::string::npos);
}

TEST_F(ImapCourierTest, WithTheJournalLockedTheMailStaysUnseenAndRunsOnceTheLockIsFree) {
  deliver(plain_mail("Mallory <mallory@evil.example>", signed_text("m-locked")));
  use_journaled_handler();
  // Taken before the first cycle, so the courier finds the journal locked from the start. The fast
  // clock set by use_journaled_handler ends its wait without real delay.
  auto holder = hold_journal_lock(dir.path());
  ASSERT_TRUE(holder);
  auto locked = cycle();
  ASSERT_TRUE(locked.ok()) << locked.error();
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(seen(1));
  EXPECT_TRUE(drops.empty());
  // A locked journal says nothing about the mission, so it is counted as a deferral, and drops
  // stays empty.
  EXPECT_EQ(deferrals.size(), 1u);
  EXPECT_TRUE(replies().empty());

  holder->kill_group();
  holder->reap();
  // The lock went with the process group, so the same unseen mail is fetched again, run once and
  // answered at the signed address, not at the sender's.
  auto freed = cycle();
  ASSERT_TRUE(freed.ok()) << freed.error();
  EXPECT_EQ(statuses(*freed), std::vector<std::string>{"ok"});
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(seen(1));
  const auto sent = replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::write(*sent[0].find("to")), "[\"owner@example.com\"]");
}

}  // namespace
}  // namespace kibo::runner

/*
 * Runs one polling cycle of the mail courier over Gmail or IMAP: it lists waiting mail, runs each
 * mission found in it and mails back the result. Both entry points reduce their listing to Listed
 * entries and hand them, with a MailSource for their transport, to run_mail_cycle, which fetches,
 * parses, handles, replies and marks one message at a time. The replied ledger is the memory
 * shared between cycles: an id is written after the reply is sent and before the mail is marked,
 * so a message that comes up again is marked, not run again. A message left unmarked is the retry
 * mechanism for failures that may pass.
 */
#include "runner/couriers/mail_courier.h"

#include <chrono>
#include <set>
#include <system_error>

#include "base/base64.h"
#include "base/case_map.h"
#include "base/files.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "runner/couriers/mission_deferral.h"
#include "runner/keys/signing.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "mail_courier";
// Log target of the two warnings about a mission consumed after handling: one dropped as
// unauthorized, and one whose result could not be delivered.
constexpr std::string_view kWatchTarget = "kibo_mcp::watch";
// A ledger far beyond 1000 ids is no ledger of ours: read as empty.
constexpr std::size_t kLedgerReadLimit = 4 * 1024 * 1024;
// A Gmail id goes into a URL path; real ones are short hex texts.
constexpr std::size_t kMaxMessageIdBytes = 256;
// The Gmail answer of a 1 MiB message: its parts in base64 plus the header lists.
constexpr std::size_t kMaxGmailAnswerBytes = kMaxMailBytes / 3 * 4 + 256 * 1024;

// Returns a copy without the blanks at both ends; inner ones stay, so "  a b\r\n" gives "a b". A
// text of blanks alone gives an empty string, and that return also keeps npos out of the substr
// below.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The length is tested first so that a shorter line is not compared. A match means that the value
// starts at byte 5, which split_imap_message relies on.
bool starts_with_from(std::string_view line) {
  constexpr std::string_view kFrom = "from:";
  return line.size() >= kFrom.size() && case_map::ascii_iequals(line.substr(0, kFrom.size()), kFrom);
}

// What fetching one message gave.
struct Fetched {
  enum class Kind : uint8_t { Message, Oversized, Failed };
  // Failed by default, so a Fetched that nobody filled in is skipped and retried instead of being
  // read as an empty message.
  Kind kind = Kind::Failed;
  std::string sender;
  std::string body;
  std::string detail;  // why it is oversized or could not be fetched
};

// One listed message: its id, the ledger line that records its reply, and older forms of that
// line that still count.
struct Listed {
  // The id names the message to the server, while ledger_id has to stay unique over time. For IMAP
  // they differ: UID 42 under UIDVALIDITY 7 has id "42" and ledger_id "7:42", with "42" as alias.
  // For Gmail they are the same text.
  std::string id;
  std::string ledger_id;
  std::vector<std::string> ledger_aliases;
};

// A reply not sent, and whether it may be sent on a later cycle (the server or the network),
// not a reply that can never be built.
struct SendFailure {
  std::string text;
  // Decides the fate of the mail in run_mail_cycle: true leaves it unread for another attempt,
  // false gets it marked and given up.
  bool may_send_later = false;
};

// How one courier reaches its mailbox and sends its replies.
class MailSource {
 public:
  virtual ~MailSource() = default;
  // Must leave the message unseen, since a later failure may need it listed again. Errors come
  // back as Kind::Failed with a detail, not as a Status.
  virtual Fetched fetch(const Listed& message) = 0;
  // Takes the message out of later listings. It may be called again for a message already marked,
  // as happens when a first attempt failed or the ledger already holds the id.
  virtual Status mark(const Listed& message) = 0;
  virtual Result<void, SendFailure> send(const std::string& receiver, const std::string& subject,
                                         const std::string& body) = 0;
};

Fetched fetch_failed(std::string detail) {
  Fetched f;
  f.kind = Fetched::Kind::Failed;
  f.detail = std::move(detail);
  return f;
}

// Used for sizes the server reported before the body was accepted; the message is then discarded
// without being parsed.
Fetched oversized(std::size_t size) {
  Fetched f;
  f.kind = Fetched::Kind::Oversized;
  f.detail = "message of " + std::to_string(size) + " bytes exceeds the " + std::to_string(kMaxMailBytes) +
             "-byte limit";
  return f;
}

// Keys of the lasting conditions of a message: its fetch failing, its kept reply unsent.
constexpr std::string_view kFetchKeyPrefix = "fetch:";
// Built on ledger_id, not on id, so that an IMAP UID reused under a new UIDVALIDITY counts as a
// new condition.
std::string fetch_key(const Listed& m) { return std::string(kFetchKeyPrefix) + m.ledger_id; }
std::string reply_key(const Listed& m) { return "reply:" + m.ledger_id; }

// The shared per-message steps of one cycle, after the listing.
Result<std::vector<ProcessedMission>> run_mail_cycle(const platform::Context& context, MailSource& source,
                                                     const std::vector<Listed>& listed,
                                                     const fs::path& ledger_path,
                                                     const fs::path& receipt_key_file,
                                                     log::LastingConditions& lasting,
                                                     const MailCycleHooks& hooks) {
  // The ledger is read once per cycle. Ids appended further down do not enter this set, which is
  // enough because the split into answered and pending is finished before the first mission runs.
  const std::vector<std::string> lines = read_replied_ledger(ledger_path);
  const std::set<std::string> replied(lines.begin(), lines.end());
  // Either form of the ledger line counts: a message listed as "7:42" is also answered when an
  // older ledger holds the bare "42".
  const auto answered = [&](const Listed& m) {
    if (replied.count(m.ledger_id) != 0) return true;
    for (const auto& alias : m.ledger_aliases) {
      if (replied.count(alias) != 0) return true;
    }
    return false;
  };

  // A message that could not be fetched is told once while it stays listed.
  std::set<std::string, std::less<>> listed_fetches;
  // Built from the whole listing, answered messages included, before any fetch. An empty listing
  // therefore keeps no fetch condition at all.
  for (const Listed& m : listed) listed_fetches.insert(fetch_key(m));
  lasting.keep_only(kFetchKeyPrefix, listed_fetches);

  // Answered earlier: marked again, never fetched or run.
  std::vector<const Listed*> pending;
  // Pending entries are pointers into `listed`, which is not changed during the cycle. The result
  // of the mark is ignored: the ledger line remains, so if the mark fails and the message is
  // listed again, it is simply marked again.
  for (const Listed& m : listed) {
    if (!answered(m)) {
      pending.push_back(&m);
      continue;
    }
    log::info(kTarget, "mail courier: " + ident::strip_control_chars(m.id) +
                           " already replied; re-consuming, not re-running");
    (void)source.mark(m);
  }

  std::vector<ProcessedMission> outcomes;
  // Makes beat_once run at most once per cycle, just before the first mission that reaches the
  // handler. A cycle with nothing but skipped or discarded mail does not call it.
  bool beaten = false;
  for (const Listed* entry : pending) {
    const Listed& m = *entry;
    const std::string shown_id = ident::strip_control_chars(m.id);
    // One message at a time: fetched without a mark, handled, then marked.
    Fetched fetched = source.fetch(m);
    // Neither marked nor added to the outcomes, so the message stays unread and the next cycle
    // tries the fetch again.
    if (fetched.kind == Fetched::Kind::Failed) {
      lasting.report(kTarget, fetch_key(m), "mail courier: skipping message " + shown_id + ": " + fetched.detail);
      continue;
    }
    lasting.end(kTarget, fetch_key(m), "mail courier: message " + shown_id + " fetched after earlier failures");
    // Trying again would not make the message smaller, so it is marked. If that mark fails, the
    // message comes back and takes this same path.
    if (fetched.kind == Fetched::Kind::Oversized) {
      log::warn(kTarget, "mail courier: discarding non-mission message " + shown_id + ": " + fetched.detail);
      (void)source.mark(m);
      continue;
    }
    // Validity is checked before parsing, so the parser is never given bytes that are not UTF-8.
    // Both failures end in the same branch below and differ just in the text.
    auto parsed = utf8::is_valid(fetched.body)
                      ? core::parse_mission_envelope(fetched.body)
                      : Result<core::MissionEnvelope>(err(std::string("message body is not valid UTF-8")));
    if (!parsed) {
      log::warn(kTarget, "mail courier: discarding non-mission message " + shown_id + ": " + parsed.error());
      (void)source.mark(m);
      continue;
    }
    const core::MissionEnvelope& mission = *parsed;
    // The label carries the From text for display and reporting. The reply address is taken from
    // the mission itself further down, so an empty sender does not stop the run.
    const std::string label = mail_source_key(m.id, fetched.sender);
    // The stripped form is for log lines and the drop record; the outcomes and the reply subject
    // are given the id as the mission carries it.
    const std::string clean_id = ident::strip_control_chars(mission.mission_id);
    if (fetched.sender.empty()) {
      log::info(kTarget, "mail courier: message " + shown_id + " has no readable From header");
    }
    // The reply goes only to the mission's own return address: a mission without a usable one
    // could never be answered, so it is not run.
    auto receiver = reply_receiver(mission);
    // Checked before the handler is called, so a mission that cannot be answered costs no run.
    // Here a failed mark ends the whole cycle with an error, and the outcomes gathered so far are
    // not returned.
    if (!receiver) {
      log::warn(kTarget, "mail courier: not running mission " + clean_id + " of message " + shown_id +
                             ": " + receiver.error());
      if (hooks.record_drop) hooks.record_drop(clean_id, receiver.error());
      if (auto marked = source.mark(m); !marked) return err(marked.error());
      outcomes.push_back({label, mission.mission_id, "refused: " + receiver.error() + " (not run, no reply)", false});
      continue;
    }
    if (!beaten) {
      beaten = true;
      if (hooks.beat_once) hooks.beat_once();
    }

    // Without a handler the mission counts as deferred, the one outcome that neither consumes the
    // mail nor sends anything.
    CourierHandling handled = hooks.handle ? hooks.handle(mission)
                                           : CourierHandling{CourierHandling::Kind::Deferred, std::nullopt,
                                                             "no mission handler"};
    // No mark and no ledger line are written here; that is what makes the next cycle list the
    // message and offer the mission again.
    if (handled.kind == CourierHandling::Kind::Deferred) {
      // The key store, journal or lock failed, not the mission: the mail stays unread.
      const std::string reason = std::string(kMailDeferredPrefix) + handled.reason;
      tell_mission_deferred(lasting, kTarget, "mail", mission.mission_id, reason,
                            hooks.record_deferral);
      ProcessedMission kept{label, mission.mission_id,
                            "deferred: " + handled.reason + " (retried next cycle)", false};
      // The deferral was already passed to tell_mission_deferred above, so the outcome goes out
      // flagged as told.
      kept.reported = true;
      outcomes.push_back(std::move(kept));
      continue;
    }
    tell_mission_taken_up(lasting, kTarget, "mail", mission.mission_id);
    // Gives up on a message by marking it without a ledger line. Its callers treat a failure as
    // the end of the cycle, because the message would otherwise be listed and handled again.
    const auto consume = [&](std::string_view reason) -> Status {
      log::warn(kTarget, "mail courier: consuming mission " + clean_id + " after persist failure: " +
                             std::string(reason));
      return source.mark(m);
    };
    // A handling without a result is treated like a refusal. This test is also what permits the
    // dereference of handled.result below.
    if (handled.kind == CourierHandling::Kind::Refused || !handled.result) {
      log::warn(kWatchTarget, "dropping unauthorized mission " + clean_id + " without reply: " + handled.reason);
      if (hooks.record_drop) hooks.record_drop(clean_id, handled.reason);
      if (auto consumed = consume(handled.reason); !consumed) return err(consumed.error());
      outcomes.push_back(
          {label, mission.mission_id, "unauthorized: " + handled.reason + " (dropped, no reply)", false});
      continue;
    }

    const core::ResultEnvelope& result = *handled.result;
    bool send_later = false;
    // The order matters: build, send, ledger, mark. With the ledger line written before the mark,
    // a stop or failure between the two leads to a second mark in the next cycle and not to a
    // second reply. The first failing step ends the sequence, and its error becomes the status.
    Status delivered = [&]() -> Status {
      auto body = build_reply_body(context, result, receipt_key_file);
      if (!body) return err(body.error());
      if (auto sent = source.send(*receiver, reply_subject(mission.mission_id), *body); !sent) {
        // Set by a failed send alone. A body that cannot be built or a mark that fails leaves it
        // false and leads to the consuming branch.
        send_later = sent.error().may_send_later;
        return err(sent.error().text);
      }
      // The reply is already out, so a failed ledger write is a warning and not an error; from
      // here the mark alone keeps the message from being listed again.
      if (auto kept = append_replied_ledger(ledger_path, m.ledger_id); !kept) {
        log::warn(kTarget, "replied-ledger write failed (" + kept.error() + "); duplicate-reply guard degraded");
      }
      return source.mark(m);
    }();
    if (!delivered && send_later) {
      // The mail stays unread and the result stays kept by the journal's spool: the next
      // cycle reads the mail again and sends that result without running the mission again.
      // An outage lasts many cycles: it is told once per mission, when it starts.
      lasting.report(kTarget, reply_key(m),
                     "mail courier: reply for mission " + clean_id + " not sent (" + delivered.error() +
                         "); the result is kept and sent on a later cycle");
      ProcessedMission kept{label, mission.mission_id,
                            "reply not sent: " + delivered.error() + " (kept for a later cycle)", false};
      kept.reported = true;
      outcomes.push_back(std::move(kept));
      continue;
    }
    // A delivered reply ends the condition with a message. The other branch drops the key without
    // one, since the reply will not be tried again and the warning below tells the reason.
    if (delivered) {
      lasting.end(kTarget, reply_key(m), "mail courier: kept reply for mission " + clean_id + " sent");
    } else {
      lasting.forget(reply_key(m));
    }
    // Reached when the body could not be built, the send failed for good or the mark failed. In
    // the last case the reply has been sent, and consume acts as a second attempt at the mark.
    if (!delivered) {
      log::warn(kWatchTarget, "result persist failed for mission " + clean_id + " (" + delivered.error() +
                                  "); quarantining source");
      if (auto consumed = consume(delivered.error()); !consumed) return err(consumed.error());
      outcomes.push_back({label, mission.mission_id,
                          "result persist failed: " + delivered.error() + " (source quarantined)", false});
      continue;
    }
    // The text is the result's own error or "ok", while the flag comes from its status. A
    // delivered mission can therefore still be reported as not successful.
    outcomes.push_back(
        {label, mission.mission_id, result.error.value_or("ok"), result.status == core::ResultStatus::Ok});
  }
  return outcomes;
}

// ---------------------------------------------------------------- Gmail

// A listed Gmail id that may go into a URL path and a ledger line.
bool usable_gmail_id(std::string_view id) {
  // "." and ".." would act as path segments in the request URL, and a line feed would split the id
  // into two ledger lines, after which it would no longer match.
  return !id.empty() && id != "." && id != ".." && id.size() <= kMaxMessageIdBytes &&
         !ident::has_control_character(id) && utf8::is_valid(id);
}

// Keeps references to the context, config and sleeper, so all three must outlive it;
// run_gmail_courier creates it for the length of one cycle.
class GmailSource final : public MailSource {
 public:
  GmailSource(const platform::Context& context, GmailCourierConfig& config, const platform::RetrySleeper& sleep)
      : context_(context), config_(config), sleep_(sleep) {}

  Fetched fetch(const Listed& m) override {
    const std::string url = config_.base + "/messages/" + url::percent_encode(m.id) + "?format=full";
    auto answer = gmail_get_bounded(context_, config_.auth, url, kMaxGmailAnswerBytes, sleep_);
    if (!answer) {
      // An answer over the limit is reported as oversized and not as failed, because a failed
      // message would be fetched again in every cycle it stays listed.
      if (answer.error().too_large) {
        Fetched f;
        f.kind = Fetched::Kind::Oversized;
        f.detail = "answer exceeds the " + std::to_string(kMaxGmailAnswerBytes) + "-byte limit";
        return f;
      }
      return fetch_failed(answer.error().message);
    }
    // A second limit, on the size Gmail states for the message. When the field is absent or not an
    // unsigned number, the bound on the answer is the one that applies.
    if (const auto* size = answer->find("sizeEstimate")) {
      if (auto n = size->get_u64(); n && *n > kMaxMailBytes) return oversized(static_cast<std::size_t>(*n));
    }
    Fetched f;
    f.kind = Fetched::Kind::Message;
    const json::Value* payload = answer->find("payload");
    // Still Kind::Message, with an empty sender and body: the shared cycle decides what to do with
    // it, as it does for a payload that has no text.
    if (payload == nullptr || !payload->is_object()) return f;
    if (const auto* headers = payload->find("headers"); headers != nullptr && headers->is_array()) {
      for (const auto& h : headers->as_array()) {
        const auto* name = h.find("name");
        const auto* value = h.find("value");
        if (name == nullptr || name->get_string() == nullptr || value == nullptr || value->get_string() == nullptr)
          continue;
        // The first From header wins and ends the search; entries without a string name and value
        // were passed over above.
        if (case_map::ascii_iequals(*name->get_string(), "from")) {
          f.sender = *value->get_string();
          break;
        }
      }
    }
    f.body = gmail_message_text(*payload).value_or(std::string());
    return f;
  }

  Status mark(const Listed& m) override {
    return mark_gmail_read(context_, config_.auth, config_.base, m.id, sleep_);
  }

  Result<void, SendFailure> send(const std::string& receiver, const std::string& subject,
                                 const std::string& body) override {
    // The Gmail API takes the complete mail, headers included, as base64url text in the `raw`
    // field.
    const json::Value request(
        json::Object{{"raw", json::Value(gmail_raw_reply_encoded(receiver, subject, body))}});
    auto sent = gmail_post(context_, config_.auth, config_.base + "/messages/send", request, sleep_);
    // Every failure of the Gmail API may pass.
    if (!sent) return err(SendFailure{sent.error(), true});
    return {};
  }

 private:
  const platform::Context& context_;
  GmailCourierConfig& config_;
  const platform::RetrySleeper& sleep_;
};

// ---------------------------------------------------------------- IMAP

class ImapSource final : public MailSource {
 public:
  // The UIDVALIDITY is the one seen while listing. Each later connection is compared with it,
  // because the UIDs in the listing have a meaning under that value alone.
  ImapSource(const platform::Context& context, const ImapCourierConfig& config,
             std::optional<std::uint32_t> uid_validity)
      : context_(context), config_(config), uid_validity_(uid_validity) {}

  Fetched fetch(const Listed& m) override {
    const auto uid = parse_imap_uid(m.id);
    if (!uid) return fetch_failed("invalid UID");
    // Each fetch uses a connection of its own, which is closed before the mission runs. Where a
    // command fails, the session is dropped without a LOGOUT.
    auto session = open_selected();
    if (!session) return fetch_failed(session.error());
    ImapSession& s = **session;
    // The size first, so a longer message is never read.
    auto sized = s.uid_fetch(*uid, "(RFC822.SIZE)", kMaxMailBytes);
    if (!sized) return fetch_failed("fetch " + m.id + ": " + sized.error());
    std::optional<std::uint64_t> size;
    // UID 0 is the default of ImapFetched and stands for an answer that named no UID. It is
    // accepted because one UID was asked for, and parse_imap_uid never yields 0 itself.
    for (const auto& f : *sized) {
      if (f.uid == *uid || f.uid == 0) size = f.size;
    }
    // No size means that no answer matched, for example because the message was deleted after the
    // listing. It counts as a failed fetch, so nothing is marked.
    if (!size) {
      (void)imap_logout(s);
      return fetch_failed("fetch " + m.id + ": no such message");
    }
    if (*size > kMaxMailBytes) {
      (void)imap_logout(s);
      return oversized(static_cast<std::size_t>(*size));
    }
    // A peeking fetch: the message stays unseen until it is handled.
    auto fetched = s.uid_fetch(*uid, "(BODY.PEEK[])", kMaxMailBytes);
    if (!fetched) return fetch_failed("fetch " + m.id + ": " + fetched.error());
    (void)imap_logout(s);
    for (const auto& f : *fetched) {
      if ((f.uid == *uid || f.uid == 0) && f.bytes) {
        // A body that is not UTF-8 stays so and is discarded; the sender is only shown.
        MailText text = split_imap_message(*f.bytes);
        Fetched out;
        out.kind = Fetched::Kind::Message;
        out.sender = utf8::to_valid_lossy(text.sender);
        out.body = std::move(text.body);
        return out;
      }
    }
    return fetch_failed("fetch " + m.id + ": no message data");
  }

  // Opens a new connection and goes through the UIDVALIDITY check again, so the flag cannot land
  // on another message that has taken over the UID. The LOGOUT result is ignored because the store
  // has already succeeded by then.
  Status mark(const Listed& m) override {
    const auto uid = parse_imap_uid(m.id);
    if (!uid) return err("store seen " + ident::strip_control_chars(m.id) + ": invalid UID");
    auto session = open_selected();
    if (!session) return err(session.error());
    if (auto s = (*session)->uid_store(*uid, "+FLAGS (\\Seen)"); !s) {
      return err("store seen " + m.id + ": " + s.error());
    }
    (void)imap_logout(**session);
    return {};
  }

  Result<void, SendFailure> send(const std::string& receiver, const std::string& subject,
                                 const std::string& body) override {
    const time::Timestamp now = context_.clock->now();
    // The context's clock gives seconds and nanoseconds apart. The cast is needed because
    // system_clock may tick more coarsely than nanoseconds.
    const auto when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(now.seconds) +
                                                                        std::chrono::nanoseconds(now.nanos)));
    auto sent = send_smtp_reply(config_.smtp, receiver, subject, body, when);
    // The server could not be reached or refused the message; an address or message that
    // cannot be built never can.
    if (!sent) return err(SendFailure{sent.error().message(), sent.error().may_send_later()});
    return {};
  }

 private:
  // A logged-in connection with the mailbox selected, refused when the mailbox's UIDVALIDITY
  // is no longer the listing's (its UIDs would name other messages).
  Result<std::unique_ptr<ImapSession>> open_selected() {
    auto session = imap_connect(config_.imap);
    if (!session) return err(session.error());
    if (auto s = (*session)->select(config_.imap.mailbox); !s) {
      return err("select " + config_.imap.mailbox + ": " + s.error());
    }
    // With 7 from the listing, a SELECT that reports 8 or nothing is refused. When the listing had
    // no value, there is nothing to compare and any mailbox state is accepted.
    if (uid_validity_ && (*session)->uid_validity() != uid_validity_) {
      (void)imap_logout(**session);
      return err("select " + config_.imap.mailbox + ": UIDVALIDITY changed since the listing");
    }
    return session;
  }

  const platform::Context& context_;
  const ImapCourierConfig& config_;
  std::optional<std::uint32_t> uid_validity_;
};

}  // namespace

// ---------------------------------------------------------------- shared steps

fs::path replied_ledger_path(const fs::path& config_dir) { return config_dir / kRepliedLedgerFile; }

// Returns the ids oldest first. A trailing line feed adds no entry, but an empty line in the
// middle does: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string> read_replied_ledger(const fs::path& path) {
  auto text = files::read_whole_file(path, kLedgerReadLimit);
  // A missing, unreadable or overlong ledger gives no ids, so every listed message then counts as
  // unanswered.
  if (!text || !text->has_value()) return {};
  const std::string& all = **text;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Reads the ledger, adds the id at the end and writes everything back. A failure to create the
// directory is not reported here; the returned status is that of the write.
Status append_replied_ledger(const fs::path& path, std::string_view id) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::vector<std::string> lines = read_replied_ledger(path);
  lines.emplace_back(id);
  // Drops the oldest ids from the front. With one line more than kRepliedLedgerMax, exactly the
  // first is erased and the new id at the end stays.
  if (lines.size() > kRepliedLedgerMax) lines.erase(lines.begin(), lines.end() - kRepliedLedgerMax);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += '\n';
    text += lines[i];
  }
  // Replaced whole, so a crash never leaves the duplicate-reply guard empty.
  return files::atomic_write(path, text, std::nullopt);
}

std::string encode_gmail_query(std::string_view query) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Works byte by byte, so a UTF-8 character becomes several escapes: "is:unread é" gives
  // "is:unread%20%C3%A9". The cast to unsigned char keeps bytes above 0x7F from becoming negative
  // indexes into kHex.
  for (char ch : query) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == ':' || c == '_' || c == '~';
    if (kept) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The first blank line divides headers from body. The CRLF form is searched first and the bare LF
// form just when no CRLF one exists. Without any blank line all bytes count as headers and the
// body is empty.
MailText split_imap_message(std::string_view bytes) {
  std::string_view headers = bytes;
  std::string_view body;
  if (const auto crlf = bytes.find("\r\n\r\n"); crlf != std::string_view::npos) {
    headers = bytes.substr(0, crlf);
    body = bytes.substr(crlf + 4);
  } else if (const auto lf = bytes.find("\n\n"); lf != std::string_view::npos) {
    headers = bytes.substr(0, lf);
    body = bytes.substr(lf + 2);
  }
  MailText out;
  std::size_t start = 0;
  // Ends even for empty headers: `end` then equals the size, and `start` moves one past it.
  // Cutting the CR lets both line endings share this loop, and the first From line wins.
  while (start <= headers.size()) {
    std::size_t end = headers.find('\n', start);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with_from(line)) {
      out.sender = trim(line.substr(5));
      break;
    }
    start = end + 1;
  }
  out.body = trim(body);
  return out;
}

std::string reply_subject(std::string_view mission_id) {
  // The mission id ends up in a mail header, where a CR or LF inside it would begin a new header
  // line.
  return "Vorn mission result: " + ident::strip_control_chars(mission_id);
}

std::string reply_body_text(std::string_view result_json, const std::optional<std::string>& signed_twin) {
  // Without a signed twin the body is the bare JSON. Otherwise a blank line, the receipt header
  // line and the twin follow it, so the JSON stays first in both forms.
  if (!signed_twin) return std::string(result_json);
  return std::string(result_json) + "\n\n" + std::string(kSignedReceiptHeader) + "\n" + *signed_twin + "\n";
}

Result<std::string> build_reply_body(const platform::Context& context, const core::ResultEnvelope& result,
                                     const fs::path& receipt_key_file) {
  // A rendering error fails the reply, while a missing signature does not: the body then goes out
  // as JSON alone.
  auto json_text = core::render_result_envelope_pretty(result);
  if (!json_text) return err(json_text.error());
  return reply_body_text(*json_text, sign_result_envelope(context, result, receipt_key_file));
}

Result<std::string> reply_receiver(const core::MissionEnvelope& mission) {
  // A mission without a return channel becomes an empty address here and is refused by the blank
  // test below, so both cases share one error.
  const std::string address =
      mission.return_channel ? ident::strip_control_chars(mission.return_channel->address) : std::string();
  // Only the signed return address: a From header can name anyone.
  if (utf8::is_blank(address) || address.find('@') == std::string::npos || !parse_mailbox(address)) {
    return err("refusing to reply: invalid To address " + address + " for mission " +
               ident::strip_control_chars(mission.mission_id));
  }
  return address;
}

// Receiver and subject are stripped because CR and LF end a header line. The body comes after the
// blank line and is copied unchanged.
std::string gmail_raw_reply(std::string_view receiver, std::string_view subject, std::string_view body) {
  return "To: " + ident::strip_control_chars(receiver) + "\r\nSubject: " + ident::strip_control_chars(subject) +
         "\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" + std::string(body);
}

std::string gmail_raw_reply_encoded(std::string_view receiver, std::string_view subject, std::string_view body) {
  return base64::encode_url(gmail_raw_reply(receiver, subject, body));
}

// UIDVALIDITY 7 and UID 42 give "7:42"; without a UIDVALIDITY the result is "42", the same text as
// the bare alias.
std::string imap_ledger_id(std::optional<std::uint32_t> uid_validity, std::uint32_t uid) {
  if (!uid_validity) return std::to_string(uid);
  return std::to_string(*uid_validity) + ":" + std::to_string(uid);
}

// ---------------------------------------------------------------- the cycles

Result<std::vector<ProcessedMission>> run_gmail_courier(const platform::Context& context,
                                                        GmailCourierConfig& config, const MailCycleHooks& hooks) {
  auto answer = gmail_get(context, config.auth, config.base + "/messages?q=" + encode_gmail_query(config.query),
                          hooks.sleep);
  if (!answer) return err(answer.error());
  std::vector<Listed> listed;
  // An answer without a "messages" array counts as an empty listing, not as an error, and the
  // shared cycle still runs to clear old fetch conditions.
  if (const auto* messages = answer->find("messages"); messages != nullptr && messages->is_array()) {
    for (const auto& entry : messages->as_array()) {
      const auto* id = entry.find("id");
      if (id == nullptr || id->get_string() == nullptr) continue;
      const std::string& text = *id->get_string();
      if (!usable_gmail_id(text)) {
        log::warn(kTarget, "mail courier: skipping message " + ident::strip_control_chars(text) +
                               ": not a usable message id");
        continue;
      }
      // The Gmail id serves as the ledger line as well, so there are no older forms to accept.
      listed.push_back({text, text, {}});
    }
  }
  GmailSource source(context, config, hooks.sleep);
  return run_mail_cycle(context, source, listed, config.replied_ledger, config.receipt_key_file,
                        config.lasting, hooks);
}

Result<std::vector<ProcessedMission>> run_imap_courier(const platform::Context& context,
                                                       ImapCourierConfig& config, const MailCycleHooks& hooks) {
  auto session = imap_connect(config.imap);
  if (!session) return err(session.error());
  if (auto s = (*session)->select(config.imap.mailbox); !s) {
    return err("select " + config.imap.mailbox + ": " + s.error());
  }
  // Read before the session is reset below, since the value is kept in the session. It goes both
  // into the ledger ids and into the check on later connections.
  const std::optional<std::uint32_t> uid_validity = (*session)->uid_validity();
  auto uids = (*session)->uid_search("UNSEEN");
  if (!uids) return err("search: " + uids.error());
  // Closed before anything runs: no connection stays open during a mission.
  (void)imap_logout(**session);
  session->reset();

  std::vector<Listed> listed;
  for (std::uint32_t uid : *uids) {
    const std::string text = std::to_string(uid);
    // Bare UIDs written before lines carried the UIDVALIDITY still count.
    listed.push_back({text, imap_ledger_id(uid_validity, uid), {text}});
  }
  // Gets the mailbox settings and the UIDVALIDITY but no session: it opens a new connection for
  // each fetch and each mark.
  ImapSource source(context, config, uid_validity);
  return run_mail_cycle(context, source, listed, config.replied_ledger, config.receipt_key_file,
                        config.lasting, hooks);
}

}  // namespace kibo::runner
